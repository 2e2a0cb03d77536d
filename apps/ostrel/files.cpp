#include "ostrel/files.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd filesPanel::click(app&, int, int) { return nullptr; }
tui::Cmd filesPanel::load(app&) { return nullptr; }
tui::Cmd filesPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd filesPanel::wheel(app&, bool) { return nullptr; }

std::string filesPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
