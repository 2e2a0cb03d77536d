/*
 * Runs the explorer as a message loop: Init starts a connection or opens the connect form, Update
 * takes one message and may return a command, and View draws the current state. Update passes
 * messages down a fixed path: the shell's own messages, results claimed in the background, an open
 * dialog, the connect form until a connection exists, and then the mouse and key handlers or the
 * active panel. Mouse handling relies on the rows that mainView draws, so the two layouts have to
 * change together. The position of a panel in the vector serves as tab number, digit key and key
 * of the loaded map.
 */
#include "ostrel/app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ostrel/browse.hpp"
#include "ostrel/controls.hpp"
#include "ostrel/datasets.hpp"
#include "ostrel/dialogs.hpp"
#include "ostrel/files.hpp"
#include "ostrel/goosetab.hpp"
#include "ostrel/logs.hpp"
#include "ostrel/reports.hpp"
#include "ostrel/settings.hpp"
#include "ostrel/styles.hpp"
#include "tui/ansi.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

namespace {

constexpr std::string_view kFooter =
    "tab/1-8 switch  R refresh  ? help  q quit  ·  mouse: click tabs & rows, wheel scrolls";

// Adds blanks until the line covers width display columns. It does not cut, so text that may be
// too wide has to be truncated or wrapped beforehand.
void padTo(std::string& line, int width) {
  int have = tui::LineWidth(line);
  if (have < width) line.append(static_cast<size_t>(width - have), ' ');
}

// The panel's view as exactly `rows` lines of exactly `width` columns:
// longer lines wrap, missing rows are blank, surplus rows are cut.
std::string fit(std::string_view view, int width, int rows) {
  std::string out;
  int n = 0;
  auto add = [&](std::string_view line) {
    // One wrapped line can give more parts than there are rows left, so the limit is tested for
    // each part and not just in the loop below.
    if (n == rows) return;
    if (n > 0) out += '\n';
    std::string l(line);
    padTo(l, width);
    out += l;
    ++n;
  };
  for (auto line : tui::SplitLines(view)) {
    if (n == rows) break;
    if (tui::LineWidth(line) > width) {
      std::string wrapped = tui::Wrap(line, width);
      for (auto part : tui::SplitLines(wrapped)) add(part);
    } else {
      add(line);
    }
  }
  while (n < rows) add("");
  return out;
}

}  // namespace

app::app(std::string addr_, std::string password_, bool tlsOn_, std::vector<std::unique_ptr<panel>> panels_)
    : addr(std::move(addr_)), password(std::move(password_)), tlsOn(tlsOn_), panels(std::move(panels_)) {}

app::~app() = default;

tui::Cmd app::connect() const { return connectCmd(addr, password, tlsOn, caFile); }

tui::Cmd app::Init() {
  if (!addr.empty()) {
    status = "connecting to " + addr + " ...";
    statusKind = kStatusInfo;
    return connect();
  }
  connForm = newConnectForm(addr, password, tlsOn);
  return nullptr;
}

