/*
 * Puts a control object into the model for each log control it can serve, fills journals from data
 * changes and integrity timers, and answers the journal services. DataChange and integrity choose
 * members of a block's data set and pass them to log, which appends their values and has publish
 * refresh the entry attributes. CheckWrite judges a write to a block beforehand and Written acts
 * on it afterwards; a new DatSet raises dsVersion_, which makes resolve and ensureIndex rebuild
 * what they cached. Start follows New, to show stored entries and arm the timers.
 */
#include "server/lcb.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "model/quality.hpp"
#include "server/association.hpp"
#include "server/server.hpp"
#include "server/timer.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using model::FC;
using model::ReasonCode;
using mms::Value;

// The triggers a log entry can have from a data change.
constexpr uint8_t kChangeTriggers = ReasonCode::kDchg | ReasonCode::kQchg | ReasonCode::kDupd;
// Integrity periods beyond this (about 35 years) count as this.
constexpr int64_t kMaxIntegrityMillis = int64_t{1} << 40;
// Entries one ReadJournal answer carries at most, whatever the PDU size.
constexpr size_t kMaxEntriesPerAnswer = 1000;
// What a ReadJournal response needs around its entries: the confirmed
// response's invoke identifier and the tags and lengths of the service,
// the list and moreFollows.
constexpr size_t kAnswerOverhead = 32;

model::DataAttribute lgLeaf(std::string name, std::string bType, Value v, bool writable = false) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.bType = std::move(bType);
  a.fc = FC::LG;
  a.kind = v.Type();
  a.value = std::move(v);
  a.valKind = writable ? model::ValKind::Set : model::ValKind::RO;
  return a;
}

// Eight zero octets stand for no entry; journals number from 1, so no real identifier looks the
// same.
Value noEntry() { return Value::NewOctetString(std::span<const uint8_t>(EntryOctets(0))); }
Value noTime() {
  const uint8_t zero[6] = {};
  return Value::NewBinaryTimeRaw(zero);
}

// The LCB object, attributes in the order of the MMS mapping.
std::unique_ptr<model::DataObject> lcbObject(const model::LogControl& lc, const std::string& logRef,
                                             const std::string& datSet) {
  auto o = std::make_unique<model::DataObject>();
  o->name = lc.name;
  o->cdc = "LCB";
  auto& a = o->attributes;
  a.push_back(lgLeaf("LogEna", "BOOLEAN", Value::NewBool(lc.logEna), true));
  a.push_back(lgLeaf("LogRef", "ObjRef", Value::NewVisibleString(logRef)));
  a.push_back(lgLeaf("DatSet", "ObjRef", Value::NewVisibleString(datSet), true));
  a.push_back(lgLeaf("OldEntrTm", "EntryTime", noTime()));
  a.push_back(lgLeaf("NewEntrTm", "EntryTime", noTime()));
  a.push_back(lgLeaf("OldEntr", "Octet64", noEntry()));
  a.push_back(lgLeaf("NewEntr", "Octet64", noEntry()));
  a.push_back(lgLeaf("TrgOps", "TrgOps", lc.trgOps.Value(), true));
  a.push_back(lgLeaf("IntgPd", "INT32U", Value::NewUint32(lc.intgPd), true));
  return o;
}

// The dataset "LD/LN$name" names, split into its MMS name; nothing when
// the model has no such dataset.
std::optional<model::MMSName> datasetOf(const model::Model& m, std::string_view ref) {
  // For LD1/LLN0$ds1 this looks up device LD1, node LLN0 and data set ds1, and returns domain LD1
  // with item LLN0$ds1. A missing slash or dollar sign, as in an empty reference, gives nothing.
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view item = ref.substr(slash + 1);
  const size_t sep = item.find('$');
  if (sep == std::string_view::npos) return std::nullopt;
  const model::LogicalDevice* ld = m.Device(ref.substr(0, slash));
  const model::LogicalNode* ln = ld ? ld->Node(item.substr(0, sep)) : nullptr;
  if (ln == nullptr || ln->DataSet(item.substr(sep + 1)) == nullptr) return std::nullopt;
  return model::MMSName{std::string(ref.substr(0, slash)), std::string(item)};
}

