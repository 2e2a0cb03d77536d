// tshark as an independent reader of what the publisher sends: its GOOSE
// dissector must find every frame well formed and read the same fields.
// Skipped when tshark is not installed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fakes.hpp"
#include "goose/publisher.hpp"
#include "support/process.hpp"

namespace ostrel::goose {
namespace {

using testing::ms;
using testing::PlanClock;
using testing::RecordingSink;
using testing::T0;

// Searches the directories of PATH in order and returns the first executable match. An empty
// result means not found, which the test turns into a skip.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // These come last, so a match in PATH wins and they only help when PATH leaves them out.
  dirs += ":/usr/bin:/usr/sbin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    std::string p = dir + "/" + name;
    // An empty PATH element, as in "/bin::/opt", would otherwise look in the root directory.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A classic pcap file of Ethernet frames.
void writePcap(const std::string& path, const std::vector<RecordingSink::Sent>& frames) {
  std::ofstream out(path, std::ios::binary);
  // Shifting writes the low byte first whatever the host's byte order, so the file is the same
  // everywhere.
  auto u32 = [&](uint32_t v) {
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    out.write(b, 4);
  };
  auto u16 = [&](uint16_t v) {
    char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(b, 2);
  };
  // Lands in the file as D4 C3 B2 A1, which tells the reader that the fields are little-endian and
  // that the record times are in microseconds.
  u32(0xA1B2C3D4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(1);  // Ethernet
  for (const auto& f : frames) {
    u32(static_cast<uint32_t>(f.at.UnixSec()));
    // The magic number promises microseconds, so 250000000 ns is written as 250000.
    u32(static_cast<uint32_t>(f.at.Nanos() / 1000));
    // Captured length, then length on the wire: equal because each frame is stored whole.
    u32(static_cast<uint32_t>(f.bytes.size()));
    u32(static_cast<uint32_t>(f.bytes.size()));
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  }
}

// The checks here don't stop the test: the log is returned even after a failed exit, and the
// caller's own checks then fail as well.
std::string run(const std::string& prog, const std::vector<std::string>& args) {
  ostrel::testing::ChildProcess p(prog, args);
  EXPECT_TRUE(p.Started());
  auto st = p.Wait(std::chrono::seconds(60));
  EXPECT_EQ(st, 0) << p.Log();
  return p.Log();
}

// The list has 13 top-level values; the structure and the array count as one each. The test
// expects that 13 in tshark's output and in want[0], so a change here must be made there too.
std::vector<mms::Value> everyKind() {
  mms::Value q = mms::Value::NewBitString(13);
  q.SetBit(1, true);
  return {
      mms::Value::NewBool(true),
      mms::Value::NewInt32(-5),
      mms::Value::NewUint32(70000),
      mms::Value::NewFloat32(230.5f),
      mms::Value::NewFloat64(-1e-3),
      q,
      mms::Value::NewOctetString(std::string_view("\x01\x02", 2)),
      mms::Value::NewVisibleString("open"),
      mms::Value::NewMMSString("\xC3\xA9t\xC3\xA9"),
      mms::Value::NewUTCTime(Time::Unix(1709284960, 250000000), 0x0A),
      mms::Value::NewBinaryTime(Time::Unix(1709284960)),
      mms::Value::NewStructure({mms::Value::NewFloat32(1.0f), q, mms::Value::NewUTCTime(Time::Unix(1709284960), 0x8A)}),
      mms::Value::NewArray({mms::Value::NewInt8(1), mms::Value::NewInt8(2), mms::Value::NewInt8(3)}),
  };
}

TEST(TsharkTest, DissectsWhatWePublish) {
  std::string tshark = findProgram("tshark");
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs it)";

  PlanClock clock;
  auto s = std::make_unique<RecordingSink>(clock);
  // The publisher takes ownership of the sink below; this pointer stays usable only as long as the
  // sink lives there.
  RecordingSink* sink = s.get();
  Publisher pub(std::move(s), clock, log::Logger(log::Discard()));
  ControlBlock a = testing::SampleBlock();
  ControlBlock b = a;
  // The second block differs from the first in each column that has an empty or a flag case: no
  // goID, no VLAN tag, simulation and ndsCom set.
  b.gocbRef = "IED1LD0/LLN0$GO$gcb02";
  b.goID.clear();
  b.appID = 0x0002;
  b.vlan.reset();
  b.simulation = true;
  b.ndsCom = true;
  auto ia = pub.Add(a, everyKind());
  auto ib = pub.Add(b, {mms::Value::NewBool(false)});
  ASSERT_TRUE(ia && ib);
  ASSERT_TRUE(pub.Enable(*ia, true));
  ASSERT_TRUE(pub.Enable(*ib, true));
  // Enabling sent frames 0 and 1. Each step adds one frame per block, so index 3 is the last at 4
  // ms and 5 the last at 12 ms. Waiting for it before moving on keeps the order fixed.
  for (int64_t at : {4, 12}) {
    ASSERT_TRUE(clock.WaitForSleepUntil(T0().Add(ms(at))));
    clock.AdvanceTo(T0().Add(ms(at)));
    ASSERT_TRUE(sink->Wait(at == 4 ? 3 : 5));
  }
  ASSERT_TRUE(pub.UpdateMember(*ib, 0, mms::Value::NewBool(true)));
  // Two frames from enabling, two at each of the two steps, and one from the update.
  const size_t n = 7;
  std::vector<RecordingSink::Sent> frames;
  for (size_t i = 0; i < n; ++i) {
    auto f = sink->Wait(i);
    ASSERT_TRUE(f);
    frames.push_back(*f);
  }

  std::string dir = ostrel::testing::TempDir();
  std::string pcap = dir + "/goose.pcap";
  writePcap(pcap, frames);

  std::string verbose = run(tshark, {"-n", "-r", pcap, "-V"});
  size_t pdus = 0;
  for (size_t at = verbose.find("    goosePdu\n"); at != std::string::npos; at = verbose.find("    goosePdu\n", at + 1)) ++pdus;
  EXPECT_EQ(pdus, n) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Expert Info (Warning"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("allData: 13 items"), std::string::npos) << verbose;

  // The order of the -e options is the column order, and the format string for want must follow
  // it.
  std::string fields = run(tshark, {"-n", "-r", pcap, "-T", "fields", "-E", "separator=;", "-e", "goose.appid", "-e",
                                    "goose.gocbRef", "-e", "goose.goID", "-e", "goose.stNum", "-e", "goose.sqNum", "-e",
                                    "goose.timeAllowedtoLive", "-e", "goose.confRev", "-e", "goose.simulation", "-e",
                                    "goose.reserve1.s_bit", "-e", "goose.ndsCom", "-e", "goose.numDatSetEntries", "-e",
                                    "vlan.priority", "-e", "vlan.id"});
  std::vector<std::string> got;
  std::istringstream in(fields);
  for (std::string line; std::getline(in, line);) {
    // Each wanted line begins with the APPID in hex; other output in the log is dropped.
    if (line.starts_with("0x")) got.push_back(line);
  }
  std::vector<std::string> want;
  for (const auto& f : frames) {
    // The expected lines come from our own decoder reading the same bytes, so the comparison sets
    // two decoders against each other.
    auto d = DecodeFrame(f.bytes);
    ASSERT_TRUE(d);
    const Pdu& p = d->pdu;
    want.push_back(fmt::format("0x{:04x};{};{};{};{};{};{};{};{};{};{};{};{}", d->appID, p.gocbRef, p.goID, p.stNum,
                               p.sqNum, p.timeAllowedToLive, p.confRev, p.simulation ? 1 : 0,
                               d->reserved1 & kReserved1Simulation ? 1 : 0, p.ndsCom ? 1 : 0, p.numDatSetEntries,
                               d->vlan ? std::to_string(d->vlan->priority) : "",
                               d->vlan ? std::to_string(d->vlan->id) : ""));
  }
  EXPECT_EQ(got, want) << fields;
  // What the frames were meant to be, in the order sent.
  ASSERT_EQ(want.size(), n);
  // Literal values catch a mistake that the publisher and both decoders would share. After the
  // goID come stNum 1, sqNum 0, time allowed to live 8, confRev 3, three clear flags, 13 entries,
  // priority 4 and VLAN 5.
  EXPECT_EQ(want[0], "0x3001;IED1LD0/LLN0$GO$gcb01;gcb01;1;0;8;3;0;0;0;13;4;5");
  EXPECT_EQ(want[1], "0x0002;IED1LD0/LLN0$GO$gcb02;;1;0;8;3;1;1;1;1;;");
  // The changed member raised stNum to 2 and set sqNum back to 0.
  EXPECT_EQ(want[6], "0x0002;IED1LD0/LLN0$GO$gcb02;;2;0;8;3;1;1;1;1;;");
}

}  // namespace
}  // namespace ostrel::goose
