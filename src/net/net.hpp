// Network streams: one byte-stream interface for TCP and TLS connections,
// TCP dialling and listening.
//
// Upper layers (RFC 1006 packets, the MMS connections) see only Stream and
// Listener and do not care whether TLS runs underneath.
//
// Errors. Four fixed errors, compared with Is, carry the texts a Go-like
// network stack gives them: ErrEOF (the peer ended the stream), ErrUnexpectedEOF
// (the stream ended inside a unit that ReadFull was reading), ErrClosed (use
// of a connection or listener that this process closed) and ErrTimeout (a
// read, write or connect deadline passed). Stream and listener operations
// return them as they are, not wrapped. Other socket failures read
// "<op> tcp <local>-><remote>: <reason>" ("read tcp
// 127.0.0.1:40112->127.0.0.1:102: connection reset by peer"); dial failures
// read "dial tcp <address>: <reason>" (wrapping ErrTimeout or the context's
// error where one of them is the reason) and listen failures
// "listen tcp <address>: <reason>".
//
// Threads. On one stream at most one Read and at most one Write may be in
// progress at a time (a reader thread and serialised writers may run at once);
// Close and the deadline setters may be called from any thread at any time.
// Close wakes a blocked Read or Write, which then fails with ErrClosed.
//
// How closing stays safe: every socket is non-blocking and an operation waits
// in ppoll() on the socket together with a per-direction eventfd (made when
// the first operation of that direction has to wait). Close marks
// the socket closed and signals both eventfds; the descriptor itself is
// released by close(2) only when no operation is using it any more (the last
// operation to finish closes it), so a descriptor number is never reused
// under a running read or write. Setting a deadline also signals the
// eventfd of its direction, so a blocked operation picks up the new deadline
// at once. Writes use MSG_NOSIGNAL: a peer that went away gives an error,
// never SIGPIPE.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"

namespace ostrel::net {

inline const Error ErrEOF{"EOF"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};
inline const Error ErrClosed{"use of closed network connection"};
inline const Error ErrTimeout{"i/o timeout"};
// A non-blocking TryRead or TryWrite that can make no progress now.
inline const Error ErrWouldBlock{"operation would block"};
// Attached (for Is) to an Accept failure for want of resources: descriptors,
// socket buffers or memory. The listener still works; a later Accept may
// succeed once connections have closed.
inline const Error ErrAcceptResources{"accept: out of resources"};

// An optional absolute deadline on the steady clock; nullopt means none.
using Deadline = std::optional<SteadyTime>;

// A connected, bidirectional byte stream (TCP or TLS over TCP).
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most buf.size() bytes; blocks until some are
  // available. Errors: ErrEOF when the peer ended the stream, ErrClosed,
  // ErrTimeout, or a socket/TLS failure. An empty buf returns 0 at once.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of data (blocking as needed). Errors: ErrClosed, ErrTimeout,
  // or a socket/TLS failure; after an error an unknown part may have been sent.
  [[nodiscard]] virtual Status Write(std::span<const uint8_t> data) = 0;
  // Closes the stream and wakes blocked operations. A second Close returns
  // ErrClosed.
  [[nodiscard]] virtual Status Close() = 0;

