// Who may write a report control block and when, what its TrgOps let
// through, its buffer time, and what becomes of it when its owner's
// association ends: against the server over loopback.
#include <dirent.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reporting_fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using model::ObjectReference;
using model::ReasonCode;
using model::TrgOps;

const Value kDchg = ReasonCode(ReasonCode::kDchg).Value();
const Value kQchg = ReasonCode(ReasonCode::kQchg).Value();
const Value kDupd = ReasonCode(ReasonCode::kDupd).Value();

Value octets(const std::vector<uint8_t>& b) { return Value::NewOctetString(std::span<const uint8_t>(b)); }

// The write answer of a client that is not an association (a dispatcher of
// its own over the server): "ok" or the error's text.
std::string writeAsNobody(Server& s, std::string item, Value v) {
  Services h(s);
  const std::vector<std::string> items{std::move(item)};
  const std::vector<Value> values{std::move(v)};
  auto req = mms::WriteItems("IED1LD0", items, values);
  if (!req) return "error: " + req.error().Text();
  auto enc = mms::Encode(*req).Encode();
  auto resp = h.Handle(mms::Request{7, static_cast<uint32_t>(mms::Service::Write), contentOf(enc), nullptr});
  if (!resp) return "error: " + resp.error().Text();
  auto results = writeResults(*resp);
  if (!results || results->size() != 1) return "error: results";
  return (*results)[0] ? mms::String(*(*results)[0]) : "ok";
}

TEST(RCBRules, WritesByOwnerAndOthersWhileEnabledOrNot) {
  struct Case {
    std::string block;
    bool byOwner;
    bool enabled;
    std::string attribute;
    Value v;
    std::string want;
  };
  const Value zeros = octets(std::vector<uint8_t>(8, 0));
  const std::vector<Case> cases = {
      {"LLN0$RP$urcbA01", true, false, "IntgPd", Value::NewUint32(300), "ok"},
      // What the server keeps, nobody writes.
      {"LLN0$RP$urcbA01", true, false, "SqNum", Value::NewUint32(7), "object-access-denied"},
      {"LLN0$RP$urcbA01", true, false, "ConfRev", Value::NewUint32(7), "object-access-denied"},
      {"LLN0$BR$brcbA01", true, false, "TimeofEntry", Value::NewBinaryTime(Time::Unix(0)), "object-access-denied"},
      {"LLN0$RP$urcbA01", true, false, "DatSet", Value::NewVisibleString("IED1LD0/LLN0$Three"), "ok"},
      {"LLN0$RP$urcbA01", true, false, "DatSet", Value::NewVisibleString("IED1LD0/LLN0$Missing"), "object-value-invalid"},
      {"LLN0$RP$urcbA01", true, false, "DatSet", Value::NewVisibleString("Three"), "object-value-invalid"},
      {"LLN0$RP$urcbA01", true, false, "TrgOps", TrgOps(1 | TrgOps::kDchg).Value(), "object-value-invalid"},
      {"LLN0$RP$urcbA01", true, true, "IntgPd", Value::NewUint32(300), "temporarily-unavailable"},
      {"LLN0$RP$urcbA01", true, true, "DatSet", Value::NewVisibleString("IED1LD0/LLN0$Three"), "temporarily-unavailable"},
      {"LLN0$RP$urcbA01", true, true, "OptFlds", model::OptFlds(2).Value(), "temporarily-unavailable"},
      {"LLN0$RP$urcbA01", true, true, "Resv", Value::NewBool(false), "temporarily-unavailable"},
      {"LLN0$RP$urcbA01", true, true, "GI", Value::NewBool(true), "ok"},
      {"LLN0$RP$urcbA01", true, true, "RptEna", Value::NewBool(false), "ok"},
      {"LLN0$BR$brcbA01", true, true, "PurgeBuf", Value::NewBool(true), "temporarily-unavailable"},
      {"LLN0$BR$brcbA01", true, true, "EntryID", zeros, "temporarily-unavailable"},
      {"LLN0$BR$brcbA01", true, false, "EntryID", zeros, "ok"},
      {"LLN0$RP$urcbA01", false, false, "IntgPd", Value::NewUint32(300), "object-access-denied"},
      {"LLN0$RP$urcbA01", false, false, "RptEna", Value::NewBool(true), "object-access-denied"},
      {"LLN0$RP$urcbA01", false, false, "Resv", Value::NewBool(true), "object-access-denied"},
      {"LLN0$RP$urcbA01", false, true, "RptEna", Value::NewBool(false), "object-access-denied"},
      {"LLN0$RP$urcbA01", false, true, "GI", Value::NewBool(true), "object-access-denied"},
      {"LLN0$BR$brcbA01", false, false, "ResvTms", Value::NewInt64(5), "object-access-denied"},
      {"LLN0$BR$brcbA01", false, true, "EntryID", zeros, "object-access-denied"},
  };
  ReportServer rs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block + "$" + c.attribute + (c.byOwner ? " by owner" : " by other") +
                 (c.enabled ? ", enabled" : ", disabled"));
    Association owner(rs), other(rs);
    ASSERT_TRUE(owner.conn && other.conn);
    // The owner reserves the block (and enables it).
    const bool buffered = c.block.find("$BR$") != std::string::npos;
    ASSERT_EQ(owner.Write(c.block + (buffered ? "$ResvTms" : "$Resv"),
                          buffered ? Value::NewInt64(5) : Value::NewBool(true)),
              "ok");
    if (c.enabled) {
      ASSERT_EQ(owner.Enable(c.block), "ok");
    }
    const Value before = owner.Read(c.block + "$" + c.attribute);
    Association& writer = c.byOwner ? owner : other;
    EXPECT_EQ(writer.Write(c.block + "$" + c.attribute, c.v), c.want);
    // A refused write changes nothing.
    if (c.want != "ok") {
      EXPECT_EQ(owner.Read(c.block + "$" + c.attribute), before);
    }
    // Both go: the block is free again for the next case.
    ASSERT_TRUE(owner.conn->Close());
    ASSERT_TRUE(eventually([&] { return other.Write(c.block + "$RptEna", Value::NewBool(false)) == "ok"; }));
    if (c.want == "ok" && c.attribute == "DatSet") {
      ASSERT_EQ(other.Write(c.block + "$DatSet", Value::NewVisibleString("IED1LD0/LLN0$Events")), "ok");
    }
    if (c.want == "ok" && c.attribute == "IntgPd") {
      ASSERT_EQ(other.Write(c.block + "$IntgPd", Value::NewUint32(0)), "ok");
    }
  }
}