bool isTrue(const Value& v) { return v.Type() == mms::Type::Boolean && v.Bool(); }

mms::ServiceError nonExistent() { return mms::ServiceError{mms::ErrorClassAccess, 2}; }

}  // namespace

logManager::logManager(Server& s, deadlineTimer& timer, std::shared_ptr<JournalStore> store)
    : s_(s), timer_(timer), store_(std::move(store)) {}

logManager::~logManager() = default;

// Returns null when the model has no log controls, when no store can be opened or when no block
// could be set up; callers must allow for that. The scan comes first so that a model without logs
// opens no store.
std::unique_ptr<logManager> logManager::New(Server& s, deadlineTimer& timer, std::shared_ptr<JournalStore> store) {
  model::Model& m = *s.model_;
  const bool any = std::ranges::any_of(m.devices, [](const auto& ld) {
    return std::ranges::any_of(ld->nodes, [](const auto& ln) { return !ln->logControls.empty(); });
  });
  if (!any) return nullptr;
  if (!store) {
    auto mem = JournalStore::Open("");
    if (!mem) {
      s.log_.Warn("server: logs not served", {{"err", mem.error()}});
      return nullptr;
    }
    store = std::move(*mem);
  }
  std::unique_ptr<logManager> l(new logManager(s, timer, std::move(store)));
  for (auto& ld : m.devices) {
    for (auto& ln : ld->nodes) {
      for (const model::LogControl& lc : ln->logControls) {
        // A block without a log name writes a log of its own name.
        const std::string logItem = "LLN0$" + (lc.logName.empty() ? lc.name : lc.logName);
        const std::string logRef = ld->name + "/" + logItem;
        // Blocks of one device that name the same log share a journal: two blocks with logName L1
        // in LD1 both end at LD1/LLN0$L1, and the second finds what the first added.
        auto j = std::ranges::find_if(l->journals_, [&](const journal& x) {
          return x.domain == ld->name && x.item == logItem;
        });
        if (j == l->journals_.end()) {
          auto id = l->store_->Journal(logRef);
          if (!id) {
            s.log_.Warn("server: log not served", {{"ref", logRef}, {"err", id.error()}});
            continue;
          }
          l->journals_.push_back(journal{ld->name, logItem, *id});
          j = l->journals_.end() - 1;
        }
        std::string datSet;
        if (!lc.dataSet.empty()) datSet = fmt::format("{}/{}${}", ld->name, ln->name, lc.dataSet);
        if (!datSet.empty() && !datasetOf(m, datSet)) datSet.clear();
        ln->objects.push_back(lcbObject(lc, logRef, datSet));
        // The object is held by pointer, so the attribute pointers taken below stay good when
        // ln->objects grows.
        model::DataObject& o = *ln->objects.back();
        block b;
        b.domain = ld->name;
        b.item = fmt::format("{}$LG${}", ln->name, lc.name);
        b.ln = ln.get();
        b.logEna = o.Attribute("LogEna");
        b.datSet = o.Attribute("DatSet");
        b.oldEntrTm = o.Attribute("OldEntrTm");
        b.newEntrTm = o.Attribute("NewEntrTm");
        b.oldEntr = o.Attribute("OldEntr");
        b.newEntr = o.Attribute("NewEntr");
        b.trgOps = o.Attribute("TrgOps");
        b.intgPd = o.Attribute("IntgPd");
        b.journal = static_cast<size_t>(j - l->journals_.begin());
        l->blocks_.push_back(std::move(b));
      }
    }
  }
  if (l->blocks_.empty()) return nullptr;
  return l;
}

// Publishes first so that entries kept from an earlier run show in the control blocks before a new
// one is logged, then arms the integrity timers.
void logManager::Start() {
  for (size_t j = 0; j < journals_.size(); ++j) publish(j);
  for (size_t b = 0; b < blocks_.size(); ++b) schedule(b);
}

void logManager::Stop() { stopped_ = true; }

bool logManager::enabled(const block& b) const { return isTrue(b.logEna->value); }

uint8_t logManager::trgOps(const block& b) const {
  if (b.trgOps->value.Type() != mms::Type::BitString) return 0;
  return static_cast<uint8_t>(model::detail::bitsFromValue(b.trgOps->value, model::TrgOps::kBitLen));
}

