/*
 * Turns text into styled blocks of lines with SGR escape sequences, and joins or places such
 * blocks side by side, stacked or inside a larger area. A Style is a value: its setters return
 * changed copies, and Render reads the fields in a fixed order of wrapping, height, width, colours
 * with padding, border and limits. The joining and placing functions split their input into
 * measured lines and add plain blanks until the rows line up. Many steps hold string views into
 * earlier buffers, so those buffers have to outlive them. The only shared state is the default
 * colour profile, read by the Render overload that takes no profile.
 */
#include "tui/style.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::tui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

void appendBlanks(std::string& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

void appendRepeat(std::string& out, std::string_view s, int n) {
  for (int i = 0; i < n; ++i) out.append(s);
}

// Tabs to four blanks, carriage returns dropped.
std::string_view normalise(std::string_view text, std::string& buf) {
  // Text without tabs or carriage returns is returned as it is, without a copy. Otherwise the
  // result points into buf, which the caller must keep alive and unchanged while using it.
  bool plain = true;
  for (char c : text) plain &= (c != '\t' && c != '\r');
  if (plain) return text;
  buf.clear();
  buf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\t')
      buf.append("    ");
    else if (c != '\r')
      buf.push_back(c);
  }
  return buf;
}

// Appends text with `prefix` re-applied after every SGR reset inside it.
void appendNested(std::string& out, std::string_view text, std::string_view prefix) {
  // Everything before i has been copied. A reset inside the text would also end the outer style,
  // so the prefix follows it: with prefix ESC[1m, "a ESC[0m b" goes on in bold after the reset.
  // Only the two plain reset forms count; one combined with other parameters is copied without the
  // prefix.
  size_t i = 0;
  while (true) {
    size_t e = text.find('\x1b', i);
    if (e == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    size_t n = EscapeLength(text, e);
    out.append(text.substr(i, e + n - i));
    std::string_view seq = text.substr(e, n);
    if (seq == "\x1b[0m" || seq == "\x1b[m") out.append(prefix);
    i = e + n;
  }
}

// The SGR sequence "ESC[...m" for the given parameters, or "" for none.
std::string sgr(const std::string& params) {
  if (params.empty()) return {};
  std::string s;
  s.reserve(params.size() + 3);
  s.append("\x1b[");
  s.append(params);
  s.push_back('m');
  return s;
}

// The part of fill that goes before the content; callers put the rest after it. Rounding down
// sends the odd cell to the end: a fill of 5 at 0.5 gives 2 before and 3 after. The result stays
// within 0 and fill, even for a pos outside 0 to 1.
int leftShare(int fill, Position pos) {
  if (fill <= 0) return 0;
  pos = std::clamp(pos, 0.0, 1.0);
  return static_cast<int>(std::floor(fill * pos));
}

}  // namespace

// The initialiser order matters: horizontal edges, vertical edges, then the corners top left, top
// right, bottom left, bottom right.
Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
Border NormalBorder() { return {"─", "─", "│", "│", "┌", "┐", "└", "┘"}; }

// Each setter changes a copy, so calls can be chained and a shared base style stays as it was.
// Positions are stored unchecked here, since leftShare clamps them when they are used.
#define OSTREL_STYLE_SET(Name, field, Type) \
  Style Style::Name(Type v) const {         \
    Style s = *this;                        \
    s.field = v;                            \
    return s;                               \
  }
OSTREL_STYLE_SET(Bold, bold_, bool)
OSTREL_STYLE_SET(Faint, faint_, bool)
OSTREL_STYLE_SET(Italic, italic_, bool)
OSTREL_STYLE_SET(Underline, underline_, bool)
OSTREL_STYLE_SET(Reverse, reverse_, bool)
OSTREL_STYLE_SET(Foreground, fg_, Color)
OSTREL_STYLE_SET(Background, bg_, Color)
OSTREL_STYLE_SET(BorderForeground, borderFg_, Color)
OSTREL_STYLE_SET(BorderBackground, borderBg_, Color)
OSTREL_STYLE_SET(Align, align_, Position)
OSTREL_STYLE_SET(AlignVertical, alignV_, Position)
#undef OSTREL_STYLE_SET

#define OSTREL_STYLE_SET_INT(Name, field) \
  Style Style::Name(int v) const {        \
    Style s = *this;                      \
    s.field = std::max(0, v);             \
    return s;                             \
  }
