// Publisher and subscriber on real packet sockets, over a veth pair inside a
// private network namespace (netns.hpp): the retransmission curve in real time, a new
// state on change, stale detection after the time to live, GoEna off, the
// kernel filter, the 802.1Q tag read back from auxiliary data, and the
// error without privileges. Skipped where user and network namespaces are
// not available.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "goose/publisher.hpp"
#include "goose/socket.hpp"
#include "goose/subscriber.hpp"
#include "fakes.hpp"
#include "netns.hpp"
#include "support/sanitizer.hpp"

namespace ostrel::goose {
namespace {

using testing::NamespaceRun;
using testing::Report;
using testing::RunInNamespace;

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += "  " + l + "\n";
  return s;
}

const char* kindName(Event::Kind k) {
  switch (k) {
    case Event::Kind::Frame:
      return "frame";
    case Event::Kind::Stale:
      return "stale";
    case Event::Kind::Malformed:
      return "malformed";
    default:
      return "error";
  }
}

// One reported line: "<kind> <ms since start> ..." split into words.
struct Line {
  std::string kind;
  double ms = 0;
  std::vector<std::string> words;
};

std::vector<Line> parse(const std::vector<std::string>& lines) {
  std::vector<Line> out;
  for (const auto& l : lines) {
    std::istringstream in(l);
    Line p;
    in >> p.kind >> p.ms;
    std::string w;
    while (in >> w) p.words.push_back(w);
    out.push_back(std::move(p));
  }
  return out;
}

// The child's part of the end-to-end test. Every event of the subscribed
// stream is reported as
//   frame <ms> <stNum> <sqNum> <ttl> <priority> <vlan> <resumed> <anomalies...>
//   stale <ms> <stNum> <sqNum>
// besides the steps the child takes ("enabled <ms>", "changed <ms>", ...).
int publishAndWatch(Report& out) {
  log::Logger quiet(log::Discard());
  auto pub = Publisher::Open("gs0", SystemClock(), quiet);
  auto sub = Subscriber::Open("gs1", SubscriberOptions{.subscriptions = {{.appID = 0x3001, .confRev = 3, .entries = 2}},
                                                       .logger = quiet});
  auto monitor = Subscriber::Open("gs1", SubscriberOptions{.logger = quiet});
  if (!pub || !sub || !monitor) {
    out.Line("error {}", !pub ? pub.error().Text() : !sub ? sub.error().Text() : monitor.error().Text());
    return 1;
  }
  ControlBlock a = testing::SampleBlock(std::chrono::milliseconds(20), std::chrono::milliseconds(320));
  ControlBlock b = a;
  b.gocbRef = "IED1LD0/LLN0$GO$gcb02";
  b.appID = 0x3002;
  b.dst[5] = 0x02;
  b.vlan.reset();
  auto ia = (*pub)->Add(a, {mms::Value::NewBool(false), mms::Value::NewInt32(0)});
  auto ib = (*pub)->Add(b, {mms::Value::NewBool(true)});
  if (!ia || !ib) {
    out.Line("error {}", !ia ? ia.error().Text() : ib.error().Text());
    return 1;
  }

  Time start = Time::Now();
  auto since = [&](Time t) { return std::chrono::duration<double, std::milli>(t.Sub(start)).count(); };
  // Reports the subscribed stream's events until one satisfies done.
  auto until = [&](auto done) {
    while (auto ev = (*sub)->Next()) {
      if (ev->kind == Event::Kind::Frame) {
        const Frame& f = *ev->frame;
        out.Line("frame {:.3f} {} {} {} {} {} {} {}", since(ev->at), f.pdu.stNum, f.pdu.sqNum,
                 f.pdu.timeAllowedToLive, f.vlan ? f.vlan->priority : -1, f.vlan ? f.vlan->id : -1,
                 ev->resumed ? 1 : 0, ev->anomalies.String());
      } else if (ev->kind == Event::Kind::Stale) {
        out.Line("stale {:.3f} {} {}", since(ev->at), ev->frame->pdu.stNum, ev->frame->pdu.sqNum);
      } else {
        out.Line("{} {:.3f} {}", kindName(ev->kind), since(ev->at), ev->error);
      }
      if (done(*ev)) return true;
    }
    return false;
  };
  auto frame = [](uint32_t st, uint32_t sq) {
    return [=](const Event& ev) {
      return ev.kind == Event::Kind::Frame && ev.frame->pdu.stNum == st && ev.frame->pdu.sqNum == sq;
    };
  };

  // A link passes frames only once the kernel has activated it, a moment
  // after it came up; B's retransmissions show when.
  if (!(*pub)->Enable(*ib, true)) return 1;
  while (auto ev = (*monitor)->Next()) {
    if (ev->kind == Event::Kind::Frame) break;
  }
  // Each step's time is taken before the step, whose frame may arrive
  // before the call returns.
  Time at = Time::Now();
  if (!(*pub)->Enable(*ia, true)) return 1;
  out.Line("enabled {:.3f}", since(at));
  if (!until(frame(1, 6))) return 1;
  at = Time::Now();
  if (!(*pub)->Update(*ia, std::vector{mms::Value::NewBool(true), mms::Value::NewInt32(1)})) return 1;
  out.Line("changed {:.3f}", since(at));
  if (!until(frame(2, 3))) return 1;
  at = Time::Now();
  if (!(*pub)->Enable(*ia, false)) return 1;
  out.Line("disabled {:.3f}", since(at));
  if (!until([](const Event& ev) { return ev.kind == Event::Kind::Stale; })) return 1;
  at = Time::Now();
  if (!(*pub)->Enable(*ia, true)) return 1;
  out.Line("reenabled {:.3f}", since(at));
  if (!until(frame(3, 0))) return 1;

  for (const auto& s : (*monitor)->Streams()) {
    out.Line("stream 0 {:04x} {} {}", s.key.appID, s.key.gocbRef, s.frames);
  }
  out.Line("filtered 0 {}", (*sub)->Stats().filtered);
  out.Line("done 0");
  return 0;
}

TEST(NamespaceTest, PublisherToSubscriberOverVeth) {
  NamespaceRun run = RunInNamespace(publishAndWatch);
  SKIP_OR_CHECK(run);
  ASSERT_EQ(run.status, 0) << joined(run.lines) << run.log;
  ASSERT_FALSE(run.lines.empty());
  ASSERT_EQ(run.lines.back(), "done 0") << joined(run.lines);
  auto lines = parse(run.lines);

  // Generous bounds: the shape counts, not the milliseconds. An interval
  // may come out shorter only by the delay of the frame before it.
  double slack = ostrel::testing::kSanitized ? 150 : 40;
  auto within = [&](double got, double want) { return got >= want * 0.5 && got <= want * 1.5 + slack; };

  struct Seen {
    double ms;
    uint32_t st, sq, ttl;
    int pri, vlan, resumed;
    std::string anomalies;
  };
  std::vector<Seen> frames;
  double changed = 0, disabled = 0, reenabled = 0, stale = -1;
  for (const auto& l : lines) {
    if (l.kind == "frame") {
      ASSERT_GE(l.words.size(), 6u);
      Seen s{l.ms, static_cast<uint32_t>(std::stoul(l.words[0])), static_cast<uint32_t>(std::stoul(l.words[1])),
             static_cast<uint32_t>(std::stoul(l.words[2])), std::stoi(l.words[3]), std::stoi(l.words[4]),
             std::stoi(l.words[5]), ""};
      for (size_t i = 6; i < l.words.size(); ++i) s.anomalies += l.words[i] + " ";
      frames.push_back(s);
    } else if (l.kind == "changed") {
      changed = l.ms;
    } else if (l.kind == "disabled") {
      disabled = l.ms;
    } else if (l.kind == "reenabled") {
      reenabled = l.ms;
    } else if (l.kind == "stale") {
      stale = l.ms;
    } else if (l.kind == "malformed" || l.kind == "error") {
      ADD_FAILURE() << "unexpected event: " << run.lines[static_cast<size_t>(&l - lines.data())];
    }
  }
  // st 1: sq 0-6; st 2: sq 0-3; st 3: sq 0.
  ASSERT_EQ(frames.size(), 12u) << joined(run.lines);

  struct Want {
    uint32_t st, sq, ttl;
    double interval;  // since the frame before, in ms; 0: not checked
  } want[] = {{1, 0, 40, 0},    {1, 1, 80, 20},   {1, 2, 160, 40}, {1, 3, 320, 80}, {1, 4, 640, 160}, {1, 5, 640, 320},
              {1, 6, 640, 320}, {2, 0, 40, 0},    {2, 1, 80, 20},  {2, 2, 160, 40}, {2, 3, 320, 80},  {3, 0, 40, 0}};
  std::string measured;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen& s = frames[i];
    EXPECT_EQ(s.st, want[i].st);
    EXPECT_EQ(s.sq, want[i].sq);
    EXPECT_EQ(s.ttl, want[i].ttl);
    // The tag the veth driver took off comes back from the auxiliary data.
    EXPECT_EQ(s.pri, 4);
    EXPECT_EQ(s.vlan, 5);
    EXPECT_EQ(s.anomalies, "");
    EXPECT_EQ(s.resumed, i == 11 ? 1 : 0);
    if (want[i].interval > 0) {
      double got = s.ms - frames[i - 1].ms;
      EXPECT_TRUE(within(got, want[i].interval)) << "interval " << got << " ms, want about " << want[i].interval;
      measured += fmt::format(" {:.1f}", got);
    }
  }
  // A change leaves at once.
  EXPECT_LT(frames[7].ms - changed, 100.0);
  EXPECT_GT(frames[7].ms, changed);
  // GoEna off: nothing until the stream goes stale, once its last frame's
  // time to live (320 ms) has passed.
  ASSERT_GT(stale, 0) << joined(run.lines);
  EXPECT_GT(stale, disabled);
  EXPECT_GE(stale - frames[10].ms, 320.0 - 1);
  EXPECT_LE(stale - frames[10].ms, 320.0 + 4 * slack);
  EXPECT_GT(reenabled, stale);
  EXPECT_GT(frames[11].ms, reenabled);

