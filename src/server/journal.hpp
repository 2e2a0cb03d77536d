// The journals of IEC 61850 logs, kept in SQLite: one database for a whole
// process (a file journal.db in a directory, kept across restarts, or in
// memory), one journal per log, each capped at a number of entries (the
// oldest dropped first).
//
// An entry holds one logged value: its identifier (a sequence number per
// journal, sent as 8 octets, big-endian), the time it was logged, the MMS
// name of the data ("LD/LN$FC$DO$DA"), the value in its MMS Data encoding
// and the reason code bits (model::ReasonCode) that made it.
//
// Append only queues the entry: one background writer stores what was
// queued, many entries in one transaction, so that logging costs the update
// path a copy and a queue push. Every read first stores what is queued, so a
// reader sees every entry appended before it asked.
//
// Threads: every method may be called from any thread. Ownership: servers
// share the store (std::shared_ptr); the writer thread is stopped and
// joined, with everything queued stored, when the last owner lets go.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "server/lockorder.hpp"

struct sqlite3;

namespace ostrel::server {

// Entries one journal keeps unless told otherwise.
inline constexpr size_t kDefaultJournalEntries = 10000;

// One stored entry.
struct JournalRecord {
  uint64_t id = 0;
  Time time;
  std::string dataRef;
  std::vector<uint8_t> data;  // the value's MMS Data encoding
  uint8_t reason = 0;

  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// The oldest and newest entry of a journal; all zero when it is empty.
struct JournalStatus {
  uint64_t oldest = 0;
  uint64_t newest = 0;
  Time oldestTime;
  Time newestTime;
  size_t count = 0;
};

// Which entries a read returns, oldest first: those at or after start and
// at or before end (when set), from the entry fromEntry on (when set),
// after the entry afterEntry (when set), at most limit of them.
struct JournalQuery {
  std::optional<Time> start;
  std::optional<Time> end;
  std::optional<uint64_t> fromEntry;
  std::optional<uint64_t> afterEntry;
  size_t limit = 1000;
};

class JournalStore {
 public:
  // A journal's handle within its store.
  using ID = int64_t;

  // Opens (creating when missing) dir/journal.db, or a database in memory
  // when dir is empty; every journal keeps at most maxEntries (at least 1).
  // Fails when the directory or the database cannot be opened or is not a
  // journal database.
  [[nodiscard]] static Result<std::shared_ptr<JournalStore>> Open(const std::string& dir,
                                                                  size_t maxEntries = kDefaultJournalEntries);
  ~JournalStore();
  JournalStore(const JournalStore&) = delete;
  JournalStore& operator=(const JournalStore&) = delete;

  // The journal named name (its MMS name "LD/LN$log"), created empty when
  // the store has none by that name.
  [[nodiscard]] Result<ID> Journal(std::string_view name);
  // The journal named name, when the store has it.
  [[nodiscard]] std::optional<ID> Find(std::string_view name) const;

  // Queues a new entry of journal j logged at t and returns its
  // identifier; the oldest entry goes once the journal holds more than its
  // cap.
  uint64_t Append(ID j, Time t, std::string dataRef, std::vector<uint8_t> data, uint8_t reason);

  [[nodiscard]] JournalStatus StatusOf(ID j) const;
  // The entries of j that q selects, oldest first; more tells whether
  // entries beyond the limit would have followed.
  [[nodiscard]] Result<std::vector<JournalRecord>> Read(ID j, const JournalQuery& q, bool& more);
  // Deletes the entries of j, all of them or those up to and including the
  // entry upTo; returns how many went. Identifiers are not reused.
  [[nodiscard]] Result<uint64_t> Initialize(ID j, std::optional<uint64_t> upTo);
  // Stores every queued entry now.
  [[nodiscard]] Status Flush();

 private:
  struct pending {
    ID journal;
    uint64_t id;
    int64_t ms;
    std::string ref;
    std::vector<uint8_t> data;
    uint8_t reason;
  };
  // What the store knows of a journal without asking the database: the
  // identifiers and times of the entries it holds, oldest first.
  struct state {
    uint64_t next = 1;
    std::deque<std::pair<uint64_t, int64_t>> entries;
  };

  JournalStore(sqlite3* db, size_t maxEntries);
  [[nodiscard]] Status load();
  // Stores the queue; dbMu_ held.
  [[nodiscard]] Status flushLocked();
  void run(std::stop_token st);

  sqlite3* db_;
  const size_t max_;

  // Guards the database connection. Taken before stateMu_, never inside it.
  mutable Mutex dbMu_{lockorder::kJournalDatabase};
  // Guards states_, names_, queue_; cv_ wakes the writer.
  mutable Mutex stateMu_{lockorder::kJournalState};
  std::condition_variable_any cv_;
  std::unordered_map<ID, state> states_;
  std::unordered_map<std::string, ID> names_;
  std::vector<pending> queue_;
  Status lastErr_;  // the writer's last failure, reported by the next Flush
  std::jthread writer_;  // last: started once everything above is
};

// The 8 octets that carry entry identifier n, and back (empty or longer
// than 8 octets: nothing).
[[nodiscard]] std::vector<uint8_t> EntryOctets(uint64_t n);
[[nodiscard]] std::optional<uint64_t> EntryNumber(std::span<const uint8_t> octets);

}  // namespace ostrel::server