OSTREL_STYLE_SET_INT(PaddingTop, padTop_)
OSTREL_STYLE_SET_INT(PaddingRight, padRight_)
OSTREL_STYLE_SET_INT(PaddingBottom, padBottom_)
OSTREL_STYLE_SET_INT(PaddingLeft, padLeft_)
OSTREL_STYLE_SET_INT(Width, width_)
OSTREL_STYLE_SET_INT(Height, height_)
OSTREL_STYLE_SET_INT(MaxWidth, maxWidth_)
OSTREL_STYLE_SET_INT(MaxHeight, maxHeight_)
#undef OSTREL_STYLE_SET_INT

Style Style::Padding(int all) const { return Padding(all, all, all, all); }
Style Style::Padding(int vertical, int horizontal) const { return Padding(vertical, horizontal, vertical, horizontal); }
// Negative values become 0, as in the single-side setters; Render relies on this when it adds
// paddings and converts them to sizes.
Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padTop_ = std::max(0, top);
  s.padRight_ = std::max(0, right);
  s.padBottom_ = std::max(0, bottom);
  s.padLeft_ = std::max(0, left);
  return s;
}

// With all four sides off, hasBorder_ is false and Render skips the border step. The parameter is
// written tui::Border because inside the class the plain name means this method.
Style Style::Border(const tui::Border& b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = b;
  s.hasBorder_ = top || right || bottom || left;
  s.borderTop_ = top;
  s.borderRight_ = right;
  s.borderBottom_ = bottom;
  s.borderLeft_ = left;
  return s;
}

// What padding and vertical borders add to the content width. A border side counts as one cell, so
// custom side glyphs should be one cell wide.
int Style::HorizontalFrameSize() const {
  return padLeft_ + padRight_ + (hasBorder_ && borderLeft_ ? 1 : 0) + (hasBorder_ && borderRight_ ? 1 : 0);
}

int Style::VerticalFrameSize() const {
  return padTop_ + padBottom_ + (hasBorder_ && borderTop_ ? 1 : 0) + (hasBorder_ && borderBottom_ ? 1 : 0);
}

std::string Style::Render(std::string_view text) const { return Render(text, DefaultProfile()); }

