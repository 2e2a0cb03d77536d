#include "server/reporting.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "asn1/element.hpp"
#include "mms/report.hpp"
#include "model/quality.hpp"
#include "server/lcb.hpp"
#include "server/segment.hpp"
#include "server/server.hpp"
#include "server/timer.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using model::OptFlds;
using model::ReasonCode;
using model::TrgOps;

// IEC 61850-8-1 reports are information reports sent by the VMD-specific
// variable list name "RPT".
constexpr std::string_view kReportListName = "RPT";

// Options a built report never carries: the reserved bit, and segmentation
// (set only on the segments of a report too large for one PDU, see
// segment.hpp); unbuffered reports carry no buffer overflow or entry
// identifier either.
// A report's OptFlds says exactly which fields follow, because the
// receiver reads the report by them.
constexpr uint16_t kNeverSent = 1u | OptFlds::kSegmentation;
constexpr uint16_t kBufferedOnly = OptFlds::kBufOvfl | OptFlds::kEntryID;

// Integrity periods beyond this (about 35 years) count as this.
constexpr int64_t kMaxIntegrityMillis = int64_t{1} << 40;
// Reservations kept beyond this (about 136 years) count as this.
constexpr int64_t kMaxKeepSeconds = int64_t{1} << 32;

// LN$BR$name01 and the attribute of a control-block item
// LN$BR$name01$Attr (or LN$RP$...); nothing for any other item.
struct blockItem {
  std::string_view block;
  std::string_view attribute;
};

std::optional<blockItem> splitBlockItem(std::string_view item) {
  size_t p1 = item.find('$');
  if (p1 == std::string_view::npos) return std::nullopt;
  size_t p2 = item.find('$', p1 + 1);
  if (p2 == std::string_view::npos) return std::nullopt;
  std::string_view fc = item.substr(p1 + 1, p2 - p1 - 1);
  if (fc != "BR" && fc != "RP") return std::nullopt;
  size_t p3 = item.find('$', p2 + 1);
  if (p3 == std::string_view::npos) return blockItem{item, {}};
  std::string_view rest = item.substr(p3 + 1);
  return blockItem{item.substr(0, p3), rest.substr(0, rest.find('$'))};
}

bool isTrue(const mms::Value& v) { return v.Type() == mms::Type::Boolean && v.Bool(); }

// The host of a peer address "host:port" ("[::1]:port" too).
std::string hostOf(std::string_view peer) {
  const size_t colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

// The octets of a host's IP address (4 or 16), as the Owner attribute
// shows it; empty for anything else.
std::string addressOctets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return std::string(reinterpret_cast<const char*>(buf), 4);
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::string(reinterpret_cast<const char*>(buf), 16);
  return {};
}

// Shows who holds the block in its Owner attribute, where it has one:
// the address of host, empty for nobody. Under the exclusive model lock.
void showOwner(rcbState& st, std::string_view host) {
  if (st.attr.owner != nullptr) st.attr.owner->value = mms::Value::NewOctetString(std::string_view(addressOctets(host)));
}

// Gives the block to c (null: to nobody), and shows it. Under st.mu and
// the exclusive model lock.
void setOwner(rcbState& st, mms::ServerConn* c) {
  st.owner = c;
  showOwner(st, c != nullptr ? std::string_view(hostOf(c->Peer())) : std::string_view());
}

// The trigger options a block has now.
uint8_t triggerOps(const rcbState& st) {
  if (st.attr.trgOps == nullptr || st.attr.trgOps->value.Type() != mms::Type::BitString) return 0;
  return static_cast<uint8_t>(model::detail::bitsFromValue(st.attr.trgOps->value, TrgOps::kBitLen));
}

// Whether a client reserved the block: Resv of an unbuffered block,
// ResvTms above 0 of a buffered one.
bool reserved(const rcbState& st) {
  if (st.attr.resv != nullptr) return isTrue(st.attr.resv->value);
  return st.attr.resvTms != nullptr && st.attr.resvTms->value.Int64() > 0;
}

// True when ref ("LD/LN$name") names a dataset of m.
bool findDataset(const model::Model& m, std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view item = ref.substr(slash + 1);
  const size_t sep = item.find('$');
  if (sep == std::string_view::npos) return false;
  const model::LogicalDevice* ld = m.Device(ref.substr(0, slash));
  const model::LogicalNode* ln = ld ? ld->Node(item.substr(0, sep)) : nullptr;
  return ln != nullptr && ln->DataSet(item.substr(sep + 1)) != nullptr;
}

