// Test doubles for the GOOSE layer: a clock that shows when its sleepers
// wait until, a sink that records what a publisher sends, a source that
// hands a subscriber scripted frames, and a frame builder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "goose/frame.hpp"
#include "goose/publisher.hpp"
#include "goose/socket.hpp"
#include "support/fake_clock.hpp"
#include "value/value.hpp"

namespace ostrel::goose::testing {

// How long a test waits for something another thread should do at once;
// reaching it fails the test instead of hanging it.
inline constexpr auto kPatience = std::chrono::seconds(10);

inline Time T0() { return Time::Unix(1'700'000'000); }
inline Duration ms(int64_t n) { return std::chrono::milliseconds(n); }

// A manual clock that also shows the times its sleepers wait until, so a
// test can wait for a thread to have planned its next wake-up exactly.
class PlanClock final : public Clock {
 public:
  PlanClock() : inner_(T0()) {}

  Time Now() override { return inner_.Now(); }
  bool SleepUntil(std::stop_token st, Time until) override {
    {
      std::lock_guard lk(mu_);
      sleeping_.insert(until);
    }
    cv_.notify_all();
    bool ok = inner_.SleepUntil(st, until);
    {
      std::lock_guard lk(mu_);
      sleeping_.erase(sleeping_.find(until));
    }
    cv_.notify_all();
    return ok;
  }
  void Advance(Duration d) { inner_.Advance(d); }
  // Advances to t (not backwards).
  void AdvanceTo(Time t) {
    Duration d = t.Sub(Now());
    if (d > Duration::zero()) Advance(d);
  }

  // Blocks until some thread sleeps until exactly t; false after kPatience.
  bool WaitForSleepUntil(Time t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return sleeping_.count(t) > 0; });
  }
  // Blocks until some thread sleeps until t or later (an idle wait).
  bool WaitForSleepFrom(Time t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return !sleeping_.empty() && *sleeping_.rbegin() >= t; });
  }

 private:
  ostrel::testing::FakeClock inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::multiset<Time> sleeping_;
};

// Records every frame sent, with the clock's time of sending.
class RecordingSink final : public FrameSink {
 public:
  struct Sent {
    Time at;
    std::vector<uint8_t> bytes;
  };

  explicit RecordingSink(Clock& clock, MAC mac = {0x02, 0, 0, 0, 0, 0x01}) : clock_(clock), mac_(mac) {}

  Status Send(std::span<const uint8_t> frame) override {
    {
      std::lock_guard lk(mu_);
      if (fail_) return Fail(Error("goose: send on test0: No buffer space available"));
      sent_.push_back({clock_.Now(), std::vector<uint8_t>(frame.begin(), frame.end())});
    }
    cv_.notify_all();
    return {};
  }
  MAC Address() const override { return mac_; }

  void SetFailing(bool on) {
    std::lock_guard lk(mu_);
    fail_ = on;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  // The n-th frame sent (from 0), waiting for it; nullopt after kPatience.
  std::optional<Sent> Wait(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kPatience, [&] { return sent_.size() > n; })) return std::nullopt;
    return sent_[n];
  }

 private:
  Clock& clock_;
  MAC mac_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  bool fail_ = false;
};

// Hands out queued frames (or errors) as a socket would; blocks when none
// is queued.
class ScriptedSource final : public FrameSource {
 public:
  struct Item {
    std::vector<uint8_t> bytes;
    bool outgoing = false;
    std::string err;  // when not empty, Receive fails with this text
  };

  void Push(std::vector<uint8_t> bytes, bool outgoing = false) {
    {
      std::lock_guard lk(mu_);
      items_.push_back({std::move(bytes), outgoing, ""});
    }
    cv_.notify_all();
  }
  void PushError(std::string text) {
    {
      std::lock_guard lk(mu_);
      items_.push_back({{}, false, std::move(text)});
    }
    cv_.notify_all();
  }

  Result<std::span<const uint8_t>> Receive(std::span<uint8_t> buf, RxMeta& meta) override {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    if (closed_) return Fail(ErrClosed);
    Item it = std::move(items_.front());
    items_.pop_front();
    if (!it.err.empty()) return Fail(Error(it.err));
    meta.outgoing = it.outgoing;
    std::copy(it.bytes.begin(), it.bytes.end(), buf.begin());
    return buf.subspan(0, it.bytes.size());
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Blocks until everything queued was taken and the receiver waits for
  // more: everything pushed before has been processed. False after kPatience.
  bool WaitDrained() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return items_.empty() && waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  int waiting_ = 0;
  bool closed_ = false;
};

inline const MAC kDst{0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
inline const MAC kSrc{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// A small valid frame: stream IED1LD0/LLN0$GO$gcb01 at APPID 0x3001, a
// boolean and a quality as its dataset.
inline Frame SampleFrame(uint32_t stNum = 1, uint32_t sqNum = 0, uint32_t ttl = 2000) {
  Frame f;
  f.dst = kDst;
  f.src = kSrc;
  f.appID = 0x3001;
  f.pdu.gocbRef = "IED1LD0/LLN0$GO$gcb01";
  f.pdu.timeAllowedToLive = ttl;
  f.pdu.datSet = "IED1LD0/LLN0$DS1";
  f.pdu.goID = "gcb01";
  f.pdu.t = mms::Value::NewUTCTime(Time::Unix(1709284960, 500000000), 0x0A);
  f.pdu.stNum = stNum;
  f.pdu.sqNum = sqNum;
  f.pdu.confRev = 1;
  f.pdu.numDatSetEntries = 2;
  f.pdu.allData = {mms::Value::NewBool(true), mms::Value::NewBitString(13)};
  return f;
}

// The control block of that stream, with the given repetition times.
inline ControlBlock SampleBlock(Duration minTime = ms(4), Duration maxTime = ms(64)) {
  ControlBlock cb;
  cb.gocbRef = "IED1LD0/LLN0$GO$gcb01";
  cb.datSet = "IED1LD0/LLN0$DS1";
  cb.goID = "gcb01";
  cb.dst = kDst;
  cb.appID = 0x3001;
  cb.vlan = VLAN{4, false, 5};
  cb.confRev = 3;
  cb.minTime = minTime;
  cb.maxTime = maxTime;
  return cb;
}

inline std::vector<uint8_t> Encoded(const Frame& f) {
  auto r = EncodeFrame(f);
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

}  // namespace ostrel::goose::testing
