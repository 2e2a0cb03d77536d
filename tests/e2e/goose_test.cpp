// GOOSE end to end: the built ostreld publishing on one end of a veth pair
// and subscribing on the other, the built `ostrel goose` monitor, and the
// GoCB over MMS. Each test runs its body inside a private user and network
// namespace (goose/netns.hpp), where loopback MMS and raw Ethernet reach
// nothing outside the test; the body reports lines that the test judges.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "client/client.hpp"
#include "client/control.hpp"
#include "goose/netns.hpp"
#include "goose/subscriber.hpp"
#include "model/quality.hpp"
#include "support/process.hpp"
#include "support/tmux.hpp"
#include "value/value.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using goose::testing::NamespaceRun;
using goose::testing::Report;
using goose::testing::RunInNamespace;
using mms::Value;
using testing::ChildProcess;

const std::string kOstreld = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::string kStation = std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/goose_station.scd";

std::string joined(const NamespaceRun& run) {
  std::string s;
  for (const auto& l : run.lines) s += "  " + l + "\n";
  return s + run.log;
}

bool has(const NamespaceRun& run, const std::string& line) {
  for (const auto& l : run.lines) {
    if (l == line) return true;
  }
  return false;
}

// Inside the namespace: loopback up, for MMS.
bool loopbackUp() {
  std::string ip = goose::testing::detail::findProgram("ip");
  return !ip.empty() && goose::testing::detail::runProgram({ip, "link", "set", "lo", "up"});
}

Context ctx() { return Context::WithTimeout(Context(), 5s); }

std::unique_ptr<client::Client> dial(const std::string& addr) {
  for (int i = 0; i < 200; ++i) {
    auto c = client::Dial(Context::WithTimeout(Context(), 2s), addr, {.connectTimeout = 1s});
    if (c) return std::move(*c);
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

// The next event of the subscriber that pred accepts, within patience.
template <class P>
std::optional<goose::Event> waitEvent(goose::Subscriber& sub, P pred, std::chrono::seconds patience = 10s) {
  std::stop_source stop;
  std::jthread timer([&stop, patience](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, st, patience, [] { return false; })) stop.request_stop();
  });
  while (auto ev = sub.Next(stop.get_token())) {
    if (pred(*ev)) return ev;
  }
  return std::nullopt;
}

