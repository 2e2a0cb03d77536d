#include "server/reporting.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "asn1/element.hpp"
#include "mms/report.hpp"
#include "model/quality.hpp"
#include "server/server.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using model::OptFlds;
using model::ReasonCode;

// IEC 61850-8-1 reports are information reports sent by the VMD-specific
// variable list name "RPT".
constexpr std::string_view kReportListName = "RPT";

// Options no report carries: the reserved bit, data references and
// segmentation; unbuffered reports carry no buffer overflow or entry
// identifier either. A report's OptFlds says exactly which fields follow,
// because the receiver reads the report by them.
constexpr uint16_t kNeverSent = 1u | OptFlds::kDataRef | OptFlds::kSegmentation;
constexpr uint16_t kBufferedOnly = OptFlds::kBufOvfl | OptFlds::kEntryID;

// Integrity periods beyond this (about 35 years) count as this.
constexpr int64_t kMaxIntegrityMillis = int64_t{1} << 40;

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

void Server::DataSetsChanged() { reports_->datasetsChanged(); }

reportManager::reportManager(Server& s, std::vector<std::unique_ptr<rcbState>> blocks)
    : s_(s), blocks_(std::move(blocks)) {
  reg_.reserve(blocks_.size());
  for (size_t b = 0; b < blocks_.size(); ++b) reg_.try_emplace(blockKey(blocks_[b]->domain, blocks_[b]->item), b);
}

reportManager::~reportManager() {
  stopIntegrity();
  std::vector<std::unique_ptr<intgTask>> tasks;
  {
    std::lock_guard lk(graveMu_);
    tasks = std::move(graveyard_);
  }
  for (auto& t : tasks) t->th.join();
}

// ---- dataset members ----