// Keeps the members until dsVersion_ changes. The version is recorded before the lookups, so a
// DatSet that names nothing leaves an empty list and is not looked up again on each call.
void logManager::resolve(block& b) {
  if (b.version == dsVersion_) return;
  b.version = dsVersion_;
  b.members.clear();
  const model::Model& m = *s_.model_;
  auto ds = datasetOf(m, b.datSet->value.Type() == mms::Type::VisibleString ? b.datSet->value.Text() : "");
  if (!ds) return;
  auto names = datasetMembers(m, ds->domain, ds->item);
  if (!names) return;
  b.members.reserve(names->size());
  for (const model::MMSName& n : *names) {
    member mb;
    mb.ref = model::FromMMS(n.domain, n.item).ref.String();
    mb.dataRef = n.domain + "/" + n.item;
    if (const detail::domainIndex* di = findDomain(*s_.index_, n.domain)) {
      if (const model::LogicalNode* ln = splitLN(*di, n.item)) {
        mb.ln = ln;
        mb.target = resolveTarget(*ln, n.item);
      }
    }
    b.members.push_back(std::move(mb));
  }
}

bool logManager::UsesDataset(std::string_view domain, std::string_view item) const {
  return std::ranges::any_of(blocks_, [&](const block& b) {
    if (b.datSet->value.Type() != mms::Type::VisibleString) return false;
    const std::string ref = b.datSet->value.Text();
    // The exact length rules out partial matches without building a second string: LD1 and
    // LLN0$ds1 need 3 + 1 + 8 = 12 characters, which prefix, slash and suffix then cover in full.
    return ref.size() == domain.size() + 1 + item.size() && ref.starts_with(domain) && ref[domain.size()] == '/' &&
           ref.ends_with(item);
  });
}

// Maps a member's reference to the block and position pairs that carry it, so DataChange need not
// scan the blocks. hits_ is indexed by member position and must match the member lists, so both
// are rebuilt together.
void logManager::ensureIndex() {
  if (indexVersion_ == dsVersion_) return;
  indexVersion_ = dsVersion_;
  byRef_.clear();
  hits_.assign(blocks_.size(), {});
  isTouched_.assign(blocks_.size(), 0);
  for (uint32_t b = 0; b < blocks_.size(); ++b) {
    resolve(blocks_[b]);
    const auto& ms = blocks_[b].members;
    hits_[b].assign(ms.size(), 0);
    for (uint32_t i = 0; i < ms.size(); ++i) {
      if (ms[i].target) byRef_[ms[i].ref].emplace_back(b, i);
    }
  }
}

// Works in two passes: the first marks in hits_ which members were touched and why, the second
// filters the marks by each block's TrgOps and logs. A member hit by several changes in one call
// thus gives one entry per block.
void logManager::DataChange(const std::unordered_set<model::ObjectReference>& changed,
                            const std::unordered_map<model::ObjectReference, uint8_t>& triggers) {
  if (changed.empty()) return;
  ensureIndex();
  if (byRef_.empty()) return;
  // A member is logged when a changed reference, or the reference with its
  // last one or two "."-parts removed, names it: a member at data-object
  // level is triggered by its attributes (stVal, q, mag.f).
  for (const model::ObjectReference& x : changed) {
    uint8_t trigger = ReasonCode::kDchg;
    if (!triggers.empty()) {
      if (auto t = triggers.find(x); t != triggers.end()) trigger = t->second;
    }
    std::string_view text = x.String();
    for (int cut = 0; cut < 3; ++cut) {
      if (cut > 0) {
        const size_t dot = text.rfind('.');
        if (dot == std::string_view::npos) break;
        text = text.substr(0, dot);
      }
      auto it = byRef_.find(text);
      // Goes on after a miss, because a shorter form may still match: for A.mag.f the tries are
      // A.mag.f, A.mag and A, and the member may be A.
      if (it == byRef_.end()) continue;
      for (const auto& [b, i] : it->second) {
        if (isTouched_[b] == 0) {
          isTouched_[b] = 1;
          touched_.push_back(b);
        }
        // Reasons add up: a member hit by a dchg and a qchg change holds both bits.
        hits_[b][i] |= trigger;
      }
    }
  }
  std::ranges::sort(touched_);
  std::vector<uint32_t> included;
  std::vector<uint8_t> reasons;
  for (uint32_t b : touched_) {
    isTouched_[b] = 0;
    auto& hs = hits_[b];
    // A disabled block gets 0 but still runs through the loop, because marks left behind would
    // count at the next call. With dchg and qchg marked and only dchg in TrgOps, the stored reason
    // is dchg.
    const uint8_t ops = enabled(blocks_[b]) ? trgOps(blocks_[b]) & kChangeTriggers : 0;
    included.clear();
    reasons.clear();
    for (uint32_t i = 0; i < hs.size(); ++i) {
      if (const uint8_t r = hs[i] & ops; r != 0) {
        included.push_back(i);
        reasons.push_back(r);
      }
      hs[i] = 0;
    }
    if (!included.empty()) log(blocks_[b], included, reasons);
  }
  touched_.clear();
}

