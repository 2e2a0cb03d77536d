// IEC 61850 reporting (IEC 61850-7-2 clause 17, IEC 61850-8-1 clause 17):
// control-block ownership and writes, enabling and disabling, integrity
// periods and buffer times on the server's one timer, trigger evaluation
// after Update, and the InformationReports that carry the reports, with the
// buffer of buffered blocks.
//
// Internal to the server. Locking (the model lock is Server::mu_):
//   - The registry of blocks is fixed at construction and read without a
//     lock.
//   - Control-block writes and data-change evaluation run with the model
//     locked exclusively (inside Write and Update); integrity reports with
//     it shared; disableConn takes it exclusively itself.
//   - Each block's mutex is taken inside the model lock, never around it,
//     and never held while a report is built or handed to the MMS layer.
//   - Every change of a block's association happens under the exclusive
//     model lock and bumps the block's generation; a timer function takes
//     the model lock and checks the generation before it sends: so nothing
//     sends to an association after its clean-up has disabled its blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "mms/server_conn.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "server/access.hpp"
#include "server/rcb.hpp"

namespace ostrel::server {

class Server;

class deadlineTimer;

class reportManager {
 public:
  // blocks come from materialiseRCBs over s's model; s (and timer, on the
  // server's clock) must outlive this.
  reportManager(Server& s, deadlineTimer& timer, std::vector<std::unique_ptr<rcbState>> blocks);
  ~reportManager();
  reportManager(const reportManager&) = delete;
  reportManager& operator=(const reportManager&) = delete;

  // Why a write of v to a control-block attribute (item LN$BR$name01$Attr
  // or LN$RP$...) by writer (null: no association) must be refused, before
  // anything is stored: another association holds the block
  // (object-access-denied); the block is enabled and the attribute is
  // neither RptEna nor GI (temporarily-unavailable); a DatSet naming no
  // dataset, reserved OptFlds or TrgOps bits, an EntryID not in the buffer
  // (object-value-invalid). Nothing for any other item. Model locked
  // exclusively.
  [[nodiscard]] std::optional<mms::DataAccessError> checkWrite(std::string_view domain, std::string_view item,
                                                               const mms::ServerConn* writer, const mms::Value& v);

  // A stored write of a control-block attribute by writer (may be null: no
  // association). The attribute's new value is already in the model.
  // Anything else is ignored. Model locked exclusively.
  void controlBlockWrite(std::string_view domain, std::string_view item, mms::ServerConn* writer);

  // The reports of one Update: changed references, and the triggers of
  // those that are not a plain data change (quality change, data update).
  // Model locked exclusively.
  void dataChange(const std::unordered_set<model::ObjectReference>& changed,
                  const std::unordered_map<model::ObjectReference, uint8_t>& triggers);

  // The association c ended: an unbuffered block it held is disabled and
  // freed at once; a buffered one is disabled (it goes on buffering) and
  // stays reserved for c's host for ResvTms seconds. RptEna and Resv read
  // false again. Takes the model lock exclusively: call with no lock held,
  // before c is closed.
  void disableConn(const mms::ServerConn* c);

  // Stops every timer of the blocks, now and for good (the server is
  // closing). Does not wait. Call with or without the model lock held.
  void stopIntegrity();

  // Marks the dataset index stale; it is rebuilt when next needed. Model
  // locked exclusively.
  void datasetsChanged() { ++dsVersion_; }

  // True when a block reports the dataset (domain, LN$name). Model locked.
  [[nodiscard]] bool datasetInUse(std::string_view domain, std::string_view item) const;

  // The blocks in model order (tests and benchmarks).
  size_t Blocks() const { return blocks_.size(); }
  // True when a block reports the dataset (domain, LN$name). Model locked
  // (shared or exclusive).
  [[nodiscard]] bool usesDataset(std::string_view domain, std::string_view item) const;

