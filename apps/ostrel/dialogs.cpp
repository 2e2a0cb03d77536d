#include "ostrel/dialogs.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/control.hpp"
#include "model/control.hpp"
#include "ostrel/styles.hpp"
#include "tui/input.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

tui::Cmd writeCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, model::FC fc, mms::Value value) {
  if (!cl) return nullptr;
  return tui::ContextCmd(5s, [cl = std::move(cl), ref = std::move(ref), fc,
                              value = std::move(value)](const Context& ctx) -> statusMsg {
    if (auto st = cl->Write(ctx, ref, fc, value); !st) return statusMsg{"write failed: " + st.error().Text(), kStatusErr};
    return statusMsg{"wrote " + ref.String() + " = " + value.String(), kStatusOK};
  });
}

tui::Cmd operateCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, bool on, bool test,
                    bool interlock, bool synchro, std::string ident) {
  if (!cl) return nullptr;
  return tui::ContextCmd(8s, [cl = std::move(cl), ref = std::move(ref), on, test, interlock, synchro,
                              ident = std::move(ident)](const Context& ctx) -> statusMsg {
    // The control object refers to the client, which the captured handle
    // keeps alive until the command returns.
    auto co = cl->ControlFor(ctx, ref);
    if (!co) return statusMsg{"control setup failed: " + co.error().Text(), kStatusErr};
    auto st = (*co)->Operate(ctx, mms::Value::NewBool(on),
                             {.orCat = model::OrCat::StationControl, .orIdent = ident, .test = test,
                              .interlock = interlock, .synchro = synchro});
    if (!st) {
      if (const auto* ce = As<client::ControlError>(st.error()))
        return statusMsg{fmt::format("operate rejected ({}): {}", ce->stage, model::String(ce->addCause)), kStatusErr};
      return statusMsg{"operate failed: " + st.error().Text(), kStatusErr};
    }
    return statusMsg{fmt::format("operated {} = {} ({})", ref, on ? "true" : "false", model::String((*co)->Model())),
                     kStatusOK};
  });
}

// ---- write dialog ----

valueSpec specOf(const node& n) { return valueSpec{n.kind, n.bits, n.ref}; }

std::unique_ptr<writeDialog> newWriteDialog(nodePtr n) {
  auto d = std::make_unique<writeDialog>();
  d->input.placeholder = "value";
  if (n) {
    const valueSpec spec = specOf(*n);
    switch (n->kind) {
      case mms::Type::Boolean: d->input.placeholder = "true / false"; break;
      case mms::Type::Float32:
      case mms::Type::Float64: d->input.placeholder = "number"; break;
      case mms::Type::Integer:
        if (!enumNamesFor(n->ref).empty()) d->input.placeholder = "number or name";
        break;
      case mms::Type::BitString:
        d->input.placeholder = bitNamesFor(spec) == bitNames::None ? "binary digits" : "binary digits or names";
        break;
      case mms::Type::OctetString: d->input.placeholder = "hex octets"; break;
      case mms::Type::UTCTime:
      case mms::Type::BinaryTime: d->input.placeholder = "2024-05-01T12:00:00Z / now"; break;
      default: break;
    }
  }
  d->input.width = 30;
  d->input.Focus();
  d->n = std::move(n);
  return d;
}

dialogResult writeDialog::update(app& a, const tui::Msg& msg) {
  if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg)) {
    const std::string key = k->String();
    if (key == "esc") return {true, nullptr};
    if (key == "enter") {
      auto v = parseValue(specOf(*n), input.Value());
      if (!v) {
        a.status = "bad value: " + v.error().Text();
        a.statusKind = kStatusErr;
        return {false, nullptr};
      }
      return {true, writeCmd(a.cl, n->ref, n->fc, std::move(*v))};
    }
  }
  return {false, input.Update(msg)};
}

std::string writeDialog::view(app&, int width, int) {
  std::vector<std::string> lines{
      dialogTitleStyle.Render("Write value"),
      "",
      dimStyle.Render(n->ref.String() + "  [" + model::String(n->fc) + "]  " + mms::String(n->kind)),
      "",
      input.View(),
      "",
      faintStyle.Render("enter write · esc cancel"),
  };
  return dialogStyle.Width(width).Render(tui::JoinVertical(tui::Left, lines));
}

// ---- operate dialog ----

