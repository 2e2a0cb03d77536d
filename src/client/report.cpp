// Reporting (IEC 61850-7-2 clause 17, IEC 61850-8-1 clause 17): reading
// and writing report control blocks, and decoding the reports that arrive
// as MMS InformationReports.
#include "client/report.hpp"

#include <chrono>
#include <limits>
#include <string_view>

#include "base/text.hpp"
#include "base/sync.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"
#include "client/router.hpp"

namespace ostrel::client {

namespace {

// One attribute of the block, or nothing when it cannot be read.
std::optional<mms::Value> readAttr(const Context& ctx, mms::Conn& mc, const RCB& b, std::string_view attr) {
  auto v = detail::readOne(ctx, mc, b.domain, fmt::format("{}${}", b.item, attr));
  if (!v || v->empty() || v->front().AccessError()) return std::nullopt;
  return std::move(v->front());
}

// Writes one attribute of the block.
Status writeRCB(const Context& ctx, mms::Conn& mc, const RCB& b, std::string_view attr, const mms::Value& v) {
  auto r = detail::writeOne(ctx, mc, b.domain, fmt::format("{}${}", b.item, attr), v);
  if (!r) return Fail(std::move(r).error());
  if (*r) return Fail(Wrapf(mms::ToError(**r), "client: RCB write {}", attr));
  return {};
}

// Milliseconds as a duration, saturating where nanoseconds would overflow.
Duration millis(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<Duration::rep>::max() / 1'000'000;
  if (ms > kMax) ms = kMax;
  if (ms < -kMax) ms = -kMax;
  return std::chrono::milliseconds(ms);
}

// The members of the block's dataset, as the server lists them. The
// dataset is looked up in the block's own domain: DatSet's logical device
// (before the "/") is not used.
Result<std::vector<mms::VarRef>> datasetMembersForRCB(const Context& ctx, mms::Conn& mc, const RCB& b) {
  std::string ds = b.dataSet;
  if (ds.empty()) {
    if (auto v = readAttr(ctx, mc, b, "DatSet")) ds = v->Text();
  }
  const size_t slash = ds.find('/');
  if (slash == std::string::npos) return Fail(Errorf("client: RCB dataset reference {}", Quote(ds)));
  return detail::listMembers(ctx, mc, b.domain, std::string_view(ds).substr(slash + 1));
}

// The values of a report in order; a value wanted beyond the end is absent.
class valueCursor {
 public:
  explicit valueCursor(const std::vector<mms::Value>& v) : v_(v) {}
  const mms::Value& next() {
    static const mms::Value absent;
    if (i_ >= v_.size()) return absent;
    return v_[i_++];
  }
  bool more() const { return i_ < v_.size(); }
  size_t left() const { return v_.size() - i_; }

