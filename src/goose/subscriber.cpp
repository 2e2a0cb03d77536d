/*
 * Turns raw frames into queued events with two threads that share one tracker under mu_. The
 * receiving thread decodes a frame, passes it to the tracker and queues the event that comes back;
 * the expiry thread sleeps until the earliest deadline and queues what went stale. A frame that
 * brings an earlier deadline cuts that sleep short through wake_. Consumers take events from the
 * front of the queue, and closed_ tells them when to stop waiting.
 */
#include "goose/subscriber.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ostrel::goose {

namespace {

// Consecutive failed receives after which the receiving thread gives up.
constexpr int kMaxFailures = 16;
// How long the expiry thread waits when no stream can go stale; a frame
// wakes it earlier.
constexpr auto kIdleWait = std::chrono::hours(1);

}  // namespace

// The threads start in the body, after every member is initialised, because both loops use the
// tracker, the lock and the queue at once.
Subscriber::Subscriber(std::unique_ptr<FrameSource> source, SubscriberOptions opts, Clock& clock)
    : source_(std::move(source)),
      opts_(std::move(opts)),
      clock_(clock),
      tracker_(opts_.subscriptions, opts_.maxStreams) {
  receiver_ = std::jthread([this](std::stop_token st) { receiveLoop(std::move(st)); });
  expirer_ = std::jthread([this](std::stop_token st) { expiryLoop(std::move(st)); });
}

Result<std::unique_ptr<Subscriber>> Subscriber::Open(std::string_view iface, SubscriberOptions opts, Clock& clock) {
  auto sock = RawSocket::Open(iface, RawOptions{.receive = true, .allMulticast = true});
  if (!sock) return Fail(sock.error());
  return std::make_unique<Subscriber>(std::move(*sock), std::move(opts), clock);
}

// Assigning an empty jthread requests stop and joins. Close has to come first: the receiving
// thread may be blocked in Receive, which a stop request alone does not end.
Subscriber::~Subscriber() {
  Close();
  expirer_ = {};
  receiver_ = {};
}