std::string Style::Render(std::string_view text, const ColorProfile& p) const {
  // Parameters are collected first and wrapped into one sequence later, so bold with underline
  // becomes "1;4".
  std::string textParams;
  if (bold_) textParams.append(textParams.empty() ? "1" : ";1");
  if (faint_) textParams.append(textParams.empty() ? "2" : ";2");
  if (italic_) textParams.append(textParams.empty() ? "3" : ";3");
  if (underline_) textParams.append(textParams.empty() ? "4" : ";4");
  if (reverse_) textParams.append(textParams.empty() ? "7" : ";7");
  fg_.AppendSGR(textParams, false, p);
  // Kept apart from the text parameters because blanks may have to carry the background alone.
  std::string bgParams;
  bg_.AppendSGR(bgParams, true, p);
  // Without colour a background is lost, and with it what it marks (the
  // selected row, the active tab): reverse video stands in for it.
  if (bgParams.empty() && bg_.IsSet() && p.mode == ColorMode::NoColor) bgParams = "7";
  if (!bgParams.empty()) textParams.append(textParams.empty() ? "" : ";").append(bgParams);

  // Alignment is not part of this test: a single line with no width or height set has no spare
  // room to share out.
  bool layout = width_ > 0 || height_ > 0 || maxWidth_ > 0 || maxHeight_ > 0 || padTop_ > 0 || padRight_ > 0 ||
                padBottom_ > 0 || padLeft_ > 0 || hasBorder_;
  // src and later lines are views that may point into this buffer, so it has to live until the end
  // of the function.
  std::string normBuf;
  std::string_view src = normalise(text, normBuf);

  // Fast path: one styled line and nothing around it.
  if (!layout && src.find('\n') == std::string_view::npos) {
    // Empty text gives an empty result, not a bare pair of escape sequences.
    if (textParams.empty() || src.empty()) return std::string(src);
    std::string prefix = sgr(textParams);
    std::string out;
    out.reserve(prefix.size() * 2 + src.size() + kReset.size());
    out.append(prefix);
    appendNested(out, src, prefix);
    out.append(kReset);
    return out;
  }

  // 1. Lines, wrapped to the content width.
  int contentW = -1;
  // The set width includes padding but not the border: width 20 with padding 1 on both sides
  // leaves 18 for text, and two border sides make the result 22 wide. -1 means no width was set,
  // while 0 means padding used it all up.
  if (width_ > 0) contentW = std::max(0, width_ - padLeft_ - padRight_);
  std::vector<std::string_view> lines = SplitLines(src);
  std::vector<int> widths(lines.size());
  bool tooWide = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    widths[i] = LineWidth(lines[i]);
    // A content width of 0 is left out, since nothing can be wrapped into it; step 3 cuts such
    // lines instead.
    tooWide |= contentW > 0 && widths[i] > contentW;
  }
  std::string wrapped;
  if (tooWide) {
    wrapped = WordWrap(src, contentW);
    // The lines are split again from the wrapped text, which is declared outside this block
    // because the views point into it.
    src = wrapped;
    lines = SplitLines(src);
    widths.resize(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) widths[i] = LineWidth(lines[i]);
  }

  // 2. Height.
  if (height_ > 0) {
    // Like the width, the set height includes padding but not the border. Surplus lines are cut
    // from the bottom.
    int innerH = std::max(0, height_ - padTop_ - padBottom_);
    int have = static_cast<int>(lines.size());
    if (have > innerH) {
      lines.resize(static_cast<size_t>(innerH));
      widths.resize(static_cast<size_t>(innerH));
    } else if (have < innerH) {
      // For height 10 with padding 1 above and below, 8 rows remain. Three lines at 0.5 leave 5
      // spare: 2 go above through the insert, and the resize adds 3 below. widths gets the same
      // changes to stay in step with lines.
      int above = leftShare(innerH - have, alignV_);
      lines.insert(lines.begin(), static_cast<size_t>(above), std::string_view());
      lines.resize(static_cast<size_t>(innerH), std::string_view());
      widths.insert(widths.begin(), static_cast<size_t>(above), 0);
      widths.resize(static_cast<size_t>(innerH), 0);
    }
  }

  // 3. Widths.
  int blockW = 0;
  for (int w : widths) blockW = std::max(blockW, w);
  std::vector<std::string> cut;  // lines narrowed to a too-small content width
  if (contentW >= 0) {
    if (blockW > contentW) {
      // Needed for correctness, not just speed: lines keeps views into these strings, and a short
      // string stores its characters inside itself, so a reallocation would leave the views
      // dangling. At most one string per line is added.
      cut.reserve(lines.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        if (widths[i] > contentW) {
          cut.push_back(Truncate(lines[i], contentW));
          lines[i] = cut.back();
          // Measured again because the cut line may be narrower than contentW; the fill below
          // makes up the difference.
          widths[i] = LineWidth(lines[i]);
        }
      }
    }
    // With a width set the block takes exactly that width, even when all lines are shorter.
    blockW = contentW;
  }

  // 4. Styled lines with fill and padding. When blanks look the same under
  // the text attributes as under the background alone (no reverse video, no
  // underline), a line is one styled span; otherwise blanks carry only the
  // background.
  std::string textPrefix = sgr(textParams);
  std::string wsPrefix = sgr(bgParams);
  bool oneSpan = !reverse_ && !underline_;
  // Every body row comes out this wide, which is what lets the border edges repeat their glyph
  // innerW times.
  int innerW = padLeft_ + blockW + padRight_;

  // Writes n blanks in the background colour, closed by a reset, or plain blanks when there is no
  // background.
  auto blankRun = [&](std::string& out, int n) {
    if (n <= 0) return;
    if (!wsPrefix.empty()) out.append(wsPrefix);
    appendBlanks(out, n);
    if (!wsPrefix.empty()) out.append(kReset);
  };

  std::vector<std::string> body;
  body.reserve(lines.size() + static_cast<size_t>(padTop_ + padBottom_));
  for (int i = 0; i < padTop_; ++i) {
    body.emplace_back();
    blankRun(body.back(), innerW);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are padded to the block width even when no width was set, so a multi-line text becomes
    // a rectangle.
    int fill = blockW - widths[i];
    int l = padLeft_ + leftShare(fill, align_);
    int r = padRight_ + (fill - leftShare(fill, align_));
    std::string out;
    out.reserve(lines[i].size() + textPrefix.size() * 2 + static_cast<size_t>(l + r) + 8);
    if (oneSpan) {
      // An empty line needs a span only when it has blanks to colour. In the other branch either
      // the line or the prefix is empty, so no styling is lost.
      if (!textPrefix.empty() && (!lines[i].empty() || (l + r > 0 && !wsPrefix.empty()))) {
        out.append(textPrefix);
        appendBlanks(out, l);
        appendNested(out, lines[i], textPrefix);
        appendBlanks(out, r);
        out.append(kReset);
      } else {
        appendBlanks(out, l);
        out.append(lines[i]);
        appendBlanks(out, r);
      }
    } else {
      // Padding stays outside the text's span here, so an underline does not run on under the
      // blanks.
      blankRun(out, l);
      if (!lines[i].empty()) {
        out.append(textPrefix);
        appendNested(out, lines[i], textPrefix);
        out.append(kReset);
      }
      blankRun(out, r);
    }
    body.push_back(std::move(out));
  }
  for (int i = 0; i < padBottom_; ++i) {
    body.emplace_back();
    blankRun(body.back(), innerW);
  }

  // 5. Border.
  std::string result;
  if (hasBorder_) {
    std::string bparams;
    borderFg_.AppendSGR(bparams, false, p);
    borderBg_.AppendSGR(bparams, true, p);
    std::string bprefix = sgr(bparams);
    // Each border piece closes its own colour, so it does not run into the body text or the next
    // line.
    auto piece = [&](std::string& out, auto&& write) {
      if (!bprefix.empty()) out.append(bprefix);
      write();
      if (!bprefix.empty()) out.append(kReset);
    };
    // A corner is drawn only if the side it belongs to is on; without a left side the edge starts
    // directly with the middle glyph and still matches the rows below.
    auto edge = [&](const std::string& l, const std::string& mid, const std::string& r, bool hasL, bool hasR) {
      std::string out;
      piece(out, [&] {
        if (hasL) out.append(l);
        appendRepeat(out, mid, innerW);
        if (hasR) out.append(r);
      });
      return out;
    };
    size_t total = 0;
    // Only an estimate to avoid regrowth: 8 bytes cover a three-byte box glyph and the four-byte
    // reset.
    for (const auto& b : body) total += b.size() + 2 * (bprefix.size() + 8) + 1;
    result.reserve(total + 2 * (static_cast<size_t>(innerW) * 3 + 32));
    bool first = true;
    // first tracks whether a row was written, so there is no leading newline when the top border
    // is off.
    auto addLine = [&](const std::string& s) {
      if (!first) result.push_back('\n');
      result.append(s);
      first = false;
    };
    if (borderTop_) addLine(edge(border_.topLeft, border_.top, border_.topRight, borderLeft_, borderRight_));
    for (const auto& b : body) {
      if (!first) result.push_back('\n');
      first = false;
      if (borderLeft_) piece(result, [&] { result.append(border_.left); });
      result.append(b);
      if (borderRight_) piece(result, [&] { result.append(border_.right); });
    }
    if (borderBottom_)
      addLine(edge(border_.bottomLeft, border_.bottom, border_.bottomRight, borderLeft_, borderRight_));
  } else {
    size_t total = 0;
    for (const auto& b : body) total += b.size() + 1;
    result.reserve(total);
    for (size_t i = 0; i < body.size(); ++i) {
      if (i > 0) result.push_back('\n');
      result.append(body[i]);
    }
  }

  // 6. Limits.
  if (maxWidth_ > 0 && StringWidth(result) > maxWidth_) result = Truncate(result, maxWidth_);
  // The limit counts border rows too, so the bottom border is the first to go. For limit 2 and
  // "a\nb\nc", the second newline is at index 3, and cutting there leaves "a\nb" with no trailing
  // newline. With fewer newlines than the limit, nothing is cut.
  if (maxHeight_ > 0) {
    size_t pos = 0;
    for (int rows = 1;; ++rows, ++pos) {
      pos = result.find('\n', pos);
      if (pos == std::string::npos) break;
      if (rows == maxHeight_) {
        result.resize(pos);
        break;
      }
    }
  }
  return result;
}