std::unique_ptr<controlDialog> newControlDialog(model::ObjectReference ref) {
  auto d = std::make_unique<controlDialog>();
  d->ref = std::move(ref);
  d->ident.width = 20;
  d->ident.SetValue("ostrel");
  return d;
}

dialogResult controlDialog::update(app& a, const tui::Msg& msg) {
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return {false, nullptr};
  const std::string key = k->String();
  if (confirm) {
    if (key == "y" || key == "enter") return {true, operateCmd(a.cl, ref, on, test, interlock, synchro, ident.Value())};
    confirm = false;
    return {false, nullptr};
  }
  if (key == "esc") return {true, nullptr};
  if (key == "tab" || key == "down") {
    focus = (focus + 1) % 6;
  } else if (key == "shift+tab" || key == "up") {
    focus = (focus + 5) % 6;
  } else if (key == " ") {
    switch (focus) {
      case 0: on = !on; break;
      case 1: test = !test; break;
      case 2: interlock = !interlock; break;
      case 3: synchro = !synchro; break;
      default: break;  // at 4 the field takes the blank below
    }
  } else if (key == "enter") {
    if (focus == 5) confirm = true;
  }
  // The originator field sees every key while it has the focus, also the
  // one that brought the focus there (it ignores navigation keys).
  if (focus == 4) {
    ident.Focus();
    return {false, ident.Update(msg)};
  }
  ident.Blur();
  return {false, nullptr};
}

namespace {

std::string checkBox(bool set) { return set ? okStyle.Render("[x]") : "[ ]"; }

}  // namespace

std::string controlDialog::view(app&, int width, int) {
  const std::string value = on ? "ON" : "OFF";
  if (confirm) {
    std::vector<std::string> lines{
        warnStyle.Render("⚠ Confirm operate"),
        "",
        "Operate " + accentStyle.Render(ref.String()) + " = " + accentStyle.Render(value) + "?",
        dimStyle.Render("Real switchgear may be attached."),
        "",
        faintStyle.Render("y/enter confirm · any other key cancel"),
    };
    return dialogStyle.BorderForeground(colors::yellow).Width(width).Render(tui::JoinVertical(tui::Left, lines));
  }
  const std::string fields[5] = {
      "Value       " + okStyle.Render(value) + "  (space toggles)",
      "Test        " + checkBox(test),
      "Interlock   " + checkBox(interlock),
      "Synchro     " + checkBox(synchro),
      "Originator  " + ident.View(),
  };
  std::vector<std::string> lines{dialogTitleStyle.Render("Operate control"), dimStyle.Render(ref.String()), ""};
  for (int i = 0; i < 5; ++i)
    lines.push_back(i == focus ? labelFocusStyle.Render("▸ " + fields[i]) : "  " + fields[i]);
  lines.emplace_back("");
  lines.push_back((focus == 5 ? buttonFocusStyle : buttonStyle).Render("Operate"));
  lines.emplace_back("");
  lines.push_back(faintStyle.Render("tab move · space toggle · enter operate · esc cancel"));
  return dialogStyle.Width(width).Render(tui::JoinVertical(tui::Left, lines));
}

// ---- help dialog ----

dialogResult helpDialog::update(app&, const tui::Msg& msg) {
  if (tui::MsgAs<tui::KeyMsg>(msg) != nullptr || tui::MsgAs<tui::MouseMsg>(msg) != nullptr) return {true, nullptr};
  return {false, nullptr};
}

std::string helpDialog::view(app&, int width, int) {
  std::vector<std::string> lines{
      dialogTitleStyle.Render("ostrel — keys"),
      "",
      "tab / shift+tab / 1-7   switch tab",
      "R                       refresh current tab",
      "↑ ↓ j k / wheel         move / scroll",
      "enter / space / click   expand or read",
      "r  read      w  write      o  operate",
      "a  auto-refresh          /  filter (Browse)",
      "e  enable report / GI    d  download (Files)",
      "1-9 on SetGroups         activate that group",
      "?  this help             q  quit",
      "",
      faintStyle.Render("mouse: click tabs and rows, wheel to scroll"),
      faintStyle.Render("press any key to close"),
  };
  return dialogStyle.Width(width).Render(tui::JoinVertical(tui::Left, lines));
}

}  // namespace ostrel::explorer
