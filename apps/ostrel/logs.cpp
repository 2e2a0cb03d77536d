#include "ostrel/logs.hpp"

#include "ostrel/list.hpp"

namespace ostrel::explorer {

tui::Cmd logsPanel::click(app&, int, int) { return nullptr; }
tui::Cmd logsPanel::load(app&) { return nullptr; }
tui::Cmd logsPanel::update(app&, const tui::Msg&) { return nullptr; }
tui::Cmd logsPanel::wheel(app&, bool) { return nullptr; }

std::string logsPanel::view(app&, rect r) { return emptyPanelView(title(), r.w, r.h); }

}  // namespace ostrel::explorer