namespace {

// A text split into lines, with widths parallel to lines and width the largest of them. The lines
// are views, so the measured text must outlive the Block.
struct Block {
  std::vector<std::string_view> lines;
  std::vector<int> widths;
  int width = 0;
};

Block measure(std::string_view s) {
  Block b;
  b.lines = SplitLines(s);
  b.widths.reserve(b.lines.size());
  for (auto l : b.lines) {
    int w = LineWidth(l);
    b.widths.push_back(w);
    b.width = std::max(b.width, w);
  }
  return b;
}

template <class Range>
std::string joinHorizontal(Position pos, const Range& blocks) {
  std::vector<Block> bs;
  size_t height = 0, bytes = 0;
  for (const auto& s : blocks) {
    bs.push_back(measure(s));
    height = std::max(height, bs.back().lines.size());
    bytes += std::string_view(s).size();
  }
  if (bs.empty()) return {};
  std::string out;
  out.reserve(bytes + height * 16);
  // The first row of each block. Blocks of 5 and 2 lines at 0.5 give the shorter one offset 1, so
  // it fills rows 1 and 2 and is blank in rows 0, 3 and 4.
  std::vector<size_t> offset(bs.size());
  for (size_t k = 0; k < bs.size(); ++k)
    offset[k] = static_cast<size_t>(leftShare(static_cast<int>(height - bs[k].lines.size()), pos));
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out.push_back('\n');
    for (size_t k = 0; k < bs.size(); ++k) {
      const Block& b = bs[k];
      // The first test guards the unsigned subtraction, which would wrap round for rows above the
      // block.
      if (row >= offset[k] && row - offset[k] < b.lines.size()) {
        size_t i = row - offset[k];
        out.append(b.lines[i]);
        // Each block, the last one included, is filled to its own width in every row, so the next
        // one starts in the same column.
        appendBlanks(out, b.width - b.widths[i]);
      } else {
        appendBlanks(out, b.width);
      }
    }
  }
  return out;
}

