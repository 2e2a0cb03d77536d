// The Reports tab: the device's report control blocks, reporting enabled
// on one of them (with a general interrogation right after), further
// interrogations, disabling, and the received reports as a feed of lines.
//
// Reports cross from the client's receiving thread to the UI through a
// queue of text lines: the report handler offers lines without waiting
// (a full queue drops them) and one listen command at a time takes them,
// for every enabled block together, so that lines keep their order. The
// listen chain's lines reach the panel also while another tab is active
// (takesInBackground), so the chain never ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "client/report.hpp"
#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"

namespace ostrel::explorer {

// A bounded queue of text lines shared by the report handler (any thread)
// and the listen command. Thread-safe.
class lineQueue {
 public:
  explicit lineQueue(size_t capacity) : capacity_(capacity) {}

  // Adds line unless the queue is full; never waits. False: dropped.
  bool offer(std::string line);
  // The oldest line, waiting for one; nothing when stop is requested first.
  std::optional<std::string> take(std::stop_token st);
  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards lines_
  std::condition_variable_any cv_;
  std::deque<std::string> lines_;
};

// Capacity of the report-line queue.
inline constexpr size_t kReportQueueLines = 256;
// Lines kept in the feed.
inline constexpr size_t kFeedLines = 500;

// One report control block of the list.
struct rcbItem {
  model::ObjectReference ref;  // LD/LN.RP.name or LD/LN.BR.name
  bool buffered = false;       // FC BR

  friend bool operator==(const rcbItem&, const rcbItem&) = default;
};

// Result of the load command.
struct rcbsLoadedMsg {
  std::vector<rcbItem> rcbs;
};

// Result of the enable command.
struct reportEnabledMsg {
  model::ObjectReference ref;
  std::shared_ptr<client::ReportSubscription> sub;
  std::optional<Error> err;
};

// One line taken from the queue by the listen command.
struct reportLineMsg {
  std::string line;
};

// The control blocks among the references of a name-list walk.
std::vector<rcbItem> rcbItems(const std::vector<model::ObjectReference>& refs);

// The feed lines of one report received at clock time hhmmss ("14:03:07"):
// "<time>  <RptID> seq=<SeqNum>" (with " (partial: segments missing)" for
// a report whose segments did not all arrive), then
// "    <ref> = <value> (<reason>)" per entry.
std::vector<std::string> reportLines(const client::Report& r, const std::string& hhmmss);

// The report handler: offers the lines of each report, stamped with the
// local time of reception, to q without waiting.
std::function<void(const client::Report&)> reportHandler(std::shared_ptr<lineQueue> q);

class reportsPanel : public panel {
 public:
  explicit reportsPanel(std::shared_ptr<lineQueue> q = std::make_shared<lineQueue>(kReportQueueLines))
      : ch(std::move(q)) {}

  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Reports"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;
  bool takesInBackground(const tui::Msg& msg) const override;

  // The commands of the panel.
  tui::Cmd enable(app& a, const rcbItem& item) const;
  tui::Cmd gi(app& a, const model::ObjectReference& ref) const;
  tui::Cmd disable(std::shared_ptr<client::ReportSubscription> s) const;
  tui::Cmd listen() const;

  // The subscription of ref, or null when ref is not enabled.
  std::shared_ptr<client::ReportSubscription> subscription(const model::ObjectReference& ref) const;
  // The block "g" and "x" act on: the one under the cursor when it is
  // enabled, else the one enabled last; null when none is.
  std::shared_ptr<client::ReportSubscription> target() const;

  // Columns of the list pane in a content area w columns wide.
  static int listWidth(int w);

  listbox list;
  std::vector<rcbItem> rcbs;
  std::vector<std::string> feed;  // oldest first, at most kFeedLines
  // The enabled blocks, in the order they were enabled (one each).
  std::vector<std::shared_ptr<client::ReportSubscription>> subs;
  std::shared_ptr<lineQueue> ch;
  bool listening = false;  // the listen chain runs (it is started once)

 private:
  void append(std::string line);
};

}  // namespace ostrel::explorer
