#include "ostreld/profile.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model/control.hpp"
#include "ostreld/simulator.hpp"
#include "scl/document.hpp"
#include "scl/model.hpp"
#include "support/fake_clock.hpp"
#include "support/process.hpp"

namespace ostreld {
namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using model::FC;
using model::ObjectReference;

// Measured values (two in GGIO1, one in MMXU1), a boolean and a double
// point status, an integer and an enumerated status, a description text,
// a configured deadband and a controlled single point.
const char* kSCL = R"(<?xml version="1.0" encoding="UTF-8"?>
<SCL xmlns="http://www.iec.ch/61850/2003/SCL">
 <IED name="S"><AccessPoint name="AP"><Server><LDevice inst="LD">
  <LN0 lnClass="LLN0" inst="" lnType="LLN0T"/>
  <LN lnClass="GGIO" inst="1" lnType="GGIOT"/>
  <LN lnClass="MMXU" inst="1" lnType="MMXUT"/>
 </LDevice></Server></AccessPoint></IED>
 <DataTypeTemplates>
  <LNodeType id="LLN0T" lnClass="LLN0"><DO name="Beh" type="ENS"/><DO name="Cnt" type="INS"/></LNodeType>
  <LNodeType id="GGIOT" lnClass="GGIO">
   <DO name="AnIn1" type="MV"/><DO name="AnIn2" type="MV"/><DO name="Ind1" type="SPS"/><DO name="Pos" type="DPS"/>
   <DO name="SPC1" type="SPC"/>
  </LNodeType>
  <LNodeType id="MMXUT" lnClass="MMXU"><DO name="TotW" type="MV"/></LNodeType>
  <DOType id="MV" cdc="MV">
   <DA name="mag" fc="MX" bType="Struct" type="AV"/><DA name="q" fc="MX" bType="Quality"/>
   <DA name="t" fc="MX" bType="Timestamp"/><DA name="db" fc="CF" bType="INT32U"/><DA name="d" fc="DC" bType="VisString255"/>
  </DOType>
  <DAType id="AV"><BDA name="f" bType="FLOAT32"/></DAType>
  <DOType id="SPS" cdc="SPS">
   <DA name="stVal" fc="ST" bType="BOOLEAN"/><DA name="q" fc="ST" bType="Quality"/><DA name="t" fc="ST" bType="Timestamp"/>
  </DOType>
  <DOType id="DPS" cdc="DPS"><DA name="stVal" fc="ST" bType="Dbpos"/><DA name="q" fc="ST" bType="Quality"/></DOType>
  <DOType id="SPC" cdc="SPC">
   <DA name="Oper" fc="CO" bType="Struct" type="OperB"/><DA name="stVal" fc="ST" bType="BOOLEAN"/>
   <DA name="ctlModel" fc="CF" bType="Enum" type="CM"><Val>1</Val></DA>
  </DOType>
  <DAType id="OperB"><BDA name="ctlVal" bType="BOOLEAN"/></DAType>
  <EnumType id="CM"><EnumVal ord="0">status-only</EnumVal><EnumVal ord="1">direct-with-normal-security</EnumVal></EnumType>
  <DOType id="INS" cdc="INS"><DA name="stVal" fc="ST" bType="INT8U"/></DOType>
  <DOType id="ENS" cdc="ENS"><DA name="stVal" fc="ST" bType="Enum" type="Beh"/></DOType>
  <EnumType id="Beh"><EnumVal ord="1">on</EnumVal><EnumVal ord="2">blocked</EnumVal><EnumVal ord="3">test</EnumVal></EnumType>
 </DataTypeTemplates>
</SCL>)";

// The model of kSCL, its IED named ied.
std::shared_ptr<model::Model> load(const std::string& ied = "S") {
  std::string text = kSCL;
  text.replace(text.find("IED name=\"S\""), 12, "IED name=\"" + ied + "\"");
  auto doc = scl::Parse(text, "inline.scd");
  EXPECT_TRUE(doc) << doc.error().Text();
  auto m = scl::BuildModel(*doc);
  EXPECT_TRUE(m) << m.error().Text();
  return std::shared_ptr<model::Model>(std::move(*m));
}

