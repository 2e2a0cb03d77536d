/*
 * Listens for GOOSE on a chosen interface and shows the streams heard there, with details of the
 * selected one. A name confirmed in the input goes to listen, which replaces the subscriber and
 * starts a chain of ticks. On each tick update empties the event queue, refreshes streams and
 * schedules the next tick; the drawing and mouse code reads streams and never the subscriber's
 * events. The chain ends at the first tick that finds no subscriber, and ticking records whether
 * one is pending.
 */
#include "ostrel/goosetab.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "client/limits.hpp"
#include "ostrel/goose.hpp"
#include "ostrel/styles.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

goosePanel::goosePanel() {
  input.prompt = "interface: ";
  input.placeholder = "eth0";
  input.charLimit = 15;  // IFNAMSIZ - 1
  // Few events are kept: the tab reads the stream states, not the events.
  open = [](const std::string& name) { return goose::Subscriber::Open(name, {.queueCapacity = 16, .reportMalformed = false}); };
}

// Shared by click and view, so that the clickable area follows the drawn pane.
int goosePanel::listWidth(int w) { return sidePaneWidth(w, 36); }

bool goosePanel::ownsKey(const std::string& name) const {
  (void)name;
  // While a name is typed, every key is claimed, so that characters with a meaning elsewhere, such
  // as "[" or "i", can go into the input.
  return editing;
}

bool goosePanel::takesInBackground(const tui::Msg& msg) const {
  const auto* t = tui::MsgAs<gooseTickMsg>(msg);
  // update schedules the next tick, so a tick that got lost while another tab is shown would end
  // the refresh. Comparing the pointer accepts only this panel's own ticks.
  return t != nullptr && t->panel == this;
}

tui::Cmd goosePanel::load(app& a) {
  (void)a;
  // Asks for an interface on the first visit; once one has been chosen, loading again changes
  // nothing.
  if (iface.empty() && !editing) {
    editing = true;
    input.Focus();
  }
  return nullptr;
}

tui::Cmd goosePanel::listen(app& a, const std::string& name) {
  // The old subscriber, its streams and the cursor go before the new one is opened, so a failure
  // cannot leave streams of the former interface on screen.
  if (sub) sub->Close();
  sub.reset();
  streams.clear();
  list = listbox{};
  // Set before the open, so that a name that failed is still shown and can be corrected with "i".
  iface = name;
  auto s = open(name);
  if (!s) {
    a.status = "GOOSE: " + client::Printable(s.error().Text());
    a.statusKind = kStatusErr;
    return nullptr;
  }
  sub = std::move(*s);
  a.status = "GOOSE: listening on " + client::Printable(name);
  a.statusKind = kStatusOK;
  // A tick still pending from the previous interface picks up the new subscriber. Starting another
  // here would leave two chains running and refresh twice as often with each switch.
  if (ticking) return nullptr;
  ticking = true;
  return tui::Tick(500ms, [p = this] { return gooseTickMsg{p}; });
}

tui::Cmd goosePanel::update(app& a, const tui::Msg& msg) {
  if (tui::MsgAs<gooseTickMsg>(msg) != nullptr) {
    if (!sub) {
      // Lets the next successful listen start a new chain.
      ticking = false;
      return nullptr;
    }
    // The events are not needed here: the stream states say it all.
    while (sub->TryNext()) {
    }
    streams = sub->Streams();
    list.count = static_cast<int>(streams.size());
    // The number of streams can differ from the last tick, so the cursor is brought back into
    // range before view uses it as an index.
    list.clamp();
    return tui::Tick(500ms, [p = this] { return gooseTickMsg{p}; });
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (editing) {
    if (name == "enter") {
      editing = false;
      input.Blur();
      const std::string v = input.Value();
      // An empty name closes the input and leaves a running subscription alone.
      if (v.empty()) return nullptr;
      return listen(a, v);
    }
    if (name == "esc") {
      editing = false;
      input.Blur();
      // Drops the unfinished edit; the subscription goes on as before.
      input.SetValue(iface);
      return nullptr;
    }
    return input.Update(msg);
  }
  if (name == "i") {
    editing = true;
    input.SetValue(iface);
    input.Focus();
    return nullptr;
  }
  if (name == "up" || name == "k") list.move(-1, static_cast<int>(streams.size()));
  if (name == "down" || name == "j") list.move(1, static_cast<int>(streams.size()));
  return nullptr;
}

tui::Cmd goosePanel::click(app& a, int x, int y) {
  // Row 0 holds the interface line, so list rows are counted from the one below it.
  if (x < listWidth(a.w) && y >= 1) list.clickRow(y - 1, static_cast<int>(streams.size()));
  return nullptr;
}

tui::Cmd goosePanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(streams.size()));
  return nullptr;
}

