#include "ostrel/datasets.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd datasetsPanel::click(app&, int, int) { return nullptr; }
tui::Cmd datasetsPanel::load(app&) { return nullptr; }
tui::Cmd datasetsPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd datasetsPanel::wheel(app&, bool) { return nullptr; }

std::string datasetsPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
