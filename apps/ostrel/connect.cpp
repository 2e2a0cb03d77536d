#include "ostrel/connect.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "client/client.hpp"
#include "net/tls.hpp"
#include "ostrel/app.hpp"
#include "ostrel/styles.hpp"
#include "tui/input.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

tui::Cmd connectCmd(std::string addr, std::string password, bool tlsOn, std::string caFile) {
  return tui::ContextCmd(10s, [addr = std::move(addr), password = std::move(password), tlsOn,
                               caFile = std::move(caFile)](const Context& ctx) -> connResultMsg {
    client::Options opts{.password = password, .connectTimeout = 6s};
    // The server name is taken from the host of the address and checked
    // against the certificate (IEC 62351-3 relies on it).
    if (tlsOn) opts.tls = tls::ClientConfig{.caFile = caFile};
    auto dialled = client::Dial(ctx, addr, opts);
    if (!dialled) return connResultMsg{nullptr, "", dialled.error()};
    std::shared_ptr<client::Client> cl(std::move(*dialled));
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
  f.focus = 0;
  return f;
}

void connectForm::setFocus(int i) {
  focus = ((i % 4) + 4) % 4;
  addr.Blur();
  pass.Blur();
  if (focus == 0) addr.Focus();
  if (focus == 1) pass.Focus();
}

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
      if (focus == 2) {
        tlsOn = !tlsOn;
        return nullptr;
      }
      return submit(a);
    }
    if (key == " " && focus == 2) {
      tlsOn = !tlsOn;
      return nullptr;
    }
    if (key == "esc") return tui::Quit();
  } else if (const auto* m = tui::MsgAs<tui::MouseMsg>(msg)) {
    if (m->button == tui::MouseButton::Left && m->action == tui::MouseAction::Press) {
      if (m->y == 5 || m->y == 6) {
        setFocus(0);
      } else if (m->y == 7 || m->y == 8) {
        setFocus(1);
      } else if (m->y == 9 || m->y == 10) {
        setFocus(2);
        tlsOn = !tlsOn;
      } else if (m->y >= 11) {
        return submit(a);
      }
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

std::string label(const std::string& text, bool focused) {
  return focused ? labelFocusStyle.Render("▸ " + text) : labelStyle.Render("  " + text);
}

}  // namespace

std::string connectForm::view(app&, int width, int height) const {
  std::vector<std::string> lines{
      dialogTitleStyle.Render("Connect to an IED"),
      "",
      label("Address", focus == 0),
      "  " + addr.View(),
      label("Password", focus == 1),
      "  " + pass.View(),
      label("TLS (62351-3)", focus == 2) + "  " + okStyle.Render(tlsOn ? "[x] on" : "[ ] off"),
      "",
      (focus == 3 ? buttonFocusStyle : buttonStyle).Render("Connect"),
      "",
      faintStyle.Render("tab/↑↓ move · enter connect · space toggle TLS · esc quit"),
  };
  std::string box = dialogStyle.Render(tui::JoinVertical(tui::Left, lines));
  return tui::Place(width, height, tui::Center, tui::Center, box);
}

}  // namespace ostrel::explorer
