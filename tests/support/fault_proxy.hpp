// A fault-injecting TCP proxy for reliability tests and the fault_proxy
// tool: it listens on 127.0.0.1, forwards every accepted connection to a
// target, and can be switched at any time between passing bytes and a
// fault, which applies to the connections already open and to new ones:
//
//   Pass          forward both directions as fast as they come;
//   Stall         forward nothing (for a while, or until switched back):
//                 bytes stay in the socket buffers, nothing is closed;
//   ResetAfter    forward n more bytes in one direction (per connection),
//                 then abort both sides with a TCP reset (SO_LINGER 0),
//                 so that the peer sees a PDU cut in the middle;
//   Slow          deliver one byte at a time with a pause between bytes;
//   Drop          close both sides cleanly (FIN); new connections are
//                 accepted and closed at once.
//
// Every connection has one thread that polls both sockets and a wake-up
// eventfd; the destructor stops and joins every thread and closes every
// socket. Test-only: loopback addresses only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

class FaultProxy {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::steady_clock::duration;

  // Direction of a byte stream through the proxy.
  enum class Dir { ToServer = 0, ToClient = 1 };

  struct Fault {
    enum class Kind { Pass, Stall, Reset, Slow, Drop };
    Kind kind = Kind::Pass;
    // Stall: how long; nullopt for ever (until the next Set).
    std::optional<Duration> length;
    // Reset: the direction that is cut and the bytes still forwarded in it.
    Dir dir = Dir::ToClient;
    size_t bytes = 0;
    // Slow: the pause after each byte.
    Duration pause{};
  };
  static Fault Pass() { return {}; }
  static Fault Stall(std::optional<Duration> length = std::nullopt) {
    Fault f;
    f.kind = Fault::Kind::Stall;
    f.length = length;
    return f;
  }
  static Fault ResetAfter(size_t bytes, Dir dir) {
    Fault f;
    f.kind = Fault::Kind::Reset;
    f.bytes = bytes;
    f.dir = dir;
    return f;
  }
  static Fault Slow(Duration pausePerByte) {
    Fault f;
    f.kind = Fault::Kind::Slow;
    f.pause = pausePerByte;
    return f;
  }
  static Fault Drop() {
    Fault f;
    f.kind = Fault::Kind::Drop;
    return f;
  }