template <class Range>
std::string joinVertical(Position pos, const Range& blocks) {
  std::vector<Block> bs;
  int width = 0;
  size_t bytes = 0;
  for (const auto& s : blocks) {
    bs.push_back(measure(s));
    width = std::max(width, bs.back().width);
    bytes += std::string_view(s).size();
  }
  std::string out;
  out.reserve(bytes + 64);
  bool first = true;
  for (const Block& b : bs) {
    for (size_t i = 0; i < b.lines.size(); ++i) {
      if (!first) out.push_back('\n');
      first = false;
      // Each line is aligned by its own fill, so a block with uneven lines does not keep its
      // shape: in a width of 8 at 0.5, a line of 3 gets 2 blanks before and 3 after.
      int fill = width - b.widths[i];
      int l = leftShare(fill, pos);
      appendBlanks(out, l);
      out.append(b.lines[i]);
      appendBlanks(out, fill - l);
    }
  }
  return out;
}

}  // namespace

// Both overloads share one template, which needs only elements that convert to string_view.
std::string JoinHorizontal(Position pos, std::initializer_list<std::string_view> blocks) {
  return joinHorizontal(pos, blocks);
}
std::string JoinHorizontal(Position pos, const std::vector<std::string>& blocks) { return joinHorizontal(pos, blocks); }
std::string JoinVertical(Position pos, std::initializer_list<std::string_view> blocks) {
  return joinVertical(pos, blocks);
}
std::string JoinVertical(Position pos, const std::vector<std::string>& blocks) { return joinVertical(pos, blocks); }

std::string PlaceHorizontal(int width, Position pos, std::string_view block) {
  Block b = measure(block);
  // A block that is too wide is returned unchanged: it is neither cut nor are its short lines
  // filled.
  if (b.width > width) return std::string(block);
  std::string out;
  out.reserve(block.size() + b.lines.size() * static_cast<size_t>(width - b.width + 1));
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    // The block moves as a whole: its lines keep their alignment inside it.
    int l = leftShare(width - b.width, pos);
    // Width 10, block width 4 and pos 1 give 6 blanks before each line; a line of width 2 then
    // gets 2 more after it, so every row is 10 wide.
    appendBlanks(out, l);
    out.append(b.lines[i]);
    appendBlanks(out, width - l - b.widths[i]);
  }
  return out;
}

std::string PlaceVertical(int height, Position pos, std::string_view block) {
  Block b = measure(block);
  int have = static_cast<int>(b.lines.size());
  // A block already tall enough is returned as given, with uneven lines left uneven.
  if (have >= height) return std::string(block);
  // Height 6 with 3 lines at 0.5 puts 1 blank row above and 2 below.
  int above = leftShare(height - have, pos);
  int below = height - have - above;
  std::string blank(static_cast<size_t>(b.width), ' ');
  std::string out;
  out.reserve(block.size() + static_cast<size_t>(height - have) * (blank.size() + 1));
  // Rows above end with a newline and rows below start with one, so the result has no newline at
  // its end.
  for (int i = 0; i < above; ++i) out.append(blank).push_back('\n');
  for (size_t i = 0; i < b.lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(b.lines[i]);
    appendBlanks(out, b.width - b.widths[i]);
  }
  for (int i = 0; i < below; ++i) out.append("\n").append(blank);
  return out;
}

std::string Place(int width, int height, Position hpos, Position vpos, std::string_view block) {
  // Width comes first because PlaceVertical makes its blank rows as wide as the block it receives;
  // the other way round they would be measured before the widening.
  return PlaceVertical(height, vpos, PlaceHorizontal(width, hpos, block));
}

}  // namespace ostrel::tui