// 64-bit FNV-1a over a reference, run byte by byte so that the hashes of
// its prefixes fall out of the same pass, then mixed so that its low bits
// can index a table.
constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

uint64_t fnvStep(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kFNVPrime; }

uint64_t fnvFinish(uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

uint64_t refHash(std::string_view s) {
  uint64_t h = kFNVOffset;
  for (char c : s) h = fnvStep(h, c);
  return fnvFinish(h);
}

entryID makeEntryID(uint64_t n) {
  entryID id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

// The Data of a control-block attribute as a Read gives it.
asn1::Element attrData(const model::LogicalNode& ln, const model::DataAttribute* a) {
  if (a == nullptr) return mms::BooleanElement(false);
  readTarget t;
  t.kind = readTarget::Kind::Attribute;
  t.fc = a->fc;
  t.attribute = a;
  return targetElement(ln, t);
}

}  // namespace

void Server::DataSetsChanged() {
  reports_->datasetsChanged();
  if (logs_) logs_->DatasetsChanged();
}

bool reportManager::usesDataset(std::string_view domain, std::string_view item) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const std::unique_ptr<rcbState>& b) {
    return b->datasetDomain == domain && b->datasetItem == item;
  });
}

reportManager::reportManager(Server& s, deadlineTimer& timer, std::vector<std::unique_ptr<rcbState>> blocks)
    : s_(s), timer_(timer), blocks_(std::move(blocks)) {
  reg_.reserve(blocks_.size());
  for (size_t b = 0; b < blocks_.size(); ++b) reg_.try_emplace(blockKey(blocks_[b]->domain, blocks_[b]->item), b);
}

// The server's timer, declared after this, is joined before this goes.
reportManager::~reportManager() = default;

// ---- dataset members ----

std::shared_ptr<const reportManager::memberList> reportManager::resolveMembers(const rcbState& st) const {
  if (st.datasetItem.empty()) return nullptr;
  auto names = datasetMembers(*s_.model_, st.datasetDomain, st.datasetItem);
  if (!names) return nullptr;
  auto out = std::make_shared<memberList>();
  out->reserve(names->size());
  for (const dsMember& n : *names) {
    member m;
    m.ref = model::FromMMS(n.domain, n.item).ref.String();
    m.dataRef = n.domain + "/" + n.item;
    if (const detail::domainIndex* di = findDomain(*s_.index_, n.domain)) {
      if (const model::LogicalNode* ln = splitLN(*di, n.item)) {
        m.ln = ln;
        m.target = resolveTarget(*ln, n.item);
      }
    }
    out->push_back(std::move(m));
  }
  return out;
}

void reportManager::refTable::build(const std::vector<std::shared_ptr<const memberList>>& perBlock) {
  size_t total = 0;
  for (const auto& ml : perBlock) total += ml ? ml->size() : 0;
  size_t size = 16;
  while (size < 2 * total) size *= 2;
  slots.assign(size, slot{});
  keys.clear();
  keys.reserve(total);
  const size_t mask = size - 1;
  // Every distinct reference once, counting where it stands...
  std::vector<uint32_t> keyOf;
  keyOf.reserve(total);
  for (const auto& ml : perBlock) {
    if (!ml) continue;
    for (const member& m : *ml) {
      const uint64_t h = refHash(m.ref);
      size_t i = h & mask;
      while (slots[i].key != 0 && !(slots[i].hash == h && keys[slots[i].key - 1].ref == m.ref)) i = (i + 1) & mask;
      if (slots[i].key == 0) {
        keys.push_back(refKey{m.ref, 0, 0});
        slots[i] = slot{h, static_cast<uint32_t>(keys.size())};
      }
      const uint32_t k = slots[i].key - 1;
      ++keys[k].count;
      keyOf.push_back(k);
    }
  }
  // ...then the places of each reference next to each other.
  uint32_t first = 0;
  for (refKey& k : keys) {
    k.first = first;
    first += k.count;
  }
  hits.assign(total, hit{0, 0});
  std::vector<uint32_t> filled(keys.size(), 0);
  size_t n = 0;
  for (size_t b = 0; b < perBlock.size(); ++b) {
    if (!perBlock[b]) continue;
    for (size_t i = 0; i < perBlock[b]->size(); ++i) {
      const uint32_t k = keyOf[n++];
      hits[keys[k].first + filled[k]++] = hit{static_cast<uint32_t>(b), static_cast<uint32_t>(i)};
    }
  }
}

