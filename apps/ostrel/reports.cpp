#include "ostrel/reports.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd reportsPanel::click(app&, int, int) { return nullptr; }
tui::Cmd reportsPanel::load(app&) { return nullptr; }
tui::Cmd reportsPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd reportsPanel::wheel(app&, bool) { return nullptr; }

std::string reportsPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