// The members all get the same time. members and reasons run in parallel, and each member must
// have a target, which both callers see to. The value is encoded here, as it stands now.
void logManager::log(block& b, const std::vector<uint32_t>& members, const std::vector<uint8_t>& reasons) {
  const Time now = s_.clock_->Now();
  for (size_t k = 0; k < members.size(); ++k) {
    const member& mb = b.members[members[k]];
    store_->Append(journals_[b.journal].id, now, mb.dataRef, targetElement(*mb.ln, mb.target).Encode(), reasons[k]);
  }
  publish(b.journal);
}

void logManager::publish(size_t j) {
  const JournalStatus st = store_->StatusOf(journals_[j].id);
  for (block& b : blocks_) {
    if (b.journal != j) continue;
    if (st.count == 0) {
      b.oldEntr->value = b.newEntr->value = noEntry();
      b.oldEntrTm->value = b.newEntrTm->value = noTime();
      continue;
    }
    b.oldEntr->value = Value::NewOctetString(std::span<const uint8_t>(EntryOctets(st.oldest)));
    b.newEntr->value = Value::NewOctetString(std::span<const uint8_t>(EntryOctets(st.newest)));
    b.oldEntrTm->value = Value::NewBinaryTime(st.oldestTime);
    b.newEntrTm->value = Value::NewBinaryTime(st.newestTime);
  }
}

// Replaces the block's timer. Each call raises gen and the callback carries its own copy, so one
// that has already fired and waits for the lock does nothing: armed with 4, it returns once a
// write has made gen 5.
void logManager::schedule(size_t i) {
  block& b = blocks_[i];
  timer_.Cancel(b.timer);
  b.timer = 0;
  const uint64_t gen = ++b.gen;
  if (stopped_ || !enabled(b) || (trgOps(b) & model::TrgOps::kPeriod) == 0) return;
  const int64_t ms = std::min<int64_t>(static_cast<int64_t>(b.intgPd->value.Uint64()), kMaxIntegrityMillis);
  if (ms <= 0) return;
  b.timer = timer_.At(s_.clock_->Now().Add(std::chrono::milliseconds(ms)), [this, i, gen] { integrity(i, gen); });
}

// Runs from the timer and takes the server lock itself, then checks stopped_ and gen under it. The
// next run is armed after logging, even when no member had a target, so the period counts from
// there.
void logManager::integrity(size_t i, uint64_t gen) {
  std::unique_lock lk(s_.mu_);
  block& b = blocks_[i];
  if (stopped_ || b.gen != gen) return;
  b.timer = 0;
  resolve(b);
  std::vector<uint32_t> all;
  for (uint32_t k = 0; k < b.members.size(); ++k) {
    if (b.members[k].target) all.push_back(k);
  }
  if (!all.empty()) log(b, all, std::vector<uint8_t>(all.size(), ReasonCode::kIntegrity));
  schedule(i);
}

// ---- control-block writes ----

