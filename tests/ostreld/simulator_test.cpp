#include "ostreld/simulator.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "model/control.hpp"
#include "support/fake_clock.hpp"
#include "scl/document.hpp"
#include "scl/model.hpp"

namespace ostreld {
namespace {

using namespace ostrel;
using model::FC;
using model::ObjectReference;

// One MV (MMXU-like), one SPS, and one object carrying both a measured
// value and a boolean status; a double point DPS; plus what is not
// simulated: an INT status, and the controlled single and double points
// SPC1 and DPC1 (a status-only SPC2 is simulated).
const char* kSCL = R"(<?xml version="1.0" encoding="UTF-8"?>
<SCL xmlns="http://www.iec.ch/61850/2003/SCL">
 <IED name="S"><AccessPoint name="AP"><Server><LDevice inst="LD">
  <LN0 lnClass="LLN0" inst="" lnType="LLN0T"/>
  <LN lnClass="GGIO" inst="1" lnType="GGIOT"/>
 </LDevice></Server></AccessPoint></IED>
 <DataTypeTemplates>
  <LNodeType id="LLN0T" lnClass="LLN0"><DO name="Cnt" type="INS"/></LNodeType>
  <LNodeType id="GGIOT" lnClass="GGIO">
   <DO name="AnIn1" type="MV"/><DO name="Ind1" type="SPS"/><DO name="Both" type="BOTH"/>
   <DO name="SPC1" type="SPC"/><DO name="DPC1" type="DPC"/><DO name="SPC2" type="SPC0"/><DO name="Pos" type="DPS"/>
  </LNodeType>
  <DOType id="SPC" cdc="SPC">
   <DA name="Oper" fc="CO" bType="Struct" type="OperB"/><DA name="stVal" fc="ST" bType="BOOLEAN"/>
   <DA name="ctlModel" fc="CF" bType="Enum" type="CM"><Val>1</Val></DA>
  </DOType>
  <DOType id="DPC" cdc="DPC">
   <DA name="Oper" fc="CO" bType="Struct" type="OperB"/><DA name="stVal" fc="ST" bType="Dbpos"/>
   <DA name="ctlModel" fc="CF" bType="Enum" type="CM"><Val>4</Val></DA>
  </DOType>
  <DOType id="SPC0" cdc="SPC">
   <DA name="Oper" fc="CO" bType="Struct" type="OperB"/><DA name="stVal" fc="ST" bType="BOOLEAN"/>
   <DA name="ctlModel" fc="CF" bType="Enum" type="CM"><Val>0</Val></DA>
  </DOType>
  <DOType id="DPS" cdc="DPS">
   <DA name="stVal" fc="ST" bType="Dbpos"><Val>01</Val></DA><DA name="q" fc="ST" bType="Quality"/>
  </DOType>
  <DAType id="OperB"><BDA name="ctlVal" bType="BOOLEAN"/></DAType>
  <EnumType id="CM"><EnumVal ord="0">status-only</EnumVal></EnumType>
  <DOType id="INS" cdc="INS"><DA name="stVal" fc="ST" bType="INT32"/><DA name="q" fc="ST" bType="Quality"/></DOType>
  <DOType id="MV" cdc="MV">
   <DA name="mag" fc="MX" bType="Struct" type="AV"/><DA name="q" fc="MX" bType="Quality"/><DA name="t" fc="MX" bType="Timestamp"/>
  </DOType>
  <DOType id="SPS" cdc="SPS">
   <DA name="stVal" fc="ST" bType="BOOLEAN"/><DA name="q" fc="ST" bType="Quality"/><DA name="t" fc="ST" bType="Timestamp"/>
  </DOType>
  <DOType id="BOTH" cdc="X">
   <DA name="mag" fc="MX" bType="Struct" type="AV"/><DA name="stVal" fc="ST" bType="BOOLEAN"/>
  </DOType>
  <DAType id="AV"><BDA name="f" bType="FLOAT32"/></DAType>
 </DataTypeTemplates>
</SCL>)";

std::shared_ptr<model::Model> load() {
  auto doc = scl::Parse(kSCL, "inline.scd");
  EXPECT_TRUE(doc) << doc.error().Text();
  auto m = scl::BuildModel(*doc);
  EXPECT_TRUE(m) << m.error().Text();
  return std::shared_ptr<model::Model>(std::move(*m));
}

TEST(Simulator, CollectsMeasuredValuesAndBooleanStatusPointsInModelOrder) {
  auto m = load();
  auto pts = collectPoints(*m);
  ASSERT_EQ(pts.size(), 6u);
  EXPECT_EQ(pts[0].value.String(), "SLD/GGIO1.AnIn1.mag.f");
  EXPECT_TRUE(pts[0].isFloat);
  EXPECT_EQ(pts[0].qRef.String(), "SLD/GGIO1.AnIn1.q");
  EXPECT_EQ(pts[0].tRef.String(), "SLD/GGIO1.AnIn1.t");
  EXPECT_EQ(pts[1].value.String(), "SLD/GGIO1.Ind1.stVal");
  EXPECT_FALSE(pts[1].isFloat);
  EXPECT_EQ(pts[1].fc, FC::ST);
  // One object, two points; no q or t of its own.
  EXPECT_EQ(pts[2].value.String(), "SLD/GGIO1.Both.mag.f");
  EXPECT_EQ(pts[3].value.String(), "SLD/GGIO1.Both.stVal");
  EXPECT_TRUE(pts[2].qRef.Empty());
  EXPECT_TRUE(pts[3].tRef.Empty());
  // The integer status LLN0.Cnt is not a point, nor are the controlled
  // SPC1 and DPC1; the status-only SPC2 and the double point Pos are.
  EXPECT_EQ(pts[4].value.String(), "SLD/GGIO1.SPC2.stVal");
  EXPECT_FALSE(pts[4].dbpos);
  EXPECT_EQ(pts[5].value.String(), "SLD/GGIO1.Pos.stVal");
  EXPECT_TRUE(pts[5].dbpos);
  EXPECT_EQ(pts[5].qRef.String(), "SLD/GGIO1.Pos.q");
}

// A double point moves off, intermediate-state, on, intermediate-state, off
// on the ticks that toggle the boolean points.
TEST(Simulator, DoublePointsMoveThroughIntermediate) {
  auto m = load();
  auto srv = server::New(m, {.log = log::Logger(log::Discard())});
  Simulator sim(*srv, collectPoints(*m));
  auto pos = [&] { return model::TwoBitCode(m->Attribute(ObjectReference("SLD/GGIO1.Pos.stVal"), FC::ST)->value); };
  using model::Dbpos;
  const Dbpos want[] = {Dbpos::Intermediate, Dbpos::On, Dbpos::Intermediate, Dbpos::Off, Dbpos::Intermediate};
  EXPECT_EQ(pos(), static_cast<uint8_t>(Dbpos::Off));
  for (Dbpos w : want) {
    const auto before = pos();
    for (int k = 0; k < 5; ++k) sim.Tick();
    EXPECT_EQ(pos(), before);  // no change between toggle ticks
    sim.Tick();
    EXPECT_EQ(pos(), static_cast<uint8_t>(w));
  }
  // Controlled points keep their state.
  EXPECT_EQ(m->Attribute(ObjectReference("SLD/GGIO1.SPC1.stVal"), FC::ST)->value, mms::Value::NewBool(false));
  EXPECT_EQ(m->Attribute(ObjectReference("SLD/GGIO1.DPC1.stVal"), FC::ST)->value, mms::Value::NewBitString(2));
}

TEST(Simulator, TicksFollowTheSineAndToggleEverySixthTick) {
  auto m = load();
  auto srv = server::New(m, {.log = log::Logger(log::Discard())});
  Simulator sim(*srv, collectPoints(*m));
  auto read = [&](const char* ref, FC fc) { return m->Attribute(ObjectReference(ref), fc)->value; };
  EXPECT_FALSE(read("SLD/GGIO1.Ind1.t", FC::ST).Present() && read("SLD/GGIO1.Ind1.t", FC::ST).Time().UnixSec() > 0);
  for (int k = 1; k <= 12; ++k) {
    sim.Tick();
    mms::Value f = read("SLD/GGIO1.AnIn1.mag.f", FC::MX);
    ASSERT_EQ(f.Type(), mms::Type::Float32);
    EXPECT_EQ(f.Float64(), static_cast<double>(static_cast<float>(std::sin(0 + 0.1 * k)))) << k;
    // The third point's sine is offset by its index in the whole list.
    EXPECT_EQ(read("SLD/GGIO1.Both.mag.f", FC::MX).Float64(),
              static_cast<double>(static_cast<float>(std::sin(2 + 0.1 * k))));
    bool expect = k >= 6 && k < 12;  // false, toggled at 6, back at 12
    EXPECT_EQ(read("SLD/GGIO1.Ind1.stVal", FC::ST).Bool(), expect) << k;
  }
  EXPECT_GT(read("SLD/GGIO1.AnIn1.t", FC::MX).Time().UnixSec(), 1'600'000'000);
  EXPECT_EQ(read("SLD/GGIO1.AnIn1.q", FC::MX).BitLen(), 13u);
}

TEST(Simulator, RunKeepsAFixedScheduleOnTheInjectedClock) {
  auto m = load();
  auto srv = server::New(m, {.log = log::Logger(log::Discard())});
  Simulator sim(*srv, collectPoints(*m));
  ostrel::testing::FakeClock clock;
  // The measured value after k ticks, read under the server's model lock:
  // the simulator's own counter belongs to its thread while it runs.
  auto magAfter = [](int k) { return static_cast<double>(static_cast<float>(std::sin(0.1 * k))); };
  auto mag = [&] {
    double v = 0;
    srv->Update([&](server::Tx& tx) {
      if (const mms::Value* p = tx.Get(ObjectReference("SLD/GGIO1.AnIn1.mag.f"), FC::MX)) v = p->Float64();
    });
    return v;
  };
  std::jthread t([&](std::stop_token st) { sim.Run(st, clock, std::chrono::milliseconds(500)); });
  for (int i = 0; i < 4; ++i) {
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::milliseconds(500));
    // Wait for the tick to land before the next advance.
    while (mag() != magAfter(i + 1)) std::this_thread::yield();
  }
  t.request_stop();
  t.join();
  EXPECT_EQ(sim.Ticks(), 4u);
}

}  // namespace
}  // namespace ostreld