const reportManager::refKey* reportManager::refTable::find(std::string_view ref, uint64_t h) const {
  if (keys.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = h & mask; slots[i].key != 0; i = (i + 1) & mask) {
    if (slots[i].hash == h && keys[slots[i].key - 1].ref == ref) return &keys[slots[i].key - 1];
  }
  return nullptr;
}

void reportManager::ensureIndex() {
  if (index_ && index_->version == dsVersion_) return;
  auto ix = std::make_unique<reportIndex>();
  ix->version = dsVersion_;
  ix->perBlock.resize(blocks_.size());
  ix->included.resize(blocks_.size());
  ix->isTouched.assign(blocks_.size(), 0);
  for (size_t b = 0; b < blocks_.size(); ++b) {
    const rcbState& st = *blocks_[b];
    if (st.datasetItem.empty()) continue;
    cachedDataset& c = dsCache_[blockKey(st.datasetDomain, st.datasetItem)];
    if (c.version != dsVersion_) {
      // First use in this rebuild: resolve again only what changed.
      c.version = dsVersion_;
      const model::DataSet* ds = nullptr;
      if (const model::LogicalDevice* ld = s_.model_->Device(st.datasetDomain)) {
        const size_t sep = st.datasetItem.find('$');
        if (const model::LogicalNode* ln = ld->Node(std::string_view(st.datasetItem).substr(0, sep))) {
          ds = ln->DataSet(std::string_view(st.datasetItem).substr(sep + 1));
        }
      }
      if (ds == nullptr || ds->entries.empty()) {
        c.entries.clear();
        c.members = nullptr;
      } else if (!c.members || c.entries != ds->entries) {
        c.entries = ds->entries;
        c.members = resolveMembers(st);
      }
    }
    if (!c.members) continue;
    ix->perBlock[b] = c.members;
    ix->included[b].assign(c.members->size(), 0);
  }
  std::erase_if(dsCache_, [&](const auto& kv) { return kv.second.version != dsVersion_; });
  ix->byRef.build(ix->perBlock);
  index_ = std::move(ix);
}

std::shared_ptr<const reportManager::memberList> reportManager::membersOf(size_t b) const {
  if (index_ && index_->version == dsVersion_) return index_->perBlock[b];
  return resolveMembers(*blocks_[b]);
}

// ---- building and sending ----

