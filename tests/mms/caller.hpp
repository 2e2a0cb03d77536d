// A calling side for tests of the called side, built from the encoders: COTP
// connect, the CONNECT/CP/AARQ/Initiate exchange, then MMS PDUs whole or cut
// into data TPDUs of any size, and raw bytes for misbehaving peers. Also a
// loopback association fixture: AcceptConn on one end of a TCP pair, a
// Caller on the other, Serve on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mms/pdu.hpp"
#include "mms/server_conn.hpp"
#include "mms/server_loop.hpp"
#include "net/loop.hpp"
#include "mms/transport.hpp"
#include "net/net.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/fakes.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "osi/tpkt.hpp"
#include "support/hex.hpp"

namespace ostrel::mms::testing {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;
using namespace std::chrono_literals;

// What the calling side learnt from the answer to its connect exchange.
struct Association {
  std::vector<uint8_t> cpa;   // the user data of the session ACCEPT
  bool accepted = false;
  int64_t diagnostic = 0;
  std::vector<uint8_t> initiateResponse;  // the AARE's user data
};

class Caller {
 public:
  explicit Caller(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {
    // A broken test fails instead of hanging.
    s_->SetDeadline(std::chrono::steady_clock::now() + 20s);
  }

  net::Stream& Stream() { return *s_; }

  // COTP CR/CC proposing 2^sizeCode-octet TPDUs.
  Status Connect(uint8_t sizeCode = 10) {
    auto c = osi::cotp::Connect(*s_, {}, {}, sizeCode);
    if (!c) return Fail(c.error());
    fr_.emplace(std::move(*c));
    return {};
  }

  // The CONNECT carrying the CP/AARQ/Initiate-Request, and the answer.
  Result<Association> Associate(std::string_view password, const InitiateRequest& p = DefaultInitiate()) {
    return AssociateWith(osi::acse::AARQ(EncodeInitiateRequest(p), password));
  }
  Result<Association> AssociateWith(std::span<const uint8_t> aarq) {
    auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector, aarq);
    auto answer = osi::session::ConnectClient(fr_->Transport(), {}, {}, cp);
    if (!answer) return Fail(answer.error());
    Association a;
    a.cpa = *answer;
    auto aare = osi::presentation::ParseCPUserData(a.cpa);
    if (!aare) return Fail(aare.error());
    auto r = osi::acse::ParseAARE(*aare);
    if (!r) return Fail(r.error());
    a.accepted = r->accepted;
    a.diagnostic = r->diagnostic;
    a.initiateResponse.assign(r->userData.begin(), r->userData.end());
    return a;
  }

  // One MMS PDU through the framing.
  Status Send(std::span<const uint8_t> pdu) { return fr_->sendMMS(pdu); }
  Status Send(std::string_view hex) { return Send(FromHex(hex)); }

  // One MMS PDU as a session message cut into DTs carrying at most chunk
  // octets each, written as one burst.
  Status SendCut(std::span<const uint8_t> pdu, size_t chunk) {
    auto msg = SessionMessage(pdu);
    std::vector<uint8_t> wire;
    size_t off = 0;
    do {
      size_t n = std::min(chunk, msg.size() - off);
      auto dt = DT(std::span(msg).subspan(off, n), off + n == msg.size());
      wire.insert(wire.end(), dt.begin(), dt.end());
      off += n;
    } while (off < msg.size());
    return s_->Write(wire);
  }

  Status WriteRaw(std::span<const uint8_t> b) { return s_->Write(b); }
  Status WriteRaw(std::string_view hex) { return WriteRaw(FromHex(hex)); }

  // The next MMS PDU, copied out.
  Result<std::vector<uint8_t>> Recv() {
    auto p = fr_->recvMMS();
    if (!p) return Fail(p.error());
    return std::vector<uint8_t>(p->PDU().begin(), p->PDU().end());
  }
  // The next MMS PDU as hex, or the error text.
  std::string RecvHex() {
    auto p = Recv();
    return p ? ToHex(*p) : "error: " + p.error().Text();
  }

  // 01 00 01 00 followed by the presentation data PDU of pdu.
  static std::vector<uint8_t> SessionMessage(std::span<const uint8_t> pdu) {
    std::vector<uint8_t> msg = {0x01, 0x00, 0x01, 0x00};
    auto data = osi::presentation::WrapData(pdu);
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
  }
  // One TPKT holding a DT TPDU.
  static std::vector<uint8_t> DT(std::span<const uint8_t> data, bool last) {
    std::vector<uint8_t> p(7 + data.size());
    osi::tpkt::PutHeader(p.data(), 3 + data.size());
    p[4] = 0x02;
    p[5] = 0xF0;
    p[6] = last ? 0x80 : 0x00;
    std::copy(data.begin(), data.end(), p.begin() + 7);
    return p;
  }

  osi::cotp::Conn& Transport() { return fr_->Transport(); }

 private:
  std::unique_ptr<net::Stream> s_;
  std::optional<Framing> fr_;
};

// A handler that runs a function.
struct FnHandler final : Handler {
  std::function<Result<std::vector<uint8_t>>(const Request&)> fn;
  Result<std::vector<uint8_t>> Handle(const Request& r) override { return fn(r); }
};

// A stream whose writes can be held back, to stall the sending side.
class GatedStream final : public net::Stream {
 public:
  explicit GatedStream(std::unique_ptr<net::Stream> inner) : inner_(std::move(inner)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Status Write(std::span<const uint8_t> data) override {
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_ || closed_; });
      --waiting_;
      if (closed_) return Fail(net::ErrClosed);
      ++writes_;
    }
    return inner_->Write(data);
  }
  Status Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return inner_->Close();
  }
  void SetReadDeadline(net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Writes that passed the gate.
  int Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  // True once a write waits at the gate (within the time-out).
  bool WaitHeldWrite(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return waiting_ > 0; });
  }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  bool closed_ = false;
  int waiting_ = 0;
  int writes_ = 0;
};