  // Absolute deadlines for reads and for writes; nullopt removes them. They
  // apply to operations in progress as well as later ones; an operation that
  // meets a passed deadline fails with ErrTimeout (and may be retried after
  // the deadline is moved).
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;
  void SetDeadline(Deadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // "host:port" of the peer and of this end ("127.0.0.1:102", "[::1]:102").
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;

  // Non-blocking use by an event loop that owns the stream: the descriptor
  // to watch (-1 for a stream that cannot be watched), and reads and writes
  // that never wait. TryRead returns at least one byte or fails (ErrWouldBlock
  // when nothing can be read now, ErrEOF at the end of the stream); TryWrite
  // returns how many leading bytes of data it took (0 when none can be taken
  // now; a TLS stream that took none must be offered the same bytes again
  // first). Deadlines do not apply; the loop keeps its own. Not to be mixed
  // with Read and Write on one stream.
  virtual int PollFD() const { return -1; }
  [[nodiscard]] virtual Result<size_t> TryRead(std::span<uint8_t> buf);
  [[nodiscard]] virtual Result<size_t> TryWrite(std::span<const uint8_t> data);
};

// Reads exactly buf.size() bytes. ErrEOF when the stream ended before the
// first byte, ErrUnexpectedEOF when it ended after some; other errors of the
// stream are returned as they are.
[[nodiscard]] Status ReadFull(Stream& s, std::span<uint8_t> buf);

// A source of accepted streams.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a peer connects. ErrClosed after Close (also for an Accept
  // that was waiting when Close was called); an error wrapping
  // ErrAcceptResources when descriptors or memory ran out. Safe from
  // several threads.
  [[nodiscard]] virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  // Stops listening and wakes blocked Accept calls; a second Close returns
  // ErrClosed. Streams already accepted are not affected.
  [[nodiscard]] virtual Status Close() = 0;
  // The bound address, "host:port" with the port the system chose for port 0
  // ("[::]:40112" for a listener on all interfaces).
  virtual std::string Addr() const = 0;
};

enum class Dir : int { Read = 0, Write = 1 };

// A non-blocking socket descriptor whose Close is safe from any thread. The
// building block of TCPStream, TCPListener and the TLS stream; upper layers
// use Stream and Listener instead.
//
// Use: take an Op with Begin for the duration of every system call on FD()
// (the descriptor stays open while an Op exists), and Wait inside it when the
// call would block. The Socket must outlive its Ops and must not be destroyed
// while another thread still uses it.
class Socket {
 public:
  // Takes ownership of fd and makes it non-blocking.
  [[nodiscard]] static Result<std::unique_ptr<Socket>> Adopt(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // One operation in flight; moving transfers it, destruction ends it.
  class Op {
   public:
    Op(Op&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Op& operator=(Op&&) = delete;
    ~Op();
    int FD() const { return s_->fd_; }

   private:
    friend class Socket;
    explicit Op(Socket* s) : s_(s) {}
    Socket* s_;
  };
  // ErrClosed once Close was called.
  [[nodiscard]] Result<Op> Begin();

  enum class Wake { Ready, Closed, Timeout, Canceled };
  // Waits, inside an Op, until the descriptor reports any of `events`
  // (POLLIN, POLLOUT; errors and hang-ups count as ready), the deadline of
  // direction d passes, the socket is closed, or cancelFD (an eventfd, -1 for
  // none) becomes readable. At most one waiter per direction at a time,
  // except on listeners, which have no deadlines.
  Wake Wait(const Op& op, Dir d, short events, int cancelFD = -1);

  void SetDeadline(Dir d, Deadline t);
  // The descriptor, for the one owner that registers it with an event loop
  // and closes the socket itself (-1 once closed).
  int RawFD() const { return fd_; }
  // True when the deadline of d has passed.
  bool Expired(Dir d) const;

  // Marks the socket closed, wakes waiters, and releases the descriptor once
  // no Op remains. ErrClosed when already closed.
  [[nodiscard]] Status Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  explicit Socket(int fd) : fd_(fd) {}
  // The eventfd that wakes waiters of direction i, made on first need (a
  // socket that an event loop serves never waits and never has one); -1
  // once the socket is closed.
  int kick(int i);
  void end();

  int fd_;
  std::atomic<int> kick_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_[2] = {0, 0};  // steady-clock ns since epoch; 0 = none
  // Threads inside Wait, per direction: a new deadline pokes only when
  // somebody sleeps on the old one (a request's deadline is set and cleared
  // per send, so this saves two system calls a request).
  std::atomic<int> waiters_[2] = {0, 0};
  // Guards inflight_ and the decision to close fd_ (never held across a
  // system call other than close(2)).
  Mutex mu_;
  int inflight_ GUARDED_BY(mu_) = 0;
};

// An eventfd that becomes readable when a context ends, for Socket::Wait.
// FD() is -1 for a context that can never end.
class ContextWatch {
 public:
  explicit ContextWatch(const Context& ctx);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;
  int FD() const { return fd_; }

 private:
  struct Poke {
    int fd;
    void operator()() const noexcept;
  };
  int fd_ = -1;
  std::optional<std::stop_callback<Poke>> cb_;  // destroyed before fd_ is closed
};

// "host:port" text for the socket's local or peer address ("" on failure).
std::string LocalAddrOf(int fd);
std::string PeerAddrOf(int fd);

// Error for a failed system call on a connected socket:
// "<op> tcp <local>-><remote>: <strerror(errnum)>", lower-cased like Go's.
Error SocketError(std::string_view op, std::string_view local, std::string_view remote, int errnum);

// A TCP connection.
class TCPStream final : public Stream {
 public:
  // Wraps a connected socket (TCP_NODELAY is set when possible).
  [[nodiscard]] static Result<std::unique_ptr<TCPStream>> FromSocket(std::unique_ptr<Socket> s);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  Status Close() override;
  void SetReadDeadline(Deadline t) override { sock_->SetDeadline(Dir::Read, t); }
  void SetWriteDeadline(Deadline t) override { sock_->SetDeadline(Dir::Write, t); }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  int PollFD() const override { return sock_ ? sock_->RawFD() : -1; }
  Result<size_t> TryRead(std::span<uint8_t> buf) override;
  Result<size_t> TryWrite(std::span<const uint8_t> data) override;

  // Hands the socket to a layer that runs its own protocol on it (TLS); the
  // stream is unusable afterwards. Not while an operation is in progress.
  std::unique_ptr<Socket> ReleaseSocket() { return std::move(sock_); }

 private:
  TCPStream(std::unique_ptr<Socket> s, std::string local, std::string remote)
      : sock_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)) {}
  std::unique_ptr<Socket> sock_;
  std::string local_, remote_;
  // The last Read emptied the socket (it got less than it asked for): the
  // next one waits before it reads instead of reading nothing first. For
  // the reading thread.
  bool drained_ = false;
};

