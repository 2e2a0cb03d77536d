/*
 * Lets the user write a value, operate a control or read the key list, each in a dialog that takes
 * messages through update and draws itself in view. A dialogResult says whether to close the
 * dialog and which command to run; the commands do the device calls and report back as messages.
 * The operate dialog has a longer path: a controlInfoMsg brings it the control object and the type
 * of its value, its fields supply the parameters, and controlCmd carries the action out. Operating
 * takes a confirmation step first, selecting and cancelling do not.
 */
#include "ostrel/dialogs.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "client/control.hpp"
#include "model/control.hpp"
#include "net/net.hpp"
#include "ostrel/cli_device.hpp"
#include "ostrel/styles.hpp"
#include "tui/input.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

tui::Cmd writeCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, model::FC fc, mms::Value value) {
  // Without a client there is nothing to run, so no command is given; the two commands below do
  // the same.
  if (!cl) return nullptr;
  return tui::ContextCmd(5s, [cl = std::move(cl), ref = std::move(ref), fc,
                              value = std::move(value)](const Context& ctx) -> statusMsg {
    if (auto st = cl->Write(ctx, ref, fc, value); !st) return statusMsg{"write failed: " + st.error().Text(), kStatusErr};
    return statusMsg{"wrote " + ref.String() + " = " + value.String(), kStatusOK};
  });
}

tui::Cmd controlInfoCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref) {
  if (!cl) return nullptr;
  return tui::ContextCmd(8s, [cl = std::move(cl), ref = std::move(ref)](const Context& ctx) -> tui::Msg {
    auto co = cl->ControlFor(ctx, ref);
    if (!co) return statusMsg{"control setup failed: " + co.error().Text(), kStatusErr};
    // The client travels with the control object because the object refers to it: whoever keeps co
    // has to keep cl as well.
    return controlInfoMsg{ref, cl, std::shared_ptr<client::ControlObject>(std::move(*co))};
  });
}

// The order of the checks matters: time-outs are sorted out first, so that one is never worded as
// a refusal or a plain failure, then errors of the control service, then everything else.
std::string controlFailure(std::string_view verb, const Error& err) {
  // Without an answer nobody knows whether the device carried the command
  // out: never call that a rejection.
  if (Is(err, ErrDeadlineExceeded) || Is(err, net::ErrTimeout)) {
    return fmt::format("{}: no answer, the command may have run", verb);
  }
  if (const auto* ce = As<client::ControlError>(err)) {
    // A cause is printed when the device gave one, or when there is no inner error to show
    // instead. Past this test ce->err is therefore set, and the lines below may dereference it.
    if (!model::NoCauseGiven(ce->addCause) || !ce->err) {
      return fmt::format("{} rejected ({}): {}", verb, ce->stage, model::String(ce->addCause));
    }
    // An inner error is called a rejection only when deviceRefused finds that the device turned
    // the command down; otherwise the wording is "failed".
    const char* how = deviceRefused(*ce->err) ? "rejected" : "failed";
    return fmt::format("{} {} ({}): {}", verb, how, ce->stage, ce->err->Text());
  }
  return fmt::format("{} failed: {}", verb, err.Text());
}

tui::Cmd controlCmd(std::shared_ptr<client::Client> cl, std::shared_ptr<client::ControlObject> co,
                    model::ObjectReference ref, controlAction action, mms::Value value, bool test, bool interlock,
                    bool synchro, std::string ident) {
  if (!cl) return nullptr;
  return tui::ContextCmd(8s, [cl = std::move(cl), co = std::move(co), ref = std::move(ref), action,
                              value = std::move(value), test, interlock, synchro,
                              ident = std::move(ident)](const Context& ctx) mutable -> statusMsg {
    // The control object refers to the client, which the captured handle
    // keeps alive until the command returns.
    if (!co) {
      // Reached when the user acted before the dialog's lookup came back, or when that lookup
      // failed. The set-up then counts towards the same 8 seconds as the action itself.
      auto made = cl->ControlFor(ctx, ref);
      if (!made) return statusMsg{"control setup failed: " + made.error().Text(), kStatusErr};
      co = std::move(*made);
    }
    const client::ControlParams params{.orCat = model::OrCat::StationControl, .orIdent = ident, .test = test,
                                       .interlock = interlock, .synchro = synchro};
    const char* verb = action == controlAction::Operate ? "operate" : action == controlAction::Select ? "select" : "cancel";
    Status st;
    switch (action) {
      case controlAction::Operate: st = co->Operate(ctx, value, params); break;
      case controlAction::Select:
        // With the enhanced select-before-operate model the selection carries the control value
        // and the parameters; with another model Select sends neither, so the value, test flag and
        // originator in the form play no part in it.
        st = co->Model() == model::CtlModel::SBOEnhanced ? co->SelectWithValue(ctx, value, params) : co->Select(ctx);
        break;
      case controlAction::Cancel: st = co->Cancel(ctx, value, params); break;
    }
    if (!st) return statusMsg{controlFailure(verb, st.error()), kStatusErr};
    // The action has succeeded here; this switch only picks the wording. Cancel leaves it to reach
    // the final return.
    switch (action) {
      case controlAction::Operate:
        return statusMsg{fmt::format("operated {} = {} ({})", ref, value.Text(), model::String(co->Model())), kStatusOK};
      case controlAction::Select: return statusMsg{fmt::format("selected {}", ref), kStatusOK};
      case controlAction::Cancel: break;
    }
    return statusMsg{fmt::format("cancelled {}", ref), kStatusOK};
  });
}

