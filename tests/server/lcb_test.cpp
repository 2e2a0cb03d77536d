// Log control blocks at handler level: entries on change by TrgOps and on
// the integrity period, the LCB's status attributes, writes to the block,
// the journal services (ReadJournal by time and by entry, InitializeJournal,
// GetNameList of journals) and a journal directory that outlives a server.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "mms/services_journal.hpp"
#include "model/quality.hpp"
#include "server/journal.hpp"
#include "support/process.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using model::ReasonCode;
using model::TrgOps;

constexpr std::string_view kLD = "IED1LD0";
// Ends in the separator, so that an attribute name can be appended as it is.
constexpr std::string_view kLCB = "LLN0$LG$Log1$";

// The test model with LLN0.Log1 logging the dataset Events into EventLog.
std::shared_ptr<model::Model> loggedModel(bool logEna = true) {
  auto m = testModel();
  model::LogControl lc;
  lc.name = "Log1";
  lc.dataSet = "Events";
  lc.logName = "EventLog";
  // Data update is left out, so setting a value to what it already is logs nothing. Integrity
  // entries need both kPeriod here and the period of 1000 ms below.
  lc.trgOps = TrgOps(TrgOps::kDchg | TrgOps::kQchg | TrgOps::kPeriod);
  lc.intgPd = 1000;
  lc.logEna = logEna;
  m->devices[0]->Node("LLN0")->logControls.push_back(lc);
  return m;
}

struct Logs : Fixture {
  explicit Logs(Options opts = {}, bool logEna = true) : Fixture(loggedModel(logEna), std::move(opts)) {}

  void SetInd(bool v) {
    srv->Update([&](Tx& tx) { tx.Set(model::ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST, Value::NewBool(v)); });
  }
  // Reads the attribute with a Read request, as a client would; anything but exactly one result
  // gives an empty Value.
  Value Lcb(std::string_view attr) {
    auto v = ReadValues(kLD, {std::string(kLCB) + std::string(attr)});
    return v.size() == 1 ? std::move(v[0]) : Value();
  }
  // A refused request comes back as an error without failing the test, so the caller decides what
  // to expect.
  Result<mms::ReadJournalResponse> Journal(mms::ReadJournalRequest r) {
    auto got = Call(r);
    if (!got) return Fail(got.error());
    return decoded<mms::ReadJournalResponse>(*got);
  }
  // Every entry of EventLog.
  std::vector<mms::JournalEntry> Entries() {
    // Neither a start, a stop nor a count is set, so the request covers the whole journal.
    mms::ReadJournalRequest r;
    r.journalName = mms::ObjectName{kLD, "LLN0$EventLog"};
    auto got = Journal(r);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->listOfJournalEntry : std::vector<mms::JournalEntry>{};
  }
};

// entry(0) is what NewEntr shows while the journal holds no entry.
std::vector<uint8_t> entry(uint64_t n) { return EntryOctets(n); }

