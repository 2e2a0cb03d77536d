/*
 * Turns non-blocking TCP sockets into streams whose calls can block, time out, or be woken by a
 * close from another thread. A blocking call takes an operation token from its socket and, when
 * the system call cannot proceed, sleeps in one shared wait routine on the descriptor, a wake-up
 * eventfd and, while dialling, a cancellation eventfd. The count of open tokens decides who
 * releases the descriptor: the closer or the last operation to end. Dialling and listening resolve
 * the address text and hand the new descriptor to such a socket. The Try calls bypass tokens,
 * waits and deadlines.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::net {

namespace {

int64_t steadyNanos(SteadyTime t) {
  int64_t v = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return v == 0 ? 1 : v;  // 0 stands for "no deadline"
}

int64_t nowNanos() { return steadyNanos(std::chrono::steady_clock::now()); }

// Lowers the first letter unless the second is a capital too, so "Connection refused" becomes
// "connection refused" while a text that opens with an acronym keeps it.
std::string errnoText(int errnum) {
  char buf[128];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // Go's texts are lower case ("connection reset by peer").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

void poke(int fd) {
  uint64_t one = 1;
  // The only failure is a saturated counter, which is still readable.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read resets the eventfd's counter to zero however many pokes it holds. The eventfds are
// non-blocking, so reading an empty one returns at once.
void drain(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a.sin6_port));
    }
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  return "";
}

uint16_t portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Owns a getaddrinfo result, so that every return path of its user frees the list.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

std::string gaiText(int rc) {
  // The reason is in errno here, so this has to be called before anything else can change errno.
  if (rc == EAI_SYSTEM) return errnoText(errno);
  if (rc == EAI_NONAME) return "no such host";
  std::string s = gai_strerror(rc);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket

Result<std::unique_ptr<Socket>> Socket::Adopt(int fd) {
  // The descriptor's other flags are read first and kept. On failure fd is closed here, so the
  // caller gives it up in either case.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Errorf("socket: set non-blocking: {}", errnoText(e)));
  }
  return std::unique_ptr<Socket>(new Socket(fd));
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
  // The eventfds are closed here and not in Close, because after Close a waiter may still be
  // polling them and another thread may still poke them.
  for (auto& k : kick_) {
    if (int f = k.load(); f >= 0) ::close(f);
  }
}

int Socket::kick(int i) {
  if (int f = kick_[i].load(); f >= 0) return f;
  MutexLock lk(mu_);
  // Looked up again under the lock: another thread may have made the eventfd since the first look,
  // and a second one would replace it and leak.
  if (int f = kick_[i].load(); f >= 0) return f;
  // Made under mu_, so that Close (which sets closed_ under it) either
  // finds it or is seen by the waiter before it sleeps.
  if (closed_.load(std::memory_order_relaxed)) return -1;
  int f = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  kick_[i].store(f);  // -1 when out of descriptors: the waiter then polls the socket alone
  return f;
}

Socket::Op::~Op() {
  if (s_) s_->end();
}

// The test of closed_ and the count change under one lock. Either Close finds this operation
// counted and leaves the descriptor open, or the operation is refused.
Result<Socket::Op> Socket::Begin() {
  MutexLock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return Fail(ErrClosed);
  ++inflight_;
  return Op(this);
}

void Socket::end() {
  MutexLock lk(mu_);
  // With a reader and a writer in flight when Close is called, the first to end brings the count
  // from 2 to 1 and leaves the descriptor alone; the second brings it to 0 and closes it.
  if (--inflight_ == 0 && closed_.load(std::memory_order_relaxed) && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status Socket::Close() {
  {
    MutexLock lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return Fail(ErrClosed);
    closed_.store(true, std::memory_order_release);
    if (inflight_ == 0 && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Poked after closed_ is set, so a woken waiter finds the socket closed and does not go back to
  // sleep.
  for (auto& k : kick_) {
    if (int f = k.load(); f >= 0) poke(f);
  }
  return {};
}

void Socket::SetDeadline(Dir d, Deadline t) {
  int i = static_cast<int>(d);
  // Sequentially consistent with the waiter's count and its reading of the
  // deadline: either it is counted here, or it reads the new deadline.
  deadline_[i].store(t ? steadyNanos(*t) : 0);
  if (waiters_[i].load() > 0) {
    // A waiter that is counted but has not made its eventfd yet is not poked; it reads the
    // deadline after making it and so meets the new one.
    if (int f = kick_[i].load(); f >= 0) poke(f);
  }
}

bool Socket::Expired(Dir d) const {
  int64_t dl = deadline_[static_cast<int>(d)].load(std::memory_order_acquire);
  return dl != 0 && nowNanos() >= dl;
}

Socket::Wake Socket::Wait(const Op& op, Dir d, short events, int cancelFD) {
  int i = static_cast<int>(d);
  // Counts this thread as a waiter before the deadline is first read, and uncounts it on every way
  // out.
  struct Counted {
    std::atomic<int>& n;
    explicit Counted(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~Counted() { n.fetch_sub(1); }
  } counted(waiters_[i]);
  // May be -1; ppoll skips a negative descriptor and reports no events for it, so the array needs
  // no special case.
  const int k = kick(i);
  for (;;) {
    if (Closed()) return Wake::Closed;
    timespec ts{};
    timespec* tsp = nullptr;
    // Read anew in each pass, so a deadline moved during the sleep counts after the poke.
    // 1500000000 ns left become 1 s and 500000000 ns.
    if (int64_t dl = deadline_[i].load(); dl != 0) {
      int64_t left = dl - nowNanos();
      if (left <= 0) return Wake::Timeout;
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    pollfd fds[3] = {{op.FD(), events, 0}, {k, POLLIN, 0}, {cancelFD, POLLIN, 0}};
    // When the time runs out ppoll returns 0 with no events set. None of the tests below then
    // holds, and the next pass finds the deadline reached and returns Timeout.
    int n = ppoll(fds, cancelFD >= 0 ? 3 : 2, tsp, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::Ready;  // let the caller's system call report the trouble
    }
    // The eventfd is examined before the socket, so a close or a new deadline is acted on even
    // when the socket is ready as well. For the same reason cancellation comes before readiness.
    if (fds[1].revents != 0) {
      // A close is never drained, so that every waiter sees it.
      if (Closed()) return Wake::Closed;
      drain(k);
      continue;
    }
    if (cancelFD >= 0 && fds[2].revents != 0) return Wake::Canceled;
    if (fds[0].revents != 0) return Wake::Ready;
  }
}

// ---------------------------------------------------------------------------
// ContextWatch

void ContextWatch::Poke::operator()() const noexcept { poke(fd); }

ContextWatch::ContextWatch(const Context& ctx) {
  std::stop_token tok = ctx.Token();
  // fd_ stays -1 here, and Wait then leaves the third entry out of its poll.
  if (!tok.stop_possible()) return;
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return;  // cancellation then only reaches the deadline checks
  // If the context has already ended, the callback runs inside this call and the eventfd is
  // readable from the start.
  cb_.emplace(tok, Poke{fd_});
}

ContextWatch::~ContextWatch() {
  // Destroying the callback waits for a run in progress on another thread, so no poke can reach
  // the descriptor once it is closed or its number reused.
  cb_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------------------
// Helpers

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

std::string PeerAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return addrText(ss);
}

Error SocketError(std::string_view op, std::string_view local, std::string_view remote, int errnum) {
  return Errorf("{} tcp {}->{}: {}", op, local, remote, errnoText(errnum));
}

// Relies on Read returning at least one byte on success; otherwise the loop would not advance. If
// 3 of 4 bytes arrive before the end, the result is ErrUnexpectedEOF. An empty buf succeeds
// without touching the stream.
Status ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(buf.subspan(got));
    if (!n) {
      if (Is(n.error(), ErrEOF) && got > 0) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("address {}: {}", address, why)); };
  // The last colon separates the port: "[::1]:102" gives "[::1]" and "102", and the brackets are
  // then stripped. "::1:102" leaves "::1" as host, whose colons are refused without brackets. The
  // port text is not checked here and may be empty or a service name.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return bad("unexpected '[' or ']' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

// ---------------------------------------------------------------------------
// TCPStream

Result<std::unique_ptr<TCPStream>> TCPStream::FromSocket(std::unique_ptr<Socket> s) {
  std::string local, remote;
  {
    auto op = s->Begin();
    if (!op) return Fail(op.error());
    int fd = op->FD();
    int one = 1;
    // Request/response traffic: never hold back a small segment. Fails
    // harmlessly on non-TCP sockets.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Taken while the connection is up: error texts and the address getters use these copies,
    // since a closed descriptor can no longer be asked. The block ends the Op before the socket
    // changes hands.
    local = LocalAddrOf(fd);
    remote = PeerAddrOf(fd);
  }
  return std::unique_ptr<TCPStream>(new TCPStream(std::move(s), std::move(local), std::move(remote)));
}

Result<size_t> TCPStream::Read(std::span<uint8_t> buf) {
  if (!sock_) return Fail(ErrClosed);
  // recv returns 0 for an empty buffer as well, which would be taken for the end of the stream
  // below.
  if (buf.empty()) return size_t{0};
  auto op = sock_->Begin();
  if (!op) return Fail(op.error());
  // After a short read, waiting first saves a recv that would probably fail with EAGAIN. Data or
  // an end that came in meanwhile makes the wait return at once.
  bool wait = std::exchange(drained_, false);
  for (;;) {
    // Checked before recv, so a passed deadline fails the read even when bytes are waiting.
    if (sock_->Expired(Dir::Read)) return Fail(ErrTimeout);
    if (wait) {
      switch (sock_->Wait(*op, Dir::Read, POLLIN)) {
        case Socket::Wake::Closed: return Fail(ErrClosed);
        case Socket::Wake::Timeout: return Fail(ErrTimeout);
        default: break;
      }
    }
    ssize_t n = ::recv(op->FD(), buf.data(), buf.size(), 0);
    if (n > 0) {
      // 100 bytes into a buffer of 4096 mean the socket was emptied; a full 4096 say nothing, so
      // the next call reads straight away.
      drained_ = static_cast<size_t>(n) < buf.size();
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      if (sock_->Closed()) return Fail(ErrClosed);
      return Fail(ErrEOF);
    }
    int e = errno;
    // EAGAIN makes the next pass wait; EINTR leaves wait false and simply repeats the recv.
    wait = e == EAGAIN || e == EWOULDBLOCK;
    if (wait || e == EINTR) continue;
    if (sock_->Closed()) return Fail(ErrClosed);
    return Fail(SocketError("read", local_, remote_, e));
  }
}

Status TCPStream::Write(std::span<const uint8_t> data) {
  if (!sock_) return Fail(ErrClosed);
  auto op = sock_->Begin();
  if (!op) return Fail(op.error());
  size_t done = 0;
  // Sends first and waits only when the socket's buffer is full. If 6 of 10 bytes are taken, the
  // next send starts at offset 6 with 4 left. The deadline is tested before each send, so a peer
  // that reads slowly cannot stretch the call past it.
  while (done < data.size()) {
    if (sock_->Expired(Dir::Write)) return Fail(ErrTimeout);
    ssize_t n = ::send(op->FD(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      switch (sock_->Wait(*op, Dir::Write, POLLOUT)) {
        case Socket::Wake::Closed: return Fail(ErrClosed);
        case Socket::Wake::Timeout: return Fail(ErrTimeout);
        default: continue;
      }
    }
    if (sock_->Closed()) return Fail(ErrClosed);
    return Fail(SocketError("write", local_, remote_, e));
  }
  return {};
}

Result<size_t> Stream::TryRead(std::span<uint8_t>) { return Fail(Error("net: stream cannot be read without waiting")); }
Result<size_t> Stream::TryWrite(std::span<const uint8_t>) {
  return Fail(Error("net: stream cannot be written without waiting"));
}

// Uses the descriptor without an Op, so nothing keeps it open during the call: the thread that
// reads must also be the one that closes. buf must not be empty, as recv's 0 is taken for the end
// of the stream.
Result<size_t> TCPStream::TryRead(std::span<uint8_t> buf) {
  if (!sock_ || sock_->Closed()) return Fail(ErrClosed);
  for (;;) {
    ssize_t n = ::recv(sock_->RawFD(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) return Fail(ErrWouldBlock);
    return Fail(SocketError("read", local_, remote_, e));
  }
}

Result<size_t> TCPStream::TryWrite(std::span<const uint8_t> data) {
  if (!sock_ || sock_->Closed()) return Fail(ErrClosed);
  for (;;) {
    ssize_t n = ::send(sock_->RawFD(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    // A full socket buffer is no error here, unlike in TryRead: 0 tells the caller to keep its
    // bytes and try again when the socket becomes writable.
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    return Fail(SocketError("write", local_, remote_, e));
  }
}

Status TCPStream::Close() {
  if (!sock_) return Fail(ErrClosed);
  return sock_->Close();
}

// ---------------------------------------------------------------------------
// Dial

Result<std::unique_ptr<TCPStream>> Dial(const Context& ctx, std::string_view address, Duration connectTimeout) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("dial tcp", hp.error()));
  // Tested before the look-up, which cannot be interrupted once it has begun.
  if (auto e = ctx.Err()) return Fail(Wrapf(*e, "dial tcp {}", address));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  const std::string& host = hp->first;
  // An empty host is this machine (the loopback addresses).
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &list.head);
  if (rc != 0) return Fail(Errorf("dial tcp: lookup {}: {}", host.empty() ? hp->second : host, gaiText(rc)));

  Deadline dl;
  // The clock starts after the look-up, and the earlier limit wins: a timeout of 5 s with a
  // context that ends in 2 s gives 2 s. All addresses share this one deadline, so a slow first
  // address leaves less time for the rest.
  if (connectTimeout > Duration::zero()) dl = std::chrono::steady_clock::now() + connectTimeout;
  if (auto cd = ctx.Deadline(); cd && (!dl || *cd < *dl)) dl = *cd;
  ContextWatch watch(ctx);

  // The context's error wins over a timeout when the context ended.
  auto timeoutErr = [&]() -> Error {
    if (auto e = ctx.Err()) return Wrapf(*e, "dial tcp {}", address);
    return Wrapf(ErrTimeout, "dial tcp {}", address);
  };

  std::optional<Error> lastErr;
  // Tries the addresses in the order of the look-up. A refused address leads to the next one,
  // while a timeout or cancellation ends the whole dial.
  for (addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = Errorf("dial tcp {}: socket: {}", address, errnoText(errno));
      continue;
    }
    auto sock = Socket::Adopt(fd);
    if (!sock) return Fail(Wrapf(sock.error(), "dial tcp {}", address));
    (*sock)->SetDeadline(Dir::Write, dl);
    bool connected = false;
    {
      auto op = (*sock)->Begin();
      if (!op) return Fail(op.error());
      int r = ::connect(op->FD(), ai->ai_addr, ai->ai_addrlen);
      int e = r == 0 ? 0 : errno;
      // An interrupted connect goes on in the background just like one in progress, so it is
      // waited for and not called again.
      if (e == EINPROGRESS || e == EINTR) {
        for (;;) {
          Socket::Wake w = (*sock)->Wait(*op, Dir::Write, POLLOUT, watch.FD());
          if (w == Socket::Wake::Timeout) return Fail(timeoutErr());
          if (w == Socket::Wake::Canceled) return Fail(Wrapf(ctx.Err().value_or(ErrCanceled), "dial tcp {}", address));
          if (w == Socket::Wake::Closed) return Fail(ErrClosed);
          // Becoming writable only says that the attempt has ended; SO_ERROR tells how, with 0 for
          // a connection made.
          int soerr = 0;
          socklen_t len = sizeof soerr;
          if (getsockopt(op->FD(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
          if (soerr == EINPROGRESS || soerr == EALREADY) continue;
          e = soerr;
          break;
        }
      }
      if (e == 0) {
        connected = true;
      } else {
        lastErr = Errorf("dial tcp {}: connect: {}", address, errnoText(e));
      }
    }
    // The connect deadline is removed before the stream is built, or later writes would run into
    // it.
    if (connected) {
      (*sock)->SetDeadline(Dir::Write, std::nullopt);
      return TCPStream::FromSocket(std::move(*sock));
    }
  }
  // Each failed address sets lastErr, so it is empty only when the list had no entries. Otherwise
  // the caller learns the reason of the last address tried.
  if (!lastErr) lastErr = Errorf("dial tcp {}: no suitable address found", address);
  return Fail(*lastErr);
}

// ---------------------------------------------------------------------------
// Listen

namespace {

// Outcome of opening a listening socket: the descriptor, or the errno and
// the error text.
struct Bound {
  int fd = -1;
  // Kept beside the text so that Listen can tell a missing address family from other failures; 0
  // after a failed look-up.
  int errnum = 0;
  std::string text;
};

Bound bindListen(std::string_view address, const addrinfo& ai, bool dualStack) {
  auto fail = [&](std::string_view step, int fd) {
    Bound b;
    // Read first, because formatting the text and closing fd may change errno.
    b.errnum = errno;
    b.text = fmt::format("listen tcp {}: {}: {}", address, step, errnoText(b.errnum));
    if (fd >= 0) ::close(fd);
    return b;
  };
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", -1);
  int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly because the system's default may be IPv6 only, and before bind, after which it
  // can no longer be changed. If it fails, the socket still serves IPv6.
  if (dualStack) {
    int zero = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0) return fail("bind", fd);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  Bound b;
  b.fd = fd;
  return b;
}

}  // namespace

Result<std::unique_ptr<TCPListener>> Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(Error::Wrap("listen tcp", hp.error()));
  const auto& [host, port] = *hp;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  Bound b;
  if (host.empty()) {
    // Every interface: the IPv6 wildcard accepting IPv4 as well, or IPv4
    // alone where the system has no IPv6.
    for (int family : {AF_INET6, AF_INET}) {
      hints.ai_family = family;
      AddrInfoList list;
      int rc = getaddrinfo(nullptr, port.c_str(), &hints, &list.head);
      if (rc != 0) {
        b = Bound{-1, 0, fmt::format("listen tcp {}: lookup port {}: {}", address, port, gaiText(rc))};
        continue;
      }
      b = bindListen(address, *list.head, family == AF_INET6);
      // IPv4 is tried only when IPv6 is missing. A port already in use on IPv6 ends the loop with
      // that error instead of leaving a listener that serves IPv4 alone.
      if (b.fd >= 0 || (b.errnum != EAFNOSUPPORT && b.errnum != EADDRNOTAVAIL)) break;
    }
  } else {
    hints.ai_family = AF_UNSPEC;
    AddrInfoList list;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list.head);
    if (rc != 0) return Fail(Errorf("listen tcp {}: lookup {}: {}", address, host, gaiText(rc)));
    // Only the first address is bound, even when the name has several.
    b = bindListen(address, *list.head, false);
  }
  if (b.fd < 0) return Fail(Error(b.text));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the system for the address actually bound, since port 0 is replaced by a real port at
  // bind.
  getsockname(b.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string bound = addrText(ss);
  uint16_t boundPort = portOf(ss);
  auto sock = Socket::Adopt(b.fd);
  if (!sock) return Fail(sock.error());
  return std::unique_ptr<TCPListener>(new TCPListener(std::move(*sock), std::move(bound), boundPort));
}

Result<std::unique_ptr<TCPStream>> TCPListener::AcceptTCP() {
  auto op = sock_->Begin();
  if (!op) return Fail(op.error());
  for (;;) {
    int fd = ::accept4(op->FD(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Adopt fails only for want of descriptors (its eventfds) or memory.
      auto s = Socket::Adopt(fd);
      if (!s) return Fail(Error(s.error().Text(), ErrAcceptResources));
      return TCPStream::FromSocket(std::move(*s));
    }
    int e = errno;
    // A peer that gave up before it was accepted is no fault of the listener, so the next
    // connection is tried.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // One connection may wake several accepting threads; those that find it taken get EAGAIN and
      // come back here to wait.
      if (sock_->Wait(*op, Dir::Read, POLLIN) == Socket::Wake::Closed) return Fail(ErrClosed);
      continue;
    }
    if (sock_->Closed()) return Fail(ErrClosed);
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return Fail(Error(fmt::format("accept tcp {}: {}", addr_, errnoText(e)), ErrAcceptResources));
    }
    return Fail(Errorf("accept tcp {}: {}", addr_, errnoText(e)));
  }
}

Result<std::unique_ptr<Stream>> TCPListener::Accept() {
  auto s = AcceptTCP();
  if (!s) return Fail(s.error());
  return std::unique_ptr<Stream>(std::move(*s));
}

}  // namespace ostrel::net