void reportManager::report(rcbState& st, const memberList* members, mms::ServerConn* to,
                           std::span<const uint32_t> included, std::span<const uint8_t> reasons) {
  if (members == nullptr || included.empty()) return;
  const bool buffered = st.Buffered();
  uint16_t bits = 0;
  if (st.attr.optFlds != nullptr && st.attr.optFlds->value.Type() == mms::Type::BitString) {
    bits = static_cast<uint16_t>(model::detail::bitsFromValue(st.attr.optFlds->value, OptFlds::kBitLen));
  }
  bits &= static_cast<uint16_t>(~kNeverSent);
  if (!buffered) bits &= static_cast<uint16_t>(~kBufferedOnly);
  const OptFlds opt(bits);

  uint32_t seq = 0;
  entryID id{};
  bool overflow = false;
  {
    std::lock_guard lk(st.mu);
    seq = st.seqNum++;
    if (buffered) {
      id = makeEntryID(++st.entryCounter);
      overflow = st.bufOverflow;
      st.bufOverflow = false;
    }
  }
  const Time now = s_.clock_->Now();

  // The encoded elements reference these values' octets: they live until
  // the report is encoded.
  const mms::Value optV = opt.Value();
  const mms::Value seqV = mms::Value::NewUint32(seq);
  const mms::Value timeV = mms::Value::NewBinaryTime(now);
  const mms::Value overflowV = mms::Value::NewBool(overflow);
  const mms::Value idV = mms::Value::NewOctetString(std::span<const uint8_t>(id));
  mms::Value inclusion = mms::Value::NewBitString(static_cast<uint32_t>(members->size()));
  for (uint32_t i : included) inclusion.SetBit(i, true);
  // One value per reason that occurs (a report has one or a few).
  std::vector<std::pair<uint8_t, mms::Value>> reasonV;
  auto reasonValue = [&](uint8_t r) -> const mms::Value& {
    for (const auto& [bits, v] : reasonV) {
      if (bits == r) return v;
    }
    return reasonV.emplace_back(r, ReasonCode(r).Value()).second;
  };
  if (opt.Has(OptFlds::kReasonCode)) {
    for (uint8_t r : reasons) (void)reasonValue(r);
  }
  std::vector<mms::Value> refs;
  if (opt.Has(OptFlds::kDataRef)) {
    refs.reserve(included.size());
    for (uint32_t i : included) refs.push_back(mms::Value::NewVisibleString((*members)[i].dataRef));
  }

  const model::LogicalNode& ln = *st.ln;
  mms::InformationReport rep;
  rep.variableAccessSpecification.variableListName = mms::ObjectName{{}, kReportListName};
  // Each result is encoded as it is added, the members straight from the model.
  mms::AccessResults& results = rep.listOfAccessResult;
  results.Reserve(64 + 16 * included.size());
  results.AddData(attrData(ln, st.attr.rptID));
  (void)results.Add(optV);
  if (opt.Has(OptFlds::kSeqNum)) (void)results.Add(seqV);
  if (opt.Has(OptFlds::kTimeStamp)) (void)results.Add(timeV);
  if (opt.Has(OptFlds::kDataSet)) results.AddData(attrData(ln, st.attr.datSet));
  if (opt.Has(OptFlds::kBufOvfl)) (void)results.Add(overflowV);
  if (opt.Has(OptFlds::kEntryID)) (void)results.Add(idV);
  if (opt.Has(OptFlds::kConfRev)) results.AddData(attrData(ln, st.attr.confRev));
  (void)results.Add(inclusion);
  for (const mms::Value& r : refs) (void)results.Add(r);
  for (uint32_t i : included) {
    const member& m = (*members)[i];
    results.AddData(m.target ? targetElement(*m.ln, m.target) : mms::BooleanElement(false));
  }
  if (opt.Has(OptFlds::kReasonCode)) {
    for (uint8_t r : reasons) (void)results.Add(reasonValue(r));
  }
  std::vector<uint8_t> encoded = mms::Encode(rep).Encode();

  if (!buffered) {
    if (to != nullptr) (void)send(*to, encoded);
    return;
  }
  auto elem = std::make_shared<const std::vector<uint8_t>>(std::move(encoded));
  {
    std::lock_guard lk(st.mu);
    st.buffer.push_back(bufEntry{id, elem, to != nullptr});
    if (st.buffer.size() > kReportBufferSize) {
      // Only an entry nobody received is a loss: an enabled block whose
      // client gets every report must not claim an overflow on each report
      // once the buffer is full.
      if (!st.buffer.front().sent) st.bufOverflow = true;
      st.buffer.pop_front();
    }
    st.entryUnpublished = true;
    st.lastEntry = id;
    st.lastEntryTime = now;
  }
  if (to != nullptr && !send(*to, *elem)) {
    // Dropped by a full send queue: lost to the client as surely as an
    // entry pushed out of the buffer.
    std::lock_guard lk(st.mu);
    st.bufOverflow = true;
  }
}

bool reportManager::send(mms::ServerConn& to, std::span<const uint8_t> elem) {
  const auto most = static_cast<size_t>(std::max(to.MaxPDUSize(), int32_t{0}));
  if (reportPDUSize(elem) <= most) return to.SendUnconfirmed(asn1::Verbatim(elem));
  auto segments = segmentReport(elem, most);
  if (!segments) {
    s_.log_.Warn("server: report not sent", {{"peer", to.Peer()}, {"err", segments.error()}});
    return false;
  }
  bool all = true;
  for (const auto& seg : *segments) all = to.SendUnconfirmed(asn1::Verbatim(seg)) && all;
  return all;
}

void reportManager::reportAll(size_t b, mms::ServerConn* to, uint8_t reason) {
  auto members = membersOf(b);
  if (!members || members->empty()) return;
  std::vector<uint32_t> all(members->size());
  std::iota(all.begin(), all.end(), 0u);
  const std::vector<uint8_t> reasons(members->size(), reason);
  report(*blocks_[b], members.get(), to, all, reasons);
}

void reportManager::flushPending(size_t b) {
  rcbState& st = *blocks_[b];
  std::vector<uint8_t> pending;
  mms::ServerConn* to = nullptr;
  {
    std::lock_guard lk(st.mu);
    if (st.pending.empty()) return;
    pending = std::move(st.pending);
    st.pending.clear();
    timer_.Cancel(st.bufTimer);
    st.bufTimer = 0;
    if (st.enabled) to = st.conn;
  }
  ensureIndex();
  const memberList* members = index_->perBlock[b].get();
  // The dataset changed since: its old members mean nothing now.
  if (members == nullptr || members->size() != pending.size()) return;
  if (!st.Buffered() && to == nullptr) return;
  std::vector<uint32_t> included;
  std::vector<uint8_t> reasons;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i] == 0) continue;
    included.push_back(static_cast<uint32_t>(i));
    reasons.push_back(pending[i]);
  }
  report(st, members, to, included, reasons);
  if (st.Buffered()) publishEntry(st);
}

