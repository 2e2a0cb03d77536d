/*
 * Runs TLS over TCP sockets with OpenSSL, for both the connecting and the accepting side. Client
 * and NewListener turn a config into an SSL_CTX, and Factory::newStream makes an SSL from it, tied
 * to the socket through a custom BIO. Reads, writes and handshakes all go through Impl::call,
 * which makes one non-waiting OpenSSL call under sslMu; the blocking methods then wait on the
 * socket with the lock released and try again, while TryRead and TryWrite return at once. Data
 * moves only after the handshake, which the first read or write runs if Handshake has not. Close
 * attempts a close_notify before it closes the socket.
 */
#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "base/sync.hpp"
#include "base/text.hpp"

namespace ostrel::tls {

namespace {

// ---------------------------------------------------------------------------
// A socket BIO that sends with MSG_NOSIGNAL (OpenSSL's own socket BIO uses
// write(2), which raises SIGPIPE on a connection the peer has reset) and
// records end of stream and errno for the error texts.

struct BioState {
  int fd = -1;      // set before every OpenSSL call, inside a Socket::Op
  bool eof = false;  // the peer ended the TCP stream
  int lastErrno = 0;
};

// The retry flag is what makes SSL_get_error answer WANT_WRITE instead of SSL_ERROR_SYSCALL. It is
// cleared first, so that a flag left by an earlier call cannot make a hard failure look like one
// worth repeating.
int bioWrite(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(st->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

// Mirrors bioWrite, with one more case: recv returning 0 is the peer's end of stream, kept in eof
// and returned without a retry flag, so the caller does not wait for bytes that cannot come.
int bioRead(BIO* b, char* out, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(st->fd, out, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    st->eof = true;
    return 0;
  }
  st->lastErrno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure.
    // Nothing is buffered here, so the answer is plain success.
    case BIO_CTRL_FLUSH: return 1;
    // Lets OpenSSL tell an ended stream from a failed read; SSL_OP_IGNORE_UNEXPECTED_EOF, set in
    // newCtx, depends on this answer.
    case BIO_CTRL_EOF: return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
  }
}

// OpenSSL refuses to read or write a BIO that is not marked as initialised. The state pointer is
// attached later, in Factory::newStream.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Frees nothing: the BioState belongs to Stream::Impl and the descriptor to its socket.
int bioDestroy(BIO*) { return 1; }

// The method table is built once, on first use, and shared by every stream for the life of the
// process. The static initialiser is thread-safe, and running it once also means one BIO type
// index is drawn rather than one for each connection.
BIO_METHOD* bioMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    BIO_meth_set_destroy(bm, bioDestroy);
    return bm;
  }();
  return m;
}

// ---------------------------------------------------------------------------
// OpenSSL helpers

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The reason of the oldest queued OpenSSL error (its reason code in
// *reason), and an empty queue.
std::string takeSSLError(int* reason = nullptr) {
  // ERR_get_error removes the oldest entry, usually the root cause; later entries tend to be added
  // as the failure passes up through the callers. It returns 0 for an empty queue, which ends as
  // reason 0 and the text "unknown error".
  unsigned long e = ERR_get_error();
  if (reason != nullptr) *reason = e != 0 ? ERR_GET_REASON(e) : 0;
  std::string out;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r != nullptr) {
      out = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  ERR_clear_error();
  return out.empty() ? "unknown error" : out;
}

// Must run on the thread where the OpenSSL call failed and before another one is made, because the
// reason comes from that thread's error queue.
Error configError(std::string_view what) { return Errorf("tls: {}: {}", what, takeSSLError()); }

// The BIO reads straight from pem's memory without copying it, so the string has to outlive the
// BIO.
BioPtr memBIO(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Loads certificate (leaf first, then chain) and key into ctx.
Status loadIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& certPEM, const std::string& keyFile,
                    const std::string& keyPEM) {
  ERR_clear_error();
  if (!certPEM.empty()) {
    BioPtr b = memBIO(certPEM);
    X509Ptr leaf(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    // SSL_CTX_use_certificate takes its own reference, so leaf can still release its one at the
    // end of the block.
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return Fail(configError("certificate PEM"));
    while (X509* extra = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      // The add0 form takes over the caller's reference on success, so extra is freed here only
      // when the call fails. Freeing it in both cases would leave ctx with a dangling certificate.
      if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        return Fail(configError("certificate PEM chain"));
      }
    }
    ERR_clear_error();  // the end of the PEM text is reported as an error
  } else if (!certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
      return Fail(configError(fmt::format("certificate file {}", Quote(certFile))));
    }
  } else {
    return Fail(Error("tls: no certificate given"));
  }
  if (!keyPEM.empty()) {
    BioPtr b = memBIO(keyPEM);
    PkeyPtr key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return Fail(configError("private key PEM"));
  } else if (!keyFile.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Fail(configError(fmt::format("private key file {}", Quote(keyFile))));
    }
  } else {
    return Fail(Error("tls: no private key given"));
  }
  // Certificate and key can come from different sources, for instance one from PEM text and the
  // other from a file, so the pair is checked once both are loaded.
  if (SSL_CTX_check_private_key(ctx) != 1) return Fail(configError("private key does not match certificate"));
  return {};
}

