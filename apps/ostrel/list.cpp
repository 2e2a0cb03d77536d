/*
 * Keeps a cursor and a scroll offset over items that the panels own, and lays out their panes.
 * move, clickRow and render are handed the number of items each time and store it, and move and
 * render then pull the cursor back into range if the list has shrunk. Moves and presses change
 * only the cursor; top follows at the next render.
 */
#include "ostrel/list.hpp"

#include <algorithm>

#include "ostrel/styles.hpp"
#include "tui/ansi.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

void listbox::clamp() {
  cursor = std::min(cursor, count - 1);
  // With count 0 the line above gives −1 and this one raises it to 0; in the other order −1 would
  // remain.
  cursor = std::max(cursor, 0);
}

void listbox::move(int delta, int n) {
  count = n;
  cursor += delta;
  clamp();
}

bool listbox::clickRow(int row, int n) {
  count = n;
  // Row 1 is the first row inside the border: with top 5, a press on row 3 names item 7.
  int index = top + row - 1;
  if (index < 0 || index >= n) return false;
  cursor = index;
  return true;
}

std::string listbox::render(int n, int width, int rows, const std::function<std::string(int)>& text) {
  count = n;
  clamp();
  if (cursor < top) top = cursor;
  // With 10 rows, top 0 and the cursor on 12, top becomes 3, so items 3 to 12 are shown.
  if (cursor >= top + rows) top = cursor - rows + 1;
  top = std::max(top, 0);
  if (n == 0) return dimStyle.Render("(nothing here)");
  std::string out;
  for (int i = top; i < n && i < top + rows; ++i) {
    if (i > top) out += '\n';
    std::string line = tui::Truncate(text(i), width);
    if (i == cursor) {
      line.append(static_cast<size_t>(std::max(0, width - tui::LineWidth(line))), ' ');
      line = selStyle.Render(line);
    }
    out += line;
  }
  return out;
}

std::string twoPane(const std::string& left, const std::string& right, int leftWidth, int rightWidth,
                    int innerHeight) {
  std::string l = paneStyle.Width(std::max(1, leftWidth - 2)).Height(std::max(1, innerHeight)).Render(left);
  std::string r = paneStyle.Width(std::max(1, rightWidth - 2)).Height(std::max(1, innerHeight)).Render(right);
  return tui::JoinHorizontal(tui::Top, {l, " ", r});
}

std::string onePane(const std::string& text, const std::string& hint, int w, int h) {
  // The two border rows and the hint line take 3 of the h rows: h 20 leaves 17 inside.
  std::string p = paneStyle.Width(std::max(1, w - 2)).Height(std::max(1, h - 3)).Render(text);
  return p + "\n" + hint;
}

const model::ObjectReference* selectedRef(listbox& list, const std::vector<model::ObjectReference>& refs) {
  list.count = static_cast<int>(refs.size());
  list.clamp();
  if (refs.empty()) return nullptr;
  return &refs[static_cast<size_t>(list.cursor)];
}

bool moveKey(listbox& list, const std::string& key, int count) {
  if (key == "up" || key == "k") {
    list.move(-1, count);
    return true;
  }
  if (key == "down" || key == "j") {
    list.move(1, count);
    return true;
  }
  return false;
}

bool clickRef(listbox& list, const std::vector<model::ObjectReference>& refs, int x, int y, int paneWidth) {
  // The column is tested first, so that a press in the right pane leaves the cursor alone.
  return x < paneWidth && list.clickRow(y, static_cast<int>(refs.size()));
}

std::string refPane(listbox& list, const std::vector<model::ObjectReference>& refs, int paneWidth, int rows) {
  return list.render(static_cast<int>(refs.size()), std::max(paneWidth - 2, 1), rows,
                     [&](int i) { return refs[static_cast<size_t>(i)].String(); });
}

int sidePaneWidth(int w, int min) { return std::max(2 * w / 5, min); }

}  // namespace ostrel::explorer