std::string goosePanel::view(app& a, rect r) {
  (void)a;
  const int L = listWidth(r.w);
  const int right = r.w - L - 1;
  const int R = std::max(r.h - 4, 1);
  std::string head = editing ? input.View()
                             : (iface.empty() ? dimStyle.Render("no interface: press i")
                                              : "interface: " + okStyle.Render(client::Printable(iface)));
  std::string left = list.render(static_cast<int>(streams.size()), L - 2, R, [&](int i) {
    const auto& s = streams[static_cast<size_t>(i)];
    const std::string st = gooseStateWord(s);
    const tui::Style& style = st == "ok" ? okStyle : st == "stale" ? errStyle : warnStyle;
    return fmt::format("{} {} {}", style.Render(fmt::format("{:<7}", st)), appIDText(s.key.appID),
                       client::Printable(s.key.gocbRef));
  });
  std::string text;
  // With no streams the cursor is not below the size, and the hint in the else branch is shown
  // instead of indexing an empty list.
  if (list.cursor < static_cast<int>(streams.size())) {
    const auto& s = streams[static_cast<size_t>(list.cursor)];
    // Relies on each listed stream having a last frame.
    const goose::Frame& f = *s.last;
    const goose::Pdu& p = f.pdu;
    auto line = [&](std::string_view label, const std::string& v) {
      text += fmt::format("{:<10}: {}\n", label, v);
    };
    text += headStyle.Render(client::Printable(s.key.gocbRef)) + "\n";
    line("state", gooseStateWord(s) + (s.anomalies.Any() ? " (" + s.anomalies.String() + ")" : ""));
    line("APPID", appIDText(f.appID));
    line("source", goose::FormatMAC(f.src) + " → " + goose::FormatMAC(f.dst));
    if (f.vlan) line("VLAN", fmt::format("{} priority {}", f.vlan->id, f.vlan->priority));
    line("datSet", client::Printable(p.datSet));
    line("goID", client::Printable(p.goID));
    line("stNum", fmt::format("{}  sqNum {}", p.stNum, p.sqNum));
    line("TTL", fmt::format("{} ms", p.timeAllowedToLive));
    line("changed", p.t.Type() == mms::Type::UTCTime ? FormatRFC3339(p.t.Time()) : "-");
    line("confRev", fmt::format("{}{}{}", p.confRev, p.ndsCom ? "  ndsCom" : "", f.Simulated() ? "  simulation" : ""));
    line("frames", fmt::format("{}  changes {}  lost {}", s.frames, s.changes, s.lost));
    text += "\n" + headStyle.Render(fmt::format("values ({})", p.allData.size())) + "\n";
    for (size_t i = 0; i < p.allData.size(); ++i) {
      text += fmt::format("{:>3}  {}\n", i, client::Printable(p.allData[i].String()));
    }
  } else {
    // After a failed open there is no subscriber either, so the text asks for an interface again.
    text = dimStyle.Render(sub ? "no GOOSE stream seen yet" : "choose an interface to listen on: press i");
  }
  return head + "\n" + twoPane(left, text, L, right, R) + "\n" +
         faintStyle.Render("i interface · ↑↓ select stream · needs CAP_NET_RAW · tab/[ ] switch tabs");
}

}  // namespace ostrel::explorer