void reportManager::publishEntry(rcbState& st) {
  entryID id{};
  Time at;
  {
    std::lock_guard lk(st.mu);
    if (!st.entryUnpublished) return;
    st.entryUnpublished = false;
    id = st.lastEntry;
    at = st.lastEntryTime;
  }
  if (st.attr.entryID != nullptr) st.attr.entryID->value = mms::Value::NewOctetString(std::span<const uint8_t>(id));
  if (st.attr.timeofEntry != nullptr) st.attr.timeofEntry->value = mms::Value::NewBinaryTime(at);
}

// ---- data change ----

void reportManager::dataChange(const std::unordered_set<model::ObjectReference>& changed,
                               const std::unordered_map<model::ObjectReference, uint8_t>& triggers) {
  if (changed.empty() || blocks_.empty()) return;
  ensureIndex();
  reportIndex& ix = *index_;
  if (ix.byRef.keys.empty()) return;

  // A member is included when a changed reference, or the reference with
  // its last one or two "."-parts removed, names it: a member at
  // data-object level is triggered by its attributes (stVal, q, mag.f).
  auto include = [&](std::string_view ref, uint64_t hash, uint8_t trigger) {
    const refKey* key = ix.byRef.find(ref, hash);
    if (key == nullptr) return;
    for (const hit& h : std::span<const hit>(ix.byRef.hits).subspan(key->first, key->count)) {
      ix.included[h.block][h.member] |= trigger;
      if (ix.isTouched[h.block] == 0) {
        ix.isTouched[h.block] = 1;
        ix.touched.push_back(h.block);
      }
    }
  };
  for (const model::ObjectReference& x : changed) {
    uint8_t trigger = ReasonCode::kDchg;
    if (!triggers.empty()) {
      if (auto t = triggers.find(x); t != triggers.end()) trigger = t->second;
    }
    // One pass hashes the reference and its prefixes before the last and
    // the second-to-last ".".
    const std::string_view text = x.String();
    constexpr size_t kNone = std::string_view::npos;
    size_t last = kNone, second = kNone;
    uint64_t hLast = 0, hSecond = 0;
    uint64_t h = kFNVOffset;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '.') {
        second = last;
        hSecond = hLast;
        last = i;
        hLast = h;
      }
      h = fnvStep(h, text[i]);
    }
    include(text, fnvFinish(h), trigger);
    if (last != kNone) include(text.substr(0, last), fnvFinish(hLast), trigger);
    if (second != kNone) include(text.substr(0, second), fnvFinish(hSecond), trigger);
  }
  if (ix.touched.empty()) return;
  std::sort(ix.touched.begin(), ix.touched.end());

  std::vector<uint32_t> included;
  std::vector<uint8_t> reasons;
  const Time now = s_.clock_->Now();
  for (uint32_t b : ix.touched) {
    ix.isTouched[b] = 0;
    auto& inc = ix.included[b];
    rcbState& st = *blocks_[b];
    // Only the triggers the block's TrgOps ask for (the bits of data
    // change, quality change and data update are those of the reasons).
    const uint8_t trgOps = triggerOps(st) & (ReasonCode::kDchg | ReasonCode::kQchg | ReasonCode::kDupd);
    included.clear();
    reasons.clear();
    for (size_t i = 0; i < inc.size(); ++i) {
      if (inc[i] == 0) continue;
      if (const uint8_t r = inc[i] & trgOps; r != 0) {
        included.push_back(static_cast<uint32_t>(i));
        reasons.push_back(r);
      }
      inc[i] = 0;
    }
    if (included.empty()) continue;
    mms::ServerConn* to = nullptr;
    bool enabled = false;
    {
      std::lock_guard lk(st.mu);
      enabled = st.enabled;
      if (enabled) to = st.conn;
    }
    // An unbuffered block reports only while enabled; a buffered one
    // always buffers.
    if (!st.Buffered() && !enabled) continue;
    const uint32_t bufTm = st.attr.bufTm != nullptr ? static_cast<uint32_t>(st.attr.bufTm->value.Uint64()) : 0;
    if (bufTm == 0) {
      if (to != nullptr || st.Buffered()) report(st, ix.perBlock[b].get(), to, included, reasons);
      if (st.Buffered()) publishEntry(st);
      continue;
    }
    // Within the buffer time changes gather into one report; a second
    // change of a member already pending sends what is pending first.
    bool again = false;
    {
      std::lock_guard lk(st.mu);
      for (uint32_t i : included) again = again || (!st.pending.empty() && st.pending[i] != 0);
    }
    if (again) flushPending(b);
    std::lock_guard lk(st.mu);
    if (st.pending.empty()) st.pending.assign(inc.size(), 0);
    for (size_t k = 0; k < included.size(); ++k) st.pending[included[k]] |= reasons[k];
    if (st.bufTimer == 0 && !closed_.load()) {
      const uint64_t seq = ++st.bufSeq;
      st.bufTimer = timer_.At(now.Add(std::chrono::milliseconds(bufTm)), [this, b, seq] { bufferTimeEnded(b, seq); });
    }
  }
  ix.touched.clear();
}

