/*
 * Keeps journals in SQLite beside a copy in memory of which entries each one holds. Append gives
 * out the identifier, updates that copy and queues the entry; flushLocked later moves the queue
 * into the database in one transaction, for the writer thread as well as for reads and deletions.
 * dbMu_ covers the connection and stateMu_ the copy and the queue; where both are needed, dbMu_
 * comes first. load must run before the store is handed out, so that numbering goes on where the
 * database left off.
 */
#include "server/journal.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace ostrel::server {

namespace {

// next is stored beside the name so that numbering survives the deletion of entries. The key
// (journal, seq) keeps a journal's rows together in sequence order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS journal(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    " next INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS entry(journal INTEGER NOT NULL, seq INTEGER NOT NULL, time INTEGER NOT NULL,"
    " ref TEXT NOT NULL, data BLOB NOT NULL, reason INTEGER NOT NULL, PRIMARY KEY(journal, seq)) WITHOUT ROWID;";

Error dbError(sqlite3* db, std::string_view what) {
  return Error(fmt::format("journal: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement, finalised when it goes.
class stmt {
 public:
  stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  [[nodiscard]] bool ok() const { return rc_ == SQLITE_OK; }
  stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  stmt& bind(int i, std::string_view v) {
    // SQLITE_STATIC makes SQLite read the caller's bytes in place, so they must stay alive and
    // unchanged until the statement has been stepped.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  stmt& bind(int i, std::span<const uint8_t> v) {
    // An empty blob is not NULL.
    if (v.empty()) {
      sqlite3_bind_zeroblob(s_, i, 0);
    } else {
      sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::vector<uint8_t> blob(int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
    return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, col)) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

Status exec(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(dbError(db, what));
  return {};
}

// Division rounds toward zero, so times before 1970 need the remainder moved into 0 to 999: -1 ms
// gives sec 0 and rem -1, which becomes sec -1 and 999 ms.
Time fromMillis(int64_t ms) {
  int64_t sec = ms / 1000, rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return Time::Unix(sec, rem * 1'000'000);
}

}  // namespace

std::vector<uint8_t> EntryOctets(uint64_t n) {
  std::vector<uint8_t> b(8);
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return b;
}

// Shorter forms are read as if zero octets stood in front: the two octets 1, 2 give 258. More than
// 8 octets would overflow n.
std::optional<uint64_t> EntryNumber(std::span<const uint8_t> octets) {
  if (octets.empty() || octets.size() > 8) return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : octets) n = (n << 8) | b;
  return n;
}

Result<std::shared_ptr<JournalStore>> JournalStore::Open(const std::string& dir, size_t maxEntries) {
  std::string path = ":memory:";
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Error(fmt::format("journal: directory {}: {}", dir, ec.message())));
    path = (std::filesystem::path(dir) / "journal.db").string();
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection; once the store is shared, dbMu_
  // takes its place.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Error err = dbError(db, "open " + path);
    sqlite3_close(db);
    return Fail(std::move(err));
  }
  // From here the store owns db, so the early returns below close it through the destructor.
  std::shared_ptr<JournalStore> s(new JournalStore(db, std::max<size_t>(maxEntries, 1)));
  if (!dir.empty()) {
    // Committed batches survive a crash of the process; a power loss may
    // take the last few.
    if (auto st = exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", "set up"); !st) {
      return Fail(std::move(st).error());
    }
  }
  if (auto st = exec(db, kSchema, "schema " + path); !st) return Fail(std::move(st).error());
  if (auto st = s->load(); !st) return Fail(std::move(st).error());
  return s;
}

// The writer starts before load has run, but it sleeps until something is queued and so stays off
// the database while Open sets it up.
JournalStore::JournalStore(sqlite3* db, size_t maxEntries)
    : db_(db), max_(maxEntries), writer_([this](std::stop_token st) { run(st); }) {}

// The writer is joined first so that nothing else uses the connection. It can stop with entries
// still queued that came in during its last flush, hence the flush here.
JournalStore::~JournalStore() {
  writer_.request_stop();
  writer_.join();
  {
    std::lock_guard lk(dbMu_);
    (void)flushLocked();
  }
  sqlite3_close(db_);
}

Status JournalStore::load() {
  std::lock_guard db(dbMu_);
  std::lock_guard lk(stateMu_);
  stmt js(db_, "SELECT id, name, next FROM journal");
  stmt es(db_, "SELECT seq, time FROM entry WHERE journal = ? ORDER BY seq");
  if (!js.ok() || !es.ok()) return Fail(dbError(db_, "load"));
  while (js.step() == SQLITE_ROW) {
    const ID id = js.integer(0);
    names_.emplace(js.text(1), id);
    state& s = states_[id];
    s.next = static_cast<uint64_t>(js.integer(2));
    es.bind(1, id);
    while (es.step() == SQLITE_ROW) s.entries.emplace_back(static_cast<uint64_t>(es.integer(0)), es.integer(1));
    es.reset();
    // The next number lies past both the stored counter and the last entry, so none is given out
    // twice: next 5 with a last entry 7 gives 8.
    if (!s.entries.empty()) s.next = std::max(s.next, s.entries.back().first + 1);
  }
  // A smaller cap than last time drops the oldest now.
  stmt trim(db_, "DELETE FROM entry WHERE journal = ? AND seq < ?");
  if (!trim.ok()) return Fail(dbError(db_, "load"));
  for (auto& [id, s] : states_) {
    if (s.entries.size() <= max_) continue;
    // With max_ 3 and entries 4 to 8, two go, front() is 6 and the statement deletes seq below 6.
    s.entries.erase(s.entries.begin(), s.entries.end() - static_cast<std::ptrdiff_t>(max_));
    trim.bind(1, id).bind(2, static_cast<int64_t>(s.entries.front().first));
    if (trim.step() != SQLITE_DONE) return Fail(dbError(db_, "trim"));
    trim.reset();
  }
  return {};
}

// Two threads may both miss in Find with the same name. OR IGNORE lets the second insert pass
// without adding a row, the SELECT finds the first one's id, and try_emplace leaves existing state
// alone.
Result<JournalStore::ID> JournalStore::Journal(std::string_view name) {
  if (auto id = Find(name)) return *id;
  std::lock_guard db(dbMu_);
  stmt ins(db_, "INSERT OR IGNORE INTO journal(name) VALUES(?)");
  stmt sel(db_, "SELECT id FROM journal WHERE name = ?");
  if (!ins.ok() || !sel.ok()) return Fail(dbError(db_, "journal"));
  ins.bind(1, name);
  if (ins.step() != SQLITE_DONE) return Fail(dbError(db_, "journal"));
  sel.bind(1, name);
  if (sel.step() != SQLITE_ROW) return Fail(dbError(db_, "journal"));
  const ID id = sel.integer(0);
  std::lock_guard lk(stateMu_);
  names_.emplace(std::string(name), id);
  states_.try_emplace(id);
  return id;
}

std::optional<JournalStore::ID> JournalStore::Find(std::string_view name) const {
  std::lock_guard lk(stateMu_);
  auto it = names_.find(std::string(name));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// Memory is updated at once, so StatusOf counts the entry before it is stored. Number and queue
// position are taken under one lock, which keeps a journal's queued entries in identifier order.
uint64_t JournalStore::Append(ID j, Time t, std::string dataRef, std::vector<uint8_t> data, uint8_t reason) {
  const int64_t ms = t.UnixMilli();
  std::lock_guard lk(stateMu_);
  state& s = states_[j];
  const uint64_t id = s.next++;
  s.entries.emplace_back(id, ms);
  if (s.entries.size() > max_) s.entries.pop_front();
  queue_.push_back(pending{j, id, ms, std::move(dataRef), std::move(data), reason});
  cv_.notify_one();
  return id;
}

JournalStatus JournalStore::StatusOf(ID j) const {
  std::lock_guard lk(stateMu_);
  JournalStatus st;
  auto it = states_.find(j);
  if (it == states_.end() || it->second.entries.empty()) return st;
  const auto& e = it->second.entries;
  st.oldest = e.front().first;
  st.oldestTime = fromMillis(e.front().second);
  st.newest = e.back().first;
  st.newestTime = fromMillis(e.back().second);
  st.count = e.size();
  return st;
}

Status JournalStore::flushLocked() {
  std::vector<pending> batch;
  // The oldest entry each journal of the batch keeps.
  std::unordered_map<ID, uint64_t> keep;
  std::unordered_map<ID, uint64_t> next;
  {
    std::lock_guard lk(stateMu_);
    batch.swap(queue_);
    for (const pending& p : batch) {
      const state& s = states_[p.journal];
      // With a cap of 3 and entries 1 to 5 queued, front() is 3: 1 and 2 are skipped below and
      // older rows deleted. If Initialize has emptied the journal, next stands in and everything
      // still queued falls below it.
      keep[p.journal] = s.entries.empty() ? s.next : s.entries.front().first;
      next[p.journal] = s.next;
    }
  }
  if (batch.empty()) return {};
  if (auto st = exec(db_, "BEGIN", "begin"); !st) return st;
  auto fail = [&](std::string_view what) -> Status {
    Error err = dbError(db_, what);
    (void)exec(db_, "ROLLBACK", "rollback");
    return Fail(std::move(err));
  };
  {
    stmt ins(db_, "INSERT OR REPLACE INTO entry(journal, seq, time, ref, data, reason) VALUES(?, ?, ?, ?, ?, ?)");
    stmt trim(db_, "DELETE FROM entry WHERE journal = ? AND seq < ?");
    stmt seq(db_, "UPDATE journal SET next = ? WHERE id = ?");
    if (!ins.ok() || !trim.ok() || !seq.ok()) return fail("write");
    for (const pending& p : batch) {
      // An entry dropped by the cap before it was stored is not stored.
      if (p.id < keep[p.journal]) continue;
      ins.bind(1, p.journal).bind(2, static_cast<int64_t>(p.id)).bind(3, p.ms).bind(4, p.ref);
      ins.bind(5, std::span<const uint8_t>(p.data)).bind(6, p.reason);
      if (ins.step() != SQLITE_DONE) return fail("write");
      ins.reset();
    }
    for (const auto& [j, oldest] : keep) {
      trim.bind(1, j).bind(2, static_cast<int64_t>(oldest));
      if (trim.step() != SQLITE_DONE) return fail("trim");
      trim.reset();
      // The counter goes into the same transaction as the entries, so a restart cannot find one
      // without the other.
      seq.bind(1, static_cast<int64_t>(next[j])).bind(2, j);
      if (seq.step() != SQLITE_DONE) return fail("write");
      seq.reset();
    }
  }
  if (auto st = exec(db_, "COMMIT", "commit"); !st) return fail("commit");
  return {};
}

// A failure of this flush is returned and leaves lastErr_ in place; otherwise the writer's failure
// is handed over once and cleared.
Status JournalStore::Flush() {
  std::lock_guard db(dbMu_);
  if (auto st = flushLocked(); !st) return st;
  std::lock_guard lk(stateMu_);
  return std::exchange(lastErr_, Status{});
}

void JournalStore::run(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(stateMu_);
      // False means a stop was asked for and the queue is empty. stateMu_ is let go before dbMu_
      // is taken to keep the lock order; if another caller flushes in between, flushLocked finds
      // nothing and returns.
      if (!cv_.wait(lk, st, [&] { return !queue_.empty(); })) return;
    }
    std::lock_guard db(dbMu_);
    if (auto r = flushLocked(); !r) {
      std::lock_guard lk(stateMu_);
      lastErr_ = std::move(r);
    }
  }
}

Result<std::vector<JournalRecord>> JournalStore::Read(ID j, const JournalQuery& q, bool& more) {
  more = false;
  std::lock_guard db(dbMu_);
  if (auto st = flushLocked(); !st) return Fail(std::move(st).error());
  stmt s(db_,
         "SELECT seq, time, ref, data, reason FROM entry WHERE journal = ?1 AND time >= ?2 AND time <= ?3"
         " AND seq >= ?4 ORDER BY seq LIMIT ?5");
  if (!s.ok()) return Fail(dbError(db_, "read"));
  int64_t from = 0;
  if (q.fromEntry) from = static_cast<int64_t>(*q.fromEntry);
  if (q.afterEntry) from = std::max<int64_t>(from, static_cast<int64_t>(*q.afterEntry) + 1);
  s.bind(1, j);
  s.bind(2, q.start ? q.start->UnixMilli() : INT64_MIN);
  s.bind(3, q.end ? q.end->UnixMilli() : INT64_MAX);
  s.bind(4, from);
  // One row more than asked tells whether anything follows: with limit 2 and five matches, a third
  // row is read, sets more and is left out. With a 64-bit size_t, SIZE_MAX - 1 turns into -1,
  // which SQLite takes as no limit.
  s.bind(5, static_cast<int64_t>(q.limit + 1));
  std::vector<JournalRecord> out;
  int rc = 0;
  while ((rc = s.step()) == SQLITE_ROW) {
    if (out.size() == q.limit) {
      more = true;
      break;
    }
    JournalRecord r;
    r.id = static_cast<uint64_t>(s.integer(0));
    r.time = fromMillis(s.integer(1));
    r.dataRef = s.text(2);
    r.data = s.blob(3);
    r.reason = static_cast<uint8_t>(s.integer(4));
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(dbError(db_, "read"));
  return out;
}

// Queued entries are stored first so that they are deleted and counted too. next is left alone:
// after clearing entries 1 to 9 the next one is 10.
Result<uint64_t> JournalStore::Initialize(ID j, std::optional<uint64_t> upTo) {
  std::lock_guard db(dbMu_);
  if (auto st = flushLocked(); !st) return Fail(std::move(st).error());
  stmt del(db_, "DELETE FROM entry WHERE journal = ? AND seq <= ?");
  if (!del.ok()) return Fail(dbError(db_, "initialize"));
  del.bind(1, j).bind(2, upTo ? static_cast<int64_t>(*upTo) : INT64_MAX);
  if (del.step() != SQLITE_DONE) return Fail(dbError(db_, "initialize"));
  const auto deleted = static_cast<uint64_t>(sqlite3_changes(db_));
  std::lock_guard lk(stateMu_);
  auto& e = states_[j].entries;
  while (!e.empty() && (!upTo || e.front().first <= *upTo)) e.pop_front();
  return deleted;
}

}  // namespace ostrel::server
