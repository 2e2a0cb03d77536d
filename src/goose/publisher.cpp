#include "goose/publisher.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace ostrel::goose {

namespace {

// How long the thread waits when no block is enabled; enabling wakes it
// earlier.
constexpr auto kIdleWait = std::chrono::hours(1);
// Time quality of t: leap seconds known, 10 bits of accuracy (as the
// server's own time stamps).
constexpr uint8_t kTimeQuality = 0x8A;

uint32_t millisCeil(Duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

Status checkValues(std::span<const mms::Value> values, size_t first = 0) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto why = NotData(values[i])) return Fail(Errorf("member {} {}", first + i, *why));
  }
  return {};
}

// "goose: <ref>: <reason>", where the reason is e's text without its own
// "goose: " (e stays attached).
Error blockError(std::string_view ref, const Error& e) {
  std::string_view text = e.Text();
  if (text.starts_with("goose: ")) text.remove_prefix(7);
  return Error(fmt::format("goose: {}: {}", ref, text), e);
}

}  // namespace

Duration RetransmitInterval(uint32_t n, Duration minTime, Duration maxTime) {
  if (minTime <= Duration::zero()) return maxTime;
  Duration d = minTime;
  for (uint32_t i = 0; i < n && d < maxTime; ++i) {
    if (d > maxTime / 2) return maxTime;
    d *= 2;
  }
  return std::min(d, maxTime);
}

struct Publisher::Block {
  ControlBlock cb;
  // The headers and PDU of the current state; pdu.allData holds the values.
  Frame frame;
  bool enabled = false;
  uint32_t repeats = 0;  // frames of the current state after its first
  Time due;
  uint64_t sent = 0;
  uint64_t failed = 0;
  bool failing = false;
};

Publisher::Publisher(std::unique_ptr<FrameSink> sink, Clock& clock, log::Logger logger)
    : sink_(std::move(sink)), clock_(clock), log_(std::move(logger)), src_(sink_->Address()) {
  worker_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
}

Result<std::unique_ptr<Publisher>> Publisher::Open(std::string_view iface, Clock& clock, log::Logger logger) {
  auto sock = RawSocket::Open(iface, RawOptions{.receive = false, .allMulticast = false});
  if (!sock) return Fail(sock.error());
  return std::make_unique<Publisher>(std::move(*sock), clock, std::move(logger));
}

Publisher::~Publisher() { worker_ = {}; }

namespace {

// The block's frame for its configuration and values; validated by encoding
// it once.
Result<Frame> frameOf(ControlBlock& cb, std::vector<mms::Value> values, const MAC& src) {
  if (cb.minTime == Duration::zero()) cb.minTime = kDefaultMinTime;
  if (cb.maxTime == Duration::zero()) cb.maxTime = kDefaultMaxTime;
  if (cb.gocbRef.empty()) return Fail(Error("goose: control block without gocbRef"));
  auto fail = [&](const Error& e) { return Fail(blockError(cb.gocbRef, e)); };
  if (cb.minTime < Duration::zero()) return fail(Errorf("MinTime {} is negative", FormatDuration(cb.minTime)));
  if (cb.maxTime < cb.minTime) {
    return fail(Errorf("MaxTime {} below MinTime {}", FormatDuration(cb.maxTime), FormatDuration(cb.minTime)));
  }
  if (auto st = checkValues(values); !st) return fail(st.error());
  Frame f;
  f.dst = cb.dst;
  f.src = src;
  f.vlan = cb.vlan;
  f.appID = cb.appID;
  f.reserved1 = cb.simulation ? kReserved1Simulation : 0;
  f.pdu.gocbRef = cb.gocbRef;
  f.pdu.datSet = cb.datSet;
  f.pdu.goID = cb.goID;
  f.pdu.t = mms::Value::NewUTCTime(Time::Unix(0), kTimeQuality);
  f.pdu.simulation = cb.simulation;
  f.pdu.confRev = cb.confRev;
  f.pdu.ndsCom = cb.ndsCom;
  f.pdu.numDatSetEntries = static_cast<uint32_t>(values.size());
  f.pdu.allData = std::move(values);
  std::vector<uint8_t> scratch;
  if (auto st = AppendFrame(scratch, f); !st) return fail(st.error());
  return f;
}

}  // namespace

Result<Publisher::BlockID> Publisher::Add(ControlBlock cb, std::vector<mms::Value> values) {
  auto f = frameOf(cb, std::move(values), src_);
  if (!f) return Fail(f.error());
  auto b = std::make_unique<Block>();
  b->cb = std::move(cb);
  b->frame = std::move(*f);
  std::lock_guard lk(mu_);
  blocks_.push_back(std::move(b));
  return blocks_.size() - 1;
}

Publisher::Block& Publisher::block(BlockID id) const {
  assert(id < blocks_.size() && "unknown GOOSE control block");
  return *blocks_[id];
}

void Publisher::newState(Block& b, Time now, std::vector<uint8_t>& out) {
  Pdu& p = b.frame.pdu;
  p.stNum = NextCount(p.stNum);
  p.sqNum = 0;
  p.t = mms::Value::NewUTCTime(now, kTimeQuality);
  b.repeats = 0;
  Duration next = RetransmitInterval(0, b.cb.minTime, b.cb.maxTime);
  p.timeAllowedToLive = millisCeil(2 * next);
  b.due = now.Add(next);
  out.clear();
  // Validated when the block was configured.
  [[maybe_unused]] auto st = AppendFrame(out, b.frame);
  assert(st && "a validated GOOSE frame failed to encode");
}

