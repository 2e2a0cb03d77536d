// ostreld: an IEC 61850 server and simulator for the data model of an SCL file.
#include <csignal>

#include "ostreld/program.hpp"

int main(int argc, char** argv) {
  // Interrupt, terminate and hang-up are taken by a dedicated task; block
  // them before any thread exists so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ostreld::Run(argc, argv);
}
