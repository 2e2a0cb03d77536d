// End-to-end tests of ostreld serving a station: several IEDs of one SCD,
// each on its own loopback address, from one process.
#include <signal.h>

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "client/client.hpp"
#include "client/settinggroup.hpp"
#include "mms/conn.hpp"
#include "support/process.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kProgram = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kStation = std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/station.scd";

Context ctx() { return Context::WithTimeout(Context(), 5s); }

// The table ostreld prints at start: IED name to address.
std::map<std::string, std::string> servedTable(const std::string& log) {
  std::map<std::string, std::string> out;
  std::istringstream in(log);
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("IED ", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("time=", 0) == 0) continue;
    std::istringstream cols(line);
    std::string name, addr;
    if (cols >> name >> addr) out[name] = addr;
  }
  return out;
}

std::unique_ptr<mms::Conn> dial(const std::string& addr) {
  mms::Options o;
  o.connectTimeout = 2s;
  auto c = mms::Dial(ctx(), addr, o);
  if (!c) {
    ADD_FAILURE() << "cannot connect to " << addr << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

// Every IED that builds is served on its own address, answering with its
// own identity and devices; the one that does not build is reported by
// name and the others serve all the same. -ied-addr places one IED.
TEST(Station, ServesEachIEDOnItsOwnAddressAndReportsTheBrokenOne) {
  const std::string bay3 = "127.0.0.1:" + std::to_string(testing::FreePort());
  ChildProcess p(kProgram, {"-scl", kStation, "-ied", "all", "-addr", "127.0.0.1:0", "-ied-addr", "Bay3=" + bay3});
  ASSERT_TRUE(p.WaitForLog("ied=Bay3")) << p.Log();
  const std::string log = p.Log();
  EXPECT_NE(log.find("msg=\"ied not served\" ied=Broken err=\"load model: scl: BrokenLD0/GGIO1: LNodeType "
                     "\\\"G_MISSING\\\" not found\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=station ieds=3 failed=1"), std::string::npos) << log;

  const auto table = servedTable(log);
  ASSERT_EQ(table.size(), 3u) << log;
  EXPECT_EQ(table.at("Bay3"), bay3);
  std::set<std::string> addrs;
  for (const auto& [name, addr] : table) {
    addrs.insert(addr);
    auto c = dial(addr);
    ASSERT_TRUE(c);
    auto id = c->Identify(ctx());
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->model, name);
    auto domains = c->GetNameList(ctx(), 9, "");
    ASSERT_TRUE(domains) << domains.error().Text();
    EXPECT_EQ(*domains, std::vector<std::string>{name + "LD0"});
    std::vector<std::string> items{"GGIO1$MX$AnIn1$mag$f"};
    auto v = c->Read(ctx(), name + "LD0", items);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ((*v)[0].Type(), mms::Type::Float32);
  }
  EXPECT_EQ(addrs.size(), 3u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0) << p.Log();
}

// -strict: one IED that cannot be served stops the start, naming it.
TEST(Station, StrictRefusesToStartWithoutEveryIED) {
  auto r = testing::RunProgram(kProgram, {"-scl", kStation, "-ied", "all", "-addr", "127.0.0.1:0", "-strict"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ostreld: IED \"Broken\": load model: scl: BrokenLD0/GGIO1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("msg=serving"), std::string::npos) << r.err;
  // Without the broken one, -strict serves.
  ChildProcess ok(kProgram, {"-scl", kStation, "-ied", "Bay1,Bay2", "-addr", "127.0.0.1:0", "-strict"});
  ASSERT_TRUE(ok.WaitForLog("ied=Bay2")) << ok.Log();
  EXPECT_EQ(servedTable(ok.Log()).size(), 2u) << ok.Log();
  ok.Signal(SIGTERM);
  EXPECT_EQ(ok.Wait(10s), 0) << ok.Log();
}


// Setting groups of an IED with a SettingControl: it starts with the
// SCL's active group and values per group; clients switch, edit and
// confirm (each logged); with -state-dir the active group outlives the
// process, without it the SCL's comes back.
TEST(Station, SettingGroupsSwitchEditAndPersistWithStateDir) {
  const std::string dir = testing::TempDir();
  const model::ObjectReference sgcb("Bay2LD0/LLN0.SP.SGCB");
  const model::ObjectReference setMag("Bay2LD0/PTOC1.StrVal.setMag.f");
  auto run = [&](bool keep) {
    const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
    std::vector<std::string> args{"-scl", kStation, "-ied", "Bay2", "-addr", addr};
    if (keep) args.insert(args.end(), {"-state-dir", dir});
    auto p = std::make_unique<ChildProcess>(kProgram, args);
    EXPECT_TRUE(p->WaitForLog("msg=serving")) << p->Log();
    return std::make_pair(std::move(p), addr);
  };
  auto readSG = [&](client::Client& c) {
    auto v = c.Read(ctx(), setMag, model::FC::SG);
    return v ? v->Float64() : -1.0;
  };
  {
    auto [p, addr] = run(true);
    auto c = client::Dial(ctx(), addr);
    ASSERT_TRUE(c) << c.error().Text();
    auto sg = (*c)->SettingGroups(ctx(), sgcb);
    ASSERT_TRUE(sg) << sg.error().Text();
    EXPECT_EQ((*sg)->numOfSG, 2);
    EXPECT_EQ((*sg)->actSG, 2);
    EXPECT_EQ(readSG(**c), 250.0);

    ASSERT_TRUE((*sg)->SelectActiveSG(ctx(), 1));
    EXPECT_EQ(readSG(**c), 100.0);
    // Group 2 edited while group 1 is active: the active values stay.
    ASSERT_TRUE((*sg)->SelectEditSG(ctx(), 2));
    auto se = (*c)->Read(ctx(), setMag, model::FC::SE);
    ASSERT_TRUE(se);
    EXPECT_EQ(se->Float64(), 250.0);
    ASSERT_TRUE((*c)->Write(ctx(), setMag, model::FC::SE, mms::Value::NewFloat32(300.0f)));
    ASSERT_TRUE((*sg)->ConfirmEdit(ctx()));
    EXPECT_EQ(readSG(**c), 100.0);
    // A group that is not there is refused and changes nothing.
    EXPECT_FALSE((*sg)->SelectActiveSG(ctx(), 3));
    ASSERT_TRUE((*sg)->SelectActiveSG(ctx(), 2));
    EXPECT_EQ(readSG(**c), 300.0);
    ASSERT_TRUE((*sg)->SelectActiveSG(ctx(), 1));
    (void)(*c)->Close();
    const std::string log = p->Log();
    for (const char* line : {"msg=\"setting group active\" ld=Bay2LD0 sg=1", "msg=\"setting group edit\" ld=Bay2LD0 sg=2",
                             "msg=\"setting group confirmed\" ld=Bay2LD0 sg=2",
                             "msg=\"setting group active\" ld=Bay2LD0 sg=2"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0);
  }
  EXPECT_EQ(testing::ReadFileText(dir + "/Bay2.sg"), "Bay2LD0 1\n");
  for (bool keep : {true, false}) {
    auto [p, addr] = run(keep);
    auto c = client::Dial(ctx(), addr);
    ASSERT_TRUE(c) << c.error().Text();
    auto sg = (*c)->SettingGroups(ctx(), sgcb);
    ASSERT_TRUE(sg) << sg.error().Text();
    EXPECT_EQ((*sg)->actSG, keep ? 1 : 2) << keep;
    EXPECT_EQ(readSG(**c), keep ? 100.0 : 250.0) << keep;
    (void)(*c)->Close();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(10s), 0);
  }
}

}  // namespace
}  // namespace ostrel
