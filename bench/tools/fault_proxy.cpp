// fault_proxy: a TCP proxy on 127.0.0.1 that injects faults between an
// MMS client and a server running on this machine.
//
//   fault_proxy -target 127.0.0.1:10102 [-port 0] [-fault pass]
//
// Prints "listening on 127.0.0.1:<port>" and forwards every connection to
// -target. The fault applies to open and new connections alike; further
// faults are read from standard input, one a line:
//
//   pass               forward everything
//   stall [ms]         forward nothing (for ms milliseconds, or until the next line)
//   reset N toclient   forward N more bytes towards the client, then reset both sides
//   reset N toserver   the same towards the server
//   slow ms            one byte at a time, ms milliseconds apart
//   drop               close every connection (and new ones) cleanly
//   quit               stop
//
// Stops on interrupt or terminate too, printing what it forwarded.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "base/flags.hpp"
#include "net/net.hpp"
#include "support/fault_proxy.hpp"

namespace {

using ostrel::testing::FaultProxy;

std::optional<FaultProxy::Fault> parseFault(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) return std::nullopt;
  if (word == "pass") return FaultProxy::Pass();
  if (word == "drop") return FaultProxy::Drop();
  if (word == "stall") {
    long ms = 0;
    if (in >> ms) return FaultProxy::Stall(std::chrono::milliseconds(ms));
    return FaultProxy::Stall();
  }
  if (word == "slow") {
    long ms = 0;
    if (!(in >> ms) || ms < 0) return std::nullopt;
    return FaultProxy::Slow(std::chrono::milliseconds(ms));
  }
  if (word == "reset") {
    long n = 0;
    std::string dir;
    if (!(in >> n >> dir) || n < 0) return std::nullopt;
    if (dir == "toclient") return FaultProxy::ResetAfter(static_cast<size_t>(n), FaultProxy::Dir::ToClient);
    if (dir == "toserver") return FaultProxy::ResetAfter(static_cast<size_t>(n), FaultProxy::Dir::ToServer);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, fault = "pass";
  int64_t port = 0;
  ostrel::FlagSet fs("fault_proxy");
  fs.String("target", &target, "server to forward to, host:port on 127.0.0.0/8");
  fs.Int("port", &port, "port to listen on (0: any free port)");
  fs.String("fault", &fault, "fault at start: pass, stall [ms], reset N toclient|toserver, slow ms, drop");
  auto parsed = fs.Parse(argc, argv);
  if (parsed.outcome != ostrel::FlagSet::Outcome::Ok) {
    if (parsed.outcome == ostrel::FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", parsed.message.c_str());
    std::fputs(fs.Usage().c_str(), stderr);
    return parsed.outcome == ostrel::FlagSet::Outcome::Help ? 0 : 2;
  }
  auto hp = ostrel::net::SplitHostPort(target);
  if (!hp || hp->first.rfind("127.", 0) != 0 || port < 0 || port > 65535) {
    std::fputs("fault_proxy: -target must be 127.x.y.z:port and -port 0..65535\n", stderr);
    return 2;
  }
  auto first = parseFault(fault);
  if (!first) {
    std::fprintf(stderr, "fault_proxy: bad -fault %s\n", fault.c_str());
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  FaultProxy proxy(hp->first, static_cast<uint16_t>(std::stoi(hp->second)), static_cast<uint16_t>(port));
  if (!proxy.Ok()) {
    std::fputs("fault_proxy: cannot listen\n", stderr);
    return 1;
  }
  proxy.Set(*first);
  std::printf("listening on %s\n", proxy.Addr().c_str());
  std::fflush(stdout);

  bool input = true, quit = false;
  std::string pending;
  while (!quit) {
    pollfd p[2] = {{sfd, POLLIN, 0}, {input ? STDIN_FILENO : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) break;
    if (!(p[1].revents & (POLLIN | POLLHUP))) continue;
    char buf[512];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input = false;  // no more commands: keep the current fault until a signal
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; !quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        quit = true;
      } else if (auto f = parseFault(line)) {
        proxy.Set(*f);
        std::printf("fault: %s\n", line.c_str());
      } else {
        std::printf("unknown fault: %s\n", line.c_str());
      }
      std::fflush(stdout);
    }
  }
  std::printf("connections %zu, bytes to server %llu, to client %llu, resets %zu\n", proxy.Accepted(),
              static_cast<unsigned long long>(proxy.Forwarded(FaultProxy::Dir::ToServer)),
              static_cast<unsigned long long>(proxy.Forwarded(FaultProxy::Dir::ToClient)), proxy.Resets());
  ::close(sfd);
  return 0;
}