// One association over loopback: the called side (AcceptConn, then Serve on
// its own thread with a FnHandler, or the same on an event loop of its own
// with ServeOnLoop) and a Caller.
class Loopback {
 public:
  enum class Mode { Blocking, Loop };

  // Connects the two ends; wrap lets a test put a stream of its own around
  // the called side's end (blocking mode only).
  explicit Loopback(std::function<std::unique_ptr<net::Stream>(std::unique_ptr<net::Stream>)> wrap = nullptr,
                    Mode mode = Mode::Blocking)
      : mode_(mode) {
    osi::testing::LoopbackPair pair;
    serverStream_ = wrap ? wrap(std::move(pair.server)) : std::move(pair.server);
    caller = std::make_unique<Caller>(std::move(pair.client));
    if (mode_ == Mode::Loop) {
      auto l = net::EventLoop::New("test-loop");
      if (l) loop_ = std::move(*l);
      workers_ = std::make_unique<net::WorkerPool>(2, "test-work");
    }
  }
  explicit Loopback(Mode mode) : Loopback(nullptr, mode) {}
  ~Loopback() { Stop(); }

  // Starts the called side's set-up (AcceptConn on its own thread, or on
  // the loop).
  void StartAccept(std::string requiredPassword = "", AcceptOptions opt = {}) {
    if (mode_ == Mode::Blocking) {
      accept_ = std::async(std::launch::async, [this, pw = std::move(requiredPassword), opt]() mutable {
        return AcceptConn(std::move(serverStream_), pw, opt);
      });
      return;
    }
    accepted_ = {};
    served_ = {};
    accept_ = std::async(std::launch::deferred, [this]() -> Result<std::unique_ptr<ServerConn>> {
      auto r = accepted_.get_future().get();
      if (!r) return Fail(r.error());
      conn = *r;
      return std::unique_ptr<ServerConn>();
    });
    auto cfg = std::make_shared<LoopServing>();
    cfg->options = opt;
    cfg->password = std::move(requiredPassword);
    cfg->offload = offload;
    cfg->established = [this](LoopAssociation&, const std::shared_ptr<ServerConn>& c) {
      kept_ = c;  // stays (closed) after the end, for the test's calls
      accepted_.set_value(c.get());
      return std::shared_ptr<Handler>(&handler, [](Handler*) {});
    };
    cfg->setupFailed = [this](LoopAssociation&, const Error& e) { accepted_.set_value(Fail(e)); };
    cfg->ended = [this](LoopAssociation&, ServerConn&, Handler&, const Status& why) { served_.set_value(why); };
    assoc_ = ServeOnLoop(*loop_, *workers_, std::move(serverStream_), cfg);
  }
  // The result of the set-up; on success Serve starts with the handler (on
  // the loop it already serves).
  Status FinishAccept() {
    auto r = accept_.get();
    if (!r) return Fail(r.error());
    if (mode_ == Mode::Loop) {
      serve_ = served_.get_future();
      return {};
    }
    owned_ = std::move(*r);
    conn = owned_.get();
    serve_ = std::async(std::launch::async, [this] { return conn->Serve(handler); });
    return {};
  }
  // CR, connect exchange, Serve: the usual happy start.
  void Associate(std::string password = "", std::string required = "", uint8_t sizeCode = 10) {
    StartAccept(std::move(required));
    ASSERT_TRUE(caller->Connect(sizeCode));
    auto a = caller->Associate(password);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(a->accepted);
    auto st = FinishAccept();
    ASSERT_TRUE(st) << st.error().Text();
  }
  // What Serve returned (waits for it, at most 20 s).
  Status ServeResult() {
    if (!serve_.valid()) return Fail(Error("test: Serve not running"));
    if (serve_.wait_for(20s) != std::future_status::ready) return Fail(Error("test: Serve did not end"));
    return serve_.get();
  }
  bool ServeEnded(std::chrono::milliseconds within) {
    return serve_.valid() && serve_.wait_for(within) == std::future_status::ready;
  }

  // Closes the connection and waits for Serve.
  void Stop() {
    if (mode_ == Mode::Loop) {
      if (assoc_) assoc_->Abort();
      if (serve_.valid()) serve_.wait();
      if (accept_.valid()) accept_.wait();
      loop_.reset();  // after the association's last step
      return;
    }
    if (accept_.valid() && accept_.wait_for(0s) != std::future_status::ready) (void)caller->Stream().Close();
    if (conn) (void)conn->Close();
    if (serve_.valid()) serve_.wait();
    if (accept_.valid()) accept_.wait();
  }

  FnHandler handler;
  // The services handled on the worker pool (loop mode).
  std::function<bool(uint32_t)> offload;
  std::unique_ptr<Caller> caller;
  ServerConn* conn = nullptr;

 private:
  Mode mode_;
  std::unique_ptr<net::Stream> serverStream_;
  std::unique_ptr<ServerConn> owned_;
  std::future<Result<std::unique_ptr<ServerConn>>> accept_;
  std::future<Status> serve_;
  std::promise<Result<ServerConn*>> accepted_;
  std::promise<Status> served_;
  std::shared_ptr<LoopAssociation> assoc_;
  std::shared_ptr<ServerConn> kept_;
  // Last: the loop stops before anything its association uses goes.
  std::unique_ptr<net::WorkerPool> workers_;
  std::unique_ptr<net::EventLoop> loop_;
};

}  // namespace ostrel::mms::testing