// ---- control-block writes ----

std::optional<mms::DataAccessError> reportManager::checkWrite(std::string_view domain, std::string_view item,
                                                              const mms::ServerConn* writer, const mms::Value& v) {
  auto bi = splitBlockItem(item);
  if (!bi) return std::nullopt;
  auto it = reg_.find(blockKey(domain, bi->block));
  if (it == reg_.end()) return std::nullopt;
  rcbState& st = *blocks_[it->second];
  const std::string_view attr = bi->attribute;
  {
    std::lock_guard lk(st.mu);
    if (st.owner != nullptr && st.owner != writer) return mms::DataAccessError::ObjectAccessDenied;
    if (!st.keptFor.empty() && (writer == nullptr || hostOf(writer->Peer()) != st.keptFor)) {
      return mms::DataAccessError::ObjectAccessDenied;
    }
    if (st.enabled && attr != "RptEna" && attr != "GI") return mms::DataAccessError::TemporarilyUnavailable;
  }
  if (attr == "DatSet") {
    if (v.Type() != mms::Type::VisibleString) return std::nullopt;  // the type check refuses it
    if (!v.Text().empty() && !findDataset(*s_.model_, v.Text())) return mms::DataAccessError::ObjectValueInvalid;
  } else if (attr == "OptFlds" || attr == "TrgOps") {
    // Bit 0 of both is reserved.
    if (v.Type() == mms::Type::BitString && v.BitLen() > 0 && v.Bit(0)) return mms::DataAccessError::ObjectValueInvalid;
  } else if (attr == "EntryID" && st.Buffered()) {
    // All zeros resumes from the oldest entry; anything else must be one
    // the buffer still holds.
    auto bytes = v.Bytes();
    if (v.Type() != mms::Type::OctetString || std::all_of(bytes.begin(), bytes.end(), [](uint8_t x) { return x == 0; })) {
      return std::nullopt;
    }
    std::lock_guard lk(st.mu);
    const bool held = bytes.size() == entryID{}.size() &&
                      std::any_of(st.buffer.begin(), st.buffer.end(), [&](const bufEntry& e) {
                        return std::equal(e.id.begin(), e.id.end(), bytes.begin());
                      });
    if (!held) return mms::DataAccessError::ObjectValueInvalid;
  }
  return std::nullopt;
}