// Adds CA certificates from a file and/or PEM text to ctx's trust store.
Status loadCAs(SSL_CTX* ctx, const std::string& file, const std::string& pem) {
  ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
    return Fail(configError(fmt::format("CA file {}", Quote(file))));
  }
  if (!pem.empty()) {
    BioPtr b = memBIO(pem);
    int n = 0;
    while (X509* x = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(store, x);
      // The store keeps a reference of its own, so this one is dropped whether or not the add
      // succeeded.
      X509_free(x);
      if (ok != 1) return Fail(configError("CA PEM"));
      ++n;
    }
    ERR_clear_error();
    // The loop ends the same way for the end of the text and for text with no certificate in it.
    // The count tells them apart, so that a mistyped PEM does not leave an empty trust store
    // unnoticed.
    if (n == 0) return Fail(Error("tls: CA PEM: no certificate found"));
  }
  return {};
}

CtxPtr newCtx(const SSL_METHOD* method) {
  CtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // No renegotiation (it would let a write wait for reads); a TCP end
  // without close_notify reads as a plain end of stream.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stream

// What one OpenSSL call left behind, read under the lock that guarded the
// call: the other direction may make its own call as soon as it is
// released.
struct CallResult {
  int code = SSL_ERROR_NONE;  // SSL_get_error of a failed call
  bool eof = false;           // the peer ended the TCP stream
  int lastErrno = 0;          // errno of the failed send or recv, if any
  int reason = 0;             // OpenSSL's reason code of a fatal error
  std::string why;            // OpenSSL's error text of a fatal error
};

struct Stream::Impl {
  // Set last by newStream, once the SSL exists; every method of a finished stream relies on it
  // being non-null.
  std::unique_ptr<net::Socket> sock;
  std::string local, remote;
  SSL* ssl PT_GUARDED_BY(sslMu) = nullptr;

  // Guards every OpenSSL call on ssl, and the fields below it. Never held
  // while waiting for the network. Taken after handshakeMu.
  Mutex sslMu ACQUIRED_AFTER(handshakeMu);
  BioState bio GUARDED_BY(sslMu);
  bool writing GUARDED_BY(sslMu) = false;  // a Write is between its SSL_write calls
  bool fatal GUARDED_BY(sslMu) = false;    // OpenSSL reported a fatal error: no close_notify
  // The first error that ended a Write, returned by each later Write.
  std::optional<Error> writeErr GUARDED_BY(sslMu);

  // Held for a whole handshake, network waits included, so that a Read and
  // a Write arriving together run it once.
  Mutex handshakeMu;
  // Set once and never cleared. The release store pairs with the acquire loads, so later calls can
  // skip handshakeMu.
  std::atomic<bool> hsDone{false};
  std::optional<Error> hsErr GUARDED_BY(handshakeMu);

  ~Impl() NO_THREAD_SAFETY_ANALYSIS {
    // This body runs before the members are destroyed, so bio is still alive while SSL_free
    // releases the BIO that points to it.
    if (ssl != nullptr) SSL_free(ssl);
  }

  // One OpenSSL call under sslMu, with what it left behind.
  template <class F>
  CallResult call(const net::Socket::Op& op, F&& f) {
    MutexLock lk(sslMu);
    // SSL_get_error also looks at the thread's error queue. An entry left there by other work
    // would turn a harmless WANT_READ into SSL_ERROR_SSL and mark the stream fatal.
    ERR_clear_error();
    bio.fd = op.FD();
    bio.lastErrno = 0;
    CallResult r;
    int ret = f();
    if (ret > 0) return r;
    // Has to happen before the lock is released, since it reads state in ssl that a call from the
    // other direction would overwrite.
    r.code = SSL_get_error(ssl, ret);
    if (r.code == SSL_ERROR_SSL || r.code == SSL_ERROR_SYSCALL) {
      fatal = true;
      r.why = takeSSLError(&r.reason);
    }
    // bio.eof is not reset between calls as lastErrno is: once the peer has ended its stream, it
    // stays ended.
    r.eof = bio.eof;
    r.lastErrno = bio.lastErrno;
    return r;
  }

  // The error for a failed call (not WANT_*) of operation op ("read"/"write").
  Error failure(const CallResult& r, std::string_view op) const {
    if (sock->Closed()) return net::ErrClosed;
    if (r.code == SSL_ERROR_ZERO_RETURN || (r.code == SSL_ERROR_SYSCALL && r.eof)) return net::ErrEOF;
    if (r.code == SSL_ERROR_SYSCALL && r.lastErrno != 0) return net::SocketError(op, local, remote, r.lastErrno);
    return Errorf("tls: {}: {}", op, r.why);
  }

  Error waitError(net::Socket::Wake w, const Context* ctx) {
    switch (w) {
      case net::Socket::Wake::Closed: return net::ErrClosed;
      case net::Socket::Wake::Timeout: return net::ErrTimeout;
      // What is left is a cancelled wait. The context's own error is preferred, with ErrCanceled
      // when there is no context or it reports none.
      default: return ctx ? ctx->Err().value_or(ErrCanceled) : ErrCanceled;
    }
  }

  // Only TLS and socket failures are kept in hsErr and repeated to later callers. A timeout or
  // cancelled context is returned without being stored, so a later call can carry on with the
  // handshake from where it stopped.
  Status handshake(const net::Socket::Op& op, const Context* ctx) {
    if (hsDone.load(std::memory_order_acquire)) return {};
    MutexLock lk(handshakeMu);
    // Checked again because another thread may have finished the handshake while this one waited
    // for the mutex, which also gives the ordering that makes a relaxed load enough.
    if (hsDone.load(std::memory_order_relaxed)) return {};
    if (hsErr) return Fail(*hsErr);
    if (ctx != nullptr) {
      if (auto e = ctx->Err()) return Fail(*e);
    }
    std::optional<net::ContextWatch> watch;
    // The watch's descriptor is handed to Wait, so that cancelling ctx can interrupt a wait on a
    // silent peer.
    if (ctx != nullptr) watch.emplace(*ctx);
    for (;;) {
      CallResult r = call(op, [&]() NO_THREAD_SAFETY_ANALYSIS { return SSL_do_handshake(ssl); });
      if (r.code == SSL_ERROR_NONE) {
        hsDone.store(true, std::memory_order_release);
        return {};
      }
      if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) {
        // The handshake alternates between sending and receiving, so the direction to wait for is
        // chosen anew after each step.
        bool rd = r.code == SSL_ERROR_WANT_READ;
        auto w = sock->Wait(op, rd ? net::Dir::Read : net::Dir::Write, rd ? POLLIN : POLLOUT,
                            watch ? watch->FD() : -1);
        if (w != net::Socket::Wake::Ready) return Fail(waitError(w, ctx));
        continue;
      }
      if (sock->Closed()) return Fail(net::ErrClosed);
      hsErr = handshakeError(r);
      return Fail(*hsErr);
    }
  }

  // One step of the handshake that never waits: done, ErrWouldBlock, or
  // the handshake's error (kept for every later call, as handshake keeps it).
  Status handshakeStep(const net::Socket::Op& op) {
    if (hsDone.load(std::memory_order_acquire)) return {};
    MutexLock lk(handshakeMu);
    if (hsErr) return Fail(*hsErr);
    CallResult r = call(op, [&]() NO_THREAD_SAFETY_ANALYSIS { return SSL_do_handshake(ssl); });
    if (r.code == SSL_ERROR_NONE) {
      hsDone.store(true, std::memory_order_release);
      return {};
    }
    if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) return Fail(net::ErrWouldBlock);
    if (sock->Closed()) return Fail(net::ErrClosed);
    hsErr = handshakeError(r);
    return Fail(*hsErr);
  }

  // Takes sslMu through verifyResult, so it must be called without that lock; both callers reach
  // it after call has released it.
  Error handshakeError(const CallResult& r) {
    long vr = verifyResult();
    // The verify result alone is not enough: with SSL_VERIFY_NONE OpenSSL records a bad
    // certificate and goes on, so a later unrelated failure would be blamed on it. The reason code
    // confirms that verification stopped the handshake.
    if (r.reason == SSL_R_CERTIFICATE_VERIFY_FAILED && vr != X509_V_OK) {
      return Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr));
    }
    if (r.code == SSL_ERROR_ZERO_RETURN || (r.code == SSL_ERROR_SYSCALL && r.eof)) {
      return Wrapf(net::ErrEOF, "tls: handshake failure");
    }
    if (r.code == SSL_ERROR_SYSCALL && r.lastErrno != 0) {
      return Wrapf(net::SocketError("read", local, remote, r.lastErrno), "tls: handshake failure");
    }
    return Errorf("tls: handshake failure: {}", r.why);
  }

  long verifyResult() {
    MutexLock lk(sslMu);
    return SSL_get_verify_result(ssl);
  }
};