 private:
  const std::vector<mms::Value>& v_;
  size_t i_ = 0;
};

uint32_t number(const mms::Value& v) { return static_cast<uint32_t>(v.Int64()); }

}  // namespace

Result<Report> DecodeReport(const std::vector<mms::Value>& values, const RCB& rcb,
                            std::span<const mms::VarRef> members) {
  (void)rcb;  // reports are read by their own optional fields, not the block's
  if (values.size() < 3) return Fail(Error(fmt::format("client: report of {} values", values.size()), ErrBadReport));
  valueCursor in(values);
  Report r;
  r.rptID = Printable(in.next().Text());
  const model::OptFlds opt(model::OptFlds::FromValue(in.next()).bits & 0x3FF);
  r.optFlds = opt;

  if (opt.Has(model::OptFlds::kSeqNum)) r.seqNum = number(in.next());
  if (opt.Has(model::OptFlds::kTimeStamp)) r.timeOfEntry = in.next().Time();
  if (opt.Has(model::OptFlds::kDataSet)) r.dataSet = Printable(in.next().Text());
  if (opt.Has(model::OptFlds::kBufOvfl)) {
    const mms::Value& v = in.next();
    r.bufOvfl = v.Type() == mms::Type::Boolean && v.Bool();
  }
  if (opt.Has(model::OptFlds::kEntryID)) {
    std::span<const uint8_t> id = in.next().Bytes();
    r.entryID.assign(id.begin(), id.end());
  }
  if (opt.Has(model::OptFlds::kConfRev)) r.confRev = number(in.next());
  if (opt.Has(model::OptFlds::kSegmentation)) {
    r.subSeqNum = number(in.next());
    const mms::Value& v = in.next();
    r.moreFollows = v.Type() == mms::Type::Boolean && v.Bool();
  }

  if (!in.more()) return r;  // no inclusion bit string: no entries
  const mms::Value& inclusion = in.next();
  // The inclusion string is checked against the dataset before it sizes
  // anything: it can claim millions of members in a few octets.
  if (!members.empty() && inclusion.BitLen() != members.size()) {
    return Fail(Error(fmt::format("client: report includes members of a dataset of {}, not {}", inclusion.BitLen(),
                                  members.size()),
                      ErrBadReport));
  }
  // Without the members, a report cannot have more entries than it has
  // values left.
  const size_t most = members.empty() ? in.left() : members.size();
  std::vector<size_t> included;
  for (uint32_t i = 0; i < inclusion.BitLen() && included.size() < most; ++i) {
    if (inclusion.Bit(i)) included.push_back(i);
  }
  if (opt.Has(model::OptFlds::kDataRef)) {
    // The data references are not read: the members list names the entries.
    for (size_t k = 0; k < included.size(); ++k) (void)in.next();
  }
  r.entries.reserve(included.size());
  for (size_t index : included) {
    ReportEntry e;
    e.index = index;
    e.value = in.next();
    if (index < members.size()) {
      model::RefFC rf = model::FromMMS(members[index].domain, members[index].item);
      e.ref = std::move(rf.ref);
      e.fc = rf.fc;
    }
    r.entries.push_back(std::move(e));
  }
  if (opt.Has(model::OptFlds::kReasonCode)) {
    for (ReportEntry& e : r.entries) e.reason = model::ReasonCode(model::ReasonCode::FromValue(in.next()).bits & 0x7F);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Delivery: one sink per enabled block, reports dispatched by RptID.

namespace detail {

struct reportSink {
  RCB block;
  std::vector<mms::VarRef> members;  // printable names
  std::function<void(const Report&)> onReport;
  std::atomic<uint64_t> dropped{0};
  // The segments of one report being assembled, and the subSeqNum the next
  // one must have. Touched on the connection's reader thread only.
  std::optional<Report> assembling;
  uint32_t nextSub = 0;

  // The most entries one (assembled) report of this block can have.
  size_t mostEntries() const { return members.empty() ? kMaxReportEntries : members.size(); }

  void deliver(Report r) {
    if (onReport) onReport(r);
  }
  // Hands on what was assembled so far, marked partial.
  void flushPartial() {
    if (!assembling) return;
    assembling->partial = true;
    assembling->moreFollows = false;
    Report r = std::move(*assembling);
    assembling.reset();
    deliver(std::move(r));
  }
  // One decoded report or segment.
  void take(Report r) {
    if (!r.optFlds.Has(model::OptFlds::kSegmentation)) {
      flushPartial();
      deliver(std::move(r));
      return;
    }
    if (assembling && (assembling->seqNum != r.seqNum || r.subSeqNum != nextSub)) flushPartial();
    if (!assembling) {
      // A run that does not start at segment 0 lost its beginning.
      const bool lost = r.subSeqNum != 0;
      nextSub = r.subSeqNum + 1;
      const bool more = r.moreFollows;
      assembling = std::move(r);
      assembling->partial = lost;
      if (!more) finish();
      return;
    }
    if (r.entries.size() > mostEntries() - assembling->entries.size()) {
      // More entries than the dataset holds: not a segment of this report.
      dropped.fetch_add(1, std::memory_order_relaxed);
      flushPartial();
      return;
    }
    assembling->entries.insert(assembling->entries.end(), std::make_move_iterator(r.entries.begin()),
                               std::make_move_iterator(r.entries.end()));
    nextSub = r.subSeqNum + 1;
    if (!r.moreFollows) finish();
  }
  void finish() {
    assembling->moreFollows = false;
    assembling->subSeqNum = 0;
    Report r = std::move(*assembling);
    assembling.reset();
    deliver(std::move(r));
  }
};

struct reportRegistry {
  Mutex mu;
  std::vector<std::shared_ptr<reportSink>> sinks GUARDED_BY(mu);

  // The sink a report with this RptID belongs to: the block whose RptID it
  // is; else the block whose reference it is (devices send that when the
  // block's RptID is empty, in the MMS or the dotted form); else a block
  // with an empty RptID when the report's is empty too.
  std::shared_ptr<reportSink> find(const std::string& rptID) {
    MutexLock lk(mu);
    for (const auto& s : sinks) {
      if (!s->block.rptID.empty() && s->block.rptID == rptID) return s;
    }
    for (const auto& s : sinks) {
      if (rptID == s->block.domain + "/" + s->block.item || rptID == s->block.ref.String()) return s;
    }
    for (const auto& s : sinks) {
      if (s->block.rptID.empty() && rptID.empty()) return s;
    }
    return nullptr;
  }

  void dispatch(const mms::InformationReport& ir) {
    // A result that does not decode ends the values; those before it count.
    std::vector<mms::Value> values;
    (void)ir.listOfAccessResult.DecodeTo(values);
    if (values.empty()) return;
    auto sink = find(Printable(values.front().Text()));
    if (!sink) return;
    auto r = DecodeReport(values, sink->block, sink->members);
    if (!r) {
      sink->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sink->take(std::move(*r));
  }
};

std::shared_ptr<reportRegistry> newReportRegistry() { return std::make_shared<reportRegistry>(); }

void dispatchReport(reportRegistry& reg, const mms::InformationReport& ir) {
  // LastApplError and command terminations name their variables; they are
  // the controls' (client/router.hpp), not a block's.
  const auto& vars = ir.variableAccessSpecification.listOfVariable;
  if (!vars.empty() && vars[0] &&
      ((vars[0]->domain.empty() && vars[0]->item == "LastApplError") || vars[0]->item.find("$CO$") != std::string::npos))
    return;
  reg.dispatch(ir);
}

}  // namespace detail

RCB Client::GetRCB(const Context& ctx, const model::ObjectReference& ref) {
  RCB b;
  b.ref = ref;
  model::MMSName n = detail::mmsName(ref);
  b.domain = std::move(n.domain);
  b.item = std::move(n.item);
  b.buffered = b.item.find("$BR$") != std::string::npos;
  if (auto v = readAttr(ctx, *mc_, b, "RptID")) b.rptID = Printable(v->Text());
  if (auto v = readAttr(ctx, *mc_, b, "DatSet")) b.dataSet = Printable(v->Text());
  if (auto v = readAttr(ctx, *mc_, b, "ConfRev")) b.confRev = number(*v);
  if (auto v = readAttr(ctx, *mc_, b, "OptFlds")) b.optFlds = model::OptFlds(model::OptFlds::FromValue(*v).bits & 0x3FF);
  if (auto v = readAttr(ctx, *mc_, b, "TrgOps")) b.trgOps = model::TrgOps(model::TrgOps::FromValue(*v).bits & 0x3F);
  if (auto v = readAttr(ctx, *mc_, b, "IntgPd")) b.intgPd = millis(v->Int64());
  return b;
}

Result<std::shared_ptr<ReportSubscription>> Client::EnableReporting(const Context& ctx, RCB rcb,
                                                                     std::function<void(const Report&)> onReport) {
  // Without the members the entries carry no reference; reporting works all the same.
  auto members = datasetMembersForRCB(ctx, *mc_, rcb);
  std::vector<mms::VarRef> list = members ? std::move(*members) : std::vector<mms::VarRef>{};

  if (rcb.optFlds.bits != 0) {
    if (auto s = writeRCB(ctx, *mc_, rcb, "OptFlds", rcb.optFlds.Value()); !s) return Fail(std::move(s).error());
  }
  if (rcb.trgOps.bits != 0) {
    if (auto s = writeRCB(ctx, *mc_, rcb, "TrgOps", rcb.trgOps.Value()); !s) return Fail(std::move(s).error());
  }
  if (rcb.intgPd > Duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rcb.intgPd).count();
    if (auto s = writeRCB(ctx, *mc_, rcb, "IntgPd", mms::Value::NewUint64(static_cast<uint64_t>(ms))); !s) {
      return Fail(std::move(s).error());
    }
  }
  if (rcb.buffered && !rcb.resyncEntryID.empty()) {
    if (auto s = writeRCB(ctx, *mc_, rcb, "EntryID", mms::Value::NewOctetString(rcb.resyncEntryID)); !s) {
      return Fail(std::move(s).error());
    }
  }

  auto sink = std::make_shared<detail::reportSink>();
  sink->block = rcb;
  sink->members = std::move(list);
  sink->onReport = std::move(onReport);
  {
    MutexLock lk(reports_->mu);
    // One sink per block: enabling a block again replaces its sink.
    std::erase_if(reports_->sinks, [&](const auto& s) { return s->block.ref == rcb.ref; });
    reports_->sinks.push_back(sink);
  }
  auto sub = std::make_shared<ReportSubscription>(*this, std::move(rcb), sink);
  if (auto s = writeRCB(ctx, *mc_, sub->Block(), "RptEna", mms::Value::NewBool(true)); !s) {
    detail::forgetSink(*reports_, *sink);
    return Fail(std::move(s).error());
  }
  return sub;
}

Status Client::TriggerGI(const Context& ctx, const RCB& rcb) {
  return writeRCB(ctx, *mc_, rcb, "GI", mms::Value::NewBool(true));
}

void detail::forgetSink(reportRegistry& reg, const reportSink& sink) {
  MutexLock lk(reg.mu);
  std::erase_if(reg.sinks, [&](const auto& s) { return s.get() == &sink; });
}

ReportSubscription::ReportSubscription(Client& c, RCB rcb, std::shared_ptr<detail::reportSink> sink)
    : c_(&c), rcb_(std::move(rcb)), sink_(std::move(sink)) {}

ReportSubscription::~ReportSubscription() = default;

uint64_t ReportSubscription::Dropped() const { return sink_ ? sink_->dropped.load(std::memory_order_relaxed) : 0; }

Status ReportSubscription::Disable(const Context& ctx) {
  if (disabling_.exchange(true)) return {};
  if (sink_) detail::forgetSink(*c_->reports_, *sink_);
  Status s = writeRCB(ctx, detail::mmsConn(*c_), rcb_, "RptEna", mms::Value::NewBool(false));
  closed_.store(true);
  return s;
}

}  // namespace ostrel::client