  // Listens on 127.0.0.1:listenPort (0: the system chooses) and forwards to
  // targetHost:targetPort (an IPv4 address). Check Ok() afterwards.
  FaultProxy(const std::string& targetHost, uint16_t targetPort, uint16_t listenPort = 0) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(targetPort);
    if (::inet_pton(AF_INET, targetHost.c_str(), &target_.sin_addr) != 1) return;
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd_ < 0) return;
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listenPort);
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 1024) != 0) {
      ::close(lfd_);
      lfd_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stopFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  ~FaultProxy() {
    stop_.store(true);
    if (stopFD_ >= 0) poke(stopFD_);
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::unique_ptr<Link>> links;
    {
      std::lock_guard lk(mu_);
      links.swap(links_);
    }
    for (auto& l : links) poke(l->wake);
    for (auto& l : links) {
      if (l->th.joinable()) l->th.join();
      ::close(l->wake);
    }
    if (lfd_ >= 0) ::close(lfd_);
    if (stopFD_ >= 0) ::close(stopFD_);
  }

  bool Ok() const { return lfd_ >= 0 && stopFD_ >= 0; }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Switches every connection, open and future, to fault f.
  void Set(const Fault& f) {
    std::lock_guard lk(mu_);
    fault_ = f;
    faultSince_ = Clock::now();
    ++generation_;
    for (auto& l : links_) poke(l->wake);
  }

  // Connections accepted so far; connections whose thread still runs.
  size_t Accepted() const { return accepted_.load(); }
  size_t Open() {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& l : links_) n += l->done.load() ? 0 : 1;
    return n;
  }
  // Bytes forwarded in one direction, over all connections.
  uint64_t Forwarded(Dir d) const { return forwarded_[static_cast<int>(d)].load(); }
  // Connections cut by a Reset fault.
  size_t Resets() const { return resets_.load(); }

 private:
  struct Link {
    int cfd = -1, sfd = -1, wake = -1;
    std::thread th;
    std::atomic<bool> done{false};
  };

  static void poke(int fd) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  static void drain(int fd) {
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
  }
  static void abortive(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  static void orderly(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  struct Snapshot {
    Fault fault;
    Clock::time_point since;
    uint64_t generation;
  };
  Snapshot current() {
    std::lock_guard lk(mu_);
    return {fault_, faultSince_, generation_};
  }

  void acceptLoop() {
    while (!stop_.load()) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (stop_.load()) return;
      if (!(p[0].revents & POLLIN)) continue;
      int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (cfd < 0) continue;
      accepted_.fetch_add(1);
      reap();
      if (current().fault.kind == Fault::Kind::Drop) {
        orderly(cfd);
        continue;
      }
      int sfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (sfd < 0 || ::connect(sfd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        if (sfd >= 0) ::close(sfd);
        abortive(cfd);
        continue;
      }
      ::fcntl(sfd, F_SETFL, ::fcntl(sfd, F_GETFL) | O_NONBLOCK);
      int one = 1;
      ::setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto link = std::make_unique<Link>();
      link->cfd = cfd;
      link->sfd = sfd;
      link->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      Link* lp = link.get();
      std::lock_guard lk(mu_);
      links_.push_back(std::move(link));
      lp->th = std::thread([this, lp] {
        forward(*lp);
        lp->done.store(true);
      });
    }
  }

  // Joins the threads of connections that ended.
  void reap() {
    std::list<std::unique_ptr<Link>> ended;
    {
      std::lock_guard lk(mu_);
      for (auto it = links_.begin(); it != links_.end();) {
        if ((*it)->done.load()) {
          ended.push_back(std::move(*it));
          it = links_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& l : ended) {
      l->th.join();
      ::close(l->wake);
    }
  }

  // One connection: direction 0 reads cfd and writes sfd, direction 1 the
  // reverse.
  void forward(Link& l) {
    const int src[2] = {l.cfd, l.sfd};
    const int dst[2] = {l.sfd, l.cfd};
    std::vector<uint8_t> buf[2];
    size_t off[2] = {0, 0};
    bool eof[2] = {false, false}, shut[2] = {false, false};
    Clock::time_point nextByte[2] = {};
    uint64_t gen = ~uint64_t{0};
    Snapshot f{};
    size_t budget = 0;
    enum class End { Orderly, Reset } how = End::Orderly;

    auto pending = [&](int d) { return buf[d].size() - off[d]; };
    for (;;) {
      if (stop_.load()) break;
      Snapshot now = current();
      if (now.generation != gen) {
        gen = now.generation;
        f = now;
        budget = f.fault.bytes;
      }
      const Fault::Kind kind = f.fault.kind;
      if (kind == Fault::Kind::Drop) break;
      const auto t = Clock::now();
      const bool stalled = kind == Fault::Kind::Stall && (!f.fault.length || t < f.since + *f.fault.length);
      const bool resetDir[2] = {kind == Fault::Kind::Reset && f.fault.dir == Dir::ToServer,
                                kind == Fault::Kind::Reset && f.fault.dir == Dir::ToClient};
      bool cut = false;
      for (int d = 0; d < 2; ++d) {
        if (resetDir[d] && budget == 0 && pending(d) > 0) cut = true;
      }
      if (cut) {
        how = End::Reset;
        resets_.fetch_add(1);
        break;
      }

      short ev[2] = {0, 0};  // for cfd, sfd
      int timeout = -1;
      auto until = [&](Clock::time_point tp) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(tp - t).count();
        int v = static_cast<int>(std::max<int64_t>(ms, 0));
        timeout = timeout < 0 ? v : std::min(timeout, v);
      };
      if (stalled) {
        if (f.fault.length) until(f.since + *f.fault.length);
      } else {
        for (int d = 0; d < 2; ++d) {
          const int in = d, out = 1 - d;  // index of src/dst fd in ev[]
          if (pending(d) == 0 && !eof[d]) ev[in] |= POLLIN;
          if (pending(d) > 0) {
            if (kind == Fault::Kind::Slow && t < nextByte[d]) until(nextByte[d]);
            else ev[out] |= POLLOUT;
          }
        }
      }
      // A stalled connection watches neither socket, so that a peer's
      // hang-up cannot wake it in a loop.
      pollfd p[3] = {{l.wake, POLLIN, 0}, {stalled ? -1 : l.cfd, ev[0], 0}, {stalled ? -1 : l.sfd, ev[1], 0}};
      int r = ::poll(p, 3, timeout);
      if (r < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) drain(l.wake);
      if (r <= 0 || stalled) continue;

      bool failed = false;
      // An error or hang-up on a socket this turn does not read or write.
      for (int i = 1; i < 3; ++i) {
        if (p[i].events == 0 && (p[i].revents & (POLLERR | POLLHUP))) failed = true;
      }
      for (int d = 0; d < 2 && !failed; ++d) {
        pollfd& in = p[1 + d];
        if ((in.events & POLLIN) && (in.revents & (POLLIN | POLLHUP | POLLERR))) {
          buf[d].resize(64 * 1024);
          off[d] = 0;
          ssize_t n = ::recv(src[d], buf[d].data(), buf[d].size(), 0);
          if (n > 0) {
            buf[d].resize(static_cast<size_t>(n));
          } else {
            buf[d].clear();
            if (n == 0) eof[d] = true;
            else if (errno != EAGAIN && errno != EINTR) failed = true;
          }
        }
      }
      for (int d = 0; d < 2 && !failed; ++d) {
        pollfd& out = p[2 - d];
        if (!(out.events & POLLOUT) || !(out.revents & (POLLOUT | POLLHUP | POLLERR))) continue;
        size_t n = pending(d);
        if (resetDir[d]) n = std::min(n, budget);
        if (kind == Fault::Kind::Slow) n = std::min<size_t>(n, 1);
        if (n == 0) continue;
        ssize_t w = ::send(dst[d], buf[d].data() + off[d], n, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno != EAGAIN && errno != EINTR) failed = true;
          continue;
        }
        off[d] += static_cast<size_t>(w);
        forwarded_[d].fetch_add(static_cast<uint64_t>(w));
        if (resetDir[d]) budget -= static_cast<size_t>(w);
        if (kind == Fault::Kind::Slow) nextByte[d] = Clock::now() + f.fault.pause;
      }
      if (failed) {
        how = End::Reset;  // a peer's reset is passed on as a reset
        break;
      }
      for (int d = 0; d < 2; ++d) {
        if (eof[d] && pending(d) == 0 && !shut[d]) {
          ::shutdown(dst[d], SHUT_WR);
          shut[d] = true;
        }
      }
      if (shut[0] && shut[1]) break;
    }
    if (how == End::Reset) {
      abortive(l.cfd);
      abortive(l.sfd);
    } else {
      orderly(l.cfd);
      orderly(l.sfd);
    }
  }

  sockaddr_in target_{};
  int lfd_ = -1;
  int stopFD_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  // Guards fault_, faultSince_, generation_ and links_.
  std::mutex mu_;
  Fault fault_;
  Clock::time_point faultSince_ = Clock::now();
  uint64_t generation_ = 0;
  std::list<std::unique_ptr<Link>> links_;

  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> resets_{0};
  std::atomic<uint64_t> forwarded_[2] = {0, 0};
};

}  // namespace ostrel::testing