// The context is shared by the accepted streams. Each SSL holds its own reference to it, so a
// stream may outlive the listener.
struct Listener::Impl {
  std::unique_ptr<net::TCPListener> tcp;
  CtxPtr ctx;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

// Optional before Read or Write, which run the handshake themselves but without a context; this is
// the way to make it cancellable.
Status Stream::Handshake(const Context& ctx) {
  auto op = impl_->sock->Begin();
  if (!op) return Fail(op.error());
  return impl_->handshake(*op, &ctx);
}

Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  Impl& im = *impl_;
  auto op = im.sock->Begin();
  if (!op) return Fail(op.error());
  if (auto hs = im.handshake(*op, nullptr); !hs) return Fail(hs.error());
  // Placed after the handshake, so an empty Read still completes it and reports its errors.
  if (buf.empty()) return size_t{0};
  for (;;) {
    // Tested on each round before OpenSSL is asked, so a passed deadline ends the Read even when
    // decrypted data is already buffered.
    if (im.sock->Expired(net::Dir::Read)) return Fail(net::ErrTimeout);
    size_t n = 0;
    CallResult r =
        im.call(*op, [&]() NO_THREAD_SAFETY_ANALYSIS { return SSL_read_ex(im.ssl, buf.data(), buf.size(), &n); });
    if (r.code == SSL_ERROR_NONE) return n;
    if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) {
      // A read may need to send, for example to answer a TLS 1.3 key update, hence POLLOUT. The
      // wait still counts as Dir::Read, because it belongs to this Read and its deadline.
      auto w = im.sock->Wait(*op, net::Dir::Read, r.code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (w != net::Socket::Wake::Ready) return Fail(im.waitError(w, nullptr));
      continue;
    }
    return Fail(im.failure(r, "read"));
  }
}

