// End-to-end tests of ostreld serving a station: several IEDs of one SCD,
// each on its own loopback address, from one process.
#include <signal.h>

#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.hpp"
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

}  // namespace
}  // namespace ostrel
