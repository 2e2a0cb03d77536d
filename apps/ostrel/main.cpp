// ostrel: the interactive terminal explorer for IEC 61850 devices.
#include "ostrel/program.hpp"

int main(int argc, char** argv) { return ostrel::explorer::Run(argc, argv); }