const logManager::block* logManager::findBlock(std::string_view domain, std::string_view item,
                                               std::string_view& attr) const {
  // The name must be followed by a dollar sign and at least one more character:
  // LLN0$LG$log1$TrgOps matches block LLN0$LG$log1 with attr TrgOps, while LLN0$LG$log10$TrgOps
  // fails on the 0. attr points into item and is good only as long as that is.
  for (const block& b : blocks_) {
    if (b.domain != domain || !item.starts_with(b.item) || item.size() <= b.item.size() + 1 ||
        item[b.item.size()] != '$') {
      continue;
    }
    attr = item.substr(b.item.size() + 1);
    return &b;
  }
  return nullptr;
}

std::optional<mms::DataAccessError> logManager::CheckWrite(std::string_view domain, std::string_view item,
                                                           const Value& v) const {
  std::string_view attr;
  const block* b = findBlock(domain, item, attr);
  if (b == nullptr) return std::nullopt;
  // While logging is on only LogEna may be written, so the data set and triggers cannot change
  // under a running log.
  if (enabled(*b) && attr != "LogEna") return mms::DataAccessError::TemporarilyUnavailable;
  if (attr == "DatSet" && v.Type() == mms::Type::VisibleString && !v.Text().empty() &&
      !datasetOf(*s_.model_, v.Text())) {
    return mms::DataAccessError::ObjectValueInvalid;
  }
  if (attr == "TrgOps" && v.Type() == mms::Type::BitString && v.BitLen() > 0 && v.Bit(0)) {
    return mms::DataAccessError::ObjectValueInvalid;
  }
  return std::nullopt;
}

// Expects the new value to be in the model already, because schedule reads it from there. The
// timer is set again whatever the attribute, so LogEna, TrgOps and IntgPd take effect at once.
void logManager::Written(std::string_view domain, std::string_view item) {
  std::string_view attr;
  const block* b = findBlock(domain, item, attr);
  if (b == nullptr) return;
  if (attr == "DatSet") ++dsVersion_;
  schedule(static_cast<size_t>(b - blocks_.data()));
}

// ---- journal services ----

std::vector<std::string> logManager::JournalNames(std::string_view domain) const {
  std::vector<std::string> out;
  for (const journal& j : journals_) {
    if (j.domain == domain) out.push_back(j.item);
  }
  std::ranges::sort(out);
  return out;
}

std::optional<size_t> logManager::findJournal(const mms::ObjectName& n) const {
  for (size_t j = 0; j < journals_.size(); ++j) {
    if (journals_[j].domain == n.domain && journals_[j].item == n.item) return j;
  }
  return std::nullopt;
}

Result<mms::ReadJournalResponse> logManager::Read(const mms::ReadJournalRequest& r, size_t maxPDU) {
  auto j = findJournal(r.journalName);
  if (!j) return Fail(mms::ToError(nonExistent()));
  JournalQuery q;
  q.start = r.startingTime;
  q.end = r.endingTime;
  if (r.startingEntry) {
    // An entry identifier that cannot be ours selects nothing.
    auto n = EntryNumber(*r.startingEntry);
    if (!n) return mms::ReadJournalResponse{};
    q.fromEntry = *n;
  }
  if (r.startAfterTime) {
    // A usable identifier decides alone, since several entries can share one time. Otherwise the
    // start moves 1 ms past the given time, the finest step the store keeps, but not before
    // startingTime.
    if (auto n = EntryNumber(r.startAfterEntry)) {
      q.afterEntry = *n;
    } else {
      // Without an identifier of ours: what was logged after that time.
      q.start = std::max(q.start.value_or(*r.startAfterTime), r.startAfterTime->Add(std::chrono::milliseconds(1)));
    }
  }
  const bool counted = r.numberOfEntries.has_value();
  q.limit = kMaxEntriesPerAnswer;
  if (counted) q.limit = static_cast<size_t>(std::clamp<int64_t>(*r.numberOfEntries, 0, kMaxEntriesPerAnswer));
  bool more = false;
  auto records = store_->Read(journals_[*j].id, q, more);
  if (!records) {
    s_.log_.Warn("server: journal read", {{"err", records.error()}});
    return Fail(mms::ToError(mms::ServiceError{mms::ErrorClassResource, 0}));
  }
  mms::ReadJournalResponse resp;
  // A client that asked for 10 and got 10 has what it wanted, so this stays false though the
  // journal holds more. It is true when our own limit cut the list: no count given, or a count of
  // 1000 or above.
  resp.moreFollows = more && (!counted || q.limit == kMaxEntriesPerAnswer);
  const size_t budget = maxPDU > kAnswerOverhead ? maxPDU - kAnswerOverhead : 0;
  size_t used = 0;
  mms::ReadJournalResponse one;
  one.listOfJournalEntry.resize(1);
  for (JournalRecord& rec : *records) {
    mms::JournalEntry e;
    e.entryID = EntryOctets(rec.id);
    e.occurrenceTime = rec.time;
    asn1::Decoder d(rec.data);
    auto v = mms::DecodeData(d);
    e.variables.push_back(mms::JournalVariable{std::move(rec.dataRef), v ? std::move(*v) : Value()});
    e.variables.push_back(mms::JournalVariable{"ReasonCode", ReasonCode(rec.reason).Value()});
    // The size this entry adds: that of a one-entry answer less its frame.
    one.listOfJournalEntry[0] = e;
    const size_t size = mms::Encode(one).Size() - mms::Encode(mms::ReadJournalResponse{}).Size();
    // The first entry goes in even when it is over the budget: an empty answer with moreFollows
    // set would give the client no identifier to go on from.
    if (!resp.listOfJournalEntry.empty() && used + size > budget) {
      resp.moreFollows = true;
      break;
    }
    used += size;
    resp.listOfJournalEntry.push_back(std::move(e));
  }
  return resp;
}

