/*
 * Turns each decoded frame into an event: OnFrame finds its subscription, checks the frame against
 * what that subscription expects, then compares it with the previous frame of the same stream. The
 * per-stream state it leaves behind drives expiry: NextExpiry gives the time at which Expire next
 * has work, and Expire marks the streams that have run out. That mark stays until the stream's
 * next frame, which OnFrame reports as resumed.
 */
#include "goose/tracker.hpp"

#include <chrono>
#include <utility>

namespace ostrel::goose {

namespace {

// How far b is ahead of a, counting around the wrap (which skips 0); 0 when
// b is not ahead (half the number space or more counts as behind).
uint32_t ahead(uint32_t a, uint32_t b) {
  uint32_t d = b - a;
  if (d == 0 || d >= 0x80000000u) return 0;
  // Unsigned subtraction also counts the skipped 0 when the range wraps: from 0xFFFFFFFF to 1, d
  // is 2 but the step is 1.
  return b < a ? d - 1 : d;
}

// The sequence checks of a frame against the stream's previous one.
void checkSequence(const Pdu& prev, const Pdu& cur, Event& ev, StreamState& s) {
  Anomalies& a = ev.anomalies;
  if (cur.stNum == prev.stNum) {
    if (cur.sqNum == NextCount(prev.sqNum)) {
      // in order
    } else if (uint32_t d = ahead(prev.sqNum, cur.sqNum)) {
      a.sqNumGap = true;
      // From 5 to 8, d is 3 and two numbers (6 and 7) are missing.
      ev.missed = d - 1;
    } else {
      a.restart = true;
    }
    // After a restart the values may differ for good reason, so only a frame that continues the
    // sequence can count as a silent change.
    a.silentChange = !a.restart && cur.allData != prev.allData;
    return;
  }
  ++s.changes;
  if (cur.stNum == NextCount(prev.stNum)) {
    if (cur.sqNum != 0) {
      // The first frames of the new state went missing.
      a.sqNumGap = true;
      // A new state counts from 0, so a first sight of sqNum 3 means 0, 1 and 2 were missed.
      ev.missed = cur.sqNum;
    }
  } else if (uint32_t d = ahead(prev.stNum, cur.stNum)) {
    a.stNumJump = true;
    // Counts skipped states, not frames: how many frames each one had cannot be known.
    ev.missed = d - 1;
  } else {
    a.restart = true;
  }
}

}  // namespace

bool Anomalies::Any() const {
  return sqNumGap || stNumJump || restart || confRev || ndsCom || size || dataSet || simulation || silentChange;
}

std::string Anomalies::String() const {
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  add(sqNumGap, "sqnum-gap");
  add(stNumJump, "stnum-jump");
  add(restart, "restart");
  add(confRev, "confrev");
  add(ndsCom, "ndscom");
  add(size, "size");
  add(dataSet, "dataset");
  add(simulation, "simulation");
  add(silentChange, "silent-change");
  return out;
}

Tracker::Tracker(std::vector<Subscription> subs, size_t maxStreams) : subs_(std::move(subs)), maxStreams_(maxStreams) {}

// Leaves gocbRef out because it sits in the undecoded PDU, so a true here can still end in no
// match in OnFrame.
bool Tracker::Wanted(uint16_t appID, const MAC& dst) const {
  if (subs_.empty()) return true;
  for (const Subscription& s : subs_) {
    if ((!s.appID || *s.appID == appID) && (!s.dst || *s.dst == dst)) return true;
  }
  return false;
}

// The first matching subscription wins, so a narrow one must stand before a broader one. The
// result is -1 both without subscriptions and without a match; OnFrame tells the two apart.
int Tracker::match(const Frame& f) const {
  for (size_t i = 0; i < subs_.size(); ++i) {
    const Subscription& s = subs_[i];
    if (s.appID && *s.appID != f.appID) continue;
    if (s.dst && *s.dst != f.dst) continue;
    if (s.gocbRef && *s.gocbRef != f.pdu.gocbRef) continue;
    return static_cast<int>(i);
  }
  return -1;
}

std::optional<Event> Tracker::OnFrame(std::shared_ptr<const Frame> f, Time now) {
  int sub = match(*f);
  if (!subs_.empty() && sub < 0) return std::nullopt;
  const Pdu& p = f->pdu;

  Event ev;
  ev.kind = Event::Kind::Frame;
  ev.at = now;
  ev.subscription = sub;
  Anomalies& a = ev.anomalies;
  a.simulation = f->Simulated();
  a.ndsCom = p.ndsCom;
  a.size = p.numDatSetEntries != p.allData.size();
  const Subscription* want = sub >= 0 ? &subs_[static_cast<size_t>(sub)] : nullptr;
  if (want) {
    a.confRev = want->confRev && *want->confRev != p.confRev;
    a.size = a.size || (want->entries && *want->entries != p.allData.size());
    a.dataSet = (want->datSet && *want->datSet != p.datSet) || (want->goID && *want->goID != p.goID);
  }

  StreamKey key{f->src, f->appID, p.gocbRef};
  auto it = streams_.find(key);
  if (it == streams_.end()) {
    // Entries are not removed when a stream goes stale, so a full table still serves its known
    // streams and turns away new keys only.
    if (streams_.size() >= maxStreams_) {
      ++refused_;
      return std::nullopt;
    }
    it = streams_.emplace(key, StreamState{}).first;
    StreamState& s = it->second;
    s.key = std::move(key);
    s.subscription = sub;
    s.firstSeen = now;
    // The first frame has no predecessor to compare with, so its state is counted here instead of
    // in checkSequence.
    s.changes = 1;
    ev.first = true;
  } else {
    StreamState& s = it->second;
    const Pdu& prev = s.last->pdu;
    checkSequence(prev, p, ev, s);
    // A confRev given by the subscription is the sole reference; otherwise the previous frame's
    // value serves, which flags only the frame where it changes.
    if (!want || !want->confRev) a.confRev = a.confRev || prev.confRev != p.confRev;
    if (a.restart) ++s.restarts;
    s.lost += ev.missed;
    if (s.stale) {
      ev.resumed = true;
      s.stale = false;
    }
  }
  StreamState& s = it->second;
  // Must follow the checks above, since prev refers into the frame released here.
  s.last = f;
  s.anomalies = a;
  s.lastSeen = now;
  s.expires = now.Add(std::chrono::milliseconds(p.timeAllowedToLive));
  ++s.frames;
  ev.frame = std::move(f);
  return ev;
}

void Tracker::Expire(Time now, std::vector<Event>& out) {
  for (auto& [key, s] : streams_) {
    // A stream expiring exactly at now counts as expired, and one already stale gives no second
    // event.
    if (s.stale || s.expires > now) continue;
    s.stale = true;
    ++s.staleCount;
    Event ev;
    ev.kind = Event::Kind::Stale;
    ev.at = now;
    ev.frame = s.last;
    ev.subscription = s.subscription;
    out.push_back(std::move(ev));
  }
}

std::optional<Time> Tracker::NextExpiry() const {
  std::optional<Time> next;
  for (const auto& [key, s] : streams_) {
    // Stale streams are passed over, or their past expiry would be returned again and again.
    if (!s.stale && (!next || s.expires < *next)) next = s.expires;
  }
  return next;
}

std::vector<StreamState> Tracker::Streams() const {
  std::vector<StreamState> out;
  out.reserve(streams_.size());
  for (const auto& [key, s] : streams_) out.push_back(s);
  return out;
}

}  // namespace ostrel::goose