// Opens a TCP connection to "host:port" (host a name, an IPv4 address or a
// bracketed IPv6 address; empty host means this machine). The attempt ends
// with ErrTimeout (wrapped: "dial tcp <addr>: i/o timeout") after
// connectTimeout when that is positive, and with the context's error
// ("dial tcp <addr>: context canceled") when ctx ends first. Name look-up is
// not interruptible. Callable from any thread.
[[nodiscard]] Result<std::unique_ptr<TCPStream>> Dial(const Context& ctx, std::string_view address,
                                                      Duration connectTimeout = Duration::zero());

// A listening TCP socket.
class TCPListener final : public Listener {
 public:
  Result<std::unique_ptr<Stream>> Accept() override;
  // Accept, keeping the concrete type (for layering TLS on the stream).
  [[nodiscard]] Result<std::unique_ptr<TCPStream>> AcceptTCP();
  Status Close() override { return sock_->Close(); }
  std::string Addr() const override { return addr_; }
  // The bound port.
  uint16_t Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<TCPListener>> Listen(std::string_view address);
  TCPListener(std::unique_ptr<Socket> s, std::string addr, uint16_t port)
      : sock_(std::move(s)), addr_(std::move(addr)), port_(port) {}
  std::unique_ptr<Socket> sock_;
  std::string addr_;
  uint16_t port_;
};

// Listens on "host:port". An empty host (":102") listens on every interface
// (IPv6 and IPv4 where the system allows both); port 0 lets the system
// choose (see Addr and Port).
[[nodiscard]] Result<std::unique_ptr<TCPListener>> Listen(std::string_view address);

// Splits "host:port" / "[v6]:port" into host and port text.
// Errors: "address <addr>: missing port in address" and the like.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace ostrel::net
