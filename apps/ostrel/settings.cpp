#include "ostrel/settings.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd settingsPanel::click(app&, int, int) { return nullptr; }
tui::Cmd settingsPanel::load(app&) { return nullptr; }
tui::Cmd settingsPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd settingsPanel::wheel(app&, bool) { return nullptr; }

std::string settingsPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