void Publisher::repeat(Block& b, Time now, std::vector<uint8_t>& out) {
  Pdu& p = b.frame.pdu;
  p.sqNum = NextCount(p.sqNum);
  if (b.repeats < UINT32_MAX) ++b.repeats;
  Duration next = RetransmitInterval(b.repeats, b.cb.minTime, b.cb.maxTime);
  p.timeAllowedToLive = millisCeil(2 * next);
  b.due = now.Add(next);
  out.clear();
  [[maybe_unused]] auto st = AppendFrame(out, b.frame);
  assert(st && "a validated GOOSE frame failed to encode");
}

void Publisher::send(Block& b) {
  auto st = sink_->Send(wire_);
  std::lock_guard lk(mu_);
  if (st) {
    ++b.sent;
    if (b.failing) log_.Info("goose: sending again", {{"ref", b.cb.gocbRef}});
    b.failing = false;
    return;
  }
  ++b.failed;
  // One line when a block starts failing, not one per retransmission.
  if (!b.failing) log_.Warn("goose: send failed", {{"ref", b.cb.gocbRef}, {"err", st.error()}});
  b.failing = true;
}

void Publisher::replan() { wake_.request_stop(); }

Status Publisher::Enable(BlockID id, bool on) {
  std::lock_guard s(sendMu_);
  Block* b;
  {
    std::lock_guard lk(mu_);
    b = &block(id);
    if (b->enabled == on) return {};
    b->enabled = on;
    replan();
    if (!on) return {};
    newState(*b, clock_.Now(), wire_);
  }
  send(*b);
  return {};
}

Status Publisher::Update(BlockID id, std::span<const mms::Value> values) {
  std::lock_guard s(sendMu_);
  Block* b;
  {
    std::lock_guard lk(mu_);
    b = &block(id);
    auto& data = b->frame.pdu.allData;
    if (values.size() != data.size()) {
      return Fail(Errorf("goose: {}: {} values for a dataset of {} members", b->cb.gocbRef, values.size(), data.size()));
    }
    if (auto st = checkValues(values); !st) return Fail(blockError(b->cb.gocbRef, st.error()));
    if (std::equal(values.begin(), values.end(), data.begin())) return {};
    std::copy(values.begin(), values.end(), data.begin());
    if (!b->enabled) return {};
    newState(*b, clock_.Now(), wire_);
    replan();
  }
  send(*b);
  return {};
}

Status Publisher::UpdateMember(BlockID id, size_t index, mms::Value value) {
  std::lock_guard s(sendMu_);
  Block* b;
  {
    std::lock_guard lk(mu_);
    b = &block(id);
    auto& data = b->frame.pdu.allData;
    if (index >= data.size()) {
      return Fail(Errorf("goose: {}: member {} of a dataset of {} members", b->cb.gocbRef, index, data.size()));
    }
    if (auto st = checkValues(std::span(&value, 1), index); !st) return Fail(blockError(b->cb.gocbRef, st.error()));
    if (data[index] == value) return {};
    data[index] = std::move(value);
    if (!b->enabled) return {};
    newState(*b, clock_.Now(), wire_);
    replan();
  }
  send(*b);
  return {};
}

Status Publisher::Reconfigure(BlockID id, ControlBlock cb, std::vector<mms::Value> values) {
  std::lock_guard lk(mu_);
  Block& b = block(id);
  if (b.enabled) return Fail(Errorf("goose: {} is enabled", b.cb.gocbRef));
  auto f = frameOf(cb, std::move(values), src_);
  if (!f) return Fail(f.error());
  uint32_t stNum = b.frame.pdu.stNum;
  b.cb = std::move(cb);
  b.frame = std::move(*f);
  b.frame.pdu.stNum = stNum;
  return {};
}

BlockState Publisher::State(BlockID id) const {
  std::lock_guard lk(mu_);
  const Block& b = block(id);
  BlockState s;
  s.enabled = b.enabled;
  s.stNum = b.frame.pdu.stNum;
  s.sqNum = b.frame.pdu.sqNum;
  s.lastChange = b.frame.pdu.t.Time();
  if (b.enabled) s.nextSend = b.due;
  s.sent = b.sent;
  s.failed = b.failed;
  return s;
}

ControlBlock Publisher::Config(BlockID id) const {
  std::lock_guard lk(mu_);
  return block(id).cb;
}

void Publisher::run(std::stop_token st) {
  while (!st.stop_requested()) {
    std::stop_source wake;
    Time until;
    {
      std::lock_guard lk(mu_);
      wake_ = wake;
      std::optional<Time> next;
      for (const auto& b : blocks_) {
        if (b->enabled && (!next || b->due < *next)) next = b->due;
      }
      until = next ? *next : clock_.Now().Add(kIdleWait);
    }
    {
      std::stop_callback onStop(st, [&wake] { wake.request_stop(); });
      clock_.SleepUntil(wake.get_token(), until);
    }
    // Every block whose time has come, the most overdue first.
    while (!st.stop_requested()) {
      std::lock_guard s(sendMu_);
      Block* due = nullptr;
      {
        std::lock_guard lk(mu_);
        Time now = clock_.Now();
        for (const auto& b : blocks_) {
          if (b->enabled && b->due <= now && (!due || b->due < due->due)) due = b.get();
        }
        if (!due) break;
        repeat(*due, now, wire_);
      }
      send(*due);
    }
  }
}

}  // namespace ostrel::goose
