/*
 * Runs the connect dialog and the command that opens the connection. Keys and mouse presses reach
 * update, which moves the focus, toggles TLS or calls submit; submit copies the form into the app
 * and starts the app's connect. connectCmd dials, asks for the identity and delivers both as one
 * message. view draws the dialog and records where its parts landed, and update tests mouse
 * presses against those rectangles, so a press is judged by the last drawing.
 */
#include "ostrel/connect.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "client/client.hpp"
#include "net/tls.hpp"
#include "ostrel/app.hpp"
#include "ostrel/styles.hpp"
#include "tui/ansi.hpp"
#include "tui/input.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

tui::Cmd connectCmd(std::string addr, std::string password, bool tlsOn, std::string caFile) {
  // The arguments are moved into the closure, so the command holds its own copies and does not
  // depend on the form or the app when it runs. Dial and Identify share the 10 s context.
  return tui::ContextCmd(10s, [addr = std::move(addr), password = std::move(password), tlsOn,
                               caFile = std::move(caFile)](const Context& ctx) -> connResultMsg {
    client::Options opts{.password = password, .connectTimeout = 6s};
    // The server name is taken from the host of the address and checked
    // against the certificate (IEC 62351-3 relies on it).
    if (tlsOn) opts.tls = tls::ClientConfig{.caFile = caFile};
    auto dialled = client::Dial(ctx, addr, opts);
    // On failure the client is null and the error is set; on success the error is empty.
    if (!dialled) return connResultMsg{nullptr, "", dialled.error()};
    std::shared_ptr<client::Client> cl(std::move(*dialled));
    // Stays empty when Identify fails. Trimming removes the joining spaces at the ends, so a
    // device with three empty fields also gives an empty text.
    std::string ident;
    // A device that does not identify itself is still usable.
    if (auto id = cl->Identify(ctx)) ident = std::string(TrimSpace(id->vendor + " " + id->model + " " + id->revision));
    return connResultMsg{std::move(cl), std::move(ident), std::nullopt};
  });
}

connectForm newConnectForm(const std::string& address, const std::string& password, bool tls) {
  connectForm f;
  f.addr.placeholder = "host:port";
  f.addr.SetValue(address);
  f.addr.width = 30;
  f.addr.Focus();
  f.pass.placeholder = "(optional)";
  f.pass.SetValue(password);
  f.pass.echoMode = tui::EchoMode::Password;
  f.pass.width = 30;
  f.tlsOn = tls;
  // Must agree with the Focus call on addr above, since update routes input by this index.
  f.focus = 0;
  return f;
}

// Focus runs 0 address, 1 password, 2 TLS, 3 button, and wraps both ways. Adding 4 handles the
// negative remainder of C++: -1 % 4 is -1, which becomes 3, while 4 becomes 0. Both fields are
// blurred first so that at most one has the focus.
void connectForm::setFocus(int i) {
  focus = ((i % 4) + 4) % 4;
  addr.Blur();
  pass.Blur();
  if (focus == 0) addr.Focus();
  if (focus == 1) pass.Focus();
}

// The form's values must be in the app before a.connect() runs, as connect takes no arguments. An
// empty address ends here with an error status and no command, though the app's fields have
// already been overwritten.
tui::Cmd connectForm::submit(app& a) {
  a.addr = addr.Value();
  a.password = pass.Value();
  a.tlsOn = tlsOn;
  if (a.addr.empty()) {
    a.status = "enter an address";
    a.statusKind = kStatusErr;
    return nullptr;
  }
  a.status = "connecting to " + a.addr + " ...";
  a.statusKind = kStatusInfo;
  return a.connect();
}

