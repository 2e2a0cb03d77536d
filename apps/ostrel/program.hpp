// The ostrel program: command line, then the terminal UI loop on the
// alternate screen with mouse reporting.
#pragma once

namespace ostrel::explorer {

// Runs the program; returns the process exit status: 0, 1 when the UI loop
// failed ("ostrel: <error>" on standard error), 2 for a bad command line.
int Run(int argc, char** argv);

}  // namespace ostrel::explorer