// A directory for one test's files, removed at its end.
struct tempDir {
  std::filesystem::path dir = ostrel::testing::TempDir();
  ~tempDir() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// A model served and simulated with the profiles of one file, on a fake
// clock that each Tick advances by half a second first.
struct simulated {
  ostrel::testing::FakeClock clock;
  std::shared_ptr<model::Model> m = load();
  std::unique_ptr<server::Server> srv = server::New(m, {.log = log::Logger(log::Discard()), .clock = &clock});
  Simulator sim{*srv, collectPoints(*m)};

  explicit simulated(const simProfiles& profiles) {
    const model::Model* models[] = {m.get()};
    auto bound = profiles.Bind(models);
    EXPECT_TRUE(bound) << bound.error().Text();
    if (bound) sim.Drive(std::make_unique<profileRunner>(std::move((*bound)[0]), clock, clock.Now()));
  }

  void Tick() {
    clock.Advance(500ms);
    sim.Tick();
  }
  mms::Value Read(const std::string& ref, FC fc) const {
    const model::DataAttribute* a = m->Attribute(ObjectReference(ref), fc);
    EXPECT_NE(a, nullptr) << ref;
    return a ? a->value : mms::Value();
  }
  // The value as a number: a boolean 0 or 1, a double point its code.
  double Number(const std::string& ref, FC fc) const {
    const mms::Value v = Read(ref, fc);
    switch (v.Type()) {
      case mms::Type::Boolean:
        return v.Bool() ? 1 : 0;
      case mms::Type::BitString:
        return model::TwoBitCode(v).value_or(99);
      case mms::Type::Float32:
      case mms::Type::Float64:
        return v.Float64();
      default:
        return static_cast<double>(v.Int64());
    }
  }
};

simProfiles profilesOf(const tempDir& dir, const std::string& entries) {
  auto p = simProfiles::Load(dir.Write("sim.json", R"({"profiles": [)" + entries + "]}"));
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : simProfiles();
}

// Each kind against the fake clock: the value after each tick of half a
// second, converted to the attribute's type.
TEST(Profiles, EachKindMovesItsAttributeOnTheClock) {
  struct row {
    const char* name;
    std::string entry;
    std::string ref;
    FC fc;
    std::vector<double> want;  // after ticks 1, 2, ... (0.5 s, 1 s, ...)
  };
  const double s45 = 10 * std::sin(std::numbers::pi / 4);
  const std::vector<row> rows = {
      {"constant", R"("kind": "constant", "value": 42.5)", "SLD/GGIO1.AnIn1.mag.f", FC::MX, {42.5, 42.5, 42.5}},
      {"sine",
       R"("kind": "sine", "amplitude": 10, "period": "4s", "offset": 100)",
       "SLD/GGIO1.AnIn1.mag.f",
       FC::MX,
       {100 + s45, 110, 100 + s45, 100, 100 - s45, 90, 100 - s45, 100, 100 + s45}},
      {"ramp wraps",
       R"("kind": "ramp", "from": 0, "to": 10, "period": 2)",
       "SLD/GGIO1.AnIn1.mag.f",
       FC::MX,
       {2.5, 5, 7.5, 0, 2.5}},
      {"ramp bounces",
       R"("kind": "ramp", "from": 0, "to": 10, "period": "2s", "mode": "bounce")",
       "SLD/GGIO1.AnIn1.mag.f",
       FC::MX,
       {2.5, 5, 7.5, 10, 7.5, 5, 2.5, 0, 2.5}},
      {"steps of an integer",
       R"("kind": "steps", "values": [1, 5, 9], "dwell": "1s")",
       "SLD/LLN0.Cnt.stVal",
       FC::ST,
       {1, 5, 5, 9, 9, 1, 1}},
      {"steps of a boolean",
       R"("kind": "steps", "values": [true, false, false], "dwell": "500ms")",
       "SLD/GGIO1.Ind1.stVal",
       FC::ST,
       {0, 0, 1, 0, 0, 1}},
      {"steps of a double point", R"("kind": "steps", "values": [0, 1, 2, 3], "dwell": 0.5)", "SLD/GGIO1.Pos.stVal",
       FC::ST, {1, 2, 3, 0, 1}},
      {"an enumeration rounds", R"("kind": "constant", "value": 2.6)", "SLD/LLN0.Beh.stVal", FC::ST, {3, 3}},
      {"a controlled point by its reference", R"("kind": "steps", "values": [1, 0], "dwell": 1)",
       "SLD/GGIO1.SPC1.stVal", FC::ST, {1, 0, 0, 1}},
      {"an unsigned integer stays in range", R"("kind": "ramp", "from": -100, "to": 500, "period": "1.5s")",
       "SLD/LLN0.Cnt.stVal", FC::ST, {100, 255, 0, 100}},
      {"a configured attribute by its reference", R"("kind": "constant", "value": 7)", "SLD/GGIO1.AnIn1.db",
       FC::CF, {7}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tempDir dir;
    simulated s(profilesOf(dir, R"({"ref": ")" + r.ref + R"(", )" + r.entry + "}"));
    for (size_t k = 0; k < r.want.size(); ++k) {
      s.Tick();
      EXPECT_NEAR(s.Number(r.ref, r.fc), r.want[k], 1e-4) << "after tick " << k + 1;
    }
  }
}

// A value that changes gets a good quality and the clock's time stamp, as
// the simulator's points do; one that stays is not written again.
TEST(Profiles, AChangedValueGetsQualityAndTimeStamp) {
  tempDir dir;
  simulated s(profilesOf(dir, R"({"ref": "SLD/GGIO1.AnIn1.mag.f", "kind": "steps", "values": [1, 2], "dwell": "1s"})"));
  s.Tick();
  EXPECT_EQ(s.Read("SLD/GGIO1.AnIn1.q", FC::MX).BitLen(), 13u);
  const Time first = s.clock.Now();
  EXPECT_EQ(s.Read("SLD/GGIO1.AnIn1.t", FC::MX).Time().UnixMilli(), first.UnixMilli());
  s.Tick();  // 1 s: the value becomes 2
  s.Tick();  // 1.5 s: it stays 2, the time stamp stays that of 1 s
  EXPECT_EQ(s.Number("SLD/GGIO1.AnIn1.mag.f", FC::MX), 2);
  EXPECT_EQ(s.Read("SLD/GGIO1.AnIn1.t", FC::MX).Time().UnixMilli(), first.Add(500ms).UnixMilli());
}

// The first entry listed that matches an attribute drives it; patterns take
// status and measured values only; the simulator's points no profile names
// keep their default movement.
TEST(Profiles, TheFirstMatchingEntryWinsAndOthersKeepTheDefault) {
  tempDir dir;
  simulated s(profilesOf(dir, R"(
    {"ref": "SLD/GGIO1.AnIn1.mag.f", "kind": "constant", "value": 1},
    {"ref": "*/GGIO1.AnIn*", "kind": "constant", "value": 2},
    {"ref": "*.mag.f", "kind": "constant", "value": 3},
    {"ref": "SLD/GGIO1.AnIn1.mag.f", "kind": "constant", "value": 4})"));
  const mms::Value db = s.Read("SLD/GGIO1.AnIn2.db", FC::CF);
  for (int k = 0; k < 6; ++k) s.Tick();
  EXPECT_EQ(s.Number("SLD/GGIO1.AnIn1.mag.f", FC::MX), 1);
  EXPECT_EQ(s.Number("SLD/GGIO1.AnIn2.mag.f", FC::MX), 2);
  EXPECT_EQ(s.Number("SLD/MMXU1.TotW.mag.f", FC::MX), 3);
  EXPECT_EQ(s.Read("SLD/GGIO1.AnIn2.db", FC::CF), db);  // a CF attribute the pattern passes over
  // Ind1 is a point no entry names: toggled on the sixth tick.
  EXPECT_TRUE(s.Read("SLD/GGIO1.Ind1.stVal", FC::ST).Bool());
}

// A random walk stays within its bounds in steps of at most its step; the
// same seed walks the same way again, and each attribute a pattern matches
// walks its own way.
TEST(Profiles, ARandomWalkIsBoundedAndReproducible) {
  const std::string walk = R"({"ref": "*/GGIO1.AnIn*", "kind": "walk", "step": 2, "min": 0, "max": 10, "seed": )";
  auto run = [&](const std::string& seed) {
    tempDir dir;
    simulated s(profilesOf(dir, walk + seed + "}"));
    std::vector<std::pair<double, double>> out;
    for (int k = 0; k < 200; ++k) {
      s.Tick();
      out.emplace_back(s.Number("SLD/GGIO1.AnIn1.mag.f", FC::MX), s.Number("SLD/GGIO1.AnIn2.mag.f", FC::MX));
    }
    return out;
  };
  const auto a = run("7");
  double prev = 5, lo = 10, hi = 0;
  for (const auto& [x, y] : a) {
    EXPECT_GE(x, 0);
    EXPECT_LE(x, 10);
    EXPECT_LE(std::abs(x - prev), 2 + 1e-5);
    prev = x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  EXPECT_LT(lo, 3);  // it goes somewhere
  EXPECT_GT(hi, 7);
  EXPECT_EQ(run("7"), a);
  EXPECT_NE(run("8"), a);
  EXPECT_NE(a.front().first, a.front().second);
}

// A CSV column replayed one row per interval from the first row at the
// origin, looping at the end: by header name, by number past a header line,
// by number without one. The ticks come at 0.5 s, 1 s, ...: rows 1, 2, ....
TEST(Profiles, ReplaysACSVColumn) {
  struct row {
    const char* csv;
    const char* column;
    std::vector<double> want;
  };
  const std::vector<row> rows = {
      {"time,P,Q\n0,1.5,10\n1,2.5,20\n\n2,3.5,30\n", R"("P")", {2.5, 3.5, 1.5, 2.5, 3.5}},
      {"time,P,Q\n0,1.5,10\n1,2.5,20\n2,3.5,30\n", "2", {20, 30, 10, 20}},
      {"0,7\n1, -7\r\n", "1", {-7, 7, -7}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.column);
    tempDir dir;
    dir.Write("load.csv", r.csv);
    simulated s(profilesOf(dir, std::string(R"({"ref": "SLD/MMXU1.TotW.mag.f", "kind": "csv", "file": "load.csv", )") +
                                    R"("interval": "500ms", "column": )" + r.column + "}"));
    for (size_t k = 0; k < r.want.size(); ++k) {
      s.Tick();
      EXPECT_EQ(s.Number("SLD/MMXU1.TotW.mag.f", FC::MX), r.want[k]) << "after tick " << k + 1;
    }
  }
}

// With a station the entries name the IEDs' devices: an entry needs to
// match in one of the models only.
TEST(Profiles, OneFileDrivesTheIEDsOfAStation) {
  tempDir dir;
  const simProfiles p = profilesOf(dir, R"(
    {"ref": "TLD/GGIO1.AnIn1.mag.f", "kind": "constant", "value": 5},
    {"ref": "*/LLN0.Cnt.stVal", "kind": "constant", "value": 9})");
  auto s = load("S"), t = load("T");
  const model::Model* models[] = {s.get(), t.get()};
  auto bound = p.Bind(models);
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_EQ(bound->size(), 2u);
  auto refs = [](const std::vector<drivenAttr>& attrs) {
    std::vector<std::string> out;
    for (const auto& a : attrs) out.push_back(a.value.String());
    return out;
  };
  EXPECT_EQ(refs((*bound)[0]), (std::vector<std::string>{"SLD/LLN0.Cnt.stVal"}));
  EXPECT_EQ(refs((*bound)[1]), (std::vector<std::string>{"TLD/LLN0.Cnt.stVal", "TLD/GGIO1.AnIn1.mag.f"}));
}

// What is wrong with a file or an entry, with the file and the entry named.
TEST(Profiles, ErrorsNameTheFileTheEntryAndTheReason) {
  struct row {
    std::string json;
    std::string want;  // after "<file>: "
  };
  const std::string one = R"({"profiles": [{"ref": "SLD/GGIO1.AnIn1.mag.f", )";
  const std::vector<row> rows = {
      {R"({"profiles": [)", "parse error at line 1, column 15: syntax error while parsing value"},
      {R"([])", "want an object with one field, \"profiles\", an array of entries"},
      {R"({"profiles": [{"kind": "constant", "value": 1}]})", "entry 1: missing \"ref\""},
      {one + R"("kind": "saw"}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": unknown kind \"saw\" (one of constant, sine, ramp, walk, steps, csv)"},
      {one + R"("kind": "sine", "period": "1s"}]})", "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": missing \"amplitude\""},
      {one + R"("kind": "sine", "amplitude": 1, "period": "soon"}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": \"period\": bad duration \"soon\" (a number and a unit: 500ms, 10s, 2m, "
       "1h)"},
      {one + R"("kind": "constant", "value": 1, "offset": 2}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": unknown field \"offset\""},
      {one + R"("kind": "walk", "step": 1, "min": 5, "max": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": \"min\" is above \"max\""},
      {one + R"("kind": "steps", "values": [], "dwell": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": \"values\" must be a non-empty array"},
      {one + R"("kind": "csv", "file": "load.csv", "column": "W", "interval": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": \"<dir>/load.csv\" has no column \"W\""},
      {one + R"("kind": "csv", "file": "load.csv", "column": 1, "interval": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.mag.f\": \"<dir>/load.csv\" line 3: \"x\" is not a number"},
      {R"({"profiles": [{"ref": "SLD/GGIO1.AnIn1.mag.f", "kind": "constant", "value": 1},
                        {"ref": "SLD/GGIO1.AnIn9.mag.f", "kind": "constant", "value": 1}]})",
       "entry 2 \"SLD/GGIO1.AnIn9.mag.f\": no such attribute"},
      {R"({"profiles": [{"ref": "SLD/GGIO1.AnIn1.d", "kind": "constant", "value": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.d\": an attribute of type VisString255 takes no number"},
      {R"({"profiles": [{"ref": "SLD/GGIO1.AnIn1.q", "kind": "constant", "value": 1}]})",
       "entry 1 \"SLD/GGIO1.AnIn1.q\": an attribute of type Quality takes no number"},
      {R"({"profiles": [{"ref": "*/GGIO1.SPC1.*", "kind": "constant", "value": 1}]})",
       "entry 1 \"*/GGIO1.SPC1.*\": matches no status or measured value that takes a number"},
      {R"({"profiles": [{"ref": "*/GGIO1.AnIn*.d", "kind": "constant", "value": 1}]})",
       "entry 1 \"*/GGIO1.AnIn*.d\": matches no status or measured value that takes a number"},
  };
  auto m = load();
  const model::Model* models[] = {m.get()};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    tempDir dir;
    dir.Write("load.csv", "P,Q\n1,2\n3,x\n");
    const std::string path = dir.Write("sim.json", r.json);
    std::string want = "\"" + path + "\": " + r.want;
    if (const size_t at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, dir.dir.string());
    auto p = simProfiles::Load(path);
    std::string got;
    if (!p) {
      got = p.error().Text();
    } else if (auto b = p->Bind(models); !b) {
      got = b.error().Text();
    }
    EXPECT_EQ(got.substr(0, want.size()), want);
  }
}

}  // namespace
}  // namespace ostreld