void Subscriber::Close() {
  source_->Close();
  expirer_.request_stop();
  {
    // Set under the lock so that a consumer between testing its condition and going to sleep
    // cannot miss the notification.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

// A full queue keeps its older events and loses the new one; a capacity of 0 drops them all.
void Subscriber::push(Event ev) {
  if (queue_.size() >= opts_.queueCapacity) {
    ++counters_.dropped;
    return;
  }
  queue_.push_back(std::move(ev));
  ready_.notify_one();
}

std::optional<Event> Subscriber::Next(std::stop_token st) {
  std::unique_lock lk(mu_);
  ready_.wait(lk, st, [&] { return !queue_.empty() || closed_; });
  // The queue decides, not the reason for waking: an event already queued is handed out even after
  // a stop request or Close.
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::optional<Event> Subscriber::TryNext() {
  std::lock_guard lk(mu_);
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

std::vector<StreamState> Subscriber::Streams() const {
  std::lock_guard lk(mu_);
  return tracker_.Streams();
}

Counters Subscriber::Stats() const {
  std::lock_guard lk(mu_);
  Counters c = counters_;
  // The tracker keeps this count itself, so it is filled in only in the copy.
  c.refused = tracker_.Refused();
  return c;
}

void Subscriber::receiveLoop(std::stop_token st) {
  std::vector<uint8_t> buf(FrameSource::kBufferSize);
  int failures = 0;
  while (!st.stop_requested()) {
    RxMeta meta;
    auto r = source_->Receive(buf, meta);
    if (r) {
      // Only failures in a row count: 15 followed by a good frame start again at 0, while the 16th
      // in a row ends the loop after its event is queued.
      failures = 0;
      take(*r, meta.outgoing);
      continue;
    }
    if (Is(r.error(), ErrClosed)) break;
    opts_.logger.Warn("goose: receive failed", {{"err", r.error()}});
    std::lock_guard lk(mu_);
    ++counters_.errors;
    Event ev;
    ev.kind = Event::Kind::Error;
    ev.at = clock_.Now();
    ev.error = r.error().Text();
    push(std::move(ev));
    if (++failures == kMaxFailures) {
      opts_.logger.Error("goose: receiving stopped after repeated failures", {{"err", r.error()}});
      break;
    }
  }
  // Nothing more will arrive: a waiting consumer gets what is queued, then
  // the end.
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void Subscriber::take(std::span<const uint8_t> bytes, bool outgoing) {
  // Read before decoding, so the time spent there does not delay the frame's expiry.
  Time now = clock_.Now();
  if (outgoing && !opts_.ownFrames) {
    std::lock_guard lk(mu_);
    ++counters_.received;
    ++counters_.own;
    return;
  }
  // Decoding, the costly part, runs outside the lock. The subscriptions
  // that Wanted reads never change after construction.
  std::optional<Error> bad;
  std::shared_ptr<Frame> f;
  bool wanted = true;
  if (auto h = DecodeHeader(bytes); !h) {
    bad = std::move(h).error();
  } else if (!(wanted = tracker_.Wanted(h->frame.appID, h->frame.dst))) {
  } else if (auto p = DecodePdu(h->apdu); !p) {
    bad = std::move(p).error();
  } else {
    f = std::make_shared<Frame>(std::move(h->frame));
    f->pdu = std::move(*p);
  }

  std::lock_guard lk(mu_);
  ++counters_.received;
  if (bad) {
    ++counters_.malformed;
    if (opts_.reportMalformed) {
      Event ev;
      ev.kind = Event::Kind::Malformed;
      ev.at = now;
      ev.error = bad->Text();
      // A shorter frame does not hold both addresses, so the event then keeps its default ones.
      if (bytes.size() >= 12) {
        std::copy_n(bytes.begin(), 6, ev.dst.begin());
        std::copy_n(bytes.begin() + 6, 6, ev.src.begin());
      }
      push(std::move(ev));
    }
    return;
  }
  if (!wanted) {
    ++counters_.filtered;
    return;
  }
  // OnFrame gives no event both for a refused stream and for a frame not taken; comparing the
  // count before and after tells them apart. If it goes from 3 to 4, the frame is not counted as
  // filtered too.
  uint64_t refused = tracker_.Refused();
  // Computed before f is moved into the tracker. A time to live of 2000 gives now plus 2 s.
  Time expires = now.Add(std::chrono::milliseconds(f->pdu.timeAllowedToLive));
  auto ev = tracker_.OnFrame(std::move(f), now);
  if (!ev) {
    if (tracker_.Refused() == refused) ++counters_.filtered;
    return;
  }
  push(std::move(*ev));
  // A frame only moves its own stream's expiry, so the expiry thread needs
  // waking only when this one comes before the time it waits for.
  if (!planned_ || expires < *planned_) wake_.request_stop();
}

void Subscriber::expiryLoop(std::stop_token st) {
  std::vector<Event> stale;
  while (!st.stop_requested()) {
    // A stop request cannot be taken back, so each wait needs a fresh source.
    std::stop_source wake;
    Time until;
    {
      std::lock_guard lk(mu_);
      // wake_ and planned_ change under one lock, so take sees either the old plan or the complete
      // new one, and a frame tracked earlier is already part of NextExpiry.
      wake_ = wake;
      planned_ = tracker_.NextExpiry();
      until = planned_ ? *planned_ : clock_.Now().Add(kIdleWait);
    }
    {
      // Passes a stop of the thread on to the sleep; if the stop came earlier, the callback runs
      // at once and the sleep ends immediately.
      std::stop_callback onStop(st, [&wake] { wake.request_stop(); });
      clock_.SleepUntil(wake.get_token(), until);
    }
    if (st.stop_requested()) break;
    std::lock_guard lk(mu_);
    stale.clear();
    // The clock is read again because the sleep may have been cut short by a new frame.
    tracker_.Expire(clock_.Now(), stale);
    for (Event& ev : stale) push(std::move(ev));
  }
}

}  // namespace ostrel::goose