// ---- write dialog ----

valueShape shapeOf(const node& n) { return valueShape{n.kind, n.bits, n.ref}; }

// The placeholder is only a hint at the syntax for the attribute's type; what is accepted is
// decided by parseValue when enter is pressed.
std::unique_ptr<writeDialog> newWriteDialog(nodePtr n) {
  auto d = std::make_unique<writeDialog>();
  d->input.placeholder = "value";
  if (n) {
    const valueShape shape = shapeOf(*n);
    switch (n->kind) {
      case mms::Type::Boolean: d->input.placeholder = "true / false"; break;
      case mms::Type::Float32:
      case mms::Type::Float64: d->input.placeholder = "number"; break;
      case mms::Type::Integer:
        // Names are offered only for an attribute with known enumeration names; for a plain
        // integer the hint stays "value".
        if (!enumNamesFor(n->ref).empty()) d->input.placeholder = "number or name";
        break;
      case mms::Type::BitString:
        d->input.placeholder = bitNamesFor(shape) == bitNames::None ? "binary digits" : "binary digits or names";
        break;
      case mms::Type::OctetString: d->input.placeholder = "hex octets"; break;
      case mms::Type::UTCTime:
      case mms::Type::BinaryTime: d->input.placeholder = "2024-05-01T12:00:00Z / now"; break;
      default: break;
    }
  }
  d->input.width = 30;
  d->input.Focus();
  // Moved last, because the switch above still reads the node through n.
  d->n = std::move(n);
  return d;
}