// The shell's own messages are tested first, so that an open dialog cannot swallow a status text,
// a resize or a connection result.
tui::Cmd app::Update(const tui::Msg& msg) {
  if (const auto* s = tui::MsgAs<statusMsg>(msg)) {
    status = s->text;
    statusKind = s->kind;
    return nullptr;
  }
  if (const auto* ws = tui::MsgAs<tui::WindowSizeMsg>(msg)) {
    w = ws->width;
    h = ws->height;
    // Row 0 holds the title and row 1 the tab bar, so the panel's content starts on row 2.
    contentTop = 2;
    return nullptr;
  }
  if (const auto* r = tui::MsgAs<connResultMsg>(msg)) {
    if (r->err) {
      status = "connect failed: " + r->err->Text();
      statusKind = kStatusErr;
      // An attempt started by Init has no form yet, so one is opened here for the next try; a form
      // that is already open is kept as it is.
      if (!connForm) connForm = newConnectForm(addr, password, tlsOn);
      return nullptr;
    }
    cl = r->cl;
    ident = r->ident;
    connected = true;
    connForm.reset();
    status = "connected to " + addr;
    statusKind = kStatusOK;
    return loadActive();
  }
  // The first panel in tab order that claims the result gets it, and neither the dialog nor the
  // active panel sees it then.
  if (tui::MsgAs<tui::KeyMsg>(msg) == nullptr && tui::MsgAs<tui::MouseMsg>(msg) == nullptr) {
    for (auto& p : panels) {
      if (p->takesInBackground(msg)) return p->update(*this, msg);
    }
  }
  const auto* key = tui::MsgAs<tui::KeyMsg>(msg);
  // Tested ahead of the dialog, the form and the panels, so ctrl+c quits whichever of them is
  // taking input.
  if (key != nullptr && key->String() == "ctrl+c") return tui::Quit();
  if (dialog) {
    // The dialog may replace itself through a; keep it alive for the call.
    std::unique_ptr<explorer::dialog> d = std::move(dialog);
    dialogResult res = d->update(*this, msg);
    // The dialog goes back when it stays open and set no successor. If its update opened another
    // one, that one stays and the old one is destroyed on return.
    if (!res.closed && !dialog) dialog = std::move(d);
    return res.cmd;
  }
  // On a screen that shows only its size, a click has nothing to hit.
  if (tooSmall() && tui::MsgAs<tui::MouseMsg>(msg) != nullptr) return nullptr;
  if (!connected) {
    if (connForm) return connForm->update(*this, msg);
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<tui::MouseMsg>(msg)) return handleMouse(*m);
  if (key != nullptr) return handleKey(*key);
  if (panels.empty()) return nullptr;
  // A result that nobody claimed above goes to the panel active on its arrival, even if another
  // panel started the command.
  return panels[static_cast<size_t>(active)]->update(*this, msg);
}

tui::Cmd app::loadActive() {
  if (panels.empty() || loaded[active]) return nullptr;
  // Set before the load has finished, so that leaving the tab and coming back does not start a
  // second retrieval. The mark also stays after a failed load; the R key calls load directly and
  // ignores it.
  loaded[active] = true;
  return panels[static_cast<size_t>(active)]->load(*this);
}

tui::Cmd app::activate(int index) {
  active = index;
  return loadActive();
}

tui::Cmd app::handleKey(const tui::KeyMsg& k) {
  const int n = static_cast<int>(panels.size());
  if (n == 0) return nullptr;
  const std::string name = k.String();
  panel& p = *panels[static_cast<size_t>(active)];
  // The panel has first claim on a key: while the Browse filter is being typed, q goes into the
  // filter instead of quitting.
  if (p.ownsKey(name)) return p.update(*this, k);
  if (name == "tab" || name == "]") return activate((active + 1) % n);
  // Adding n - 1 steps back without going negative: with 8 panels, tab 0 gives (0 + 7) % 8 = 7.
  if (name == "shift+tab" || name == "[") return activate((active + n - 1) % n);
  // Digits count from 1 and indexes from 0. With 8 panels "9" fails the test and ends up in the
  // panel's update like other unclaimed keys.
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '9' && name[0] - '0' <= n) return activate(name[0] - '1');
  if (name == "q") return tui::Quit();
  if (name == "?") {
    dialog = std::make_unique<helpDialog>();
    return nullptr;
  }
  if (name == "R") return panels[static_cast<size_t>(active)]->load(*this);
  return panels[static_cast<size_t>(active)]->update(*this, k);
}