void reportManager::controlBlockWrite(std::string_view domain, std::string_view item, mms::ServerConn* writer) {
  auto bi = splitBlockItem(item);
  if (!bi) return;
  auto it = reg_.find(blockKey(domain, bi->block));
  if (it == reg_.end()) return;
  const size_t b = it->second;
  rcbState& st = *blocks_[b];
  const std::string_view attr = bi->attribute;
  {
    // The owner's host came back: the block is its own again.
    std::lock_guard lk(st.mu);
    if (!st.keptFor.empty()) {
      st.keptFor.clear();
      timer_.Cancel(st.keepTimer);
      st.keepTimer = 0;
      setOwner(st, writer);
    }
  }

  if (attr == "GI") {
    // Only an enabled block whose TrgOps allow it interrogates; GI reads
    // false again either way.
    bool enabled = false;
    {
      std::lock_guard lk(st.mu);
      enabled = st.enabled;
    }
    if (enabled && st.attr.gi != nullptr && isTrue(st.attr.gi->value) && (triggerOps(st) & TrgOps::kGI) != 0) {
      ensureIndex();
      flushPending(b);
      reportAll(b, st.conn, ReasonCode::kGI);
      if (st.Buffered()) publishEntry(st);
    }
    if (st.attr.gi != nullptr) st.attr.gi->value = mms::Value::NewBool(false);
  } else if (attr == "RptEna") {
    if (st.attr.rptEna != nullptr && isTrue(st.attr.rptEna->value)) {
      enable(b, writer);
    } else {
      disable(b);
    }
  } else if (attr == "Resv" || attr == "ResvTms") {
    // Reserving takes the block; releasing frees a block not enabled.
    std::lock_guard lk(st.mu);
    if (reserved(st)) {
      setOwner(st, writer);
    } else if (!st.enabled) {
      setOwner(st, nullptr);
    }
  } else if (attr == "DatSet") {
    // The block reports the named dataset from now on, as a new
    // configuration: ConfRev counts it and the buffer starts afresh.
    const std::string ref(st.attr.datSet->value.Text());
    const size_t slash = ref.find('/');
    st.datasetDomain = slash == std::string::npos ? std::string() : ref.substr(0, slash);
    st.datasetItem = slash == std::string::npos ? std::string() : ref.substr(slash + 1);
    if (st.attr.confRev != nullptr) {
      st.attr.confRev->value = mms::Value::NewUint32(static_cast<uint32_t>(st.attr.confRev->value.Uint64() + 1));
    }
    {
      std::lock_guard lk(st.mu);
      st.pending.clear();
      timer_.Cancel(st.bufTimer);
      st.bufTimer = 0;
      st.buffer.clear();
    }
    datasetsChanged();
  } else if (attr == "EntryID") {
    if (st.attr.entryID != nullptr) {
      auto bytes = st.attr.entryID->value.Bytes();
      std::lock_guard lk(st.mu);
      st.resyncID.assign(bytes.begin(), bytes.end());
    }
  } else if (attr == "PurgeBuf") {
    if (st.attr.purgeBuf != nullptr && isTrue(st.attr.purgeBuf->value)) {
      std::lock_guard lk(st.mu);
      st.buffer.clear();
      st.bufOverflow = false;
    }
  }
}

// ---- enable and disable ----

void reportManager::enable(size_t b, mms::ServerConn* c) {
  rcbState& st = *blocks_[b];
  {
    // Enabled again by its own association: nothing changes.
    std::lock_guard lk(st.mu);
    if (st.enabled && st.conn == c) return;
  }
  flushPending(b);
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> pending;
  {
    std::lock_guard lk(st.mu);
    st.enabled = true;
    st.conn = c;
    setOwner(st, c);
    st.seqNum = 0;
    timer_.Cancel(st.intgTimer);
    st.intgTimer = 0;
    const uint64_t gen = ++st.gen;

    // The buffered reports to re-deliver: all of them, or those after the
    // entry a client asked to resume after (checked when written).
    std::vector<uint8_t> resync = std::move(st.resyncID);
    st.resyncID.clear();
    if (!st.buffer.empty()) {
      auto from = st.buffer.begin();
      if (resync.size() == entryID{}.size()) {
        auto at = std::find_if(st.buffer.begin(), st.buffer.end(),
                               [&](const bufEntry& e) { return std::equal(e.id.begin(), e.id.end(), resync.begin()); });
        if (at != st.buffer.end()) from = std::next(at);
      }
      pending.reserve(static_cast<size_t>(std::distance(from, st.buffer.end())));
      for (auto e = from; e != st.buffer.end(); ++e) pending.push_back(e->elem);
      // The client now has every entry: those before its resumption point
      // by its own account, the others by this delivery.
      if (c != nullptr) {
        for (auto& e : st.buffer) e.sent = true;
      }
    }
    scheduleIntegrity(b, gen);
  }
  if (c != nullptr) {
    bool all = true;
    for (const auto& p : pending) all = send(*c, *p) && all;
    if (!all) {
      std::lock_guard lk(st.mu);
      st.bufOverflow = true;
    }
  }
}

void reportManager::disable(size_t b) {
  rcbState& st = *blocks_[b];
  flushPending(b);
  std::lock_guard lk(st.mu);
  st.enabled = false;
  st.conn = nullptr;
  // A block not reserved is free again once disabled.
  if (!reserved(st)) setOwner(st, nullptr);
  ++st.gen;
  timer_.Cancel(st.intgTimer);
  st.intgTimer = 0;
}

