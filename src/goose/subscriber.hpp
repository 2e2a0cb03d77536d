// A GOOSE subscriber: receives frames from one source (a raw socket on an
// interface), keeps the state of every stream it takes (tracker.hpp) and
// hands out events through a bounded queue.
//
// Two threads of its own: one receives and decodes frames; the other waits
// on the clock for the next time to live to pass and reports streams that
// went stale. Neither ever waits for a consumer: when the queue is full, a
// new event is dropped and counted, and the stream states (Streams) stay
// complete all the same. So a command-line monitor pulls events with Next
// and a live view may instead poll Streams.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "goose/socket.hpp"
#include "goose/tracker.hpp"

namespace ostrel::goose {

struct SubscriberOptions {
  // Without subscriptions every GOOSE frame is taken.
  std::vector<Subscription> subscriptions = {};
  // Events kept for the consumer; more are dropped (Counters::dropped).
  size_t queueCapacity = 1024;
  size_t maxStreams = Tracker::kDefaultMaxStreams;
  // Also take the frames this host sends on the interface.
  bool ownFrames = false;
  // Report frames that do not decode as Malformed events (they are counted
  // either way).
  bool reportMalformed = true;
  log::Logger logger = log::Logger();
};

struct Counters {
  uint64_t received = 0;   // frames the source delivered
  uint64_t malformed = 0;  // of those, frames that did not decode
  uint64_t filtered = 0;   // frames no subscription takes
  uint64_t own = 0;        // frames this host sent, left out
  uint64_t refused = 0;    // frames of new streams beyond maxStreams
  uint64_t dropped = 0;    // events lost to a full queue
  uint64_t errors = 0;     // failed receives
};

class Subscriber {
 public:
  // Starts receiving from source at once. The clock gives the times of
  // events and drives the time-to-live expiry; it must outlive the
  // subscriber.
  Subscriber(std::unique_ptr<FrameSource> source, SubscriberOptions opts, Clock& clock = SystemClock());
  // A subscriber on a raw socket of the interface (RawSocket::Open's errors).
  [[nodiscard]] static Result<std::unique_ptr<Subscriber>> Open(std::string_view iface, SubscriberOptions opts,
                                                                Clock& clock = SystemClock());
  // Close, then the threads are joined.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Stops receiving and wakes every Next; events already queued can still
  // be taken. Any thread; more than once is harmless.
  void Close();

  // The next event, waiting for one; nullopt when stop is requested on st,
  // or once the subscriber is closed and the queue is empty.
  std::optional<Event> Next(std::stop_token st = {});
  // The next event if one is queued.
  std::optional<Event> TryNext();

  // Copies of the streams' states, in key order. Any thread.
  std::vector<StreamState> Streams() const;
  Counters Stats() const;

 private:
  void receiveLoop(std::stop_token st);
  void expiryLoop(std::stop_token st);
  void take(std::span<const uint8_t> frame, bool outgoing);
  // With mu_ held: queues ev (or counts it dropped).
  void push(Event ev);

  std::unique_ptr<FrameSource> source_;
  SubscriberOptions opts_;
  Clock& clock_;

  // mu_ guards tracker_, counters_, planned_, wake_ and the queue; the
  // consumer waits on ready_. Nothing is sent or received under it.
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  Tracker tracker_;
  Counters counters_;
  std::deque<Event> queue_;
  bool closed_ = false;
  // The expiry thread's current wait: until planned_, woken early through wake_.
  std::optional<Time> planned_;
  std::stop_source wake_;

  std::jthread receiver_;
  std::jthread expirer_;
};

}  // namespace ostrel::goose