tui::Cmd app::handleMouse(const tui::MouseMsg& m) {
  if (panels.empty()) return nullptr;
  panel& p = *panels[static_cast<size_t>(active)];
  if (m.IsWheel()) return p.wheel(*this, m.button == tui::MouseButton::WheelUp);
  if (m.button != tui::MouseButton::Left || m.action != tui::MouseAction::Press) return nullptr;
  if (m.y == 1) {
    auto ranges = tabRanges();
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (m.x >= ranges[i].first && m.x < ranges[i].second) return activate(static_cast<int>(i));
    }
    return nullptr;
  }
  // The last two rows are the status line and the footer. With h = 24 the panel owns rows 2 to 21,
  // the h - 4 rows that mainView gives it, and sees them as 0 to 19.
  if (m.y >= contentTop && m.y < h - 2) return p.click(*this, m.x, m.y - contentTop);
  return nullptr;
}

namespace {

std::string tabLabel(int n, const panel& p) { return fmt::format(" {} {} ", n, p.title()); }

}  // namespace

// Has to use the same labels and styles as the tab bar in mainView, because the widths are
// measured on the rendered text. Each range starts where the previous one ends, so a column
// belongs to at most one tab.
std::vector<std::pair<int, int>> app::tabRanges() const {
  std::vector<std::pair<int, int>> out;
  int start = 0;
  for (size_t i = 0; i < panels.size(); ++i) {
    const tui::Style& st = static_cast<int>(i) == active ? activeTabStyle : tabStyle;
    int width = tui::StringWidth(st.Render(tabLabel(static_cast<int>(i) + 1, *panels[i])));
    out.emplace_back(start, start + width);
    start += width;
  }
  return out;
}

std::string app::overlay(std::string screen) {
  if (!dialog) return screen;
  // Two thirds of the screen: 90 columns give a box width of 60.
  int dw = 2 * w / 3 >= 40 ? 2 * w / 3 : std::min(w - 4, 60);
  int dh = 2 * h / 3;
  std::string box = dialog->view(*this, std::max(dw, 1), dh);
  std::string placed = tui::Place(w, h, tui::Center, tui::Center, box);
  // The status line stays readable on the bottom row when the box leaves
  // it free: a dialog that stays open on bad input says why only there.
  auto lines = tui::SplitLines(placed);
  // The last line is the bottom row of the screen only if the placed text has exactly h lines.
  if (h < 2 || static_cast<int>(lines.size()) != h) return placed;
  // Style sequences are removed first, since they would make a blank row look occupied.
  if (tui::StripANSI(lines.back()).find_first_not_of(' ') != std::string::npos) return placed;
  size_t lastStart = placed.size() - lines.back().size();
  return placed.substr(0, lastStart) + statusLine();
}

std::string app::View() {
  if (w == 0) return "ostrel: starting...";
  // Tested before the dialog is drawn: an open dialog is hidden on a small screen but stays open
  // and still receives keys.
  if (tooSmall()) return tooSmallView();
  if (!connected) return overlay(disconnectedView());
  return overlay(mainView());
}

std::string app::tooSmallView() const {
  // The longest of these that fits: the size needed is what matters.
  const std::string texts[] = {
      fmt::format("terminal too small: {}×{}, ostrel needs at least {}×{}", w, h, kMinWidth, kMinHeight),
      fmt::format("too small: needs {}×{}", kMinWidth, kMinHeight),
      fmt::format("needs {}×{}", kMinWidth, kMinHeight),
      fmt::format("{}×{}", kMinWidth, kMinHeight),
  };
  std::string text;
  // The texts run from long to short. At 20 columns the second needs 22 and is passed over, and
  // "needs 64×18" with 11 is taken; if none fits, the screen stays blank.
  for (const std::string& t : texts) {
    if (tui::LineWidth(t) <= w) {
      text = t;
      break;
    }
  }
  return tui::Place(std::max(w, 1), std::max(h, 1), tui::Center, tui::Center, text);
}