void reportManager::disableConn(const mms::ServerConn* c) {
  if (c == nullptr) return;
  std::unique_lock lk(s_.mu_);
  const std::string host = hostOf(c->Peer());
  for (size_t b = 0; b < blocks_.size(); ++b) {
    rcbState& st = *blocks_[b];
    {
      std::lock_guard bl(st.mu);
      if (st.conn != c && st.owner != c) continue;
    }
    flushPending(b);
    std::lock_guard bl(st.mu);
    st.enabled = false;
    st.conn = nullptr;
    st.owner = nullptr;
    const uint64_t gen = ++st.gen;
    timer_.Cancel(st.intgTimer);
    st.intgTimer = 0;
    // Nobody has the block enabled any more: say so to readers.
    if (st.attr.rptEna != nullptr) st.attr.rptEna->value = mms::Value::NewBool(false);
    if (st.attr.resv != nullptr) st.attr.resv->value = mms::Value::NewBool(false);
    // A buffered block goes on buffering and stays its owner's for
    // ResvTms seconds, so that it can come back and resynchronise.
    const int64_t secs = st.attr.resvTms != nullptr ? st.attr.resvTms->value.Int64() : 0;
    if (st.Buffered() && secs > 0 && !closed_.load()) {
      st.keptFor = host;
      st.keepTimer = timer_.At(s_.clock_->Now().Add(std::chrono::seconds(std::min<int64_t>(secs, kMaxKeepSeconds))),
                               [this, b, gen] { keepEnded(b, gen); });
    } else {
      // Free at once; a kept block still shows the host it is kept for.
      showOwner(st, {});
      if (st.attr.resvTms != nullptr) st.attr.resvTms->value = mms::Value::NewInt64(0);
    }
  }
}

void reportManager::stopIntegrity() {
  closed_.store(true);
  for (auto& p : blocks_) {
    std::lock_guard lk(p->mu);
    ++p->gen;
    ++p->bufSeq;
    for (uint64_t* id : {&p->intgTimer, &p->bufTimer, &p->keepTimer}) {
      timer_.Cancel(*id);
      *id = 0;
    }
  }
}

bool reportManager::datasetInUse(std::string_view domain, std::string_view item) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const std::unique_ptr<rcbState>& st) {
    return st->datasetDomain == domain && st->datasetItem == item;
  });
}

// ---- timers ----

void reportManager::scheduleIntegrity(size_t b, uint64_t gen) {
  rcbState& st = *blocks_[b];
  const int64_t ms = st.attr.intgPd != nullptr ? st.attr.intgPd->value.Int64() : 0;
  if (ms <= 0 || (triggerOps(st) & TrgOps::kPeriod) == 0 || closed_.load()) return;
  const int64_t period = std::clamp<int64_t>(ms, kMinIntegrityMillis, kMaxIntegrityMillis);
  st.intgTimer = timer_.At(s_.clock_->Now().Add(std::chrono::milliseconds(period)),
                           [this, b, gen] { integrityTick(b, gen); });
}

void reportManager::integrityTick(size_t b, uint64_t gen) {
  rcbState& st = *blocks_[b];
  std::unique_lock lk(s_.mu_);
  mms::ServerConn* to = nullptr;
  {
    std::lock_guard bl(st.mu);
    // Disabled, enabled again or closed since: a newer tick (or none) runs.
    if (st.gen != gen || !st.enabled) return;
    to = st.conn;
    st.intgTimer = 0;
  }
  ensureIndex();
  flushPending(b);
  reportAll(b, to, ReasonCode::kIntegrity);
  if (st.Buffered()) publishEntry(st);
  // The next tick counts from now: a tick missed (a stalled lock, a clock
  // jump) is skipped, not caught up.
  std::lock_guard bl(st.mu);
  if (st.gen == gen) scheduleIntegrity(b, gen);
}

void reportManager::bufferTimeEnded(size_t b, uint64_t seq) {
  rcbState& st = *blocks_[b];
  std::unique_lock lk(s_.mu_);
  {
    std::lock_guard bl(st.mu);
    if (st.bufSeq != seq || st.bufTimer == 0) return;
    st.bufTimer = 0;
  }
  flushPending(b);
}

void reportManager::keepEnded(size_t b, uint64_t gen) {
  rcbState& st = *blocks_[b];
  std::unique_lock lk(s_.mu_);
  std::lock_guard bl(st.mu);
  if (st.gen != gen || st.keptFor.empty()) return;
  st.keptFor.clear();
  st.keepTimer = 0;
  showOwner(st, {});
  if (st.attr.resvTms != nullptr) st.attr.resvTms->value = mms::Value::NewInt64(0);
}

}  // namespace ostrel::server