TEST(LogControl, ChangesAreLoggedAsTrgOpsSay) {
  Logs f;
  f.SetInd(false);
  f.SetInd(false);  // an update, not asked for
  f.srv->Update([&](Tx& tx) { tx.SetQuality(model::ObjectReference("IED1LD0/GGIO1.AnIn1.q"), FC::MX, model::Quality(1u << 2)); });
  // Mod is not a member of Events, so this change leaves no entry and the count stays at two.
  f.srv->Update([&](Tx& tx) { tx.Set(model::ObjectReference("IED1LD0/GGIO1.Mod.stVal"), FC::ST, Value::NewInt64(2)); });

  auto es = f.Entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].entryID, entry(1));
  // The clock is not advanced in this test, so its present time is still the time of the entry.
  EXPECT_EQ(es[0].occurrenceTime.UnixMilli(), f.clock.Now().UnixMilli());
  ASSERT_EQ(es[0].variables.size(), 2u);
  EXPECT_EQ(es[0].variables[0].tag, "IED1LD0/GGIO1$ST$Ind1$stVal");
  EXPECT_EQ(es[0].variables[0].value, Value::NewBool(false));
  EXPECT_EQ(es[0].variables[1], (mms::JournalVariable{"ReasonCode", ReasonCode(ReasonCode::kDchg).Value()}));
  // A member at data-object level logs the whole of it, by quality change.
  EXPECT_EQ(es[1].variables[0].tag, "IED1LD0/GGIO1$MX$AnIn1");
  EXPECT_EQ(es[1].variables[0].value.Type(), mms::Type::Structure);
  EXPECT_EQ(es[1].variables[1].value, ReasonCode(ReasonCode::kQchg).Value());

  EXPECT_EQ(f.Lcb("OldEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(1))));
  EXPECT_EQ(f.Lcb("NewEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(2))));
  EXPECT_EQ(f.Lcb("NewEntrTm"), Value::NewBinaryTime(f.clock.Now()));
  // The model gives the bare names EventLog and Events; the block shows them with device and node
  // in front.
  EXPECT_EQ(f.Lcb("LogRef"), Value::NewVisibleString("IED1LD0/LLN0$EventLog"));
  EXPECT_EQ(f.Lcb("DatSet"), Value::NewVisibleString("IED1LD0/LLN0$Events"));
}

TEST(LogControl, NothingIsLoggedWhileDisabled) {
  Logs f({}, false);
  f.SetInd(false);
  EXPECT_TRUE(f.Entries().empty());
  EXPECT_EQ(f.Lcb("NewEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(0))));
  auto w = f.Write(kLD, {std::string(kLCB) + "LogEna"}, {Value::NewBool(true)});
  ASSERT_TRUE(w);
  // Ind1 became false while logging was off, so true is a change again. The one entry is this
  // change; the earlier one is not added afterwards.
  f.SetInd(true);
  EXPECT_EQ(f.Entries().size(), 1u);
}

TEST(LogControl, IntegrityPeriodLogsEveryMember) {
  Logs f;
  // The period has to be waiting on the fake clock before the clock moves. Advanced too early, the
  // step could pass before the wait began, and nothing here moves the clock a second time.
  f.clock.WaitForSleepers(1);
  f.clock.Advance(std::chrono::milliseconds(1000));
  // Ind1.stVal and AnIn1; the member that names nothing is left out.
  ASSERT_TRUE(eventually([&] { return f.Entries().size() == 2; }));
  for (const auto& e : f.Entries()) EXPECT_EQ(e.variables[1].value, ReasonCode(ReasonCode::kIntegrity).Value());
}

TEST(LogControl, WritesToTheBlock) {
  Logs f;
  struct row {
    std::string attr;
    Value v;
    std::optional<mms::DataAccessError> want;
  };
  // The rows run in order against one server. DatSet is refused as temporarily unavailable while
  // the block is enabled; once the third row clears LogEna, the same value is accepted in the last
  // row, and a dataset that does not exist is refused for its value instead.
  std::vector<row> rows;
  rows.push_back({"LogRef", Value::NewVisibleString("IED1LD0/LLN0$Other"), mms::DataAccessError::ObjectAccessDenied});
  rows.push_back({"DatSet", Value::NewVisibleString("IED1LD0/LLN0$Empty"), mms::DataAccessError::TemporarilyUnavailable});
  rows.push_back({"LogEna", Value::NewBool(false), std::nullopt});
  rows.push_back({"DatSet", Value::NewVisibleString("IED1LD0/LLN0$Nope"), mms::DataAccessError::ObjectValueInvalid});
  Value reserved = TrgOps(TrgOps::kDchg).Value();
  reserved.SetBit(0, true);
  rows.push_back({"TrgOps", std::move(reserved), mms::DataAccessError::ObjectValueInvalid});
  rows.push_back({"IntgPd", Value::NewUint32(0), std::nullopt});
  rows.push_back({"DatSet", Value::NewVisibleString("IED1LD0/LLN0$Empty"), std::nullopt});
  for (const row& r : rows) {
    auto got = f.Write(kLD, {std::string(kLCB) + r.attr}, {r.v.Clone()});
    // A refused attribute does not fail the call: the refusal is in the variable's own result, and
    // no error there means the write was accepted.
    ASSERT_TRUE(got);
    auto res = writeResults(*got);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->size(), 1u);
    EXPECT_EQ((*res)[0], r.want) << r.attr;
  }
  EXPECT_EQ(f.Lcb("DatSet"), Value::NewVisibleString("IED1LD0/LLN0$Empty"));
}

TEST(LogControl, ReadJournalByTimeAndByEntry) {
  Logs f;
  // The values run false, true, false, true from a start of true, so each pass is a change.
  // Entries 1 to 4 fall at 0, 10, 20 and 30 ms, and the clock ends at 40 ms, from which t0 is
  // counted back.
  for (int i = 0; i < 4; ++i) {
    f.SetInd(i % 2 == 0 ? false : true);
    f.clock.Advance(std::chrono::milliseconds(10));
  }
  const Time t0 = f.clock.Now().Add(std::chrono::milliseconds(-40));
  auto ids = [](const mms::ReadJournalResponse& r) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : r.listOfJournalEntry) out.push_back(e.entryID);
    return out;
  };
  // Both ends are inclusive: 10 to 20 ms takes in entries 2 and 3.
  auto byTime = mms::ReadJournalByTime(kLD, "LLN0$EventLog", t0.Add(std::chrono::milliseconds(10)),
                                       t0.Add(std::chrono::milliseconds(20)));
  auto got = f.Journal(byTime);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(ids(*got), (std::vector<std::vector<uint8_t>>{entry(2), entry(3)}));

  auto after = mms::ReadJournalByTime(kLD, "LLN0$EventLog", t0, f.clock.Now());
  // The start-after pair moves the beginning past entry 2, although the range itself starts at t0,
  // where entry 1 lies.
  after.startAfterTime = t0.Add(std::chrono::milliseconds(10));
  after.startAfterEntry = entry(2);
  got = f.Journal(after);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::vector<uint8_t>>{entry(3), entry(4)}));
  EXPECT_FALSE(got->moreFollows);

  mms::ReadJournalRequest counted;
  counted.journalName = mms::ObjectName{kLD, "LLN0$EventLog"};
  // The starting entry is itself returned, so a count of 2 gives 2 and 3 and leaves 4 out.
  counted.startingEntry = entry(2);
  counted.numberOfEntries = 2;
  got = f.Journal(counted);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::vector<uint8_t>>{entry(2), entry(3)}));

  mms::ReadJournalRequest missing;
  missing.journalName = mms::ObjectName{kLD, "LLN0$Nope"};
  auto err = f.Call(missing);
  ASSERT_FALSE(err);
  const auto* se = As<mms::ServiceError>(err.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->cls, mms::ErrorClassAccess);
  EXPECT_EQ(se->code, 2);  // object-non-existent

  mms::GetNameListRequest names;
  names.objectClass = mms::kObjectClassJournal;
  names.domain = kLD;
  auto page = f.Call(names);
  ASSERT_TRUE(page);
  auto np = namePage(*page);
  ASSERT_TRUE(np);
  EXPECT_EQ(np->items, (std::vector<std::string>{"LLN0$EventLog"}));
}

