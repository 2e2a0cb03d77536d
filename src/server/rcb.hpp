// Report control blocks (IEC 61850-7-2 BRCB and URCB, mapped onto MMS by
// IEC 61850-8-1): the control-block objects that the server adds to the
// model for each ReportControl, and the run-time state of each block.
//
// Internal to the server. materialiseRCBs runs once, in New, before the
// name index is built; from then on the blocks never change shape: the
// object's attributes are plain model values (read and written like any
// other attribute under the model lock), and rcbState::mu guards the
// run-time fields.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "mms/server_conn.hpp"
#include "model/nodes.hpp"
#include "model/quality.hpp"
#include "server/lockorder.hpp"

namespace ostrel::server {

// Reports a buffered block keeps for re-delivery; the oldest goes first.
inline constexpr size_t kReportBufferSize = 256;

// Option set of a block configured without options: sequence number, report
// time stamp, reason for inclusion, data-set name, configuration revision.
inline constexpr uint16_t kDefaultOptFlds = 286;
// Buffered blocks always carry report time stamp, buffer overflow and entry
// identifier on top.
inline constexpr uint16_t kBufferedOptFlds = 0xC4;
// Trigger options of a block configured without any: data change, quality
// change, general interrogation.
inline constexpr uint8_t kDefaultTrgOps = 38;

// The 8-octet entry identifier of a buffered report: the entry number,
// big-endian.
using entryID = std::array<uint8_t, 8>;

// One buffered report: its identifier and the encoded InformationReport
// element, shared with the sends that re-deliver it. sent: handed to an
// association at least once; dropping such an entry loses nothing.
struct bufEntry {
  entryID id{};
  std::shared_ptr<const std::vector<uint8_t>> elem;
  bool sent = false;
};

// The shortest integrity period a block runs with: a smaller IntgPd (but
// not 0, which turns integrity reports off) counts as this.
inline constexpr uint32_t kMinIntegrityMillis = 10;

// One control-block instance.
struct rcbState {
  // Immutable after materialisation.
  std::string domain;  // logical device Name
  std::string item;    // LN$BR$brcbA01 / LN$RP$urcbA01
  model::LogicalNode* ln = nullptr;
  model::DataObject* obj = nullptr;  // the block object in the model
  model::ReportControl rc;           // the configuration it was made from
  // The dataset the block reports: its domain and MMS item LN$name; empty
  // when none. Changed by a DatSet write, under the exclusive model lock;
  // read under either.
  std::string datasetDomain;
  std::string datasetItem;
  // The block object's attributes that reporting reads or sets (null for the
  // ones an unbuffered block lacks). Their values belong to the model and
  // are guarded by the model lock, not by mu.
  struct {
    model::DataAttribute* rptID = nullptr;
    model::DataAttribute* rptEna = nullptr;
    model::DataAttribute* datSet = nullptr;
    model::DataAttribute* confRev = nullptr;
    model::DataAttribute* optFlds = nullptr;
    model::DataAttribute* intgPd = nullptr;
    model::DataAttribute* gi = nullptr;
    model::DataAttribute* purgeBuf = nullptr;
    model::DataAttribute* entryID = nullptr;
    model::DataAttribute* timeofEntry = nullptr;
    model::DataAttribute* resv = nullptr;
    model::DataAttribute* resvTms = nullptr;
    model::DataAttribute* trgOps = nullptr;
    model::DataAttribute* bufTm = nullptr;
    model::DataAttribute* owner = nullptr;
  } attr;

  bool Buffered() const { return rc.buffered; }

  // Guards the fields below. Taken inside the model lock, never around it;
  // never held while a report is handed to the MMS layer.
  Mutex mu{lockorder::kReportBlock};
  bool enabled = false;
  // The association that enabled the block; reports go there. Identity and
  // sending only: it stays alive while set, because an association's
  // clean-up clears it (under the exclusive model lock) before the
  // association is closed.
  mms::ServerConn* conn = nullptr;
  // The association that reserved or enabled the block: only it may
  // write the block's attributes. Cleared like conn.
  mms::ServerConn* owner = nullptr;
  // A buffered block whose owner's association ended stays reserved for
  // the owner's host (its address without the port) until the timer
  // frees it; empty otherwise.
  std::string keptFor;
  // Bumped by every enable, disable and change of owner: a timer function
  // scheduled for an older generation does nothing.
  uint64_t gen = 0;
  uint64_t intgTimer = 0;  // the pending integrity tick, 0 when none
  uint64_t keepTimer = 0;  // the end of keptFor's reservation
  uint64_t bufTimer = 0;   // the end of the buffer time of pending
  uint64_t bufSeq = 0;     // bumped for every buffer time started
  // Members changed within the buffer time, with their reasons (0: not
  // pending); empty when nothing is pending.
  std::vector<uint8_t> pending;
  uint32_t seqNum = 0;  // next sequence number; wraps
  std::deque<bufEntry> buffer;     // oldest first; buffered blocks only
  uint64_t entryCounter = 0;       // last entry number given out
  std::vector<uint8_t> resyncID;   // EntryID written by a client, consumed at enable
  // A report was lost (an entry dropped before it was ever sent, or a
  // resynchronisation failed) since the last report was built.
  bool bufOverflow = false;
  // The newest buffered entry, not yet copied into the EntryID and
  // TimeofEntry attributes (which needs the exclusive model lock).
  bool entryUnpublished = false;
  entryID lastEntry{};
  Time lastEntryTime;
};

// The registry key of a block: domain, one zero byte, LN$BR$name01 item.
[[nodiscard]] std::string blockKey(std::string_view domain, std::string_view item);

// Appends one block object per instance of every ReportControl of the
// model (instances 01..max, max = RptEnabled, at least 1), in model order,
// to the control block's logical node, and returns their states in the same
// order.
[[nodiscard]] std::vector<std::unique_ptr<rcbState>> materialiseRCBs(model::Model& m);

}  // namespace ostrel::server
