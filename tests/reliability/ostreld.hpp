// The built ostreld as a child process on a free loopback port, for the
// reliability tests: start, dial (directly or through a proxy), health
// checks and a measured shutdown.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "client/client.hpp"
#include "model/fc.hpp"
#include "model/reference.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"

namespace ostrel::reliability {

using namespace std::chrono_literals;

inline const std::string kProgram = std::string(OSTREL_BINARY_DIR) + "/ostreld";
inline const std::string kSCL = std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid";

// A measured value that the simulator changes every 500 ms.
inline const model::ObjectReference kAnIn1("IED1LD0/GGIO1.AnIn1.mag.f");

using ostrel::testing::kSanitized;

inline Context Within(Duration d) { return Context::WithTimeout(Context(), d); }

struct Ostreld {
  int port = testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<testing::ChildProcess> proc;

  // maxFDs > 0 starts the server with that limit on open descriptors
  // (through the shell's ulimit; the shell execs the server, keeping its pid).
  explicit Ostreld(std::vector<std::string> extra = {}, int maxFDs = 0) {
    std::vector<std::string> args{"-scl", kSCL, "-addr", addr};
    args.insert(args.end(), extra.begin(), extra.end());
    if (maxFDs > 0) {
      std::vector<std::string> sh{"-c", "ulimit -n " + std::to_string(maxFDs) + " && exec \"$0\" \"$@\"", kProgram};
      sh.insert(sh.end(), args.begin(), args.end());
      proc = std::make_unique<testing::ChildProcess>("/bin/sh", sh);
    } else {
      proc = std::make_unique<testing::ChildProcess>(kProgram, args);
    }
  }

  pid_t Pid() const { return proc->Pid(); }
  long RSSKiB() const { return testing::ProcRSSKiB(proc->Pid()); }
  long FDs() const { return testing::ProcFDCount(proc->Pid()); }

  // An association to address (the server's or a proxy's), retried while
  // the server is starting; null (and a test failure) when none comes up.
  std::unique_ptr<client::Client> Dial(const std::string& address = "", Duration setup = 5s) {
    if (!proc->WaitForLog("msg=serving", 20s)) {
      ADD_FAILURE() << "ostreld did not start\n" << proc->Log();
      return nullptr;
    }
    const std::string to = address.empty() ? addr : address;
    std::string last;
    for (int i = 0; i < 100; ++i) {
      auto c = client::Dial(Within(setup + 2s), to, {.connectTimeout = setup});
      if (c) return std::move(*c);
      last = c.error().Text();
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "cannot connect to " << to << ": " << last << "\n" << proc->Log();
    return nullptr;
  }

  // The process runs and a new direct association reads a live value within
  // a few seconds.
  ::testing::AssertionResult Healthy() {
    if (!proc->Running()) return ::testing::AssertionFailure() << "ostreld ended\n" << proc->Log();
    auto start = std::chrono::steady_clock::now();
    auto c = client::Dial(Within(10s), addr, {.connectTimeout = 5s});
    if (!c) return ::testing::AssertionFailure() << "dial: " << c.error().Text();
    auto v = (*c)->Read(Within(5s), kAnIn1, model::FC::MX);
    (void)(*c)->Close();
    if (!v) return ::testing::AssertionFailure() << "read: " << v.error().Text();
    auto took = std::chrono::steady_clock::now() - start;
    if (took > 5s) {
      return ::testing::AssertionFailure()
             << "a direct read took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    return ::testing::AssertionSuccess();
  }

  // Sends SIGTERM and waits for the exit; the time it took, or nullopt
  // when the process did not end within `limit`.
  std::optional<std::chrono::milliseconds> Terminate(int& status, Duration limit = 10s) {
    auto start = std::chrono::steady_clock::now();
    proc->Signal(SIGTERM);
    auto rc = proc->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!rc) return std::nullopt;
    status = *rc;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

// A TCP connection to 127.0.0.1:port on a plain descriptor (-1 on
// failure); rcvbuf > 0 sets its receive buffer first.
inline int DialRaw(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Polls cond every 20 ms until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace ostrel::reliability