TEST(RCBRules, AnUnbufferedBlockIsFreedWhenDisabledUnreservedOrItsOwnerLeaves) {
  ReportServer rs;
  Association a(rs), b(rs);
  ASSERT_TRUE(a.conn && b.conn);
  // Enabled without reserving, then disabled: free.
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(a.Disable("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(b.Enable("LLN0$RP$urcbA01"), "ok");
  // b's now; its reports go to b alone.
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  EXPECT_EQ(b.NextReport().rptID, "IED1LD0/LLN0$RP$urcbA");
  // Reserved and disabled: still b's.
  ASSERT_EQ(b.Disable("LLN0$RP$urcbA01"), "ok");
  ASSERT_EQ(b.Write("LLN0$RP$urcbA01$Resv", Value::NewBool(true)), "ok");
  EXPECT_EQ(a.Enable("LLN0$RP$urcbA01"), "object-access-denied");
  ASSERT_EQ(b.Enable("LLN0$RP$urcbA01"), "ok");
  // b leaves: freed at once, Resv and RptEna read false.
  ASSERT_TRUE(b.conn->Close());
  EXPECT_TRUE(eventually([&] { return a.Read("LLN0$RP$urcbA01$Resv") == Value::NewBool(false); }));
  EXPECT_EQ(a.Read("LLN0$RP$urcbA01$RptEna"), Value::NewBool(false));
  EXPECT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  EXPECT_EQ(a.Waiting(), 0u);
}

TEST(RCBRules, ABufferedBlockStaysReservedForResvTmsAfterItsOwnerLeaves) {
  ReportServer rs;
  {
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Write("LLN0$BR$brcbA01$ResvTms", Value::NewInt64(30)), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
    ASSERT_TRUE(a.conn->Close());
  }
  Association watcher(rs);
  ASSERT_TRUE(watcher.conn);
  ASSERT_TRUE(eventually([&] { return watcher.Read("LLN0$BR$brcbA01$RptEna") == Value::NewBool(false); }));
  // It goes on buffering, and only the owner's host may take it back.
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
  EXPECT_EQ(writeAsNobody(*rs.s.srv, "LLN0$BR$brcbA01$RptEna", Value::NewBool(true)), "object-access-denied");
  EXPECT_EQ(watcher.Read("LLN0$BR$brcbA01$ResvTms"), Value::NewInt64(30));
  EXPECT_EQ(watcher.Read("LLN0$BR$brcbA01$EntryID"), octets(entryIDOf(1)));
  // After ResvTms seconds the reservation ends.
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(eventually([&] { return watcher.Read("LLN0$BR$brcbA01$ResvTms") == Value::NewInt64(0); }));
  EXPECT_EQ(writeAsNobody(*rs.s.srv, "LLN0$BR$brcbA01$RptEna", Value::NewBool(true)), "ok");
}

// Where the model has it, Owner shows the address of the association that
// holds the block: from reservation or enable until the block is free
// again, a buffered block's through its kept reservation.
TEST(RCBRules, OwnerShowsWhoHoldsTheBlock) {
  auto m = reportingModel();
  m->reportOwner = true;
  ReportServer rs(m);
  const Value nobody = Value::NewOctetString(std::string_view());
  const Value loopback = octets({127, 0, 0, 1});
  Association watcher(rs);
  ASSERT_TRUE(watcher.conn);
  {
    Association a(rs);
    ASSERT_TRUE(a.conn);
    EXPECT_EQ(watcher.Read("LLN0$RP$urcbA01$Owner"), nobody);
    ASSERT_EQ(a.Write("LLN0$RP$urcbA01$Resv", Value::NewBool(true)), "ok");
    EXPECT_EQ(watcher.Read("LLN0$RP$urcbA01$Owner"), loopback);
    // Shown, never written, not even by the owner.
    EXPECT_EQ(a.Write("LLN0$RP$urcbA01$Owner", nobody), "object-access-denied");
    ASSERT_EQ(a.Write("LLN0$RP$urcbA01$Resv", Value::NewBool(false)), "ok");
    EXPECT_EQ(watcher.Read("LLN0$RP$urcbA01$Owner"), nobody);

    ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
    ASSERT_EQ(a.Write("LLN0$BR$brcbA01$ResvTms", Value::NewInt64(30)), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
    EXPECT_EQ(watcher.Read("LLN0$RP$urcbA01$Owner"), loopback);
    EXPECT_EQ(watcher.Read("LLN0$BR$brcbA01$Owner"), loopback);
    ASSERT_TRUE(a.conn->Close());
  }
  // The unbuffered block is free at once; the buffered one is kept for
  // the owner's host until ResvTms runs out.
  ASSERT_TRUE(eventually([&] { return watcher.Read("LLN0$RP$urcbA01$Owner") == nobody; }));
  EXPECT_EQ(watcher.Read("LLN0$BR$brcbA01$Owner"), loopback);
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(eventually([&] { return watcher.Read("LLN0$BR$brcbA01$Owner") == nobody; }));
  // A model without it has no Owner.
  ReportServer plain;
  Association p(plain);
  ASSERT_TRUE(p.conn);
  EXPECT_EQ(p.Read("LLN0$RP$urcbA01$Owner").Type(), mms::Type::DataAccessError);
}

TEST(RCBRules, TheOwnersHostResumesItsBufferedBlock) {
  ReportServer rs;
  {
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Write("LLN0$BR$brcbA01$ResvTms", Value::NewInt64(30)), "ok");
    ASSERT_EQ(a.Enable("LLN0$BR$brcbA01"), "ok");
    rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);
    EXPECT_EQ(a.NextReport().entryID, entryIDOf(1));
    ASSERT_TRUE(a.conn->Close());
  }
  Association back(rs);  // from the same host
  ASSERT_TRUE(back.conn);
  ASSERT_TRUE(eventually([&] { return back.Read("LLN0$BR$brcbA01$RptEna") == Value::NewBool(false); }));
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", true);
  ASSERT_EQ(back.Write("LLN0$BR$brcbA01$EntryID", octets(entryIDOf(1))), "ok");
  ASSERT_EQ(back.Enable("LLN0$BR$brcbA01"), "ok");
  EXPECT_EQ(back.NextReport().entryID, entryIDOf(2));
  // It is the owner now: the kept reservation's end changes nothing.
  rs.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(writeAsNobody(*rs.s.srv, "LLN0$BR$brcbA01$RptEna", Value::NewBool(false)), "object-access-denied");
}

TEST(RCBRules, AWrittenDatSetChangesTheMembersAndConfRev) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Write("LLN0$RP$urcbA01$DatSet", Value::NewVisibleString("IED1LD0/LLN0$Three")), "ok");
  EXPECT_EQ(a.Read("LLN0$RP$urcbA01$ConfRev"), Value::NewUint32(2));
  ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
  rs.SetBool("IED1LD0/GGIO1.Ind1.stVal", false);  // a member of Events only
  rs.SetBool("IED1LD0/GGIO2.Ind2.stVal", true);
  Report r = a.NextReport();
  EXPECT_EQ(r.datSet, "IED1LD0/LLN0$Three");
  EXPECT_EQ(r.confRev, 2u);
  EXPECT_EQ(r.included, std::vector<uint32_t>{1});
  // Only the written block changed: another instance of the same
  // configuration keeps its dataset.
  EXPECT_EQ(a.Read("LLN0$BR$brcbA02$ConfRev"), Value::NewUint32(1));
}

