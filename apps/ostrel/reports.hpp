// The Reports tab (report control blocks). Not implemented yet: the panel shows its
// title and an empty list, loads nothing and ignores keys and mouse.
#pragma once

#include <string>

#include "ostrel/app.hpp"

namespace ostrel::explorer {

class reportsPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Reports"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;
};

}  // namespace ostrel::explorer
