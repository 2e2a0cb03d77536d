// Pieces shared by the list panels: the listbox cursor over a panel's items
// and the two panes side by side.
#pragma once

#include <functional>
#include <string>

namespace ostrel::explorer {

// The cursor of a list pane. The items stay in the panel, which passes
// their number to every operation.
struct listbox {
  int cursor = 0;  // selected index
  int top = 0;     // first index shown
  int count = 0;   // number of items as last seen

  // cursor into [0, count − 1] (0 when empty).
  void clamp();
  void move(int delta, int count);
  // A press on content row `row` (row 0 is the pane's upper border): true
  // and the cursor there when it names an item.
  bool clickRow(int row, int count);
  // Lines for `rows` rows of `width` columns from top, scrolled to keep the
  // cursor in view; the cursor's line highlighted; "(nothing here)" when
  // there are no items.
  std::string render(int count, int width, int rows, const std::function<std::string(int)>& text);
};

// left and right in panes of leftWidth and rightWidth columns (borders
// included) and innerHeight rows inside, one blank column between them.
std::string twoPane(const std::string& left, const std::string& right, int leftWidth, int rightWidth,
                    int innerHeight);

// A panel's pane of w × (h − 1) rows with the given text inside, and the
// hint line under it: the shared layout of a one-pane panel.
std::string onePane(const std::string& text, const std::string& hint, int w, int h);

}  // namespace ostrel::explorer