TEST(RCBRules, TrgOpsDecideWhichChangesReport) {
  struct Case {
    std::string name;
    uint8_t trgOps;
    std::function<void(Tx&)> change;
    std::vector<Value> reasons;  // of the one member reported; empty: no report
  };
  const ObjectReference stVal("IED1LD0/GGIO1.Ind1.stVal"), q("IED1LD0/GGIO1.AnIn1.q");
  auto flip = [=](Tx& tx) { tx.Set(stVal, FC::ST, Value::NewBool(false)); };
  auto same = [=](Tx& tx) { tx.Set(stVal, FC::ST, Value::NewBool(true)); };
  auto quality = [=](Tx& tx) { tx.SetQuality(q, FC::MX, model::Quality(2)); };
  const std::vector<Case> cases = {
      {"data change, dchg", TrgOps::kDchg, flip, {kDchg}},
      {"data change, qchg|dupd", TrgOps::kQchg | TrgOps::kDupd, flip, {}},
      {"quality change, qchg", TrgOps::kQchg, quality, {kQchg}},
      {"quality change, dchg", TrgOps::kDchg, quality, {}},
      {"same value, dupd", TrgOps::kDupd, same, {kDupd}},
      {"same value, dchg|qchg", TrgOps::kDchg | TrgOps::kQchg, same, {}},
      {"flipped, then stored again, dchg|dupd", TrgOps::kDchg | TrgOps::kDupd,
       [=](Tx& tx) {
         flip(tx);
         flip(tx);
       },
       {ReasonCode(ReasonCode::kDchg | ReasonCode::kDupd).Value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportServer rs;
    Association a(rs);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.Write("LLN0$RP$urcbA01$TrgOps", TrgOps(c.trgOps).Value()), "ok");
    ASSERT_EQ(a.Enable("LLN0$RP$urcbA01"), "ok");
    rs.Update(c.change);
    // A marker report from another block shows whether one came first.
    ASSERT_EQ(a.GI("LLN0$RP$urcbW01"), "ok");
    auto first = a.NextReport();
    if (c.reasons.empty()) {
      EXPECT_EQ(first.rptID, "W");
    } else {
      // Both blocks report; the marker may overtake the change's report
      // (it is sent with the GI write's answer, the other by another thread).
      const Report r = first.rptID == "W" ? a.NextReport() : first;
      EXPECT_EQ(r.rptID, "IED1LD0/LLN0$RP$urcbA");
      EXPECT_EQ(r.reasons, c.reasons);
    }
  }
}

TEST(RCBRules, BufTmGathersChangesAndASecondChangeSendsThePendingFirst) {
  ReportServer rs;
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Write("LLN0$RP$urcbW01$BufTm", Value::NewUint32(100)), "ok");
  ASSERT_EQ(a.Enable("LLN0$RP$urcbW01"), "ok");
  rs.SetBool("IED1LD0/GGIO2.Ind1.stVal", true);
  rs.SetBool("IED1LD0/GGIO2.Ind3.stVal", true);
  EXPECT_EQ(a.Waiting(), 0u);
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(std::chrono::milliseconds(100));
  Report r = a.NextReport();
  EXPECT_EQ(r.included, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(r.seqNum, 0u);
  // Ind2 pending, then changed again: the pending report leaves at once
  // (with the value the model has when it leaves), the second change one
  // buffer time later.
  rs.SetBool("IED1LD0/GGIO2.Ind2.stVal", true);
  rs.SetBool("IED1LD0/GGIO2.Ind2.stVal", false);
  Report first = a.NextReport();
  EXPECT_EQ(first.included, std::vector<uint32_t>{1});
  EXPECT_EQ(first.seqNum, 1u);
  EXPECT_EQ(a.Waiting(), 0u);
  rs.clock.WaitForSleepers(1);
  rs.clock.Advance(std::chrono::milliseconds(100));
  Report second = a.NextReport();
  EXPECT_EQ(second.included, std::vector<uint32_t>{1});
  EXPECT_EQ(second.values, std::vector<Value>{Value::NewBool(false)});
  EXPECT_EQ(second.seqNum, 2u);
}

// Threads of this process now.
size_t threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(RCBRules, ThreadsDoNotGrowWithEnabledBlocks) {
  auto m = reportingModel();
  auto& lln0 = *m->devices[0]->nodes[0];
  auto many = rcb("urcbP", false, "Events", "P", 1000, 99);
  many.trgOps = TrgOps(TrgOps::kPeriod);
  lln0.reportControls.push_back(many);
  ReportServer rs(m);
  Association a(rs);
  ASSERT_TRUE(a.conn);
  ASSERT_EQ(a.Enable("LLN0$RP$urcbP01"), "ok");
  rs.clock.WaitForSleepers(1);
  const size_t before = threads();
  for (int i = 2; i <= 99; ++i) ASSERT_EQ(a.Enable(fmt::format("LLN0$RP$urcbP{:02}", i)), "ok");
  EXPECT_EQ(threads(), before);
  // And all of them report.
  rs.clock.Advance(std::chrono::seconds(1));
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(a.NextReport().rptID, "P") << i;
}

}  // namespace
}  // namespace ostrel::server
