// Reporting tests: a model with report control blocks, a clock that counts
// the integrity tasks sleeping on it, a client association of the MMS
// client connection (Conn) that collects information reports, and a reader
// of IEC 61850 reports that walks a report by its own OptFlds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "mms/conn.hpp"
#include "model/quality.hpp"
#include "support/received_report.hpp"

namespace ostrel::server::testing {

using namespace std::chrono_literals;

// ---- model ----

inline model::ReportControl rcb(std::string name, bool buffered, std::string dataSet, std::string rptID = "",
                                uint32_t intgPd = 0, int rptEnabled = 1) {
  model::ReportControl rc;
  rc.name = std::move(name);
  rc.buffered = buffered;
  rc.dataSet = std::move(dataSet);
  rc.rptID = std::move(rptID);
  rc.intgPd = intgPd;
  rc.rptEnabled = rptEnabled;
  rc.confRev = 1;
  return rc;
}

inline model::FCDA fcda(std::string ref, FC fc) { return {model::ObjectReference(std::move(ref)), fc}; }

// testModel() plus, in IED1LD0:
//   GGIO2: Ind1, Ind2, Ind3 (stVal false, q ST)
//   LLN0 datasets: Events (from testModel: GGIO1.Ind1.stVal ST, GGIO1.AnIn1 MX,
//     GGIO1.Nope.stVal ST), Three (GGIO2.Ind1/2/3.stVal ST), Nine (nine
//     attribute-level members of GGIO1)
//   LLN0 report control blocks (ConfRev 1, OptFlds and TrgOps 0 unless said):
//     urcbA  unbuffered, Events, default RptID, TrgOps dchg|qchg|dupd|gi
//     brcbA  buffered, Events, default RptID, RptEnabled max 2, TrgOps as urcbA
//     urcbI  unbuffered, Events, RptID "Intg", IntgPd 1000, TrgOps dchg|period
//     brcbI  buffered, Events, RptID "BIntg", IntgPd 500, TrgOps dchg|period|gi
//     urcbN  unbuffered, Nine, RptID "Nine"
//     urcbW  unbuffered, Three, RptID "W"
//     urcbX  unbuffered, no dataset
//     urcbM  unbuffered, dataset Missing (not defined)
inline std::shared_ptr<model::Model> reportingModel() {
  auto m = testModel();
  auto& ld = *m->devices[0];
  auto& ggio2 = addNode(ld, "GGIO2");
  for (std::string n : {"Ind1", "Ind2", "Ind3"}) {
    ggio2.objects.push_back(object(n, {leaf("stVal", FC::ST, Value::NewBool(false)), leaf("q", FC::ST, quality())}));
  }
  auto& lln0 = *ld.nodes[0];
  lln0.dataSets.push_back({"Three",
                           {fcda("IED1LD0/GGIO2.Ind1.stVal", FC::ST), fcda("IED1LD0/GGIO2.Ind2.stVal", FC::ST),
                            fcda("IED1LD0/GGIO2.Ind3.stVal", FC::ST)}});
  lln0.dataSets.push_back({"Nine",
                           {fcda("IED1LD0/GGIO1.Ind1.stVal", FC::ST), fcda("IED1LD0/GGIO1.Ind1.q", FC::ST),
                            fcda("IED1LD0/GGIO1.Ind1.t", FC::ST), fcda("IED1LD0/GGIO1.AnIn1.mag.f", FC::MX),
                            fcda("IED1LD0/GGIO1.AnIn1.q", FC::MX), fcda("IED1LD0/GGIO1.Mod.stVal", FC::ST),
                            fcda("IED1LD0/GGIO1.Arr.vals", FC::ST), fcda("IED1LD0/GGIO1.PhV.phsA.cVal.mag.f", FC::MX),
                            fcda("IED1LD0/GGIO1.PhV.phsB.cVal.mag.f", FC::MX)}});
  auto intg = rcb("urcbI", false, "Events", "Intg", 1000);
  intg.trgOps = model::TrgOps(model::TrgOps::kDchg | model::TrgOps::kPeriod);
  auto bintg = rcb("brcbI", true, "Events", "BIntg", 500);
  bintg.trgOps = model::TrgOps(model::TrgOps::kDchg | model::TrgOps::kPeriod | model::TrgOps::kGI);
  // urcbA and brcbA report every change, data updates (a value stored
  // again unchanged) included.
  const model::TrgOps all(model::TrgOps::kDchg | model::TrgOps::kQchg | model::TrgOps::kDupd | model::TrgOps::kGI);
  auto urcbA = rcb("urcbA", false, "Events");
  urcbA.trgOps = all;
  auto brcbA = rcb("brcbA", true, "Events", "", 0, 2);
  brcbA.trgOps = all;
  lln0.reportControls = {urcbA,
                         brcbA,
                         intg,
                         bintg,
                         rcb("urcbN", false, "Nine", "Nine"),
                         rcb("urcbW", false, "Three", "W"),
                         rcb("urcbX", false, ""),
                         rcb("urcbM", false, "Missing", "M")};
  return m;
}

inline constexpr uint32_t kBigMembers = 60;

// reportingModel() plus GGIO3 with the status points Ind1 ... Ind60 and, in
// LLN0, the dataset Big of them and two blocks reporting it with every
// option: urcbB (RptID "UB") and brcbB ("BB"), TrgOps dchg and gi.
inline std::shared_ptr<model::Model> bigModel() {
  auto m = reportingModel();
  auto& ld = *m->devices[0];
  auto& ggio3 = addNode(ld, "GGIO3");
  model::DataSet big{"Big", {}};
  for (uint32_t i = 1; i <= kBigMembers; ++i) {
    const std::string name = "Ind" + std::to_string(i);
    ggio3.objects.push_back(ostrel::testing::statusPoint(name));
    big.entries.push_back(fcda("IED1LD0/GGIO3." + name, FC::ST));
  }
  auto& lln0 = *ld.nodes[0];
  lln0.dataSets.push_back(std::move(big));
  for (auto [name, buffered, id] : {std::tuple{"urcbB", false, "UB"}, std::tuple{"brcbB", true, "BB"}}) {
    auto rc = rcb(name, buffered, "Big", id);
    rc.optFlds = model::OptFlds(model::OptFlds::kSeqNum | model::OptFlds::kTimeStamp | model::OptFlds::kReasonCode | model::OptFlds::kDataSet |
                         model::OptFlds::kDataRef | model::OptFlds::kConfRev);
    rc.trgOps = model::TrgOps(model::TrgOps::kDchg | model::TrgOps::kGI);
    lln0.reportControls.push_back(std::move(rc));
  }
  return m;
}

// ---- clock ----

// A fake clock that also counts the threads sleeping on it: the server's
// only sleepers are its integrity tasks.
class CountingClock final : public Clock {
 public:
  Time Now() override { return fake_.Now(); }
  bool SleepUntil(std::stop_token st, Time until) override {
    sleeping_.fetch_add(1);
    entered_.fetch_add(1);
    bool r = fake_.SleepUntil(std::move(st), until);
    sleeping_.fetch_sub(1);
    return r;
  }
  // Threads sleeping now.
  int Sleeping() const { return sleeping_.load(); }
  // Sleeps begun so far.
  int Entered() const { return entered_.load(); }
  // Waits (at most 10 s) until more than `before` sleeps have begun and
  // exactly n threads sleep: after a block was enabled again, its new task
  // sleeps and the old one has gone.
  bool Settle(int before, int n) {
    return eventually([&] { return entered_.load() > before && sleeping_.load() == n; });
  }
  void Advance(Duration d) { fake_.Advance(d); }
  void WaitForSleepers(int n) { fake_.WaitForSleepers(n); }

