// Reads arbitrary input as a received GOOSE frame. A frame that decodes must
// encode again (unless the fields it adds push the APDU past the 16-bit
// length), read back as the same frame, and encode to the same octets; the
// subscriber's stream tracking must take it, twice, without complaint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "goose/frame.hpp"
#include "goose/tracker.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  using namespace ostrel::goose;
  std::span<const uint8_t> in(data, size);

  auto h = DecodeHeader(in);
  auto f = DecodeFrame(in);
  ostrel::fuzz::Check(f.has_value() <= h.has_value());
  if (!f) return 0;
  ostrel::fuzz::Check(h->apdu.data() >= data && h->apdu.data() + h->apdu.size() <= data + size);
  ostrel::fuzz::Check(f->pdu.allData.size() <= kMaxEntries);

  auto wire = EncodeFrame(*f);
  if (!wire) {
    // Only the fields an encoder always writes (simulation, ndsCom) can make
    // the frame grow, and only a frame at the limit of Length overflows.
    ostrel::fuzz::Check(h->length > 0xFFFF - 16);
    return 0;
  }
  auto back = DecodeFrame(*wire);
  ostrel::fuzz::Check(back.has_value());
  ostrel::fuzz::Check(*back == *f);
  auto again = EncodeFrame(*back);
  ostrel::fuzz::Check(again.has_value() && *again == *wire);

  Tracker t({Subscription{.appID = f->appID, .confRev = 1, .entries = 2}});
  auto shared = std::make_shared<const Frame>(std::move(*f));
  auto e1 = t.OnFrame(shared, Time::Unix(1'700'000'000));
  auto e2 = t.OnFrame(shared, Time::Unix(1'700'000'001));
  ostrel::fuzz::Check(e1.has_value() && e1->first && e2.has_value() && !e2->first);
  // The same frame again did not move on.
  ostrel::fuzz::Check(e2->anomalies.restart && !e2->anomalies.silentChange);
  (void)e2->anomalies.String();
  std::vector<Event> stale;
  t.Expire(Time::Unix(1'700'000'001).Add(std::chrono::milliseconds(shared->pdu.timeAllowedToLive)), stale);
  ostrel::fuzz::Check(stale.size() == 1);
  return 0;
}
