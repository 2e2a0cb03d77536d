/*
 * Enables reporting on control blocks and shows what arrives as a feed of text lines. Received
 * reports are turned into lines by the handler and put in a bounded queue; the listen command
 * takes one line, update appends it to the feed and issues listen again. Apart from that queue the
 * commands share no panel state: they work on copies and hand their results to update, which alone
 * changes subs and the feed. A block counts as enabled while subs holds its subscription.
 */
#include "ostrel/reports.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/time.hpp"
#include "ostrel/names.hpp"
#include "ostrel/styles.hpp"
#include "tui/ansi.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

namespace {

// Settings written on enable: sequence number, reason for inclusion,
// data-set name and configuration revision; data change, quality change
// and general interrogation.
constexpr unsigned kOptFlds = 282;
// 38 is 32 + 4 + 2, one bit for each of the three triggers named above, as 282 is 256 + 16 + 8 + 2
// for the four fields.
constexpr unsigned kTrgOps = 38;

// The offset is taken for the same instant that is converted, so the two agree even around a clock
// change.
std::string localClock() {
  Time now = Time::Now();
  Civil c = ToCivil(now, LocalOffset(now));
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

}  // namespace

bool lineQueue::offer(std::string line) {
  {
    std::lock_guard lk(mu_);
    // A full queue refuses the new line and keeps the old ones, so the receiving thread is never
    // held up by a slow UI.
    if (lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  // Notified after the lock is released, so the woken taker does not run straight into a held
  // mutex.
  cv_.notify_one();
  return true;
}

std::optional<std::string> lineQueue::take(std::stop_token st) {
  std::unique_lock lk(mu_);
  // The wait returns the predicate's value, so a line already queued is still handed out after a
  // stop request; nothing is returned only when the queue is empty as well.
  if (!cv_.wait(lk, st, [&] { return !lines_.empty(); })) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

size_t lineQueue::size() const {
  std::lock_guard lk(mu_);
  return lines_.size();
}

std::vector<rcbItem> rcbItems(const std::vector<model::ObjectReference>& refs) {
  std::vector<rcbItem> out;
  out.reserve(refs.size());
  for (const auto& r : refs) {
    auto path = r.Path();
    // The second path element tells the kind: BR is buffered, and anything else, a path too short
    // to have one included, counts as unbuffered. No reference is filtered out.
    out.push_back(rcbItem{r, path.size() > 1 && path[1] == "BR"});
  }
  return out;
}

std::vector<std::string> reportLines(const client::Report& r, const std::string& hhmmss) {
  std::vector<std::string> out;
  // One line more than there are entries, for the heading: 3 entries make 4 lines.
  out.reserve(r.entries.size() + 1);
  out.push_back(fmt::format("{}  {} seq={}{}", hhmmss, r.rptID, r.seqNum, r.partial ? " (partial: segments missing)" : ""));
  for (const auto& e : r.entries)
    out.push_back(fmt::format("    {} = {} ({})", e.ref.String(), e.value.String(), e.reason.String()));
  return out;
}

std::function<void(const client::Report&)> reportHandler(std::shared_ptr<lineQueue> q) {
  return [q = std::move(q)](const client::Report& r) {
    // The time is read once per report, but lines are offered singly. If 254 of 256 places are
    // taken and nobody takes a line meanwhile, a report of 4 lines gets its first 2 in and loses
    // the others.
    for (auto& line : reportLines(r, localClock())) (void)q->offer(std::move(line));
  };
}

int reportsPanel::listWidth(int w) { return std::max(2 * w / 5, 30); }

tui::Cmd reportsPanel::load(app& a) {
  return loadObjectsCmd(a.cl, "reports", &client::Client::ReportControlBlocks,
                        [](std::vector<model::ObjectReference> refs) -> tui::Msg { return rcbsLoadedMsg{rcbItems(refs)}; });
}

tui::Cmd reportsPanel::enable(app& a, const rcbItem& item) const {
  if (!a.cl) return nullptr;
  // Reference, client and queue are captured by value, so the command does not touch the panel
  // while it runs.
  return tui::ContextCmd(8s, [cl = a.cl, ref = item.ref, q = ch](const Context& ctx) -> reportEnabledMsg {
    client::RCB rcb = cl->GetRCB(ctx, ref);
    rcb.optFlds = model::OptFlds(kOptFlds);
    rcb.trgOps = model::TrgOps(kTrgOps);
    // Reports may reach the handler before update has seen the result of this command; their lines
    // then wait in the queue.
    auto s = cl->EnableReporting(ctx, rcb, reportHandler(q));
    if (!s) return reportEnabledMsg{ref, nullptr, s.error()};
    (void)cl->TriggerGI(ctx, rcb);
    // The outcome of the interrogation is not looked at: the block is reported as enabled either
    // way.
    return reportEnabledMsg{ref, *s, std::nullopt};
  });
}

tui::Cmd reportsPanel::gi(app& a, const model::ObjectReference& ref) const {
  if (!a.cl) return nullptr;
  return tui::ContextCmd(5s, [cl = a.cl, ref](const Context& ctx) -> statusMsg {
    client::RCB rcb = cl->GetRCB(ctx, ref);
    if (auto st = cl->TriggerGI(ctx, rcb); !st) return statusMsg{"GI failed: " + st.error().Text(), kStatusErr};
    return statusMsg{"general interrogation sent to " + ref.String(), kStatusOK};
  });
}

tui::Cmd reportsPanel::disable(std::shared_ptr<client::ReportSubscription> s) const {
  if (!s) return nullptr;
  return tui::ContextCmd(5s, [s = std::move(s)](const Context& ctx) -> statusMsg {
    // What happened, as it happened: a refused or unanswered write leaves
    // the block reporting on the device.
    if (auto st = s->Disable(ctx); !st) return statusMsg{"disable failed: " + st.error().Text(), kStatusErr};
    return statusMsg{"reporting disabled on " + s->Block().ref.String(), kStatusInfo};
  });
}

tui::Cmd reportsPanel::listen() const {
  return [q = ch](std::stop_token st) -> tui::Msg {
    auto line = q->take(st);
    // On a stop the empty message is no reportLineMsg, so update issues no further listen and the
    // chain ends.
    if (!line) return tui::Msg{};
    return reportLineMsg{std::move(*line)};
  };
}

void reportsPanel::append(std::string line) {
  feed.push_back(std::move(line));
  // Cuts from the front down to the newest kFeedLines: with 501 lines just the oldest goes.
  if (feed.size() > kFeedLines) feed.erase(feed.begin(), feed.end() - static_cast<std::ptrdiff_t>(kFeedLines));
}

// The next listen is issued only when update handles a line. If one were withheld while another
// tab is active, the chain would break and the queue would fill up.
bool reportsPanel::takesInBackground(const tui::Msg& msg) const { return tui::MsgAs<reportLineMsg>(msg) != nullptr; }

std::shared_ptr<client::ReportSubscription> reportsPanel::subscription(const model::ObjectReference& ref) const {
  for (const auto& s : subs) {
    if (s->Block().ref == ref) return s;
  }
  return nullptr;
}

std::shared_ptr<client::ReportSubscription> reportsPanel::target() const {
  // The cursor may point past the end, since a reload can shorten rcbs and an empty list has it at
  // 0.
  if (list.cursor >= 0 && list.cursor < static_cast<int>(rcbs.size())) {
    if (auto s = subscription(rcbs[static_cast<size_t>(list.cursor)].ref)) return s;
  }
  // update appends each newly enabled block, so the last element is the one enabled most recently.
  return subs.empty() ? nullptr : subs.back();
}

tui::Cmd reportsPanel::update(app& a, const tui::Msg& msg) {
  // Counted before the messages are handled; this stays right for the keys because the branch that
  // replaces rcbs returns.
  const int n = static_cast<int>(rcbs.size());
  if (const auto* m = tui::MsgAs<rcbsLoadedMsg>(msg)) {
    rcbs = m->rcbs;
    a.status = fmt::format("{} report control blocks", rcbs.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<reportEnabledMsg>(msg)) {
    if (m->err) {
      a.status = "enable failed: " + m->err->Text();
      a.statusKind = kStatusErr;
      return nullptr;
    }
    // Enabling a block again replaces its subscription in the client; the
    // older one is only forgotten here (disabling it would end the new one).
    std::erase_if(subs, [&](const auto& s) { return s->Block().ref == m->ref; });
    if (m->sub) subs.push_back(m->sub);
    // Appended before the first listen is issued, so for the first block this line stands above
    // its reports.
    append(okStyle.Render("● enabled " + m->ref.String()));
    a.status = "reporting enabled on " + m->ref.String();
    a.statusKind = kStatusOK;
    // One listener takes the lines of every block, in their order.
    if (listening) return nullptr;
    // Nothing here sets this back, as each line renews the chain. A second chain would take lines
    // alongside the first, and their order could be lost.
    listening = true;
    return listen();
  }
  if (const auto* m = tui::MsgAs<reportLineMsg>(msg)) {
    append(m->line);
    return listen();
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (name == "up" || name == "k") {
    list.move(-1, n);
  } else if (name == "down" || name == "j") {
    list.move(1, n);
  } else if (name == "e" || name == "enter") {
    // The list may have changed since it was last drawn, so the cursor is brought into range
    // before it is used as an index.
    list.count = n;
    list.clamp();
    if (n > 0) return enable(a, rcbs[static_cast<size_t>(list.cursor)]);
  } else if (name == "g") {
    auto s = target();
    if (!s) {
      a.status = "enable a report first";
      a.statusKind = kStatusErr;
      return nullptr;
    }
    return gi(a, s->Block().ref);
  } else if (name == "x") {
    auto s = target();
    if (!s) return nullptr;
    // Must come before the move below, which empties s. The local pointer keeps the subscription
    // alive once it has left subs.
    std::erase(subs, s);
    return disable(std::move(s));
  } else if (name == "c") {
    feed.clear();
  }
  return nullptr;
}

tui::Cmd reportsPanel::click(app& a, int x, int y) {
  if (x >= listWidth(a.w)) return nullptr;
  const int n = static_cast<int>(rcbs.size());
  if (!list.clickRow(y, n)) return nullptr;
  // A press on a block does the same as "e": it selects and enables at once.
  return enable(a, rcbs[static_cast<size_t>(list.cursor)]);
}

tui::Cmd reportsPanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(rcbs.size()));
  return nullptr;
}

std::string reportsPanel::view(app&, rect r) {
  const int L = listWidth(r.w);
  // One column stays blank between the panes: w 120 gives 48 + 1 + 71.
  const int right = r.w - L - 1;
  const int R = std::max(r.h - 3, 1);
  std::string left = list.render(static_cast<int>(rcbs.size()), std::max(L - 2, 1), R, [&](int i) {
    const rcbItem& it = rcbs[static_cast<size_t>(i)];
    const auto s = subscription(it.ref);
    std::string row = (s ? okStyle.Render("● ") : std::string("  ")) + it.ref.String() + " " +
                      dimStyle.Render(it.buffered ? "BRCB" : "URCB");
    // Reports the client could not take (malformed, or not fitting the dataset).
    if (s && s->Dropped() > 0) row += " " + warnStyle.Render(fmt::format("{} dropped", s->Dropped()));
    return row;
  });
  std::string text;
  if (feed.empty()) {
    text = dimStyle.Render("select an RCB and press e to enable reporting");
  } else {
    // The newest rows stay in view: the last R lines, wrapped to the pane,
    // of which the last R rows are shown.
    const int inner = std::max(right - 2, 1);
    std::vector<std::string> rows;
    for (size_t i = feed.size() > static_cast<size_t>(R) ? feed.size() - static_cast<size_t>(R) : 0; i < feed.size();
         ++i) {
      std::string wrapped = tui::LineWidth(feed[i]) > inner ? tui::Wrap(feed[i], inner) : feed[i];
      for (auto part : tui::SplitLines(wrapped)) rows.emplace_back(part);
    }
    // Wrapping may have made more than R rows: if 3 of 20 lines took two rows each, there are 23
    // and the first 3 are skipped.
    size_t first = rows.size() > static_cast<size_t>(R) ? rows.size() - static_cast<size_t>(R) : 0;
    for (size_t i = first; i < rows.size(); ++i) {
      if (i > first) text += '\n';
      text += rows[i];
    }
  }
  return twoPane(left, text, L, right, R) + "\n" +
         faintStyle.Render("↑↓ select · e enable+GI · g GI · x disable · c clear feed");
}

}  // namespace ostrel::explorer
