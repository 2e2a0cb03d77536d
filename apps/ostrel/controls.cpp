/*
 * Lists the controllable objects and starts an operation from the selected row. The command from
 * load delivers a controlsLoadedMsg, update stores its references, and a key or click then goes
 * through operate, which opens the dialog and returns the lookup whose controlInfoMsg the dialog
 * takes. The listbox is told the current number of references on each call, as refs alone holds
 * the rows.
 */
#include "ostrel/controls.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ostrel/dialogs.hpp"
#include "ostrel/names.hpp"
#include "ostrel/styles.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

tui::Cmd controlsPanel::load(app& a) {
  return loadObjectsCmd(a.cl, "controls", &client::Client::ControlObjects,
                        [](std::vector<model::ObjectReference> refs) -> tui::Msg { return controlsLoadedMsg{std::move(refs)}; });
}

tui::Cmd controlsPanel::operate(app& a) {
  const model::ObjectReference* sel = selectedRef(list, refs);
  if (sel == nullptr) return nullptr;
  // The dialog opens before the device has answered and offers ON/OFF until the lookup's result
  // arrives. It gets its own copy of the reference, so a refresh that replaces refs does not
  // affect it.
  a.dialog = newControlDialog(*sel);
  return controlInfoCmd(a.cl, *sel);
}

tui::Cmd controlsPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<controlsLoadedMsg>(msg)) {
    refs = m->refs;
    a.status = fmt::format("{} controllable objects", refs.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (moveKey(list, name, static_cast<int>(refs.size()))) return nullptr;
  if (name == "enter" || name == "o") return operate(a);
  return nullptr;
}

tui::Cmd controlsPanel::click(app& a, int, int y) {
  if (list.clickRow(y, static_cast<int>(refs.size()))) return operate(a);
  return nullptr;
}

tui::Cmd controlsPanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(refs.size()));
  return nullptr;
}

std::string controlsPanel::view(app&, rect r) {
  // At least one row is asked for even in a tiny pane: a height of 2 gives 1, not -1.
  const int R = std::max(r.h - 3, 1);
  std::string rows = list.render(static_cast<int>(refs.size()), std::max(r.w - 2, 1), R, [&](int i) {
    return accentStyle.Render("⚡ ") + refs[static_cast<size_t>(i)].String();
  });
  return onePane(rows, faintStyle.Render("↑↓ select · enter/o operate (opens the operate dialog)"), r.w, r.h);
}

}  // namespace ostrel::explorer