// Only esc and enter are handled here; other keys and messages go to the text field. The first
// member of the result closes the dialog when true.
dialogResult writeDialog::update(app& a, const tui::Msg& msg) {
  if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg)) {
    const std::string key = k->String();
    if (key == "esc") return {true, nullptr};
    if (key == "enter") {
      // The text is parsed before the dialog closes, so after a bad value the user can correct
      // what was typed instead of starting again.
      auto v = parseValue(shapeOf(*n), input.Value());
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
  // The originator is prefilled but can be edited, and its text is read anew for each command.
  d->ident.SetValue("ostrel");
  d->value.width = 20;
  return d;
}

Result<mms::Value> controlDialog::controlValue() const {
  // A missing shape means that the type is not known yet or that the device reported a boolean or
  // no type; in these cases the ON/OFF switch gives the value. valueText follows the same rule, so
  // the confirmation names the value that is sent.
  if (!shape || shape->kind == mms::Type::Boolean) return mms::Value::NewBool(on);
  return parseValue(*shape, value.Value());
}

std::string controlDialog::valueText() const {
  if (!shape || shape->kind == mms::Type::Boolean) return on ? "ON" : "OFF";
  return value.Value();
}

dialogResult controlDialog::update(app& a, const tui::Msg& msg) {
  if (const auto* info = tui::MsgAs<controlInfoMsg>(msg)) {
    // A lookup can outlast the dialog it was made for. An answer for another object is dropped, or
    // this dialog would operate the wrong one.
    if (info->ref != ref || !info->co) return {false, nullptr};
    cl = info->cl;
    co = info->co;
    // Only a type other than boolean is stored as shape, which switches the value line from the
    // toggle to the text field.
    if (const auto& t = co->CtlValType(); t && t->kind != mms::Type::Boolean) {
      shape = shapeOfType(*t, ref.Child("ctlVal"));
      value.placeholder = "value";
      // The focus starts on the value, so the field may have to take it now, without a key press;
      // elsewhere it gets it when the user moves there.
      if (focus == kValue) value.Focus();
    }
    return {false, nullptr};
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return {false, nullptr};
  const std::string key = k->String();
  auto command = [&](controlAction action, const mms::Value& v) {
    // The client that came with co is preferred, since co refers to it and a.cl may be a different
    // one by now. Before the lookup has answered both are null, and controlCmd makes the control
    // object itself from a.cl.
    return controlCmd(cl ? cl : a.cl, co, ref, action, v, test, interlock, synchro, ident.Value());
  };
  // While the confirmation is shown it takes every key before the form does. Thus esc only goes
  // back to the form here, and a second esc closes the dialog.
  if (confirm) {
    if (key == "y" || key == "enter") {
      auto v = controlValue();
      return {true, v ? command(controlAction::Operate, *v) : nullptr};
    }
    confirm = false;
    return {false, nullptr};
  }
  if (key == "esc") return {true, nullptr};
  const bool typed = shape && shape->kind != mms::Type::Boolean;
  if (key == "tab" || key == "down") {
    // Tab wraps from the last button, 7, to the value, 0.
    focus = (focus + 1) % kPlaces;
  } else if (key == "shift+tab" || key == "up") {
    // Adding kPlaces first keeps the remainder from going negative: from 0 this gives (0 + 8 - 1)
    // % 8 = 7.
    focus = (focus + kPlaces - 1) % kPlaces;
  } else if (key == " " && focus != kOriginator && !(typed && focus == kValue)) {
    // A space gets here only when the focus is not in a text field, where it has to be typed as a
    // character. On the buttons it does nothing.
    switch (focus) {
      case kValue: on = !on; break;
      case kTest: test = !test; break;
      case kInterlock: interlock = !interlock; break;
      case kSynchro: synchro = !synchro; break;
      default: break;
    }
  } else if (key == "enter" && focus >= kOperate) {
    // A value that does not parse keeps the form open, with the syntax.
    auto v = controlValue();
    if (!v) {
      a.status = "bad value: " + v.error().Text();
      a.statusKind = kStatusErr;
      return {false, nullptr};
    }
    // Operate sends nothing yet: it only turns to the confirmation, and the command is made after
    // y or enter there. The value was parsed above so that a bad one is reported before the user
    // is asked to confirm.
    if (focus == kOperate) {
      confirm = true;
      return {false, nullptr};
    }
    // Selecting and cancelling keep the dialog open, for what comes next.
    return {false, command(focus == kSelect ? controlAction::Select : controlAction::Cancel, *v)};
  }
  // The text fields see every key while they have the focus, also the one
  // that brought the focus there (they ignore navigation keys).
  tui::TextInput* field = focus == kOriginator ? &ident : focus == kValue && typed ? &value : nullptr;
  // A field without the focus is blurred on each key, so at most one of the two is active. With
  // the focus on a check box or a button, field is null and both are blurred.
  if (field != &ident) ident.Blur();
  if (field != &value) value.Blur();
  if (field != nullptr) {
    field->Focus();
    return {false, field->Update(msg)};
  }
  return {false, nullptr};
}

namespace {

std::string checkBox(bool set) { return set ? okStyle.Render("[x]") : "[ ]"; }

}  // namespace

std::string controlDialog::view(app&, int width, int) {
  if (confirm) {
    std::vector<std::string> lines{
        warnStyle.Render("⚠ Confirm operate"),
        "",
        "Operate " + accentStyle.Render(ref.String()) + " = " + accentStyle.Render(valueText()) + "?",
        dimStyle.Render("Real switchgear may be attached."),
        "",
        faintStyle.Render("y/enter confirm · any other key cancel"),
    };
    return dialogStyle.BorderForeground(colors::yellow).Width(width).Render(tui::JoinVertical(tui::Left, lines));
  }
  const bool typed = shape && shape->kind != mms::Type::Boolean;
  // The order has to match the focus places kValue to kOriginator, 0 to 4, because the loop below
  // compares the index with focus to mark the line.
  const std::string fields[5] = {
      typed ? "Value       " + value.View() : "Value       " + okStyle.Render(valueText()) + "  (space toggles)",
      "Test        " + checkBox(test),
      "Interlock   " + checkBox(interlock),
      "Synchro     " + checkBox(synchro),
      "Originator  " + ident.View(),
  };
  std::vector<std::string> lines{dialogTitleStyle.Render("Operate control"), dimStyle.Render(ref.String()), ""};
  for (int i = 0; i < 5; ++i)
    lines.push_back(i == focus ? labelFocusStyle.Render("▸ " + fields[i]) : "  " + fields[i]);
  // The syntax line appears once the type is known and is not boolean, which also means that shape
  // is set here.
  if (typed) lines.push_back(faintStyle.Render("  " + valueSyntax(*shape)));
  lines.emplace_back("");
  auto button = [&](int place, std::string_view label) {
    // The buttons have the places 5 to 7 after the fields, so one focus number covers the whole
    // form and at most one item is highlighted.
    return (focus == place ? buttonFocusStyle : buttonStyle).Render(std::string(label));
  };
  lines.push_back(tui::JoinHorizontal(tui::Top, {button(kOperate, "Operate"), " ", button(kSelect, "Select"), " ",
                                                 button(kCancel, "Cancel")}));
  lines.emplace_back("");
  lines.push_back(faintStyle.Render("tab move · space toggle · enter choose · esc close"));
  return dialogStyle.Width(width).Render(tui::JoinVertical(tui::Left, lines));
}

// ---- help dialog ----

dialogResult helpDialog::update(app&, const tui::Msg& msg) {
  // Messages other than keys and mouse events leave the help open, so the result of a command that
  // finishes meanwhile does not close it.
  if (tui::MsgAs<tui::KeyMsg>(msg) != nullptr || tui::MsgAs<tui::MouseMsg>(msg) != nullptr) return {true, nullptr};
  return {false, nullptr};
}

std::string helpDialog::view(app&, int width, int) {
  std::vector<std::string> lines{
      dialogTitleStyle.Render("ostrel — keys"),
      "",
      "tab / shift+tab / 1-8   switch tab",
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