// Polls an attribute until pred accepts its value, within a deadline.
template <class P>
bool waitValue(client::Client& c, const std::string& ref, model::FC fc, P pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto v = c.Read(ctx(), model::ObjectReference(ref), fc);
    if (v && pred(*v)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ostreld without -scl publishes the bundled file's control block, and the
// monitor prints its stream as a JSON line with the fields from the SCL.
TEST(Goose, BundledControlBlockIsPublishedAndMonitored) {
  NamespaceRun run = RunInNamespace([](Report& out) {
    if (!loopbackUp()) {
      out.Line("error: loopback");
      return 1;
    }
    ChildProcess srv(kOstreld, {"-addr", "127.0.0.1:10102", "-goose", "gs0"});
    if (!srv.WaitForLog("msg=goose")) {
      out.Line("error: ostreld: {}", srv.Log());
      return 1;
    }
    auto mon = testing::RunProgram(kOstrel, {"goose", "-i", "gs1", "-json", "-count", "1"}, 20s);
    out.Line("status {}", mon.status);
    out.Line("{}", mon.out.substr(0, mon.out.find('\n')));
    srv.Signal(SIGTERM);
    out.Line("ostreld {}", srv.Wait(10s).value_or(-1));
    return 0;
  });
  SKIP_OR_CHECK(run);
  ASSERT_EQ(run.lines.size(), 3u) << joined(run);
  EXPECT_EQ(run.lines[0], "status 0") << joined(run);
  EXPECT_EQ(run.lines[2], "ostreld 0") << joined(run);
  auto j = nlohmann::json::parse(run.lines[1], nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << joined(run);
  EXPECT_EQ(j["event"], "stream");
  EXPECT_EQ(j["gocbRef"], "IED1LD0/LLN0$GO$gcbEvents");
  EXPECT_EQ(j["datSet"], "IED1LD0/LLN0$GooseEvents");
  EXPECT_EQ(j["goID"], "IED1_GOOSE_Events");
  EXPECT_EQ(j["dst"], "01-0C-CD-01-00-01");
  EXPECT_EQ(j["appid"], 1);
  EXPECT_EQ(j["vlan"]["id"], 10);
  EXPECT_EQ(j["vlan"]["priority"], 4);
  EXPECT_EQ(j["confRev"], 1);
  EXPECT_EQ(j["ndsCom"], false);
  EXPECT_EQ(j["simulation"], false);
  EXPECT_EQ(j["values"].size(), 4u);
  // Twice an interval between MinTime (4 ms) and MaxTime (1000 ms).
  EXPECT_GE(j["timeAllowedToLive"], 8);
  EXPECT_LE(j["timeAllowedToLive"], 2000);
}

// Two IEDs of one file on the two ends of the veth pair: PUB's GoCB over
// MMS, a new state when an operate changes a member, GoEna off stops the
// frames (the stream goes stale) and on starts a new state; SUB's ExtRef
// follows PUB's value and turns invalid while the stream is stale.
TEST(Goose, StationPublishesOnChangeAndFeedsTheOtherIED) {
  NamespaceRun run = RunInNamespace([](Report& out) {
    if (!loopbackUp()) {
      out.Line("error: loopback");
      return 1;
    }
    ChildProcess pub(kOstreld, {"-scl", kStation, "-ied", "PUB", "-addr", "127.0.0.1:10102", "-goose", "gs0"});
    ChildProcess sub(kOstreld, {"-scl", kStation, "-ied", "SUB", "-addr", "127.0.0.1:10103", "-goose", "gs1"});
    const std::string gocb = "PUBLD0/LLN0$GO$gcb1";
    auto mon = goose::Subscriber::Open("gs1", {.subscriptions = {{.gocbRef = gocb}}});
    if (!mon) {
      out.Line("error: {}", mon.error().Text());
      return 1;
    }
    auto frame = [](const goose::Event& e) { return e.kind == goose::Event::Kind::Frame; };
    auto first = waitEvent(**mon, frame);
    if (!first) {
      out.Line("error: no frame: {}", pub.Log());
      return 1;
    }
    const uint32_t st0 = first->frame->pdu.stNum;
    auto pc = dial("127.0.0.1:10102");
    auto sc = dial("127.0.0.1:10103");
    if (!pc || !sc) {
      out.Line("error: no association: {} {}", pub.Log(), sub.Log());
      return 1;
    }
    const std::string cb = "PUBLD0/LLN0.gcb1";
    for (const char* a : {"GoEna", "GoID", "DatSet", "ConfRev", "NdsCom", "MinTime", "MaxTime", "DstAddress"}) {
      auto v = pc->Read(ctx(), model::ObjectReference(cb + "." + a), model::FC::GO);
      out.Line("gocb {} {}", a, v ? v->String() : v.error().Text());
    }
    auto denied = pc->Write(ctx(), model::ObjectReference(cb + ".ConfRev"), model::FC::GO, Value::NewUint32(8));
    out.Line("write ConfRev {}", denied ? "accepted" : denied.error().Text());

    // An operate changes the dataset: a new state at once.
    auto co = pc->ControlFor(ctx(), model::ObjectReference("PUBLD0/GGIO1.SPCSO1"));
    if (!co || !(*co)->Operate(ctx(), Value::NewBool(true), {.orIdent = "goose-e2e"})) {
      out.Line("error: operate");
      return 1;
    }
    auto change = waitEvent(**mon, [&](const goose::Event& e) { return frame(e) && e.frame->pdu.stNum != st0; });
    if (change) {
      const auto& p = change->frame->pdu;
      out.Line("change +{} sqNum {} value {}", p.stNum - st0, p.sqNum, p.allData.at(0).String());
    }
    auto isTrue = [](const Value& v) { return v.Type() == mms::Type::Boolean && v.Bool(); };
    auto validity = [](const Value& v) { return model::Quality::FromValue(v).bits & 3u; };
    out.Line("input follows {}", waitValue(*sc, "SUBLD0/GGIO1.Ind1.stVal", model::FC::ST, isTrue));
    out.Line("input good {}", waitValue(*sc, "SUBLD0/GGIO1.Ind1.q", model::FC::ST,
                                        [&](const Value& v) { return validity(v) == 0; }));

    // GoEna off: no frame within the time to live, so the stream goes stale
    // at the monitor and at SUB.
    auto off = pc->Write(ctx(), model::ObjectReference(cb + ".GoEna"), model::FC::GO, Value::NewBool(false));
    out.Line("GoEna off {}", off ? "ok" : off.error().Text());
    auto stale = waitEvent(**mon, [](const goose::Event& e) { return e.kind == goose::Event::Kind::Stale; });
    out.Line("stale {}", stale.has_value());
    out.Line("input invalid {}", waitValue(*sc, "SUBLD0/GGIO1.Ind1.q", model::FC::ST,
                                           [&](const Value& v) { return validity(v) == 2; }));
    auto on = pc->Write(ctx(), model::ObjectReference(cb + ".GoEna"), model::FC::GO, Value::NewBool(true));
    out.Line("GoEna on {}", on ? "ok" : on.error().Text());
    auto resumed = waitEvent(**mon, frame);
    if (resumed) {
      out.Line("resumed {} +{} sqNum {}", resumed->resumed, resumed->frame->pdu.stNum - change->frame->pdu.stNum,
               resumed->frame->pdu.sqNum);
    }
    out.Line("input good again {}", waitValue(*sc, "SUBLD0/GGIO1.Ind1.q", model::FC::ST,
                                              [&](const Value& v) { return validity(v) == 0; }));
    pub.Signal(SIGTERM);
    sub.Signal(SIGTERM);
    out.Line("exits {} {}", pub.Wait(10s).value_or(-1), sub.Wait(10s).value_or(-1));
    return 0;
  });
  SKIP_OR_CHECK(run);
  const std::vector<std::string> want = {
      "gocb GoEna true",
      "gocb GoID \"PUB_Trip\"",
      "gocb DatSet \"PUBLD0/LLN0$Trip\"",
      "gocb ConfRev 7",
      "gocb NdsCom false",
      "gocb MinTime 10",
      "gocb MaxTime 100",
      "change +1 sqNum 0 value true",
      "input follows true",
      "input good true",
      "GoEna off ok",
      "stale true",
      "input invalid true",
      "GoEna on ok",
      "resumed true +1 sqNum 0",
      "input good again true",
      "exits 0 0",
  };
  for (const auto& w : want) EXPECT_TRUE(has(run, w)) << "missing \"" << w << "\" in\n" << joined(run);
  bool deniedSeen = false;
  for (const auto& l : run.lines) deniedSeen |= l.starts_with("write ConfRev ") && l.find("object-access-denied") != std::string::npos;
  EXPECT_TRUE(deniedSeen) << joined(run);
}

// The explorer's GOOSE tab, on the interface typed on it, lists the
// bundled control block's stream and shows its values.
TEST(Goose, ExplorerTabShowsTheStream) {
  NamespaceRun run = RunInNamespace([](Report& out) {
    if (!loopbackUp()) {
      out.Line("error: loopback");
      return 1;
    }
    ChildProcess srv(kOstreld, {"-addr", "127.0.0.1:10102", "-goose", "gs0"});
    if (!srv.WaitForLog("msg=serving")) {
      out.Line("error: ostreld: {}", srv.Log());
      return 1;
    }
    testing::Tmux t(140, 40, "env TERM=xterm-256color COLORFGBG= " + kOstrel + " 127.0.0.1:10102");
    out.Line("connected {}", t.WaitFor("model loaded"));
    t.Keys({"8"});
    out.Line("field {}", t.WaitFor("interface:"));
    t.Type("gs1");
    t.Keys({"Enter"});
    out.Line("stream {}", t.WaitFor("ok      0x0001 IED1LD0/LLN0$GO$gcbEvents"));
    out.Line("values {}", t.WaitFor("values (4)"));
    if (!t.WaitFor("values (4)", 1ms)) out.Line("screen {}", t.Last());
    t.Keys({"q"});
    srv.Signal(SIGTERM);
    out.Line("ostreld {}", srv.Wait(10s).value_or(-1));
    return 0;
  });
  SKIP_OR_CHECK(run);
  for (const char* w : {"connected true", "field true", "stream true", "values true", "ostreld 0"}) {
    EXPECT_TRUE(has(run, w)) << "missing \"" << w << "\" in\n" << joined(run);
  }
}

// Without CAP_NET_RAW on the interface (a user namespace that does not own
// the network), ostreld -goose says so once and exits.
TEST(Goose, MissingPrivilegeIsOneClearError) {
  NamespaceRun run = RunInNamespace(
      [](Report& out) {
        auto r = testing::RunProgram(kOstreld, {"-addr", "127.0.0.1:0", "-goose", "lo"}, 20s);
        out.Line("status {}", r.status);
        const size_t at = r.err.find("ostreld: ");
        out.Line("{}", at == std::string::npos ? r.err : r.err.substr(at, r.err.find('\n', at) - at));
        return 0;
      },
      false);
  SKIP_OR_CHECK(run);
  ASSERT_EQ(run.lines.size(), 2u) << joined(run);
  EXPECT_EQ(run.lines[0], "status 1");
  EXPECT_EQ(run.lines[1], "ostreld: GOOSE needs CAP_NET_RAW on lo: run as root or grant it with setcap");
}

}  // namespace
}  // namespace ostrel
