// Colours and styles of the explorer, shared by the shell, the panels and
// the dialogs. Colours are adaptive pairs: the first applies on a terminal
// with a light background, the second on a dark one.
//
// Made once, at static initialisation of this library; they are immutable
// values and safe to use from any thread (labels are rendered on command
// threads too).
#pragma once

#include "tui/color.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

namespace colors {
extern const tui::Color accent;
extern const tui::Color blue;
extern const tui::Color white;
extern const tui::Color grey;
extern const tui::Color borderGrey;
extern const tui::Color green;
extern const tui::Color yellow;
extern const tui::Color red;
}  // namespace colors

extern const tui::Style titleStyle;        // header line
extern const tui::Style tabStyle;          // inactive tab
extern const tui::Style activeTabStyle;    // active tab
extern const tui::Style statusStyle;       // status line, information
extern const tui::Style statusOKStyle;     // status line, success
extern const tui::Style statusErrStyle;    // status line, error
extern const tui::Style faintStyle;        // footer, hints, help lines
extern const tui::Style selStyle;          // selected row of a list or tree
extern const tui::Style headStyle;         // headings in detail panes
extern const tui::Style okStyle;           // values, success marks
extern const tui::Style dimStyle;          // secondary text, empty states
extern const tui::Style accentStyle;       // names and markers
extern const tui::Style errStyle;          // errors inside panes
extern const tui::Style warnStyle;         // warnings
extern const tui::Style paneStyle;         // panes of the panels
extern const tui::Style dialogStyle;       // dialogs and the connect form
extern const tui::Style dialogTitleStyle;  // dialog and form titles
extern const tui::Style buttonStyle;       // button
extern const tui::Style buttonFocusStyle;  // focused button
extern const tui::Style labelStyle;        // form label
extern const tui::Style labelFocusStyle;   // focused form label

}  // namespace ostrel::explorer
