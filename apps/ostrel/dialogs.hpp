// The write, operate and help dialogs of the explorer.
#pragma once

#include <memory>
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
[[nodiscard]] valueSpec specOf(const node& n);

// Writes value to ref under fc within 5 seconds; the result is a statusMsg
// ("wrote <ref> = <value>" or "write failed: <error>").
tui::Cmd writeCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, model::FC fc, mms::Value value);

// Operates the control object ref with the boolean value on and the given
// options (originator category 2, station control) within 8 seconds; the
// result is a statusMsg.
tui::Cmd operateCmd(std::shared_ptr<client::Client> cl, model::ObjectReference ref, bool on, bool test,
                    bool interlock, bool synchro, std::string ident);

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
// and operates.
class controlDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;

  model::ObjectReference ref;
  bool on = true;
  bool test = false;
  bool interlock = false;
  bool synchro = false;
  tui::TextInput ident;  // originator identification
  int focus = 0;         // 0 value, 1 test, 2 interlock, 3 synchro, 4 originator, 5 Operate button
  bool confirm = false;  // the confirmation step is shown
};

std::unique_ptr<controlDialog> newControlDialog(model::ObjectReference ref);

// The list of keys; closes on the next key or mouse event.
class helpDialog : public dialog {
 public:
  dialogResult update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, int width, int height) override;
};

}  // namespace ostrel::explorer