Status Stream::Write(std::span<const uint8_t> data) {
  Impl& im = *impl_;
  auto op = im.sock->Begin();
  if (!op) return Fail(op.error());
  if (auto hs = im.handshake(*op, nullptr); !hs) return Fail(hs.error());
  {
    MutexLock lk(im.sslMu);
    if (im.writeErr) return Fail(*im.writeErr);
    if (data.empty()) return {};
    // Set in the same locked section as the writeErr check. Between SSL_write calls the lock is
    // free, and this flag is what tells Close that a record may be half sent.
    im.writing = true;
  }
  // OpenSSL wants an interrupted SSL_write repeated with the same data, so a
  // write that fails part-way leaves the stream unable to write again.
  auto finish = [&](std::optional<Error> err) -> Status {
    MutexLock lk(im.sslMu);
    im.writing = false;
    if (err) {
      im.writeErr = err;
      return Fail(*err);
    }
    return {};
  };
  for (;;) {
    // Leaves through finish like the other exits of the loop, which clears writing; a timeout is
    // therefore kept in writeErr and returned by later Writes too.
    if (im.sock->Expired(net::Dir::Write)) return finish(net::ErrTimeout);
    size_t n = 0;
    CallResult r = im.call(
        *op, [&]() NO_THREAD_SAFETY_ANALYSIS { return SSL_write_ex(im.ssl, data.data(), data.size(), &n); });
    if (r.code == SSL_ERROR_NONE) return finish(std::nullopt);
    if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) {
      auto w = im.sock->Wait(*op, net::Dir::Write, r.code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (w != net::Socket::Wake::Ready) return finish(im.waitError(w, nullptr));
      continue;
    }
    return finish(im.failure(r, "write"));
  }
}

