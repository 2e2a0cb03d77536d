#include "ostrel/controls.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd controlsPanel::click(app&, int, int) { return nullptr; }
tui::Cmd controlsPanel::load(app&) { return nullptr; }
tui::Cmd controlsPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd controlsPanel::wheel(app&, bool) { return nullptr; }

std::string controlsPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