 private:
  ostrel::testing::FakeClock fake_;
  std::atomic<int> sleeping_{0};
  std::atomic<int> entered_{0};
};

// A server on loopback over reportingModel() (or another model) running on
// a CountingClock.
struct ReportServer {
  explicit ReportServer(std::shared_ptr<model::Model> m = reportingModel()) : s(std::move(m), {.clock = &clock}) {}

  void Update(const std::function<void(Tx&)>& fn) { s.srv->Update(fn); }
  void SetBool(std::string_view ref, bool b) {
    Update([&](Tx& tx) { tx.Set(model::ObjectReference(ref), FC::ST, Value::NewBool(b)); });
  }

  CountingClock clock;  // outlives the server
  Served s;
};

// ---- reports ----

// An IEC 61850 report read back by the optional fields it announces, as a
// client reads it. Every value must be consumed exactly.
struct Report {
  std::string rptID;
  uint16_t optFlds = 0;
  std::optional<uint64_t> seqNum;
  std::optional<Value> timeOfEntry;
  std::optional<std::string> datSet;
  std::optional<bool> bufOvfl;
  std::optional<std::vector<uint8_t>> entryID;
  std::optional<uint64_t> confRev;
  std::optional<uint64_t> subSeqNum;  // a segment's
  std::optional<bool> moreFollows;
  Value inclusion;
  std::vector<uint32_t> included;
  std::vector<std::string> dataRefs;  // when announced
  std::vector<Value> values;
  std::vector<Value> reasons;
  size_t pduSize = 0;  // octets of the PDU that carried it
};

inline std::vector<uint8_t> entryIDOf(uint64_t n) {
  std::vector<uint8_t> id(8);
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

// The report, or the reason it does not read.
inline Result<Report> readReport(const ostrel::testing::ReceivedReport& ir) {
  if (ir.listName != "RPT" || !ir.vmd) return Fail(Error("report: not sent as RPT"));
  const auto& v = ir.values;
  size_t at = 0;
  auto next = [&](std::string_view what) -> Result<Value> {
    if (at >= v.size()) return Fail(Errorf("report: {} missing", what));
    return v[at++];
  };
  Report r;
  auto id = next("RptID");
  if (!id) return Fail(id.error());
  if (id->Type() != Type::VisibleString) return Fail(Error("report: RptID not a visible string"));
  r.rptID = id->Text();
  auto opt = next("OptFlds");
  if (!opt) return Fail(opt.error());
  if (opt->Type() != Type::BitString || opt->BitLen() != 10) return Fail(Error("report: OptFlds not 10 bits"));
  r.optFlds = model::OptFlds::FromValue(*opt).bits;
  const model::OptFlds o(r.optFlds);
  auto take = [&](uint16_t bit, std::string_view what, Type t) -> Result<std::optional<Value>> {
    if (!o.Has(bit)) return std::optional<Value>();
    auto x = next(what);
    if (!x) return Fail(x.error());
    if (x->Type() != t) return Fail(Errorf("report: {} of kind {}", what, mms::String(x->Type())));
    return std::optional<Value>(*x);
  };
  auto seq = take(model::OptFlds::kSeqNum, "SeqNum", Type::Unsigned);
  if (!seq) return Fail(seq.error());
  if (*seq) r.seqNum = (*seq)->Uint64();
  auto tm = take(model::OptFlds::kTimeStamp, "TimeOfEntry", Type::BinaryTime);
  if (!tm) return Fail(tm.error());
  r.timeOfEntry = *tm;
  auto ds = take(model::OptFlds::kDataSet, "DatSet", Type::VisibleString);
  if (!ds) return Fail(ds.error());
  if (*ds) r.datSet = (*ds)->Text();
  auto ovf = take(model::OptFlds::kBufOvfl, "BufOvfl", Type::Boolean);
  if (!ovf) return Fail(ovf.error());
  if (*ovf) r.bufOvfl = (*ovf)->Bool();
  auto eid = take(model::OptFlds::kEntryID, "EntryID", Type::OctetString);
  if (!eid) return Fail(eid.error());
  if (*eid) r.entryID = std::vector<uint8_t>((*eid)->Bytes().begin(), (*eid)->Bytes().end());
  auto cr = take(model::OptFlds::kConfRev, "ConfRev", Type::Unsigned);
  if (!cr) return Fail(cr.error());
  if (*cr) r.confRev = (*cr)->Uint64();
  auto sub = take(model::OptFlds::kSegmentation, "SubSeqNum", Type::Unsigned);
  if (!sub) return Fail(sub.error());
  if (*sub) r.subSeqNum = (*sub)->Uint64();
  auto more = take(model::OptFlds::kSegmentation, "MoreSegmentsFollow", Type::Boolean);
  if (!more) return Fail(more.error());
  if (*more) r.moreFollows = (*more)->Bool();
  auto inc = next("inclusion");
  if (!inc) return Fail(inc.error());
  if (inc->Type() != Type::BitString) return Fail(Error("report: inclusion not a bit string"));
  r.inclusion = *inc;
  for (uint32_t i = 0; i < inc->BitLen(); ++i) {
    if (inc->Bit(i)) r.included.push_back(i);
  }
  for (size_t k = 0; o.Has(model::OptFlds::kDataRef) && k < r.included.size(); ++k) {
    auto x = take(model::OptFlds::kDataRef, "data reference", Type::VisibleString);
    if (!x) return Fail(x.error());
    r.dataRefs.push_back((**x).Text());
  }
  for (size_t k = 0; k < r.included.size(); ++k) {
    auto x = next("value");
    if (!x) return Fail(x.error());
    r.values.push_back(*x);
  }
  if (o.Has(model::OptFlds::kReasonCode)) {
    for (size_t k = 0; k < r.included.size(); ++k) {
      auto x = take(model::OptFlds::kReasonCode, "reason", Type::BitString);
      if (!x) return Fail(x.error());
      r.reasons.push_back(**x);
    }
  }
  if (at != v.size()) return Fail(Errorf("report: {} values left over", v.size() - at));
  r.pduSize = ir.pduSize;
  return r;
}

// ---- a client association ----

class Association {
 public:
  // maxPDU: the maximum PDU size proposed (0: the client's default).
  explicit Association(Served& s, int32_t maxPDU = 0) {
    mms::Options o;
    o.connectTimeout = 5s;
    o.logger = log::Logger(log::Discard());
    if (maxPDU != 0) {
      o.initiate = mms::DefaultInitiate();
      o.initiate->localDetail = maxPDU;
    }
    auto c = mms::Dial(Context::WithTimeout(Context(), 10s), s.address, o);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn = std::move(*c);
    conn->OnInformationReport([this](const mms::InformationReport& r) {
      std::lock_guard lk(mu_);
      reports_.push_back(ostrel::testing::ReceivedReport::Of(r));
      cv_.notify_all();
    });
  }
  explicit Association(ReportServer& rs) : Association(rs.s) {}
  // The connection's reader thread delivers into the members below: end it first.
  ~Association() { conn.reset(); }

  // "ok", or the data-access error's text.
  std::string Write(std::string item, Value v) {
    auto r = conn->Write(ctx(), "IED1LD0", std::vector<std::string>{std::move(item)}, std::vector<Value>{std::move(v)});
    if (!r) return "error: " + r.error().Text();
    if (r->size() != 1) return "error: results";
    return (*r)[0] ? mms::String(*(*r)[0]) : "ok";
  }
  Value Read(std::string item) {
    auto v = conn->Read(ctx(), "IED1LD0", std::vector<std::string>{std::move(item)});
    EXPECT_TRUE(v) << v.error().Text();
    if (!v || v->size() != 1) return Value();
    return (*v)[0];
  }
  std::string Enable(std::string block) { return Write(block + "$RptEna", Value::NewBool(true)); }
  std::string Disable(std::string block) { return Write(block + "$RptEna", Value::NewBool(false)); }
  // A general interrogation, which only an enabled block carries out: the
  // block is enabled first.
  std::string GI(std::string block) {
    if (std::string e = Enable(block); e != "ok") return e;
    return Write(block + "$GI", Value::NewBool(true));
  }

  // The next report not taken yet, waiting up to 10 s for it.
  std::optional<ostrel::testing::ReceivedReport> Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return reports_.size() > taken_; })) return std::nullopt;
    return reports_[taken_++];
  }
  // The next report, read; fails the test when none comes or it does not read.
  Report NextReport() {
    auto ir = Next();
    EXPECT_TRUE(ir) << "no report";
    if (!ir) return {};
    auto r = readReport(*ir);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Report{};
  }
  // Reports received and not taken.
  size_t Waiting() {
    std::lock_guard lk(mu_);
    return reports_.size() - taken_;
  }

  static Context ctx() { return Context::WithTimeout(Context(), 10s); }

  std::unique_ptr<mms::Conn> conn;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ostrel::testing::ReceivedReport> reports_;
  size_t taken_ = 0;
};

}  // namespace ostrel::server::testing