 private:
  // One dataset member as reports need it.
  struct member {
    std::string ref;      // FromMMS of the member's MMS name, without FC
    std::string dataRef;  // the MMS name as reports carry it: domain/item
    const model::LogicalNode* ln = nullptr;
    readTarget target;  // kind None when the member does not resolve
  };
  using memberList = std::vector<member>;
  struct hit {
    uint32_t block;
    uint32_t member;
  };
  // A member reference and where it stands: hits[first, first + count).
  struct refKey {
    std::string_view ref;  // views into a reference of perBlock's lists
    uint32_t first = 0;
    uint32_t count = 0;
  };
  // Open addressing over keys (linear probing, at most half full): a
  // lookup that finds nothing, the common case, costs one hash and
  // usually one cache line.
  struct refTable {
    struct slot {
      uint64_t hash = 0;
      uint32_t key = 0;  // position in keys + 1; 0 for an empty slot
    };
    std::vector<slot> slots;  // a power of two in size
    std::vector<refKey> keys;
    std::vector<hit> hits;

    // Indexes every member of every block's list.
    void build(const std::vector<std::shared_ptr<const memberList>>& perBlock);
    // hash is refHash(ref).
    [[nodiscard]] const refKey* find(std::string_view ref, uint64_t hash) const;
  };
  // The members of every block's dataset and, for data-change evaluation,
  // every member reference with the blocks and positions it stands at. Valid
  // while version equals dsVersion_: datasets may change, the model's
  // structure does not.
  struct reportIndex {
    uint64_t version = 0;
    std::vector<std::shared_ptr<const memberList>> perBlock;  // null: no members
    refTable byRef;
    // Scratch of dataChange (exclusive lock only): the triggers of each
    // block's members (0: not included), whether a block has any, and the
    // blocks that have.
    std::vector<std::vector<uint8_t>> included;
    std::vector<uint8_t> isTouched;
    std::vector<uint32_t> touched;
  };

  [[nodiscard]] std::shared_ptr<const memberList> resolveMembers(const rcbState& st) const;
  void ensureIndex();
  // The members of block b now: the index's when fresh, else resolved
  // afresh (under the shared lock the index cannot be rebuilt).
  [[nodiscard]] std::shared_ptr<const memberList> membersOf(size_t b) const;

  // Builds one report of the included members (ascending) with their
  // reasons (one per member), buffers it (buffered blocks) and hands it to
  // `to` (when not null). Model locked, shared or exclusive; the model is
  // not changed.
  void report(rcbState& st, const memberList* members, mms::ServerConn* to, std::span<const uint32_t> included,
              std::span<const uint8_t> reasons);
  // Hands the encoded report elem to `to`, in segments when its PDU would
  // exceed the association's negotiated maximum (a report one entry of
  // which does not fit is not sent, and logged). False when not all of it
  // was queued (the association's send queue was full).
  bool send(mms::ServerConn& to, std::span<const uint8_t> elem);
  // GI and integrity: a report of every member.
  void reportAll(size_t b, mms::ServerConn* to, uint8_t reason);
  // Sends (or buffers) the members pending in the buffer time now. Model
  // locked exclusively.
  void flushPending(size_t b);
  // Copies the newest buffered entry into EntryID and TimeofEntry. Model
  // locked exclusively.
  void publishEntry(rcbState& st);

  void enable(size_t b, mms::ServerConn* c);
  void disable(size_t b);
  // Schedules the next integrity report of block b (enabled, generation
  // gen) when its TrgOps and IntgPd ask for one. Under st.mu.
  void scheduleIntegrity(size_t b, uint64_t gen);
  // The timer's functions; each takes the model lock itself.
  void integrityTick(size_t b, uint64_t gen);
  void bufferTimeEnded(size_t b, uint64_t seq);
  void keepEnded(size_t b, uint64_t gen);

  Server& s_;
  deadlineTimer& timer_;
  // Fixed at construction; read without a lock.
  std::vector<std::unique_ptr<rcbState>> blocks_;
  std::unordered_map<std::string, size_t> reg_;  // blockKey → position in blocks_

  // Written only under the exclusive model lock, read under either.
  uint64_t dsVersion_ = 1;
  std::unique_ptr<reportIndex> index_;
  // The resolved members of each dataset in use, by blockKey(domain,
  // LN$name), with the entries they were resolved from: a rebuild resolves
  // only the datasets whose entries changed. Exclusive lock only.
  struct cachedDataset {
    std::vector<model::FCDA> entries;
    std::shared_ptr<const memberList> members;
    uint64_t version = 0;  // the index version that last used it
  };
  std::unordered_map<std::string, cachedDataset> dsCache_;

  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::server
