/*
 * Defines the explorer's palette and the styles built from it. Objects at namespace scope in one
 * source file are initialised from top to bottom, so the colours have to stay above the styles
 * that take them as arguments.
 */
#include "ostrel/styles.hpp"

namespace ostrel::explorer {

using tui::Color;
using tui::RoundedBorder;
using tui::Style;

namespace colors {
const Color accent = Color::Adaptive("#0550ae", "#58a6ff");
const Color blue = Color::Adaptive("#0969da", "#1f6feb");
// Both variants are equal: the styles below use white only as text on the blue fill, so the
// terminal's own background does not matter.
const Color white = Color::Adaptive("#ffffff", "#ffffff");
const Color grey = Color::Adaptive("#57606a", "#8b949e");
const Color borderGrey = Color::Adaptive("#d0d7de", "#30363d");
const Color green = Color::Adaptive("#116329", "#3fb950");
const Color yellow = Color::Adaptive("#9a6700", "#d29922");
const Color red = Color::Adaptive("#cf222e", "#f85149");
}  // namespace colors

using namespace colors;

const Style titleStyle = Style().Bold().Foreground(white).Background(blue).Padding(0, 1);
const Style tabStyle = Style().Foreground(grey).Padding(0, 2);
// Same padding as tabStyle, so a label keeps its width when its tab becomes active.
const Style activeTabStyle = Style().Bold().Foreground(white).Background(blue).Padding(0, 2);
const Style statusStyle = Style().Foreground(grey);
const Style statusOKStyle = Style().Foreground(green);
const Style statusErrStyle = Style().Foreground(red);
const Style faintStyle = Style().Faint();
const Style selStyle = Style().Foreground(white).Background(blue);
const Style headStyle = Style().Bold().Foreground(accent);
const Style okStyle = Style().Foreground(green);
const Style dimStyle = Style().Foreground(grey);
const Style accentStyle = Style().Foreground(accent);
const Style errStyle = Style().Foreground(red);
const Style warnStyle = Style().Foreground(yellow);
const Style paneStyle = Style().Border(RoundedBorder()).BorderForeground(borderGrey);
const Style dialogStyle = Style().Border(RoundedBorder()).BorderForeground(accent).Padding(1, 2);
const Style dialogTitleStyle = Style().Bold().Foreground(accent);
const Style buttonStyle = Style().Foreground(grey).Padding(0, 2).Border(RoundedBorder()).BorderForeground(borderGrey);
// Padding and border match buttonStyle, so moving the focus changes colours and weight but not the
// size of a button.
const Style buttonFocusStyle =
    Style().Bold().Foreground(white).Background(blue).Padding(0, 2).Border(RoundedBorder()).BorderForeground(blue);
const Style labelStyle = Style().Foreground(grey);
const Style labelFocusStyle = Style().Bold().Foreground(accent);

}  // namespace ostrel::explorer