  // The unfiltered monitor saw both blocks; the subscription only 0x3001.
  std::vector<std::string> streams;
  for (const auto& l : lines) {
    if (l.kind == "stream") streams.push_back(l.words[0] + " " + l.words[1]);
    if (l.kind == "filtered") {
      EXPECT_GT(std::stoul(l.words[0]), 0u);
    }
  }
  EXPECT_EQ(streams, (std::vector<std::string>{"3001 IED1LD0/LLN0$GO$gcb01", "3002 IED1LD0/LLN0$GO$gcb02"}));

  std::cout << "retransmission intervals measured (ms), want 20 40 80 160 320 320 / 20 40 80:" << measured << "\n"
            << "stale after " << stale - frames[10].ms << " ms (time allowed to live 320 ms)\n";
  RecordProperty("intervals_ms", measured);
}

// Frames of other kinds never reach the subscriber (the kernel filter),
// frames that do not decode are reported and counted, and a tagged frame
// keeps its tag.
int filterAndMalformed(Report& out) {
  log::Logger quiet(log::Discard());
  auto raw = RawSocket::Open("gs0", RawOptions{.receive = false, .allMulticast = false});
  auto sub = Subscriber::Open("gs1", SubscriberOptions{.subscriptions = {{.appID = 0x0001}}, .logger = quiet});
  auto probe = Subscriber::Open("gs1", SubscriberOptions{.logger = quiet});
  auto pub = Publisher::Open("gs0", SystemClock(), quiet);
  if (!raw || !sub || !probe || !pub) {
    out.Line("error {}", !raw ? raw.error().Text() : !sub ? sub.error().Text() : !probe ? probe.error().Text() : pub.error().Text());
    return 1;
  }
  // A link passes frames only once the kernel has activated it, a moment
  // after it came up: a probe stream shows when. Its frames reach sub
  // before the test's own (the link keeps their order) and are filtered
  // there.
  ControlBlock cb;
  cb.gocbRef = "X/LLN0$GO$probe";
  cb.appID = 0x0FFF;
  cb.minTime = std::chrono::milliseconds(10);
  cb.maxTime = std::chrono::milliseconds(40);
  auto id = (*pub)->Add(cb, {mms::Value::NewBool(true)});
  if (!id || !(*pub)->Enable(*id, true)) return 1;
  while (auto ev = (*probe)->Next()) {
    if (ev->kind == Event::Kind::Frame) break;
  }
  if (!(*pub)->Enable(*id, false)) return 1;
  const std::vector<std::vector<uint8_t>> frames = {
      // IPv4, tagged IPv4, ARP: filtered in the kernel.
      {0x01, 0x0C, 0xCD, 0x01, 0, 1, 2, 0, 0, 0, 0, 1, 0x08, 0x00, 0x45, 0, 0, 0x14, 0, 0, 0, 0, 0x40, 0x11},
      {0x01, 0x0C, 0xCD, 0x01, 0, 1, 2, 0, 0, 0, 0, 1, 0x81, 0x00, 0x80, 0x05, 0x08, 0x00, 0x45, 0, 0, 0x14, 0, 0},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1, 0, 0},
      // GOOSE of the subscribed APPID with a length field beyond the frame,
      // and with an empty APDU.
      {0x01, 0x0C, 0xCD, 0x01, 0, 1, 2, 0, 0, 0, 0, 1, 0x88, 0xB8, 0x00, 0x01, 0x00, 0xFF, 0, 0, 0, 0, 0x61, 0},
      {0x01, 0x0C, 0xCD, 0x01, 0, 1, 2, 0, 0, 0, 0, 1, 0x88, 0xB8, 0x00, 0x01, 0x00, 0x08, 0, 0, 0, 0},
  };
  for (const auto& f : frames) {
    if (auto st = (*raw)->Send(f); !st) {
      out.Line("error {}", st.error().Text());
      return 1;
    }
  }
  Frame good;
  good.dst = {0x01, 0x0C, 0xCD, 0x01, 0, 1};
  good.src = (*raw)->Address();
  good.vlan = VLAN{6, false, 0x123};
  good.appID = 0x0001;
  good.pdu.gocbRef = "X/LLN0$GO$g";
  good.pdu.timeAllowedToLive = 60000;
  good.pdu.t = mms::Value::NewUTCTime(Time::Now(), 0x0A);
  good.pdu.stNum = 1;
  good.pdu.numDatSetEntries = 1;
  good.pdu.allData = {mms::Value::NewBool(true)};
  auto wire = EncodeFrame(good);
  if (!wire || !(*raw)->Send(*wire)) return 1;

  while (auto ev = (*sub)->Next()) {
    if (ev->kind == Event::Kind::Frame) {
      const Frame& f = *ev->frame;
      out.Line("frame 0 {} {} {} {}", f.vlan ? f.vlan->priority : -1, f.vlan ? f.vlan->id : -1,
               f == good ? "same" : "differs", FormatMAC(f.src) == FormatMAC((*raw)->Address()) ? "ours" : "other");
      break;
    }
    out.Line("{} 0 {}", kindName(ev->kind), ev->error);
  }
  Counters c = (*sub)->Stats();
  out.Line("counters 0 {} {} {}", c.received - c.filtered, c.malformed, c.own);
  return 0;
}

