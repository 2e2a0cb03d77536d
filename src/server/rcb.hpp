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
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "mms/server_conn.hpp"
#include "model/nodes.hpp"
#include "model/quality.hpp"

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

// An integrity-period task. done is set as the thread's last action, so a
// task seen done joins at once.
struct intgTask {
  std::atomic<bool> done{false};
  std::jthread th;
};

// One control-block instance.
struct rcbState {
  // Immutable after materialisation.
  std::string domain;  // logical device Name
  std::string item;    // LN$BR$brcbA01 / LN$RP$urcbA01
  model::LogicalNode* ln = nullptr;
  model::DataObject* obj = nullptr;  // the block object in the model
  model::ReportControl rc;           // the configuration it was made from
  // The dataset's MMS item LN$name in domain; empty when none is configured.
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
  } attr;

  bool Buffered() const { return rc.buffered; }

  // Guards the fields below. Taken inside the model lock, never around it;
  // never held while a report is handed to the MMS layer.
  std::mutex mu;
  bool enabled = false;
  // The association that enabled the block; reports go there. Identity and
  // sending only: it stays alive while set, because an association's
  // clean-up clears it (under the exclusive model lock) before the
  // association is closed.
  mms::ServerConn* conn = nullptr;
  uint32_t seqNum = 0;  // next sequence number; wraps
  std::unique_ptr<intgTask> intg;  // running integrity task, if any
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
