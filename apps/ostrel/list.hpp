// Pieces shared by the list panels: the listbox cursor over a panel's items
// and the two panes side by side.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/reference.hpp"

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

// The list panels (Datasets, Controls, SetGroups, Logs) show object
// references in a listbox; these serve all of them.

// The reference under the cursor, after bringing the cursor into range;
// null when there are none.
const model::ObjectReference* selectedRef(listbox& list, const std::vector<model::ObjectReference>& refs);
// "up"/"k" and "down"/"j" move the cursor; true when the key was one of them.
bool moveKey(listbox& list, const std::string& key, int count);
// A press at column x, content row y, on a list pane paneWidth columns wide
// at the left: true when it put the cursor on a reference.
bool clickRef(listbox& list, const std::vector<model::ObjectReference>& refs, int x, int y, int paneWidth);
// The lines of a list pane paneWidth columns wide (borders included) with
// rows rows inside: the references as text.
std::string refPane(listbox& list, const std::vector<model::ObjectReference>& refs, int paneWidth, int rows);
// Width of the left pane of a two-pane list panel on w columns: two
// fifths, at least min.
int sidePaneWidth(int w, int min);

// left and right in panes of leftWidth and rightWidth columns (borders
// included) and innerHeight rows inside, one blank column between them.
std::string twoPane(const std::string& left, const std::string& right, int leftWidth, int rightWidth,
                    int innerHeight);

// A panel's pane of w × (h − 1) rows with the given text inside, and the
// hint line under it: the shared layout of a one-pane panel.
std::string onePane(const std::string& text, const std::string& hint, int w, int h);

}  // namespace ostrel::explorer
