// A GOOSE publisher: sends the frames of any number of control blocks
// through one sink (a raw socket on an interface).
//
// A change of any member of a block's dataset starts a new state: stNum
// goes up by one, sqNum starts again at 0 and the frame leaves at once, in
// the caller's thread. The same state is then sent again after MinTime, and
// each following interval doubles until it reaches MaxTime, where it stays
// (IEC 61850-8-1 clause 18.1). Every frame's timeAllowedtoLive is twice the
// interval until the next one, so a subscriber declares the stream stale
// only after a frame is lost twice over.
//
// stNum starts at 1 and also counts a new state each time the block is
// enabled; after 2^32-1, stNum and sqNum go on at 1 (NextCount).
//
// One thread of its own sends the retransmissions; it takes its time from
// the injected clock. Every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "goose/frame.hpp"
#include "goose/socket.hpp"

namespace ostrel::goose {

inline constexpr Duration kDefaultMinTime = std::chrono::milliseconds(4);
inline constexpr Duration kDefaultMaxTime = std::chrono::milliseconds(1000);

// A GOOSE control block as configured (its GoCB and its GSE address).
struct ControlBlock {
  std::string gocbRef;  // "IED1LD0/LLN0$GO$gcb01"
  std::string datSet;   // "IED1LD0/LLN0$DS1"
  std::string goID;
  MAC dst{};
  uint16_t appID = 0;
  std::optional<VLAN> vlan;  // none: untagged frames
  uint32_t confRev = 0;
  bool ndsCom = false;
  bool simulation = false;  // sets the PDU's simulation field and Reserved 1 bit 15
  // Zero takes the defaults, 4 ms and 1000 ms.
  Duration minTime = kDefaultMinTime;
  Duration maxTime = kDefaultMaxTime;
};

// The interval after the n-th frame of a state (n = 0 for the first):
// minTime doubled n times, at most maxTime (maxTime when minTime is not
// positive).
Duration RetransmitInterval(uint32_t n, Duration minTime, Duration maxTime);

// What a block is doing, for reading its GoCB.
struct BlockState {
  bool enabled = false;
  uint32_t stNum = 0;
  uint32_t sqNum = 0;
  Time lastChange;  // t of the current state
  Time nextSend;    // when enabled
  uint64_t sent = 0;
  uint64_t failed = 0;  // sends the sink refused
};

class Publisher {
 public:
  using BlockID = size_t;

  // Sends through sink. The clock must outlive the publisher.
  explicit Publisher(std::unique_ptr<FrameSink> sink, Clock& clock = SystemClock(),
                     log::Logger logger = log::Logger());
  // A publisher on a send-only raw socket of the interface (RawSocket::Open's
  // errors).
  [[nodiscard]] static Result<std::unique_ptr<Publisher>> Open(std::string_view iface, Clock& clock = SystemClock(),
                                                               log::Logger logger = log::Logger());
  // Stops the retransmission thread; nothing is sent after it returns.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Adds a block, disabled, with the dataset's current values (every one
  // present). Errors: "goose: <text>: <reason>" with the gocbRef, for an empty
  // gocbRef, names beyond 129 octets, a VLAN out of range, MaxTime below
  // MinTime, an absent value or a frame that does not fit.
  [[nodiscard]] Result<BlockID> Add(ControlBlock cb, std::vector<mms::Value> values);

  // GoEna. Enabling starts a new state (stNum + 1, sqNum 0, t now) and sends
  // it at once; disabling stops the block's frames.
  [[nodiscard]] Status Enable(BlockID id, bool on);

  // New values for the whole dataset. When any member differs, a new state
  // is sent at once (when enabled); equal values change nothing. Errors:
  // "goose: <text>: <n> values for a dataset of <n> members", an absent value.
  [[nodiscard]] Status Update(BlockID id, std::span<const mms::Value> values);
  // The same for one member.
  [[nodiscard]] Status UpdateMember(BlockID id, size_t index, mms::Value value);

  // Replaces a disabled block's configuration and values; the counters
  // stay. Errors: those of Add, "goose: <text> is enabled".
  [[nodiscard]] Status Reconfigure(BlockID id, ControlBlock cb, std::vector<mms::Value> values);

  BlockState State(BlockID id) const;
  // The configuration as in use (zero times replaced by the defaults).
  ControlBlock Config(BlockID id) const;

 private:
  struct Block;

  Block& block(BlockID id) const;
  // With mu_ held: a new state of b at now; its first frame goes into out.
  void newState(Block& b, Time now, std::vector<uint8_t>& out);
  // With mu_ held: the next retransmission of b at now into out.
  void repeat(Block& b, Time now, std::vector<uint8_t>& out);
  // With sendMu_ held, not mu_: sends wire_ for b.
  void send(Block& b);
  void run(std::stop_token st);
  // With mu_ held: wakes the retransmission thread to plan again.
  void replan();

  std::unique_ptr<FrameSink> sink_;
  Clock& clock_;
  log::Logger log_;
  MAC src_;

  // Lock order: sendMu_, then mu_. sendMu_ is held while one frame is
  // built and sent, so frames leave in the order their states were made;
  // mu_ guards the blocks and wake_ and is never held during a send.
  std::mutex sendMu_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::stop_source wake_;
  std::vector<uint8_t> wire_;  // guarded by sendMu_

  std::jthread worker_;
};

}  // namespace ostrel::goose