TEST(LogControl, InitializeJournal) {
  Logs f;
  for (int i = 0; i < 3; ++i) f.SetInd(i % 2 == 0 ? false : true);
  auto call = [&](mms::InitializeJournalRequest r) -> uint32_t {
    auto got = f.Call(r);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return 0;
    auto resp = decoded<mms::InitializeJournalResponse>(*got);
    EXPECT_TRUE(resp);
    return resp ? resp->deletedEntries : 0;
  };
  mms::InitializeJournalRequest upTo;
  upTo.journalName = mms::ObjectName{kLD, "LLN0$EventLog"};
  // The clock has not moved, so all three entries share this time. It is the limiting entry that
  // spares entry 3.
  upTo.limitingTime = f.clock.Now();
  upTo.limitingEntry = entry(2);
  EXPECT_EQ(call(upTo), 2u);
  EXPECT_EQ(f.Lcb("OldEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(3))));
  mms::InitializeJournalRequest all;
  all.journalName = upTo.journalName;
  EXPECT_EQ(call(all), 1u);
  EXPECT_TRUE(f.Entries().empty());
  EXPECT_EQ(f.Lcb("NewEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(0))));
}

TEST(LogControl, JournalDirectoryOutlivesTheServer) {
  const std::string dir = ostrel::testing::TempDir();
  {
    auto store = JournalStore::Open(dir);
    ASSERT_TRUE(store);
    // The server is handed a store opened by the test. Both are gone at the end of this block,
    // before the directory is opened again.
    Logs f({.journals = *store});
    f.SetInd(false);
    f.SetInd(true);
  }
  auto store = JournalStore::Open(dir);
  ASSERT_TRUE(store);
  Logs f({.journals = *store});
  // Read before this server has logged anything, so the 2 comes from the journal on disk.
  EXPECT_EQ(f.Lcb("NewEntr"), Value::NewOctetString(std::span<const uint8_t>(entry(2))));
  // The new server has a fresh model in which Ind1 is true again, so false is a change and is
  // logged as entry 3, after the two kept ones.
  f.SetInd(false);
  auto es = f.Entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[2].entryID, entry(3));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::server