std::shared_ptr<const reportManager::memberList> reportManager::resolveMembers(const rcbState& st) const {
  if (st.datasetItem.empty()) return nullptr;
  auto names = datasetMembers(*s_.model_, st.domain, st.datasetItem);
  if (!names) return nullptr;
  auto out = std::make_shared<memberList>();
  out->reserve(names->size());
  for (const dsMember& n : *names) {
    member m;
    m.ref = model::FromMMS(n.domain, n.item).ref.String();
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
    cachedDataset& c = dsCache_[blockKey(st.domain, st.datasetItem)];
    if (c.version != dsVersion_) {
      // First use in this rebuild: resolve again only what changed.
      c.version = dsVersion_;
      const model::DataSet* ds = nullptr;
      if (const model::LogicalDevice* ld = s_.model_->Device(st.domain)) {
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
                           std::span<const uint32_t> included, uint8_t reason) {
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
  const mms::Value reasonV = ReasonCode(reason).Value();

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
  for (uint32_t i : included) {
    const member& m = (*members)[i];
    results.AddData(m.target ? targetElement(*m.ln, m.target) : mms::BooleanElement(false));
  }
  if (opt.Has(OptFlds::kReasonCode)) {
    for (size_t k = 0; k < included.size(); ++k) (void)results.Add(reasonV);
  }
  std::vector<uint8_t> encoded = mms::Encode(rep).Encode();

  if (!buffered) {
    if (to != nullptr) to->SendUnconfirmed(asn1::Verbatim(encoded));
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
  if (to != nullptr) to->SendUnconfirmed(asn1::Verbatim(*elem));
}

void reportManager::reportAll(size_t b, mms::ServerConn* to, uint8_t reason) {
  auto members = membersOf(b);
  if (!members || members->empty()) return;
  std::vector<uint32_t> all(members->size());
  std::iota(all.begin(), all.end(), 0u);
  report(*blocks_[b], members.get(), to, all, reason);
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

void reportManager::dataChange(const std::unordered_set<model::ObjectReference>& changed) {
  if (changed.empty() || blocks_.empty()) return;
  ensureIndex();
  reportIndex& ix = *index_;
  if (ix.byRef.keys.empty()) return;

  // A member is included when a changed reference, or the reference with
  // its last one or two "."-parts removed, names it: a member at
  // data-object level is triggered by its attributes (stVal, q, mag.f).
  auto include = [&](std::string_view ref, uint64_t hash) {
    const refKey* key = ix.byRef.find(ref, hash);
    if (key == nullptr) return;
    for (const hit& h : std::span<const hit>(ix.byRef.hits).subspan(key->first, key->count)) {
      ix.included[h.block][h.member] = 1;
      if (ix.isTouched[h.block] == 0) {
        ix.isTouched[h.block] = 1;
        ix.touched.push_back(h.block);
      }
    }
  };
  for (const model::ObjectReference& x : changed) {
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
    include(text, fnvFinish(h));
    if (last != kNone) include(text.substr(0, last), fnvFinish(hLast));
    if (second != kNone) include(text.substr(0, second), fnvFinish(hSecond));
  }
  if (ix.touched.empty()) return;
  std::sort(ix.touched.begin(), ix.touched.end());

  std::vector<uint32_t> included;
  for (uint32_t b : ix.touched) {
    ix.isTouched[b] = 0;
    auto& inc = ix.included[b];
    included.clear();
    for (size_t i = 0; i < inc.size(); ++i) {
      if (inc[i] != 0) {
        included.push_back(static_cast<uint32_t>(i));
        inc[i] = 0;
      }
    }
    rcbState& st = *blocks_[b];
    mms::ServerConn* to = nullptr;
    {
      std::lock_guard lk(st.mu);
      if (st.enabled) to = st.conn;
    }
    // An unbuffered block reports only while enabled with an association;
    // a buffered one always buffers.
    if (!st.Buffered() && to == nullptr) continue;
    report(st, ix.perBlock[b].get(), to, included, ReasonCode::kDchg);
    if (st.Buffered()) publishEntry(st);
  }
  ix.touched.clear();
}

// ---- control-block writes ----

void reportManager::controlBlockWrite(std::string_view domain, std::string_view item, mms::ServerConn* writer) {
  auto bi = splitBlockItem(item);
  if (!bi) return;
  auto it = reg_.find(blockKey(domain, bi->block));
  if (it == reg_.end()) return;
  const size_t b = it->second;
  rcbState& st = *blocks_[b];
  const std::string_view attr = bi->attribute;

  if (attr == "GI") {
    if (st.attr.gi != nullptr && isTrue(st.attr.gi->value)) {
      ensureIndex();
      reportAll(b, writer, ReasonCode::kGI);
      if (st.Buffered()) publishEntry(st);
    }
  } else if (attr == "RptEna") {
    if (st.attr.rptEna != nullptr && isTrue(st.attr.rptEna->value)) {
      enable(b, writer);
    } else {
      disable(st);
    }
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
  // Read under the exclusive model lock, which this runs under.
  const int64_t ms = st.attr.intgPd != nullptr ? st.attr.intgPd->value.Int64() : 0;
  std::unique_ptr<intgTask> old;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> pending;
  {
    std::lock_guard lk(st.mu);
    st.enabled = true;
    st.conn = c;
    st.seqNum = 0;
    if (st.intg) st.intg->th.request_stop();
    old = std::move(st.intg);

    // The buffered reports to re-deliver: all of them, or those after the
    // entry a client asked to resume after. An identifier that is no
    // longer (or never was) in the buffer means reports were lost.
    std::vector<uint8_t> resync = std::move(st.resyncID);
    st.resyncID.clear();
    if (!st.buffer.empty()) {
      auto from = st.buffer.begin();
      if (resync.size() == entryID{}.size()) {
        auto at = std::find_if(st.buffer.begin(), st.buffer.end(),
                               [&](const bufEntry& e) { return std::equal(e.id.begin(), e.id.end(), resync.begin()); });
        if (at == st.buffer.end()) {
          st.bufOverflow = true;
        } else {
          from = std::next(at);
        }
      }
      pending.reserve(static_cast<size_t>(std::distance(from, st.buffer.end())));
      for (auto e = from; e != st.buffer.end(); ++e) pending.push_back(e->elem);
      // The client now has every entry: those before its resumption point
      // by its own account, the others by this delivery.
      if (c != nullptr) {
        for (auto& e : st.buffer) e.sent = true;
      }
    }

    if (ms > 0 && !closed_.load()) {
      st.intg = startIntegrity(b, c, std::chrono::milliseconds(std::min(ms, kMaxIntegrityMillis)));
    }
  }
  retire(std::move(old));
  if (c != nullptr) {
    for (const auto& p : pending) c->SendUnconfirmed(asn1::Verbatim(*p));
  }
}

void reportManager::disable(rcbState& st) {
  std::unique_ptr<intgTask> old;
  {
    std::lock_guard lk(st.mu);
    st.enabled = false;
    st.conn = nullptr;
    if (st.intg) st.intg->th.request_stop();
    old = std::move(st.intg);
  }
  retire(std::move(old));
}

void reportManager::disableConn(const mms::ServerConn* c) {
  if (c == nullptr) return;
  std::vector<std::unique_ptr<intgTask>> stopped;
  {
    std::unique_lock lk(s_.mu_);
    for (auto& p : blocks_) {
      rcbState& st = *p;
      bool was = false;
      {
        std::lock_guard bl(st.mu);
        if (st.enabled && st.conn == c) {
          was = true;
          st.enabled = false;
          st.conn = nullptr;
          if (st.intg) {
            st.intg->th.request_stop();
            stopped.push_back(std::move(st.intg));
          }
        }
      }
      // Nobody has the block enabled any more: say so to readers.
      if (was && st.attr.rptEna != nullptr) st.attr.rptEna->value = mms::Value::NewBool(false);
    }
  }
  // Stopped under the lock; they end as soon as they see it.
  for (auto& t : stopped) t->th.join();
}

void reportManager::stopIntegrity() {
  closed_.store(true);
  for (auto& p : blocks_) {
    std::unique_ptr<intgTask> t;
    {
      std::lock_guard lk(p->mu);
      if (p->intg) p->intg->th.request_stop();
      t = std::move(p->intg);
    }
    retire(std::move(t));
  }
}

// ---- integrity ----

std::unique_ptr<intgTask> reportManager::startIntegrity(size_t b, mms::ServerConn* c, Duration period) {
  auto t = std::make_unique<intgTask>();
  intgTask* tp = t.get();
  t->th = std::jthread([this, tp, b, c, period](std::stop_token tok) {
    integrityLoop(tok, b, c, period);
    tp->done.store(true, std::memory_order_release);
  });
  return t;
}

void reportManager::integrityLoop(const std::stop_token& tok, size_t b, mms::ServerConn* c, Duration period) {
  Clock& clock = *s_.clock_;
  rcbState& st = *blocks_[b];
  Time next = clock.Now().Add(period);
  while (clock.SleepUntil(tok, next)) {
    {
      std::shared_lock lk(s_.mu_);
      // A stop requested under the exclusive lock is seen here: after it,
      // c may be gone.
      if (tok.stop_requested()) return;
      reportAll(b, c, ReasonCode::kIntegrity);
    }
    if (st.Buffered()) {
      std::unique_lock lk(s_.mu_);
      publishEntry(st);
    }
    // A tick missed (a stalled lock, a clock jump) is skipped, not caught up.
    const Time now = clock.Now();
    next = next.Add(period);
    if (next <= now) next = now.Add(period);
  }
}

void reportManager::retire(std::unique_ptr<intgTask> t) {
  if (!t) return;
  t->th.request_stop();
  std::lock_guard lk(graveMu_);
  std::erase_if(graveyard_, [](const std::unique_ptr<intgTask>& g) {
    if (!g->done.load(std::memory_order_acquire)) return false;
    g->th.join();
    return true;
  });
  graveyard_.push_back(std::move(t));
}

}  // namespace ostrel::server