TEST(NamespaceTest, KernelFilterMalformedFramesAndTags) {
  NamespaceRun run = RunInNamespace(filterAndMalformed);
  SKIP_OR_CHECK(run);
  ASSERT_EQ(run.status, 0) << joined(run.lines) << run.log;
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "malformed 0 goose: length field 255 exceeds the 10 octets received",
                           "malformed 0 goose: goosePdu: reading tag at offset 0: asn1: truncated element",
                           "frame 0 6 291 same ours",
                           "counters 0 3 2 0",
                       }));
}

int openWithoutPrivilege(Report& out) {
  auto s = RawSocket::Open("lo");
  out.Line("{}", s ? "opened" : s.error().Text());
  out.Line("{}", !s && Is(s.error(), ErrNoPrivilege) ? "no-privilege" : "other");
  auto p = Publisher::Open("lo");
  out.Line("{}", p ? "opened" : p.error().Text());
  auto sub = Subscriber::Open("lo", {});
  out.Line("{}", sub ? "opened" : sub.error().Text());
  return 0;
}

TEST(NamespaceTest, WithoutPrivilegeOneClearError) {
  // A user namespace of its own owns no network namespace: no CAP_NET_RAW
  // for the host's interfaces, even as its root.
  NamespaceRun run = RunInNamespace(openWithoutPrivilege, /*withNet=*/false);
  SKIP_OR_CHECK(run);
  ASSERT_EQ(run.status, 0) << joined(run.lines) << run.log;
  const std::string want = "GOOSE needs CAP_NET_RAW on lo: run as root or grant it with setcap";
  EXPECT_EQ(run.lines, (std::vector<std::string>{want, "no-privilege", want, want}));
}

TEST(RawSocketTest, UnknownInterface) {
  for (const char* name : {"nosuch0", "", "an-interface-name-far-too-long"}) {
    auto s = RawSocket::Open(name);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), fmt::format("goose: no interface \"{}\"", name));
  }
}

}  // namespace
}  // namespace ostrel::goose
