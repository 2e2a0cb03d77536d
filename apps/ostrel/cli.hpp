// The one-shot commands of ostrel (`ostrel read ADDR REF`, ...): each
// connects, does one job, prints a readable text or, with -json, one JSON
// document (JSON Lines for watch), and ends with an exit status that
// scripts can test. The JSON schema is documented in the README.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::explorer {

// Exit statuses of the commands.
inline constexpr int kExitOK = 0;
inline constexpr int kExitRefused = 1;  // the device refused, or a value failed
inline constexpr int kExitUsage = 2;    // bad command line
inline constexpr int kExitConnect = 3;  // no connection or association

// True when name is one of the commands.
[[nodiscard]] bool isCommand(std::string_view name);

// The commands with their arguments and a line about each, for -h.
[[nodiscard]] std::string commandsHelp();

// Runs the command args[0] with the arguments after it, writing its
// output to out and its messages to err; returns the exit status. watch
// blocks SIGINT and SIGTERM in the calling thread (before any connection
// starts a thread) and ends on them; call it from the main thread.
int runCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace ostrel::explorer