tui::Cmd connectForm::update(app& a, const tui::Msg& msg) {
  if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg)) {
    const std::string key = k->String();
    if (key == "tab" || key == "down") {
      setFocus(focus + 1);
      return nullptr;
    }
    if (key == "shift+tab" || key == "up") {
      setFocus(focus - 1);
      return nullptr;
    }
    if (key == "enter") {
      // Enter on the TLS line toggles it; on the address, the password or the button it submits.
      if (focus == 2) {
        tlsOn = !tlsOn;
        return nullptr;
      }
      return submit(a);
    }
    // Space is taken only on the TLS line, so in the two fields it falls through as ordinary text.
    if (key == " " && focus == 2) {
      tlsOn = !tlsOn;
      return nullptr;
    }
    if (key == "esc") return tui::Quit();
  } else if (const auto* m = tui::MsgAs<tui::MouseMsg>(msg)) {
    if (m->button == tui::MouseButton::Left && m->action == tui::MouseAction::Press) {
      hitAction act = hitAction::none;
      for (const hit& h : hits) {
        // Bottom and right are exclusive: a part with top 10 and bottom 11 matches row 10 alone,
        // so stacked parts do not overlap.
        if (m->y >= h.top && m->y < h.bottom && m->x >= h.left && m->x < h.right) act = h.action;
      }
      switch (act) {
        case hitAction::address: setFocus(0); break;
        case hitAction::password: setFocus(1); break;
        case hitAction::tls:
          setFocus(2);
          tlsOn = !tlsOn;
          break;
        case hitAction::submit: return submit(a);
        case hitAction::none: break;
      }
      // A left press outside the listed parts ends here too and is not passed to a field.
      return nullptr;
    }
  }
  // Everything else goes to the focused field (which ignores what it does
  // not handle); the TLS line and the button take no text.
  if (focus == 0) return addr.Update(msg);
  if (focus == 1) return pass.Update(msg);
  return nullptr;
}

namespace {

// Both prefixes are two columns wide, so the text does not shift when the focus moves.
std::string label(const std::string& text, bool focused) {
  return focused ? labelFocusStyle.Render("▸ " + text) : labelStyle.Render("  " + text);
}

}  // namespace

// Besides drawing, this rebuilds hits, even though it is const. The parts list drives both the
// text and the rectangles, so a row added there moves the mouse areas with it. A label and its
// field carry the same action, so pressing either one focuses the field.
std::string connectForm::view(app&, int width, int height) const {
  struct part {
    std::string text;
    hitAction action;
  };
  const std::vector<part> parts{
      {dialogTitleStyle.Render("Connect to an IED"), hitAction::none},
      {"", hitAction::none},
      {label("Address", focus == 0), hitAction::address},
      {"  " + addr.View(), hitAction::address},
      {label("Password", focus == 1), hitAction::password},
      {"  " + pass.View(), hitAction::password},
      {label("TLS (62351-3)", focus == 2) + "  " + okStyle.Render(tlsOn ? "[x] on" : "[ ] off"), hitAction::tls},
      {"", hitAction::none},
      {(focus == 3 ? buttonFocusStyle : buttonStyle).Render("Connect"), hitAction::submit},
      {"", hitAction::none},
      {faintStyle.Render("tab/↑↓ move · enter connect · space toggle TLS · esc quit"), hitAction::none},
  };
  std::vector<std::string> lines;
  lines.reserve(parts.size());
  for (const part& p : parts) lines.push_back(p.text);
  std::string box = dialogStyle.Render(tui::JoinVertical(tui::Left, lines));
  std::string placed = tui::Place(width, height, tui::Center, tui::Center, box);

  // Where the box landed: its first row and column as drawn.
  auto rows = tui::SplitLines(placed);
  // Skips the blank rows above the box. Escape sequences are stripped first, as they would make an
  // empty row look filled. If no row has text, top ends at the row count and left stays 0.
  int top = 0;
  while (top < static_cast<int>(rows.size()) && tui::StripANSI(rows[static_cast<size_t>(top)]).find_first_not_of(' ') ==
                                                    std::string::npos) {
    ++top;
  }
  int left = 0;
  if (top < static_cast<int>(rows.size())) {
    const std::string first = tui::StripANSI(rows[static_cast<size_t>(top)]);
    // The width of the leading spaces is the box's first column: 20 spaces give left 20.
    left = tui::LineWidth(first.substr(0, first.find_first_not_of(' ')));
  }
  const int boxWidth = tui::StringWidth(box);
  hits.clear();
  // With top 5 and a top padding of 1, the title is on row 7.
  int row = top + dialogStyle.GetPaddingTop() + 1;  // below the border and the blank rows
  for (const part& p : parts) {
    const int h = tui::StringHeight(p.text);
    // The rectangle spans the full width of the box, so a press beside the text counts as well.
    if (p.action != hitAction::none) hits.push_back(hit{row, row + h, left, left + boxWidth, p.action});
    // Parts without an action still advance the row; otherwise the areas below them would sit too
    // high.
    row += h;
  }
  return placed;
}

}  // namespace ostrel::explorer
