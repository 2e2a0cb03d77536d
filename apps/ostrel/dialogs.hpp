// The write, operate and help dialogs of the explorer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "client/client.hpp"
#include "model/fc.hpp"
#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "ostrel/browse.hpp"
#include "ostrel/valuetext.hpp"
#include "tui/textinput.hpp"
#include "value/value.hpp"

namespace ostrel::explorer {

// What the value parser (valuetext.hpp) needs to know of a browse row.
[[nodiscard]] valueShape shapeOf(const node& n);

// Writes value to ref under fc within 5 seconds; the result is a statusMsg
// ("wrote <ref> = <value>" or "write failed: <error>").
tui::Cmd writeCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, model::FC fc, mms::Value value);

// The control object of one operate dialog, as the device describes it.
struct controlInfoMsg {
  model::ObjectReference ref;
  // The client it belongs to, kept alive with it; null when ControlFor failed.
  std::shared_ptr<client::Client> cl;
  std::shared_ptr<client::ControlObject> co;
};

// Looks the control object ref up (its control model and control value's
// type) within 8 seconds; the result is a controlInfoMsg, or a statusMsg
// "control setup failed: <error>".
tui::Cmd controlInfoCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref);

// What the operate dialog asks the device for.
enum class controlAction { Operate, Select, Cancel };

// Carries out one action on the control object co (made with ControlFor
// first when null) with the control value and the options (originator
// category 2, station control) within 8 seconds; the result is a statusMsg
// ("operated <ref> = <value> (<model>)", "selected <ref>", "cancelled
// <ref>", or a failure as controlFailure says).
tui::Cmd controlCmd(std::shared_ptr<client::Client> cl, std::shared_ptr<client::ControlObject> co,
                    model::ObjectReference ref, controlAction action, mms::Value value, bool test, bool interlock,
                    bool synchro, std::string ident);

// The status line of a failed action (verb "operate", "select" or
// "cancel"): "<verb>: no answer, the command may have run" when the device
// did not answer in time; "<verb> rejected (<stage>): <cause>" when it
// refused (the AddCause it gave, else its error); "<verb> failed: <error>"
// otherwise.
[[nodiscard]] std::string controlFailure(std::string_view verb, const Error& err);

// Asks for a value for one attribute and writes it.
class writeDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;

  nodePtr n;  // the attribute's row: its ref, fc and kind
  tui::TextInput input;
};

std::unique_ptr<writeDialog> newWriteDialog(nodePtr n);

// Collects the parameters of a control operation, asks for confirmation,
// and operates; or selects, or cancels, and stays open. The control value
// is ON/OFF until the device's type of ctlVal is known (controlInfoMsg),
// then typed in its syntax when it is not a boolean.
class controlDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;

  // Focus places: the fields, then the buttons.
  static constexpr int kValue = 0, kTest = 1, kInterlock = 2, kSynchro = 3, kOriginator = 4, kOperate = 5,
                       kSelect = 6, kCancel = 7, kPlaces = 8;

  model::ObjectReference ref;
  bool on = true;
  bool test = false;
  bool interlock = false;
  bool synchro = false;
  tui::TextInput ident;  // originator identification
  int focus = kValue;
  bool confirm = false;  // the confirmation step is shown
  // From the device: the control object and the syntax of a control value
  // that is not a boolean (then typed into value).
  std::shared_ptr<client::Client> cl;
  std::shared_ptr<client::ControlObject> co;
  std::optional<valueShape> shape;
  tui::TextInput value;

 private:
  // The control value as the form holds it, or the parser's error.
  [[nodiscard]] Result<mms::Value> controlValue() const;
  [[nodiscard]] std::string valueText() const;
};

std::unique_ptr<controlDialog> newControlDialog(model::ObjectReference ref);

// The list of keys; closes on the next key or mouse event.
class helpDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;
};

}  // namespace ostrel::explorer