int Stream::PollFD() const { return impl_->sock->RawFD(); }

// ErrWouldBlock stands both for an unfinished handshake and for no data yet; the result does not
// say whether OpenSSL wants to read or to write.
Result<size_t> Stream::TryRead(std::span<uint8_t> buf) {
  Impl& im = *impl_;
  auto op = im.sock->Begin();
  if (!op) return Fail(op.error());
  if (auto hs = im.handshakeStep(*op); !hs) return Fail(hs.error());
  size_t n = 0;
  CallResult r = im.call(*op, [&]() NO_THREAD_SAFETY_ANALYSIS { return SSL_read_ex(im.ssl, buf.data(), buf.size(), &n); });
  if (r.code == SSL_ERROR_NONE) return n;
  if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) return Fail(net::ErrWouldBlock);
  return Fail(im.failure(r, "read"));
}

// Returns how many bytes were taken, where 0 means try again later, unlike TryRead's
// ErrWouldBlock. Of 40000 bytes one call may take 16384, the most a TLS record holds, and the
// caller then passes the other 23616. After a 0 the next call must start with the same bytes and
// offer at least as many, since OpenSSL may already have encrypted them.
Result<size_t> Stream::TryWrite(std::span<const uint8_t> data) {
  Impl& im = *impl_;
  auto op = im.sock->Begin();
  if (!op) return Fail(op.error());
  if (auto hs = im.handshakeStep(*op); !hs) {
    if (Is(hs.error(), net::ErrWouldBlock)) return size_t{0};
    return Fail(hs.error());
  }
  if (data.empty()) return size_t{0};
  size_t n = 0;
  CallResult r = im.call(*op, [&]() NO_THREAD_SAFETY_ANALYSIS {
    // Records go out one by one, and a write that must be repeated may be
    // repeated from a buffer that has grown (and moved) meanwhile.
    SSL_set_mode(im.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return SSL_write_ex(im.ssl, data.data(), data.size(), &n);
  });
  if (r.code == SSL_ERROR_NONE) return n;
  if (r.code == SSL_ERROR_WANT_READ || r.code == SSL_ERROR_WANT_WRITE) return size_t{0};
  return Fail(im.failure(r, "write"));
}

Status Stream::Close() {
  Impl& im = *impl_;
  {
    auto op = im.sock->Begin();
    if (!op) return Fail(op.error());
    // SSL_shutdown is an error while a handshake is still under way, so an unfinished stream is
    // closed without close_notify.
    if (im.hsDone.load(std::memory_order_acquire)) {
      MutexLock lk(im.sslMu);
      // One non-blocking attempt; never in the middle of a record being
      // written or after a fatal error.
      if (!im.writing && !im.fatal) {
        ERR_clear_error();
        im.bio.fd = op->FD();
        (void)SSL_shutdown(im.ssl);
        // The result of the shutdown is ignored, so its errors are removed rather than left on the
        // thread's queue for later code to find.
        ERR_clear_error();
      }
    }
  }
  return im.sock->Close();
}

void Stream::SetReadDeadline(net::Deadline t) { impl_->sock->SetDeadline(net::Dir::Read, t); }
void Stream::SetWriteDeadline(net::Deadline t) { impl_->sock->SetDeadline(net::Dir::Write, t); }
std::string Stream::RemoteAddr() const { return impl_->remote; }
std::string Stream::LocalAddr() const { return impl_->local; }

// Empty until the handshake is done, because the version is not negotiated before that; afterwards
// a name such as TLSv1.3.
std::string Stream::Version() const {
  if (!impl_->hsDone.load(std::memory_order_acquire)) return "";
  MutexLock lk(impl_->sslMu);
  return SSL_get_version(impl_->ssl);
}

// Builds streams and listeners (their constructors are private).
struct Factory {
  // The stream is not shared yet: no lock needed.
  static Result<std::unique_ptr<Stream>> newStream(SSL_CTX* ctx, std::unique_ptr<net::TCPStream> tcp, bool server)
      NO_THREAD_SAFETY_ANALYSIS {
    auto im = std::make_unique<Stream::Impl>();
    im->local = tcp->LocalAddr();
    im->remote = tcp->RemoteAddr();
    ERR_clear_error();
    im->ssl = SSL_new(ctx);
    if (im->ssl == nullptr) {
      (void)tcp->Close();
      return Fail(configError("new connection"));
    }
    BIO* bio = BIO_new(bioMethod());
    if (bio == nullptr) {
      (void)tcp->Close();
      return Fail(configError("new connection"));
    }
    // Points into the heap-allocated Impl, whose address stays the same when the unique_ptr is
    // moved into the Stream.
    BIO_set_data(bio, &im->bio);
    // One BIO serves both directions. When both arguments are the same, SSL_set_bio takes over a
    // single reference, which SSL_free later drops.
    SSL_set_bio(im->ssl, bio, bio);
    if (server) SSL_set_accept_state(im->ssl); else SSL_set_connect_state(im->ssl);
    // Comes after the last step that can fail; until then tcp still owns the socket and can close
    // it.
    im->sock = tcp->ReleaseSocket();
    return std::unique_ptr<Stream>(new Stream(std::move(im)));
  }

  // Lets Client set the expected peer name before the stream is handed out, while no other thread
  // can use it.
  static SSL* sslOf(Stream& s) NO_THREAD_SAFETY_ANALYSIS { return s.impl_->ssl; }

  static std::unique_ptr<Listener> newListener(std::unique_ptr<Listener::Impl> im) {
    return std::unique_ptr<Listener>(new Listener(std::move(im)));
  }
};

Result<std::unique_ptr<Stream>> Client(const Context& ctx, std::unique_ptr<net::TCPStream> tcp,
                                       const ClientConfig& config) {
  // Valid only until tcp is moved into newStream; after that, failures close the stream instead.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Stream>> {
    (void)tcp->Close();
    return Fail(std::move(e));
  };
  // Without a name to compare, a certificate issued to anyone by a trusted CA would pass, so a
  // missing name is refused before the handshake.
  if (config.serverName.empty() && !config.insecureSkipVerify) {
    return fail(Error("tls: serverName must be set unless insecureSkipVerify is set"));
  }
  ERR_clear_error();
  CtxPtr sctx = newCtx(TLS_client_method());
  if (!sctx) return fail(configError("new context"));
  if (config.insecureSkipVerify) {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
    // Given CAs replace the system store rather than add to it: the default paths are loaded only
    // when both settings are empty.
    if (config.caFile.empty() && config.caPEM.empty()) {
      if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) return fail(configError("system CA store"));
    } else if (auto st = loadCAs(sctx.get(), config.caFile, config.caPEM); !st) {
      return fail(st.error());
    }
  }
  bool haveCert = !config.certFile.empty() || !config.certPEM.empty();
  if (haveCert) {
    if (auto st = loadIdentity(sctx.get(), config.certFile, config.certPEM, config.keyFile, config.keyPEM); !st) {
      return fail(st.error());
    }
  }

  // sctx may go away when this function returns, as SSL_new takes its own reference.
  auto s = Factory::newStream(sctx.get(), std::move(tcp), false);
  if (!s) return Fail(s.error());
  SSL* ssl = Factory::sslOf(**s);
  const std::string& name = config.serverName;
  if (!name.empty()) {
    // The server name extension carries DNS names only, so an address is not sent and is matched
    // against the certificate's IP entries instead.
    if (isIPAddress(name)) {
      if (!config.insecureSkipVerify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
        (void)(*s)->Close();
        return Fail(configError("server address"));
      }
    } else {
      // Sent even when verification is off, because a server with several certificates chooses by
      // this name.
      SSL_set_tlsext_host_name(ssl, name.c_str());
      if (!config.insecureSkipVerify) {
        // A wildcard must fill the whole first label: *.example.com can match, w*.example.com
        // cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, name.c_str()) != 1) {
          (void)(*s)->Close();
          return Fail(configError("server name"));
        }
      }
    }
  }
  // The name checks above have to be in place by now, since OpenSSL applies them during the
  // handshake.
  if (auto hs = (*s)->Handshake(ctx); !hs) {
    (void)(*s)->Close();
    return Fail(hs.error());
  }
  return s;
}

Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view address, Duration connectTimeout,
                                     ClientConfig config) {
  // The name to verify defaults to the host being dialled: example.com:443 gives example.com.
  // config is taken by value so that this does not alter the caller's copy.
  if (config.serverName.empty()) {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Fail(Error::Wrap("dial tcp", hp.error()));
    config.serverName = hp->first;
  }
  auto tcp = net::Dial(ctx, address, connectTimeout);
  if (!tcp) return Fail(tcp.error());
  return Client(ctx, std::move(*tcp), config);
}

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

