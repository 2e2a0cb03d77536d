#include "mms/server_loop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "osi/cotp.hpp"
#include "osi/tpkt.hpp"

namespace ostrel::mms {

void ScanUnits(std::span<const uint8_t> buf, UnitScan& s) {
  namespace cotp = osi::cotp;
  namespace tpkt = osi::tpkt;
  if (s.broken) {
    s.complete = s.scanned = buf.size();
    return;
  }
  while (buf.size() - s.scanned >= tpkt::HeaderLen) {
    const uint8_t* h = buf.data() + s.scanned;
    const size_t length = size_t{h[2]} << 8 | h[3];
    if (h[0] != tpkt::Version || length < tpkt::HeaderLen) {
      // The transport refuses this header as soon as it reads it.
      s.broken = true;
      s.complete = s.scanned = buf.size();
      return;
    }
    if (buf.size() - s.scanned < length) return;
    const size_t end = s.scanned + length;
    const bool dt = length >= cotp::DTHeaderLen && (h[5] & 0xF0) == cotp::DT;
    if (dt && (h[6] & 0x80) == 0) {
      const size_t li = h[4];
      s.openData += length > tpkt::HeaderLen + li + 1 ? length - tpkt::HeaderLen - li - 1 : 0;
      if (s.openData > cotp::MaxMessage) s.complete = end;  // the transport refuses the message here
    } else {
      s.complete = end;
      s.openData = 0;
    }
    s.scanned = end;
  }
}

namespace {

// One read from the socket takes at most this much.
constexpr size_t kChunk = 64 * 1024;
// While this much output waits for the peer, nothing more is read from it.
constexpr size_t kHighWater = 256 * 1024;

// The stream the set-up and request code see on a loop. Input: the octets
// read from the socket, handed out in whole units (loop thread only).
// Output: appended by whoever writes (the loop thread, or a worker handling
// a request) and written to the socket by the loop.
class gateStream final : public net::Stream {
 public:
  gateStream(std::unique_ptr<net::Stream> inner, std::function<void()> closed, std::function<void()> written)
      : inner_(std::move(inner)), closed_(std::move(closed)), written_(std::move(written)) {}

