// What a subscriber knows about the GOOSE streams it sees: which frames it
// wants (subscriptions), the state of each stream (last frame, counters,
// time to live) and what a frame tells beyond its values (anomalies).
//
// Tracker is the logic without threads or sockets: the caller hands it each
// decoded frame and the current time, and asks it for the streams whose
// time to live has passed. Subscriber (subscriber.hpp) runs it on a
// receiving thread. A Tracker is not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "goose/frame.hpp"

namespace ostrel::goose {

// Which frames to take, and what a conformant publisher of them sends. A
// frame matches when every match field given equals the frame's; the
// expectations are checked on the frames that match.
struct Subscription {
  std::optional<uint16_t> appID = std::nullopt;
  std::optional<MAC> dst = std::nullopt;
  std::optional<std::string> gocbRef = std::nullopt;

  std::optional<uint32_t> confRev = std::nullopt;
  std::optional<uint32_t> entries = std::nullopt;  // members of the dataset
  std::optional<std::string> datSet = std::nullopt;
  std::optional<std::string> goID = std::nullopt;
};

// What a frame shows that a subscriber should look at.
struct Anomalies {
  bool sqNumGap = false;      // sqNum skipped ahead: frames were lost
  bool stNumJump = false;     // stNum skipped ahead: changes of state were lost
  bool restart = false;       // stNum or sqNum went back or repeated: a restarted publisher, or a duplicate
  bool confRev = false;       // confRev differs from the subscription's, or changed within the stream
  bool ndsCom = false;        // the publisher's control block needs commissioning
  bool size = false;          // numDatSetEntries differs from the entries carried or from the subscription's
  bool dataSet = false;       // datSet or goID differs from the subscription's
  bool simulation = false;    // the simulation (test) flag, in the PDU or in Reserved 1
  bool silentChange = false;  // values changed while stNum stayed

  bool Any() const;
  // The names of the set flags, separated by spaces: "sqnum-gap stnum-jump
  // restart confrev ndscom size dataset simulation silent-change"; "" when none.
  std::string String() const;
  friend bool operator==(const Anomalies&, const Anomalies&) = default;
};

// A stream is what one publisher sends for one control block: frames with
// the same source address, APPID and gocbRef.
struct StreamKey {
  MAC src{};
  uint16_t appID = 0;
  std::string gocbRef;

  friend auto operator<=>(const StreamKey& a, const StreamKey& b) {
    return std::tie(a.src, a.appID, a.gocbRef) <=> std::tie(b.src, b.appID, b.gocbRef);
  }
  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

struct Event {
  enum class Kind : uint8_t {
    Frame,      // a frame of a subscribed stream
    Stale,      // a stream's time to live passed without a frame
    Malformed,  // a frame that does not decode (error says why)
    Error,      // receiving failed (error says why)
  };
  Kind kind = Kind::Frame;
  Time at;
  // Frame: the frame. Stale: the stream's last frame. Shared with the
  // stream's state, never changed.
  std::shared_ptr<const Frame> frame;
  // Index of the subscription the stream matched; -1 without subscriptions.
  int subscription = -1;
  // Frame only.
  Anomalies anomalies;
  bool first = false;    // the stream's first frame
  bool resumed = false;  // the first frame after the stream went stale
  uint32_t missed = 0;   // with sqNumGap or stNumJump: how many numbers were skipped
  // Malformed and Error.
  std::string error;
  // Malformed: the addresses, when the frame is long enough to hold them.
  MAC dst{};
  MAC src{};
};

// The state of one stream.
struct StreamState {
  StreamKey key;
  int subscription = -1;
  std::shared_ptr<const Frame> last;
  Anomalies anomalies;  // of the last frame
  Time firstSeen;
  Time lastSeen;
  Time expires;  // lastSeen + the last frame's timeAllowedtoLive
  bool stale = false;
  uint64_t frames = 0;
  uint64_t changes = 0;    // frames with a new stNum
  uint64_t lost = 0;       // sqNum and stNum numbers skipped
  uint64_t restarts = 0;
  uint64_t staleCount = 0;
};

class Tracker {
 public:
  // The most streams tracked; frames of further streams are refused.
  static constexpr size_t kDefaultMaxStreams = 1024;

  // Without subscriptions every frame is taken.
  explicit Tracker(std::vector<Subscription> subs = {}, size_t maxStreams = kDefaultMaxStreams);

  // True when some subscription could take frames with these headers (or
  // there are none): a cheap test before the PDU is decoded.
  bool Wanted(uint16_t appID, const MAC& dst) const;

  // Takes one frame received at now: the event it makes, or nullopt when no
  // subscription matches it or the stream table is full.
  std::optional<Event> OnFrame(std::shared_ptr<const Frame> f, Time now);

  // Marks stale every stream whose time to live passed by now and appends
  // one Stale event for each to out.
  void Expire(Time now, std::vector<Event>& out);
  // The earliest time a stream goes stale; nullopt when none can.
  std::optional<Time> NextExpiry() const;

  // Copies of the streams' states, in key order.
  std::vector<StreamState> Streams() const;
  // Frames of new streams refused because the table was full.
  uint64_t Refused() const { return refused_; }

 private:
  int match(const Frame& f) const;

  std::vector<Subscription> subs_;
  size_t maxStreams_;
  std::map<StreamKey, StreamState> streams_;
  uint64_t refused_ = 0;
};

}  // namespace ostrel::goose
