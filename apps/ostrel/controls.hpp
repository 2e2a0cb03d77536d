// The Controls tab: the device's controllable data objects; the operate
// dialog opens for the selected one.
#pragma once

#include <string>
#include <vector>

#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"

namespace ostrel::explorer {

// Result of the discovery of controllable objects.
struct controlsLoadedMsg {
  std::vector<model::ObjectReference> refs;
};

class controlsPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Controls"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;

  // Opens the operate dialog for the selected object (nothing when empty)
  // and gives the command that looks the object up.
  tui::Cmd operate(app& a);

  listbox list;
  std::vector<model::ObjectReference> refs;
};

}  // namespace ostrel::explorer
