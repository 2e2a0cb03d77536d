// The ostreld program: flags, logging, model loading, the server with its
// write hook and control handlers, the simulator, and signal-driven shutdown.
#pragma once

namespace ostreld {

// Runs the program; returns the process exit status. Interrupt and terminate
// must be blocked in the calling thread before any other thread starts
// (main does this), so that they reach only the signal-waiting task.
int Run(int argc, char** argv);

}  // namespace ostreld
