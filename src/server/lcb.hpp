// IEC 61850 logs (IEC 61850-7-2 clause 17.3, IEC 61850-8-1 clause 17.3):
// log control blocks and the journals they write.
//
// For every LogControl of the model an LCB object appears in its logical
// node under FC LG (LN$LG$<name>: LogEna, LogRef, DatSet, OldEntrTm,
// NewEntrTm, OldEntr, NewEntr, TrgOps, IntgPd). LogEna, DatSet, TrgOps and
// IntgPd may be written (DatSet, TrgOps and IntgPd only while LogEna is
// false); the others are read-only. LogRef names the block's log,
// "LD/LLN0$<logName>", whose journal is the domain-specific MMS journal
// LLN0$<logName> of LD. While LogEna is true the block logs each member of
// its dataset that changes as its TrgOps say, and every member each IntgPd
// milliseconds (TrgOps period) on the server's timer, as journal entries in
// the JournalStore; OldEntr, NewEntr and their times follow the journal.
//
// Internal to the server. The registry of blocks and journals is fixed at
// construction and read without a lock. Data changes, control-block writes
// and integrity entries run with the model locked exclusively; the store
// takes its own locks inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "mms/errors.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "server/access.hpp"
#include "server/journal.hpp"

namespace ostrel::server {

class Server;
class deadlineTimer;

class logManager {
 public:
  // The manager of every LogControl of s's model, its objects appended to
  // their logical nodes (before the name index is built), its journals in
  // store (one in memory when store is null). Null when the model has no
  // LogControl, or when no store can be had (logged).
  [[nodiscard]] static std::unique_ptr<logManager> New(Server& s, deadlineTimer& timer,
                                                       std::shared_ptr<JournalStore> store);
  ~logManager();
  logManager(const logManager&) = delete;
  logManager& operator=(const logManager&) = delete;

  // Once the name index exists: resolves the datasets, shows each journal's
  // entries in its blocks and starts the integrity periods. Model locked
  // exclusively (or not yet served).
  void Start();
  // Stops every integrity period, for good. Any lock.
  void Stop();

  // The entries of one Update (see reportManager::dataChange). Model
  // locked exclusively.
  void DataChange(const std::unordered_set<model::ObjectReference>& changed,
                  const std::unordered_map<model::ObjectReference, uint8_t>& triggers);
  // The datasets changed: members are resolved again when next needed.
  // Model locked exclusively.
  void DatasetsChanged() { ++dsVersion_; }
  // True when a block logs the dataset (domain, LN$name). Model locked.
  [[nodiscard]] bool UsesDataset(std::string_view domain, std::string_view item) const;

  // Why a write of v to item must be refused: an attribute other than
  // LogEna while LogEna is true (temporarily-unavailable), a DatSet naming
  // no dataset or a reserved TrgOps bit (object-value-invalid). Nothing
  // for any other item. Model locked exclusively.
  [[nodiscard]] std::optional<mms::DataAccessError> CheckWrite(std::string_view domain, std::string_view item,
                                                               const mms::Value& v) const;
  // A stored write of item (already in the model). Model locked exclusively.
  void Written(std::string_view domain, std::string_view item);

  // The journal names of domain (LLN0$<logName>), sorted. Model lock not needed.
  [[nodiscard]] std::vector<std::string> JournalNames(std::string_view domain) const;
  // ReadJournal, answered within maxPDU octets (moreFollows when entries
  // are left out). A journal that does not exist: access
  // object-non-existent. No model lock.
  [[nodiscard]] Result<mms::ReadJournalResponse> Read(const mms::ReadJournalRequest& r, size_t maxPDU);
  // InitializeJournal; takes the model lock itself: call with none held.
  [[nodiscard]] Result<mms::InitializeJournalResponse> Initialize(const mms::InitializeJournalRequest& r);

 private:
  struct member {
    std::string ref;      // the member's object reference without FC
    std::string dataRef;  // its MMS name, domain/item
    const model::LogicalNode* ln = nullptr;
    readTarget target;
  };
  struct block {
    std::string domain;
    std::string item;  // LN$LG$name
    model::LogicalNode* ln = nullptr;
    model::DataAttribute *logEna = nullptr, *datSet = nullptr, *oldEntrTm = nullptr, *newEntrTm = nullptr,
                         *oldEntr = nullptr, *newEntr = nullptr, *trgOps = nullptr, *intgPd = nullptr;
    size_t journal = 0;  // position in journals_
    std::vector<member> members;
    uint64_t version = 0;  // dsVersion_ the members were resolved at
    uint64_t timer = 0;
    uint64_t gen = 0;  // bumped whenever the integrity period is rescheduled
  };
  struct journal {
    std::string domain;
    std::string item;  // LLN0$<logName>
    JournalStore::ID id = 0;
  };

  logManager(Server& s, deadlineTimer& timer, std::shared_ptr<JournalStore> store);
  void resolve(block& b);
  // Resolves every block's members and indexes them by reference, when
  // the datasets changed since.
  void ensureIndex();
  // Logs members (positions in b.members) with their reasons; model
  // locked exclusively.
  void log(block& b, const std::vector<uint32_t>& members, const std::vector<uint8_t>& reasons);
  // OldEntr, NewEntr and their times of every block of journal j.
  void publish(size_t j);
  [[nodiscard]] bool enabled(const block& b) const;
  [[nodiscard]] uint8_t trgOps(const block& b) const;
  void schedule(size_t b);
  void integrity(size_t b, uint64_t gen);
  [[nodiscard]] const block* findBlock(std::string_view domain, std::string_view item, std::string_view& attr) const;
  [[nodiscard]] std::optional<size_t> findJournal(const mms::ObjectName& n) const;

  Server& s_;
  deadlineTimer& timer_;
  std::shared_ptr<JournalStore> store_;
  std::vector<block> blocks_;
  std::vector<journal> journals_;
  uint64_t dsVersion_ = 1;  // model lock
  // Every member reference with the blocks and positions it stands at, as
  // of indexVersion_; and the scratch of DataChange: the triggers of each
  // block's members and the blocks that have any. Exclusive model lock.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>, textHash, std::equal_to<>> byRef_;
  uint64_t indexVersion_ = 0;
  std::vector<std::vector<uint8_t>> hits_;
  std::vector<uint8_t> isTouched_;
  std::vector<uint32_t> touched_;
  std::atomic<bool> stopped_{false};
};

}  // namespace ostrel::server