  // ---- the OSI code's side ----
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t avail = scan_.complete - rpos_;
    if (avail == 0) {
      if (inErr_) return Fail(*inErr_);
      return Fail(net::ErrWouldBlock);  // not reached: only whole units are read
    }
    const size_t n = std::min(avail, buf.size());
    std::memcpy(buf.data(), in_.data() + rpos_, n);
    rpos_ += n;
    if (rpos_ == in_.size()) {
      in_.clear();
      if (in_.capacity() > 4 * kChunk) in_.shrink_to_fit();
      rpos_ = 0;
      const bool broken = scan_.broken;
      scan_ = UnitScan{};
      scan_.broken = broken;
    }
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    {
      MutexLock lk(outMu_);
      if (isClosed_) return Fail(net::ErrClosed);
      out_.insert(out_.end(), data.begin(), data.end());
    }
    written_();
    return {};
  }
  Status Close() override {
    {
      MutexLock lk(outMu_);
      if (isClosed_) return Fail(net::ErrClosed);
      isClosed_ = true;
    }
    closed_();
    return {};
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  // ---- the loop's side ----
  int FD() const { return inner_->PollFD(); }
  // True when a whole unit, or the end of the input, waits to be read.
  bool Readable() const { return rpos_ < scan_.complete || inErr_.has_value(); }
  bool Ended() const { return inErr_.has_value(); }
  // Reads what the socket has, up to kChunk octets; false when it has
  // nothing now. The end of the input (or a read error) is kept for Read,
  // after everything that arrived before it.
  bool Pull() {
    static thread_local std::array<uint8_t, kChunk> chunk;
    auto got = inner_->TryRead(chunk);
    if (!got) {
      if (Is(got.error(), net::ErrWouldBlock)) return false;
      inErr_ = got.error();
      scan_.complete = in_.size();  // a unit cut short meets the end inside it
      return true;
    }
    in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*got));
    ScanUnits(in_, scan_);
    return true;
  }
  // Drops what was read and not handed out (while a refusal is pending).
  void Discard() {
    in_.clear();
    rpos_ = 0;
    scan_ = UnitScan{};
  }
  // Writes what waits, as far as the socket takes it; how much it wrote.
  Result<size_t> PushOut() {
    MutexLock lk(outMu_);
    const size_t start = head_;
    while (head_ < out_.size()) {
      auto n = inner_->TryWrite(std::span(out_).subspan(head_));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      head_ += *n;
    }
    const size_t wrote = head_ - start;
    if (head_ == out_.size()) {
      out_.clear();
      head_ = 0;
      if (out_.capacity() > kHighWater) out_.shrink_to_fit();
    } else if (head_ > kHighWater) {
      out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    return wrote;
  }
  size_t Pending() {
    MutexLock lk(outMu_);
    return out_.size() - head_;
  }
  void CloseInner() { (void)inner_->Close(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  const std::function<void()> closed_;   // Close was called (from any thread)
  const std::function<void()> written_;  // output was appended (from any thread)

  std::vector<uint8_t> in_;
  size_t rpos_ = 0;
  UnitScan scan_;
  std::optional<Error> inErr_;

  static constexpr LockRank kOutRank{45, "loop connection output"};
  Mutex outMu_{kOutRank};
  std::vector<uint8_t> out_ GUARDED_BY(outMu_);
  size_t head_ GUARDED_BY(outMu_) = 0;  // out_ before head_ is written
  bool isClosed_ GUARDED_BY(outMu_) = false;
};

}  // namespace

class loopAssociation final : public LoopAssociation, public net::Watcher {
 public:
  loopAssociation(net::EventLoop& loop, net::WorkerPool& workers, std::shared_ptr<const LoopServing> serving)
      : loop_(loop), workers_(workers), cfg_(std::move(serving)) {}

  void start(std::shared_ptr<loopAssociation> self, std::unique_ptr<net::Stream> stream) {
    self_ = self;
    auto gate = std::make_unique<gateStream>(
        std::move(stream), [w = self_] { abortFrom(w); }, [this, w = self_] { outputWritten(w); });
    gate_ = gate.get();
    owned_ = std::move(gate);
    loop_.Post([self = std::move(self)] { self->begin(self); });
  }

  void Abort() override { abortFrom(self_); }

  void OnEvents(uint32_t ev) override {
    guarded([&] {
      if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush();
      if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) process();
    });
  }

 private:
  enum class phase { cr, connect, authWait, serving, done };

  static void abortFrom(const std::weak_ptr<loopAssociation>& w) {
    auto s = w.lock();
    if (!s) return;
    s->loop_.Post([s] {
      s->guarded([&] {
        if (s->phase_ == phase::serving) s->end(Fail(net::ErrClosed));
        else s->stopSetup(net::ErrClosed);
      });
    });
  }

  // Output appended: written at the end of the loop's current step, or soon
  // when it came from another thread.
  void outputWritten(const std::weak_ptr<loopAssociation>& w) {
    if (loop_.InLoop() || flushPosted_.exchange(true)) return;
    auto s = w.lock();
    if (!s) return;
    loop_.Post([s] {
      s->flushPosted_.store(false);
      s->guarded([&] { s->flush(); });
    });
  }

  // Whatever escapes a step (resource exhaustion) ends this association only.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      Error err(fmt::format("mms: association failed: {}", e.what()), ErrAssociationFailed);
      if (phase_ == phase::serving) end(Fail(err));
      else if (phase_ != phase::done) setupFailed(err);
    }
  }

  void begin(const std::shared_ptr<loopAssociation>& self) {
    keep_ = self;
    guarded([&] {
      fd_ = gate_->FD();
      if (auto st = loop_.Watch(fd_, this); !st) {
        fd_ = -1;
        setupFailed(st.error());
        return;
      }
      const auto& o = cfg_->options;
      if (o.setupTimeout > Duration::zero()) {
        setupTimer_ = loop_.After(std::chrono::steady_clock::now() + o.setupTimeout, [this] { guarded([&] { setupExpired(); }); });
      }
      process();
    });
  }

  void setupExpired() {
    setupTimer_ = {};
    stopSetup(net::ErrTimeout);
  }

  // The set-up ends half-way for cause, with the error AcceptConn gives when
  // its stream fails that way at the same point; a caller waiting for its
  // refusal gets it now.
  void stopSetup(const Error& cause) {
    switch (phase_) {
      case phase::cr: return setupFailed(Error::Wrap("mms: COTP accept", cause));
      case phase::connect: return setupFailed(Error::Wrap("mms: session accept", cause));
      case phase::authWait: return refuse();
      default: return;
    }
  }

  // Reads and handles what arrived until the socket has nothing more, the
  // output backs up, or a request went to a worker.
  void process() {
    if (processing_) return;
    processing_ = true;
    while (phase_ != phase::done && !busy_) {
      if (gate_->Pending() >= kHighWater) {
        stalled_ = true;
        break;
      }
      stalled_ = false;
      if (gate_->Readable() || (conn_ && conn_->UnitBuffered()) || (cotp_ && cotp_->UnitBuffered())) {
        step();
        continue;
      }
      if (!gate_->Pull()) break;
      if (phase_ == phase::authWait) {
        gate_->Discard();
        if (gate_->Ended()) refuse();
      }
    }
    processing_ = false;
    if (phase_ != phase::done) flush();
  }

  // Handles one unit of the current phase.
  void step() {
    switch (phase_) {
      case phase::cr: {
        auto c = osi::cotp::Accept(*gate_);
        if (!c) return setupFailed(Error::Wrap("mms: COTP accept", c.error()));
        cotp_.emplace(std::move(*c));
        phase_ = phase::connect;
        return;
      }
      case phase::connect: {
        auto c = setup::ReceiveConnect(*cotp_);
        if (!c) return setupFailed(c.error());
        connect_ = std::move(*c);
        if (!setup::PasswordAccepted(connect_->password, cfg_->password)) {
          phase_ = phase::authWait;
          gate_->Discard();
          const Duration delay = cfg_->options.authFailDelay;
          if (delay <= Duration::zero() || gate_->Ended()) return refuse();
          authTimer_ = loop_.After(std::chrono::steady_clock::now() + delay, [this] {
            authTimer_ = {};
            guarded([&] { refuse(); });
          });
          return;
        }
        AcceptOptions o = cfg_->options;
        if (cfg_->admit) o.admit = [this] { return cfg_->admit(*this); };
        auto agreed = setup::Answer(*cotp_, *connect_, o);
        if (!agreed) return setupFailed(agreed.error());
        return establish(agreed->localDetail);
      }
      case phase::authWait:
        gate_->Discard();
        if (gate_->Ended()) refuse();
        return;
      case phase::serving: return serveOne();
      case phase::done: return;
    }
  }

  void refuse() {
    if (phase_ != phase::authWait) return;
    setup::RefuseAuthentication(*cotp_);
    setupFailed(ErrAuthenticationFailed);
  }

  void establish(int32_t maxPDU) {
    loop_.Cancel(setupTimer_);
    std::string password(reinterpret_cast<const char*>(connect_->password.data()), connect_->password.size());
    connect_.reset();
    std::string peer = gate_->RemoteAddr();
    conn_.reset(new ServerConn(std::move(owned_), std::move(*cotp_), std::move(password), std::move(peer), maxPDU,
                               cfg_->options.writeTimeout, [w = self_, this] { wake(w); }));
    cotp_.reset();
    phase_ = phase::serving;
    handler_ = cfg_->established ? cfg_->established(*this, conn_) : nullptr;
    if (!handler_) {
      phase_ = phase::done;
      teardown();
    }
  }

  void serveOne() {
    auto pdu = conn_->Receive();
    if (!pdu) return end(Fail(pdu.error()));
    const auto service = ServerConn::ServiceOf(pdu->PDU());
    if (service && cfg_->offload && cfg_->offload(*service)) {
      // Answers held back for this one leave now, not after it.
      if (auto st = conn_->Flush(); !st) return end(std::move(st));
      return offload(std::move(*pdu));
    }
    if (auto st = conn_->Handle(*handler_, pdu->PDU()); !st) return end(std::move(st));
  }

  // Handles pdu on a worker; nothing more is read until it is answered.
  void offload(ReceivedPDU pdu) {
    busy_ = true;
    auto p = std::make_shared<ReceivedPDU>(std::move(pdu));
    // The connection and the handler stay until the worker is done (end
    // waits for it), and go on this loop, not with the worker's task.
    workers_.Submit([s = keep_, p, conn = conn_.get(), h = handler_.get()] {
      Status st = conn->Handle(*h, p->PDU());
      s->loop_.Post([s, st = std::move(st)]() mutable { s->guarded([&] { s->handled(std::move(st)); }); });
    });
  }

  void handled(Status st) {
    busy_ = false;
    if (endPending_) return end(std::move(*endPending_));
    if (!st) return end(std::move(st));
    pump();
    process();
  }

  // Queued unconfirmed PDUs may leave (from any thread).
  void wake(const std::weak_ptr<loopAssociation>& w) {
    if (pumpPosted_.exchange(true)) return;
    auto s = w.lock();
    if (!s) return;
    loop_.Post([s] {
      s->pumpPosted_.store(false);
      s->guarded([&] {
        s->pump();
        s->flush();
      });
    });
  }

  void pump() {
    if (phase_ != phase::serving || busy_) return;
    if (auto st = conn_->PumpQueued([this] { return gate_->Pending() < kHighWater; }); !st) end(std::move(st));
  }

  // Writes the output that waits, refilled from the queued unconfirmed
  // PDUs while the socket takes it; keeps the write deadline while some is
  // left (counted from the last progress), and reads again once a
  // backed-up output has gone down.
  void flush() {
    if (phase_ == phase::done) return;
    if (phase_ == phase::serving && !busy_) {
      if (auto st = conn_->Flush(); !st) return end(std::move(st));
    }
    bool progressed = false;
    for (;;) {
      auto wrote = gate_->PushOut();
      if (!wrote) {
        if (phase_ == phase::serving) return end(Fail(wrote.error()));
        return setupFailed(wrote.error());
      }
      progressed = progressed || *wrote > 0;
      const size_t before = gate_->Pending();
      if (phase_ != phase::serving || before >= kHighWater) break;
      pump();
      if (phase_ != phase::serving) return;
      if (gate_->Pending() == before) break;  // nothing more queued (or a request holds it back)
    }
    const size_t left = gate_->Pending();
    const Duration wt = cfg_->options.writeTimeout;
    if (left == 0 || progressed) loop_.Cancel(writeTimer_);
    if (left != 0 && !writeTimer_ && wt > Duration::zero()) {
      writeTimer_ = loop_.After(std::chrono::steady_clock::now() + wt, [this] {
        writeTimer_ = {};
        guarded([&] { writeExpired(); });
      });
    }
    if (left < kHighWater && stalled_) process();
  }

  void writeExpired() {
    if (phase_ == phase::done || gate_->Pending() == 0) return;
    if (phase_ == phase::serving) end(Fail(net::ErrTimeout));
    else stopSetup(net::ErrTimeout);
  }

  // The association ends with why (as Serve returns it).
  void end(Status why) {
    if (phase_ != phase::serving) return;
    if (busy_) {
      if (!endPending_) endPending_ = std::move(why);
      return;
    }
    // The answers made so far go out first, as far as the socket takes them.
    (void)conn_->Flush();
    (void)gate_->PushOut();
    phase_ = phase::done;
    if (cfg_->ended) cfg_->ended(*this, *conn_, *handler_, why);
    teardown();
  }

  void setupFailed(const Error& err) {
    if (phase_ == phase::done || phase_ == phase::serving) return;
    (void)gate_->PushOut();  // a refusal goes out before the connection closes
    phase_ = phase::done;
    if (cfg_->setupFailed) cfg_->setupFailed(*this, err);
    teardown();
  }

  // Closes the connection and lets go of this association once the loop's
  // current step has returned.
  void teardown() {
    loop_.Cancel(setupTimer_);
    loop_.Cancel(authTimer_);
    loop_.Cancel(writeTimer_);
    if (fd_ >= 0) loop_.Unwatch(fd_);
    fd_ = -1;
    gate_->CloseInner();
    gate_ = nullptr;
    if (conn_) (void)conn_->Close();
    handler_.reset();
    conn_.reset();  // the gate and the socket with it
    cotp_.reset();
    connect_.reset();
    owned_.reset();
    // This object itself goes once the step that ended it has returned.
    loop_.Post([s = std::move(keep_)] {});
  }

  net::EventLoop& loop_;
  net::WorkerPool& workers_;
  const std::shared_ptr<const LoopServing> cfg_;
  std::weak_ptr<loopAssociation> self_;
  std::shared_ptr<loopAssociation> keep_;  // this association, until it has ended

  // Loop thread only (and the worker, for the connection and handler,
  // while busy_).
  phase phase_ = phase::cr;
  int fd_ = -1;
  gateStream* gate_ = nullptr;              // owned by owned_ during set-up, then by conn_
  std::unique_ptr<gateStream> owned_;
  std::optional<osi::cotp::Conn> cotp_;     // during set-up
  std::optional<setup::Connect> connect_;   // during set-up
  std::shared_ptr<ServerConn> conn_;
  std::shared_ptr<Handler> handler_;
  bool busy_ = false;        // a request is being handled on a worker
  bool processing_ = false;  // process is running (flush may call it)
  bool stalled_ = false;     // reading stopped while the output is backed up
  std::optional<Status> endPending_;  // an end that waits for the worker
  net::EventLoop::Timer setupTimer_, authTimer_, writeTimer_;

  std::atomic<bool> pumpPosted_{false};
  std::atomic<bool> flushPosted_{false};
};

std::shared_ptr<LoopAssociation> ServeOnLoop(net::EventLoop& loop, net::WorkerPool& workers,
                                             std::unique_ptr<net::Stream> stream,
                                             std::shared_ptr<const LoopServing> serving) {
  auto a = std::make_shared<loopAssociation>(loop, workers, std::move(serving));
  a->start(a, std::move(stream));
  return a;
}

}  // namespace ostrel::mms
