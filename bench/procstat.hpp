// What the benchmarks that run ostreld read about it: fields of
// /proc/<pid>/status, the CPU time of all its threads, and where the program is.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace ostrel::bench {

// A number field of /proc/<pid>/status (kB for the memory ones), or -1.
inline int64_t statusField(pid_t pid, const char* field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  return -1;
}

// CPU time that all threads of pid have had, in ms (from the scheduler's
// statistics, in nanoseconds), or -1.
inline double cpuMs(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(t.path() / "schedstat");
    double run = 0;
    if (f >> run) {
      ns += run;
      any = true;
    }
  }
  return any ? ns / 1e6 : -1;
}

// build/ostreld next to build/bench, or $OSTRELD.
inline std::string ostreldPath() {
  if (const char* p = std::getenv("OSTRELD"); p != nullptr && *p != 0) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "ostreld").string();
}

}  // namespace ostrel::bench
