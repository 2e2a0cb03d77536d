// Styling and layout of terminal text blocks.
//
// A Style is an immutable value built by chaining setters, each returning a
// changed copy:
//
//   Style title = Style().Bold().Foreground(white).Background(blue).Padding(0, 1);
//   std::string s = title.Render("ostrel");
//
// Render turns text (lines separated by "\n") into a block:
//  1. tabs become four blanks; carriage returns are dropped;
//  2. with Width(w), lines are word-wrapped at w minus the horizontal padding;
//  3. with Height(h), the block is filled with blank lines, or cut, to h minus
//     the vertical padding (AlignVertical decides where blank lines go);
//  4. all lines are filled with blanks to the same width (Width, or else the
//     widest line), placed by Align;
//  5. padding is added around, in the background colour;
//  6. the border, in its own colours, goes around everything;
//  7. MaxWidth and MaxHeight finally cut lines and rows.
// Width and Height count the padding but not the border (so a bordered
// Width(w) block is w + 2 columns wide). Every line is styled on its own
// (attributes re-opened at its start and reset at its end), so blocks can be
// joined and diffed line by line. Styled text inside styled text works: the
// outer attributes are re-applied after every reset of the inner text.
//
// Under a profile without colour (ColorMode::NoColor) a style's background
// is drawn as reverse video, so that what it marks stays visible.
//
// Everything here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tui/ansi.hpp"
#include "tui/color.hpp"

namespace ostrel::tui {

// Placement along one axis: 0 top/left, 1 bottom/right, 0.5 centre.
using Position = double;
inline constexpr Position Top = 0.0;
inline constexpr Position Left = 0.0;
inline constexpr Position Center = 0.5;
inline constexpr Position Bottom = 1.0;
inline constexpr Position Right = 1.0;

// The characters of a box border; each one column wide.
struct Border {
  std::string top, bottom, left, right;
  std::string topLeft, topRight, bottomLeft, bottomRight;
};

// "╭─╮ │ ╰─╯"
Border RoundedBorder();
// "┌─┐ │ └─┘"
Border NormalBorder();

class Style {
 public:
  Style() = default;

  Style Bold(bool v = true) const;
  Style Faint(bool v = true) const;
  Style Italic(bool v = true) const;
  Style Underline(bool v = true) const;
  Style Reverse(bool v = true) const;
  Style Foreground(Color c) const;
  Style Background(Color c) const;

  // CSS order: all sides; vertical and horizontal; top, right, bottom, left.
  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;

  // A border on the chosen sides (all four by default).
  Style Border(const tui::Border& b, bool top = true, bool right = true, bool bottom = true, bool left = true) const;
  Style BorderForeground(Color c) const;
  Style BorderBackground(Color c) const;

  // 0 (the default) means not set.
  Style Width(int w) const;
  Style Height(int h) const;
  Style MaxWidth(int w) const;
  Style MaxHeight(int h) const;
  Style Align(Position p) const;
  Style AlignVertical(Position p) const;

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  int GetPaddingTop() const { return padTop_; }
  int GetPaddingRight() const { return padRight_; }
  int GetPaddingBottom() const { return padBottom_; }
  int GetPaddingLeft() const { return padLeft_; }
  // Columns and rows that padding and border add around the content.
  int HorizontalFrameSize() const;
  int VerticalFrameSize() const;

  // The styled block under the default profile (DefaultProfile()).
  std::string Render(std::string_view text) const;
  // The styled block under profile p.
  std::string Render(std::string_view text, const ColorProfile& p) const;

 private:
  bool bold_ = false, faint_ = false, italic_ = false, underline_ = false, reverse_ = false;
  Color fg_, bg_;
  int padTop_ = 0, padRight_ = 0, padBottom_ = 0, padLeft_ = 0;
  bool hasBorder_ = false;
  bool borderTop_ = false, borderRight_ = false, borderBottom_ = false, borderLeft_ = false;
  tui::Border border_;
  Color borderFg_, borderBg_;
  int width_ = 0, height_ = 0, maxWidth_ = 0, maxHeight_ = 0;
  Position align_ = Left, alignV_ = Top;
};

// Blocks side by side: each block is filled to its own width, shorter blocks
// get blank lines placed by pos (Top, Center, Bottom).
std::string JoinHorizontal(Position pos, std::initializer_list<std::string_view> blocks);
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks);

// Blocks stacked top-down; lines are filled to the widest line, placed by
// pos (Left, Center, Right).
std::string JoinVertical(Position pos, std::initializer_list<std::string_view> blocks);
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks);

// The block placed in an area `width` columns wide: every line is filled
// with blanks to that width, the block positioned by pos. A block wider than
// the area is returned unchanged.
std::string PlaceHorizontal(int width, Position pos, std::string_view block);
// The block placed in an area `height` rows tall (blank lines of the block's
// width added above and below by pos). A taller block is returned unchanged.
std::string PlaceVertical(int height, Position pos, std::string_view block);
// Both: the block in a width × height area of blanks.
std::string Place(int width, int height, Position hpos, Position vpos, std::string_view block);

}  // namespace ostrel::tui
