/*
 * Lists a device's logs and shows the entries of the selected one. Work that needs the client runs
 * in commands, whose results come back to update as messages: load fills refs, query fills
 * entries. The keys + and - change only the window; the entries on screen stay as they are until
 * the next query.
 */
#include "ostrel/logs.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "ostrel/names.hpp"
#include "ostrel/styles.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

int logsPanel::listWidth(int w) { return sidePaneWidth(w, 30); }

tui::Cmd logsPanel::load(app& a) {
  return loadObjectsCmd(a.cl, "logs", &client::Client::LogControlBlocks,
                        [](std::vector<model::ObjectReference> refs) -> tui::Msg { return logsLoadedMsg{std::move(refs)}; });
}

tui::Cmd logsPanel::query(app& a) {
  const model::ObjectReference* sel = selectedRef(list, refs);
  if (sel == nullptr) return nullptr;
  // Copied, because the command runs later and a reload may have replaced refs by then.
  const model::ObjectReference ref = *sel;
  a.status = "querying " + ref.String() + " ...";
  a.statusKind = kStatusInfo;
  if (!a.cl) return nullptr;
  // The command takes the window as it is at the key press, so changing it while a query runs does
  // not affect that query. The clock is captured as a plain pointer and must outlive the command.
  return tui::ContextCmd(15s, [cl = a.cl, ref, w = window, c = clock](const Context& ctx) {
    // Read once, so that both ends of the interval come from the same instant.
    Time end = c->Now();
    auto got = cl->QueryLogByTime(ctx, ref, end.Add(-w), end);
    if (!got) return logQueriedMsg{{}, got.error(), 0};
    return logQueriedMsg{std::move(got->entries), std::nullopt, got->pages};
  });
}

tui::Cmd logsPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<logsLoadedMsg>(msg)) {
    refs = m->refs;
    a.status = fmt::format("{} logs", refs.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<logQueriedMsg>(msg)) {
    // A failed query leaves the entries of the previous one on screen.
    if (m->err) {
      a.status = "query log: " + m->err->Text();
      a.statusKind = kStatusErr;
      return nullptr;
    }
    entries = m->entries;
    a.status = fmt::format("{} log entries ({} {})", entries.size(), m->pages, m->pages == 1 ? "page" : "pages");
    a.statusKind = kStatusOK;
    return nullptr;
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (moveKey(list, name, static_cast<int>(refs.size()))) return nullptr;
  if (name == "enter" || name == "r") {
    return query(a);
  } else if (name == "+") {
    // Doubling stops where the duration could no longer hold the result.
    if (window <= Duration::max() / 2) window *= 2;
  } else if (name == "-") {
    // The test comes before the halving, so the window can end below a minute: from 1 h it goes
    // through 30, 15, 7.5, 3.75 and 1.875 min to 56.25 s and stays there.
    if (window > 1min) window /= 2;
  }
  return nullptr;
}

tui::Cmd logsPanel::click(app& a, int x, int y) {
  // clickRef has already moved the cursor when query reads the selection, so one press both
  // selects and queries.
  return clickRef(list, refs, x, y, listWidth(a.w)) ? query(a) : nullptr;
}

tui::Cmd logsPanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(refs.size()));
  return nullptr;
}

std::string logsPanel::view(app&, rect r) {
  const int L = listWidth(r.w);
  const int right = r.w - L - 1;
  // Two border rows and the hint line are taken off the height, with at least one row left.
  const int R = std::max(r.h - 3, 1);
  std::string left = refPane(list, refs, L, R);
  std::string text = dimStyle.Render("window: last " + FormatDuration(window) + " (+/- to change)") + "\n";
  if (entries.empty()) {
    text += "\n" + dimStyle.Render("select a log and press enter to query");
  } else {
    for (const auto& e : entries) {
      Civil c = ToCivil(e.occurrenceTime);
      text += "\n" + dimStyle.Render(fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second)) + "  " +
              accentStyle.Render(Hex(e.entryID));
      for (const auto& v : e.variables) text += "\n    " + v.tag + " = " + okStyle.Render(v.value.String());
    }
  }
  return twoPane(left, text, L, right, R) + "\n" + faintStyle.Render("↑↓ select · enter/r query · +/- window");
}

}  // namespace ostrel::explorer
