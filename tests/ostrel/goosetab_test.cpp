// The GOOSE tab over a scripted frame source: the interface typed on the
// tab, the stream list with its states, the selected stream's details and
// values, and names from the wire rendered safely.
#include "ostrel/goosetab.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "goose/fakes.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace std::chrono_literals;
using goose::testing::Encoded;
using goose::testing::SampleFrame;
using goose::testing::ScriptedSource;
using testing::Key;
using testing::Rows;

struct gooseTabFixture {
  goose::testing::PlanClock clock;
  ScriptedSource* source = nullptr;
  std::string opened;
  app a{"", "", false, {}};
  goosePanel p;

  gooseTabFixture() {
    a.w = 140;
    a.h = 30;
    p.open = [this](const std::string& name) -> Result<std::unique_ptr<goose::Subscriber>> {
      opened = name;
      auto src = std::make_unique<ScriptedSource>();
      source = src.get();
      return std::make_unique<goose::Subscriber>(std::move(src), goose::SubscriberOptions{}, clock);
    };
  }
  void type(std::string_view text) {
    for (char c : text) (void)p.update(a, Key(std::string(1, c)));
  }
  // Waits until the subscriber took the frames pushed so far, then ticks.
  void settle(size_t streams, bool stale = false) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto s = p.sub->Streams();
      if (s.size() == streams && (!stale || s.back().stale)) break;
      std::this_thread::sleep_for(1ms);
    }
    (void)p.update(a, gooseTickMsg{&p});
  }
  std::string screen() {
    std::string out;
    for (const auto& r : Rows(p.view(a, rect{a.w, 24}))) out += r + "\n";
    return out;
  }
};

TEST(GooseTab, ListsStreamsWithStateAndShowsTheSelectedOne) {
  gooseTabFixture t;
  (void)t.p.load(t.a);
  EXPECT_TRUE(t.p.ownsKey("q")) << "the interface field takes every key";
  t.type("gs9");
  (void)t.p.update(t.a, Key("enter"));
  ASSERT_EQ(t.opened, "gs9");
  EXPECT_FALSE(t.p.ownsKey("q"));
  EXPECT_NE(t.screen().find("no GOOSE stream seen yet"), std::string::npos);

  goose::Frame f = SampleFrame(5, 0, 2000);
  t.source->Push(Encoded(f));
  // A second stream whose name carries a terminal escape.
  goose::Frame evil = SampleFrame(1, 0, 2000);
  evil.appID = 0x3002;
  evil.pdu.gocbRef = "IED1LD0/LLN0$GO$\x1b[2Jx";
  t.source->Push(Encoded(evil));
  t.settle(2);
  std::string s = t.screen();
  EXPECT_NE(s.find("ok      0x3001 IED1LD0/LLN0$GO$gcb01"), std::string::npos) << s;
  EXPECT_EQ(s.find("\x1b"), std::string::npos) << s;
  EXPECT_NE(s.find("stNum     : 5  sqNum 0"), std::string::npos) << s;
  EXPECT_NE(s.find("TTL       : 2000 ms"), std::string::npos) << s;
  EXPECT_NE(s.find("values (2)"), std::string::npos) << s;
  EXPECT_NE(s.find("  0  true"), std::string::npos) << s;

  // A lost frame marks the stream; then silence beyond its time to live.
  t.source->Push(Encoded(SampleFrame(5, 3, 2000)));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && t.p.sub->Streams().front().frames < 2) std::this_thread::sleep_for(1ms);
  (void)t.p.update(t.a, gooseTickMsg{&t.p});
  EXPECT_NE(t.screen().find("anomaly 0x3001"), std::string::npos) << t.screen();
  EXPECT_NE(t.screen().find("sqnum-gap"), std::string::npos) << t.screen();
  t.clock.Advance(3s);
  t.settle(2, true);
  EXPECT_NE(t.screen().find("stale   0x3001"), std::string::npos) << t.screen();

  (void)t.p.update(t.a, Key("down"));
  EXPECT_NE(t.screen().find("APPID     : 0x3002"), std::string::npos) << t.screen();
}

}  // namespace
}  // namespace ostrel::explorer