Result<mms::InitializeJournalResponse> logManager::Initialize(const mms::InitializeJournalRequest& r) {
  auto j = findJournal(r.journalName);
  if (!j) return Fail(mms::ToError(nonExistent()));
  std::optional<uint64_t> upTo;
  if (r.limitingTime) {
    if (auto n = EntryNumber(r.limitingEntry)) {
      upTo = *n;
    } else {
      // A time alone: the entries logged up to it.
      JournalQuery q{.end = *r.limitingTime, .limit = SIZE_MAX - 1};
      bool more = false;
      auto upToTime = store_->Read(journals_[*j].id, q, more);
      if (!upToTime) return Fail(mms::ToError(mms::ServiceError{mms::ErrorClassResource, 0}));
      // Nothing is that old, so nothing is deleted. Going on with upTo unset would clear the whole
      // journal.
      if (upToTime->empty()) return mms::InitializeJournalResponse{};
      upTo = upToTime->back().id;
    }
  }
  auto deleted = store_->Initialize(journals_[*j].id, upTo);
  if (!deleted) {
    s_.log_.Warn("server: journal initialize", {{"err", deleted.error()}});
    return Fail(mms::ToError(mms::ServiceError{mms::ErrorClassResource, 0}));
  }
  {
    // publish changes attribute values in the model and needs the server lock; it is taken only
    // now so that the database work above does not hold up others.
    std::unique_lock lk(s_.mu_);
    publish(*j);
  }
  s_.log_.Info("server: journal initialized",
               {{"ref", journals_[*j].domain + "/" + journals_[*j].item}, {"count", *deleted}});
  return mms::InitializeJournalResponse{static_cast<uint32_t>(std::min<uint64_t>(*deleted, UINT32_MAX))};
}

// ---- the association's journal services ----

Result<mms::ReadJournalResponse> AssociationHandler::ReadJournal(const mms::Caller& c,
                                                                 const mms::ReadJournalRequest& r) {
  if (!s_.logs_) return Fail(mms::ToError(nonExistent()));
  // With no connection, or one that gives no PDU size, 65000 octets are assumed.
  const size_t maxPDU = c.conn != nullptr && c.conn->MaxPDUSize() > 0 ? static_cast<size_t>(c.conn->MaxPDUSize()) : 65000;
  return s_.logs_->Read(r, maxPDU);
}

Result<mms::InitializeJournalResponse> AssociationHandler::InitializeJournal(const mms::Caller&,
                                                                             const mms::InitializeJournalRequest& r) {
  if (!s_.logs_) return Fail(mms::ToError(nonExistent()));
  return s_.logs_->Initialize(r);
}

}  // namespace ostrel::server