std::string app::statusLine() const {
  std::string text;
  // Cutting to w - 1 leaves one column for the ellipsis, so the line stays within w.
  if (w > 1) text = tui::LineWidth(status) > w ? tui::Truncate(status, w - 1, "") + "…" : status;
  padTo(text, w);
  const tui::Style& st = statusKind == kStatusOK ? statusOKStyle : statusKind == kStatusErr ? statusErrStyle : statusStyle;
  return st.Render(text);
}

std::string app::disconnectedView() {
  // The status line stays visible on the bottom row, so that the progress
  // and the failures of connection attempts can be read.
  const int bodyRows = std::max(h - 1, 1);
  std::string body = connForm ? connForm->view(*this, w, bodyRows) : std::string("ostrel: not connected");
  if (h < 2) return body;
  std::string out;
  int n = 0;
  for (auto line : tui::SplitLines(body)) {
    if (n > 0) out += '\n';
    out.append(line);
    ++n;
  }
  for (; n < bodyRows; ++n) out += '\n';
  return out + "\n" + statusLine();
}

std::string app::mainView() {
  std::string head = "ostrel";
  if (!ident.empty()) head += "  ·  " + ident;
  head += "  ·  " + addr;
  // One row whatever the width: the tab bar is on row 1.
  if (tui::LineWidth(head) > w - 2) head = tui::Truncate(head, std::max(w - 3, 0), "") + (w >= 3 ? "…" : "");
  std::string out = titleStyle.Width(w).MaxWidth(w).Render(head);

  std::string tabs;
  for (size_t i = 0; i < panels.size(); ++i) {
    const tui::Style& st = static_cast<int>(i) == active ? activeTabStyle : tabStyle;
    tabs += st.Render(tabLabel(static_cast<int>(i) + 1, *panels[i]));
  }
  tabs = tui::Truncate(tabs, w);
  padTo(tabs, w);
  out += "\n" + tabs;

  // Title, tab bar, status line and footer take the other four rows. fit holds the panel to this
  // height, so a view that returns too much or too little does not move the rows below it.
  const int ch = std::max(h - 4, 1);
  std::string content = panels.empty() ? std::string() : panels[static_cast<size_t>(active)]->view(*this, rect{w, ch});
  out += "\n" + fit(content, w, ch);

  out += "\n" + statusLine();
  std::string footer = tui::Truncate(kFooter, w);
  padTo(footer, w);
  out += "\n" + faintStyle.Render(footer);
  return out;
}

std::unique_ptr<app> newApp(std::string addr, std::string password, bool tlsOn, std::string caFile) {
  std::vector<std::unique_ptr<panel>> panels;
  panels.push_back(std::make_unique<browsePanel>());
  panels.push_back(std::make_unique<reportsPanel>());
  panels.push_back(std::make_unique<datasetsPanel>());
  panels.push_back(std::make_unique<controlsPanel>());
  panels.push_back(std::make_unique<settingsPanel>());
  panels.push_back(std::make_unique<filesPanel>());
  panels.push_back(std::make_unique<logsPanel>());
  panels.push_back(std::make_unique<goosePanel>());
  auto a = std::make_unique<app>(std::move(addr), std::move(password), tlsOn, std::move(panels));
  // Read each time connect() builds its command, so it has to be set before Init runs.
  a->caFile = std::move(caFile);
  return a;
}

tui::Cmd loadObjectsCmd(std::shared_ptr<client::Client> cl, std::string what, directoryFn fn,
                        std::function<tui::Msg(std::vector<model::ObjectReference>)> make) {
  if (!cl) return nullptr;
  // The command holds its own share of the client and calls make itself, so make runs as part of
  // the command and must not touch app or its panels.
  return tui::ContextCmd(std::chrono::seconds(15), [cl = std::move(cl), what = std::move(what), fn,
                                                    make = std::move(make)](const Context& ctx) -> tui::Msg {
    auto refs = walkClient(*cl, ctx, fn);
    if (!refs) return statusMsg{what + ": " + refs.error().Text(), kStatusErr};
    return make(std::move(*refs));
  });
}

}  // namespace ostrel::explorer