// Returns before any TLS bytes are exchanged, so a slow client cannot hold up the accept loop; its
// handshake runs on the stream's first use. Only an error from AcceptTCP ends the loop.
Result<std::unique_ptr<net::Stream>> Listener::Accept() {
  for (;;) {
    auto tcp = impl_->tcp->AcceptTCP();
    if (!tcp) return Fail(tcp.error());
    auto s = Factory::newStream(impl_->ctx.get(), std::move(*tcp), true);
    // A connection that cannot get its TLS state is dropped (newStream
    // closed it); the listener itself stays usable.
    if (!s) continue;
    return std::unique_ptr<net::Stream>(std::move(*s));
  }
}

// Affects the listening socket alone; streams already accepted have sockets of their own.
Status Listener::Close() { return impl_->tcp->Close(); }
std::string Listener::Addr() const { return impl_->tcp->Addr(); }
uint16_t Listener::Port() const { return impl_->tcp->Port(); }

// Owns tcp from the call on: a bad certificate, key or CA closes the listening socket.
Result<std::unique_ptr<Listener>> NewListener(std::unique_ptr<net::TCPListener> tcp, const ServerConfig& config) {
  auto fail = [&](Error e) -> Result<std::unique_ptr<Listener>> {
    (void)tcp->Close();
    return Fail(std::move(e));
  };
  ERR_clear_error();
  CtxPtr sctx = newCtx(TLS_server_method());
  if (!sctx) return fail(configError("new context"));
  if (auto st = loadIdentity(sctx.get(), config.certFile, config.certPEM, config.keyFile, config.keyPEM); !st) {
    return fail(st.error());
  }
  if (!config.clientCAFile.empty() || !config.clientCAPEM.empty()) {
    if (auto st = loadCAs(sctx.get(), config.clientCAFile, config.clientCAPEM); !st) return fail(st.error());
    // Client certificates are asked for only when a client CA is configured. SSL_VERIFY_PEER alone
    // would still admit a client that sends none; the second flag rejects it.
    SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  auto im = std::make_unique<Listener::Impl>();
  im->tcp = std::move(tcp);
  im->ctx = std::move(sctx);
  return Factory::newListener(std::move(im));
}

// The port is bound before the config is examined, so an address error is reported ahead of a
// certificate error.
Result<std::unique_ptr<Listener>> Listen(std::string_view address, const ServerConfig& config) {
  auto tcp = net::Listen(address);
  if (!tcp) return Fail(tcp.error());
  return NewListener(std::move(*tcp), config);
}

}  // namespace ostrel::tls
