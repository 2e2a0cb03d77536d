// The listbox cursor and the pane helpers shared by the list panels.
#include "ostrel/list.hpp"

#include <gtest/gtest.h>

#include "ostrel/styles.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;

// The arguments are the step and the item count, and each call starts where the last one left the
// cursor. With three items, 0 + 5 is held to 2, 2 - 1 gives 1, and 1 - 9 is held to 0. With no
// items the cursor is 0, not -1.
TEST(Listbox, MoveStaysWithinTheItems) {
  listbox l;
  l.move(1, 0);
  EXPECT_EQ(l.cursor, 0);
  l.move(5, 3);
  EXPECT_EQ(l.cursor, 2);
  l.move(-1, 3);
  EXPECT_EQ(l.cursor, 1);
  l.move(-9, 3);
  EXPECT_EQ(l.cursor, 0);
  l.cursor = 7;
  l.move(0, 2);  // the list shrank
  EXPECT_EQ(l.cursor, 1);
}

TEST(Listbox, ClickRowCountsFromBelowTheBorder) {
  listbox l;
  l.cursor = 4;
  EXPECT_FALSE(l.clickRow(0, 10));  // the upper border
  EXPECT_EQ(l.cursor, 4);
  // Once scrolled, row y stands for item top + y - 1: row 1 gives 2, row 8 gives 9, and row 9
  // would give 10, one past the last of ten items.
  l.top = 2;
  EXPECT_TRUE(l.clickRow(1, 10));
  EXPECT_EQ(l.cursor, 2);
  EXPECT_TRUE(l.clickRow(8, 10));
  EXPECT_EQ(l.cursor, 9);
  EXPECT_FALSE(l.clickRow(9, 10));  // below the last item
  EXPECT_EQ(l.cursor, 9);
}

TEST(Listbox, RenderScrollsToTheCursorAndHighlightsIt) {
  listbox l;
  auto item = [](int i) { return "item " + std::to_string(i) + " with a long tail"; };
  l.cursor = 6;
  std::string out = l.render(10, 8, 3, item);
  // The view scrolls just far enough to make the cursor the last of three rows: 6 - 3 + 1 = 4.
  EXPECT_EQ(l.top, 4);
  EXPECT_EQ(Plain(out), "item 4 w\nitem 5 w\nitem 6 w");
  EXPECT_NE(out.find(selStyle.Render("item 6 w")), std::string::npos);
  l.cursor = 1;
  (void)l.render(10, 8, 3, item);
  // A cursor above the view becomes its first row.
  EXPECT_EQ(l.top, 1);
  // Fewer items than before: the cursor is clamped first, then scrolled to.
  l.cursor = 9;
  l.top = 5;
  // Scrolling to item 1 leaves a single row, padded to the full 20 columns; item 0 is not pulled
  // in to fill the height.
  EXPECT_EQ(Plain(l.render(2, 20, 3, [](int i) { return std::to_string(i); })), "1                   ");
  EXPECT_EQ(l.cursor, 1);
  EXPECT_EQ(l.top, 1);
  EXPECT_EQ(l.render(0, 20, 3, item), dimStyle.Render("(nothing here)"));
  EXPECT_EQ(l.cursor, 0);
}

TEST(TwoPane, PanesOfTheGivenWidthsAndHeight) {
  // The widths include the borders, so 10 and 12 leave 8 and 10 columns of text. The height counts
  // inner rows only, hence five rows for 3.
  auto rows = Rows(twoPane("left", "right\nside", 10, 12, 3));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "╭────────╮ ╭──────────╮");
  EXPECT_EQ(rows[1], "│left    │ │right     │");
  EXPECT_EQ(rows[2], "│        │ │side      │");
  EXPECT_EQ(rows[3], "│        │ │          │");
  EXPECT_EQ(rows[4], "╰────────╯ ╰──────────╯");
}

}  // namespace
}  // namespace ostrel::explorer
