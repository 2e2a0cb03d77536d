// IEC 61850 reporting from the client side (IEC 61850-7-2 report control
// blocks, reports carried as MMS InformationReports by IEC 61850-8-1): the
// client's image of a report control block, the decoded reports, and the
// subscription that an enabled block gives.
//
// Obtain RCBs with Client::GetRCB and subscriptions with
// Client::EnableReporting (client.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mms/report.hpp"
#include "mms/services.hpp"
#include "model/fc.hpp"
#include "model/quality.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::client {

class Client;

// The client's image of one report control block (buffered or unbuffered).
struct RCB {
  // The block with its functional constraint as second path component:
  // LD/LN.BR.name or LD/LN.RP.name.
  model::ObjectReference ref;
  // The MMS item contains "$BR$".
  bool buffered = false;
  std::string rptID;
  // The dataset reference as the server holds it in DatSet (LD/LN$name).
  std::string dataSet;
  uint32_t confRev = 0;
  model::OptFlds optFlds;
  model::TrgOps trgOps;
  // Neither read nor written by the client.
  uint32_t bufTm = 0;
  // The integrity period (the server's milliseconds).
  Duration intgPd = Duration::zero();
  // Buffered blocks: the entry to resume after, written on enable when not empty.
  std::vector<uint8_t> resyncEntryID;
  // The MMS domain (the logical device of ref) and item (the path of ref
  // joined by "$": LLN0$BR$brcbA01).
  std::string domain;
  std::string item;
};

// One included dataset member of a report.
struct ReportEntry {
  // Position of the member in the dataset, from 0.
  size_t index = 0;
  // The member, when the dataset's members were learnt; empty and FC 0 otherwise.
  model::ObjectReference ref;
  model::FC fc = model::FC::None;
  // Zero when the report carries no reasons.
  model::ReasonCode reason;
  // Absent when the report carried fewer values than it promised.
  mms::Value value;
};

// One decoded report. Fields whose optional field the report does not
// carry stay zero. Texts are printable (Printable).
struct Report {
  std::string rptID;
  // The report's own optional fields.
  model::OptFlds optFlds;
  uint32_t seqNum = 0;
  std::string dataSet;
  uint32_t confRev = 0;
  std::vector<uint8_t> entryID;
  bool bufOvfl = false;
  uint32_t subSeqNum = 0;
  bool moreFollows = false;
  Time timeOfEntry;
  std::vector<ReportEntry> entries;
  // A report sent in segments (IEC 61850-8-1 segmentation) is delivered
  // once, assembled from its segments (subSeqNum 0, moreFollows false).
  // partial: some of its segments never arrived (a segment missing from
  // the run, or the run overtaken by another report); the entries are
  // those of the segments that did.
  bool partial = false;
};

// Why DecodeReport refused a report: fewer than three values, or an
// inclusion bit string whose length is not the dataset's member count.
inline const Error ErrBadReport{"client: malformed report"};

// Decodes the values of an information report as an IEC 61850 report, reading them
// in the order IEC 61850-8-1 gives them and guided by the report's own
// optional fields (not by the block's): RptID, OptFlds, then SeqNum,
// TimeOfEntry, DatSet, BufOvfl, EntryID, ConfRev, SubSeqNum and
// MoreSegmentsFollow as far as their bits are set, the inclusion bit
// string, one data reference per included member when bit 5 is set
// (skipped), one value per included member, and one reason per included
// member when bit 3 is set. A value missing when wanted counts as absent.
// members (the dataset's members in order) give the entries' references.
// Segments are decoded one by one (the Client assembles them).
//
// Nothing is sized by the report's word alone: with members known, an
// inclusion bit string of another length than members fails before any
// entry is made; without them (the dataset could not be learnt), a report
// has at most as many entries as it carries values.
//
// Errors (wrapping ErrBadReport): "client: report of <n> values" for fewer
// than three, "client: report includes members of a dataset of <n>, not
// <m>" for the inclusion of another length.
[[nodiscard]] Result<Report> DecodeReport(const std::vector<mms::Value>& values, const RCB& rcb,
                                          std::span<const mms::VarRef> members);

namespace detail {
// The receiving end of a subscription, shared by it and the Client's
// report dispatch (report.cpp).
struct reportSink;
}  // namespace detail

// An enabled report control block. Refers to the Client without owning it:
// the Client must outlive it. Thread-safe.
class ReportSubscription {
 public:
  ReportSubscription(Client& c, RCB rcb, std::shared_ptr<detail::reportSink> sink);
  ~ReportSubscription();
  ReportSubscription(const ReportSubscription&) = delete;
  ReportSubscription& operator=(const ReportSubscription&) = delete;

  // The first call stops the delivery of this block's reports, writes
  // RptEna false and returns that write's error (as Client's RCB writes
  // do: "client: RCB write RptEna: <cause>" for a refusal, other errors
  // unchanged); the subscription is closed whatever the answer. Later
  // calls, also concurrent ones, write nothing and return no error.
  [[nodiscard]] Status Disable(const Context& ctx);

  // Disable has run.
  [[nodiscard]] bool Closed() const { return closed_.load(); }
  [[nodiscard]] const RCB& Block() const { return rcb_; }
  // Reports of this block that were dropped: not decodable as a report,
  // with an inclusion bit string that does not fit the dataset, or a
  // segment beyond what the dataset can hold.
  [[nodiscard]] uint64_t Dropped() const;

 private:
  Client* c_;  // not owned
  const RCB rcb_;
  std::shared_ptr<detail::reportSink> sink_;
  std::atomic<bool> disabling_{false};  // the run-once guard
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::client
