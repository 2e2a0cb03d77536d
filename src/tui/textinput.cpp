/*
 * Edits and draws a one-line text field. The text is held as code points, with pos_ as the cursor
 * index (0 to the text's size) and offset_ as the first character shown. Update turns keys into
 * edits or cursor moves, and scroll then shifts offset_ so that the cursor stays within width
 * columns. View calls scroll again and draws the prompt, then the visible part with the cursor as
 * a styled cell, or the placeholder when the text is empty.
 */
#include "tui/textinput.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "tui/input.hpp"

namespace ostrel::tui {
namespace {

// Each continuation octet carries 6 bits: U+20AC takes the three-octet branch and gives E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Code points of s; invalid octets become U+FFFD, control characters are
// left out (the field is one line).
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    i += static_cast<size_t>(r.len);
    char32_t c = r.cp < 0 ? U'\uFFFD' : static_cast<char32_t>(r.cp);
    // Drops line breaks and tabs too, so inserting "a\nb" adds "ab".
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    out.push_back(c);
  }
  return out;
}

// Tabs need no test here, since decode never lets them into the text.
bool isBlank(char32_t c) { return c == U' ' || c == U'\u00A0' || c == U'\u3000'; }

}  // namespace

TextInput::TextInput() : placeholderStyle(Style().Foreground(Color::ANSI256(240))), cursorStyle(Style().Reverse()) {}

std::string TextInput::Value() const {
  std::string out;
  out.reserve(text_.size());
  for (char32_t c : text_) appendUTF8(out, c);
  return out;
}

void TextInput::SetValue(std::string_view s) {
  text_ = decode(s);
  // The limit counts code points, not octets or columns.
  if (charLimit > 0 && text_.size() > static_cast<size_t>(charLimit)) text_.resize(static_cast<size_t>(charLimit));
  pos_ = static_cast<int>(text_.size());
  offset_ = 0;
  scroll();
}

void TextInput::SetCursor(int pos) {
  pos_ = std::clamp(pos, 0, static_cast<int>(text_.size()));
  scroll();
}

// Inserts at the cursor what still fits: with charLimit 5 and 3 characters present, "wxyz" adds
// "wx". Text already over the limit leaves no room, and testing for that first keeps the unsigned
// subtraction from wrapping. The caller must call scroll afterwards.
void TextInput::insert(std::u32string_view s) {
  if (charLimit > 0) {
    size_t room = text_.size() >= static_cast<size_t>(charLimit) ? 0 : static_cast<size_t>(charLimit) - text_.size();
    s = s.substr(0, room);
  }
  text_.insert(static_cast<size_t>(pos_), s);
  pos_ += static_cast<int>(s.size());
}

// Both ends are clamped, so a reversed range deletes nothing. The cursor stays with its text:
// deleting 2 to 4 moves it from 6 to 4, and from 3 to 2.
void TextInput::deleteRange(int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(text_.size()));
  to = std::clamp(to, from, static_cast<int>(text_.size()));
  text_.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (pos_ > to)
    pos_ -= to - from;
  else if (pos_ > from)
    pos_ = from;
}

// Skips blanks, then the word before them: in "ab cd " position 6 gives 3.
int TextInput::wordStartBefore(int pos) const {
  int i = pos;
  while (i > 0 && isBlank(text_[static_cast<size_t>(i - 1)])) --i;
  while (i > 0 && !isBlank(text_[static_cast<size_t>(i - 1)])) --i;
  return i;
}

// The mirror image: in "ab cd " position 2 gives 5, the end of "cd".
int TextInput::wordEndAfter(int pos) const {
  int n = static_cast<int>(text_.size());
  int i = pos;
  while (i < n && isBlank(text_[static_cast<size_t>(i)])) ++i;
  while (i < n && !isBlank(text_[static_cast<size_t>(i)])) ++i;
  return i;
}

// Needs 0 <= from <= to <= size. In password mode the whole mask is repeated for each character,
// so the result may be longer than to - from.
std::u32string TextInput::shown(int from, int to) const {
  if (echoMode == EchoMode::Normal) return text_.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (echoMode == EchoMode::None) return {};
  std::u32string mask = decode(echoCharacter);
  std::u32string out;
  for (int i = from; i < to; ++i) out.append(mask);
  return out;
}

// With width 5 and 8 one-column characters, a cursor at the end gives offset_ 4: four characters
// plus the blank cursor cell. If the cursor then moves to 2, offset_ follows to 2. Cutting the
// text there brings offset_ back to 0, since everything fits again.
void TextInput::scroll() const {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  int n = static_cast<int>(text_.size());
  auto cellWidth = [&](int i) {
    if (echoMode == EchoMode::None) return 0;
    if (echoMode == EchoMode::Password) return LineWidth(echoCharacter);
    return RuneWidth(static_cast<int32_t>(text_[static_cast<size_t>(i)]));
  };
  auto span = [&](int from, int to) {
    int w = 0;
    for (int i = from; i < to; ++i) w += cellWidth(i);
    return w;
  };
  // At least one column, because a hidden or zero-width character is still drawn with a visible
  // cursor.
  auto cursorCell = [&] { return pos_ < n ? std::max(1, cellWidth(pos_)) : 1; };
  offset_ = std::clamp(offset_, 0, n);
  if (pos_ < offset_) offset_ = pos_;
  while (offset_ < pos_ && span(offset_, pos_) + cursorCell() > width) ++offset_;
  // Show as much as fits when text before the window would fit again.
  while (offset_ > 0 && span(offset_ - 1, n) + (pos_ == n ? 1 : 0) <= width) --offset_;
}

Cmd TextInput::Update(const Msg& msg) {
  const auto* k = MsgAs<KeyMsg>(msg);
  if (k == nullptr || !focused_) return {};
  // Each branch leaves pos_ between 0 and the new size, which scroll and View rely on when
  // indexing.
  const std::string key = k->String();
  const int n = static_cast<int>(text_.size());
  if (key == "backspace" || key == "ctrl+h") {
    if (pos_ > 0) deleteRange(pos_ - 1, pos_);
  } else if (key == "delete" || key == "ctrl+d") {
    if (pos_ < n) deleteRange(pos_, pos_ + 1);
  } else if (key == "left" || key == "ctrl+b") {
    pos_ = std::max(0, pos_ - 1);
  } else if (key == "right" || key == "ctrl+f") {
    pos_ = std::min(n, pos_ + 1);
  } else if (key == "home" || key == "ctrl+a") {
    pos_ = 0;
  } else if (key == "end" || key == "ctrl+e") {
    pos_ = n;
  } else if (key == "ctrl+u") {
    deleteRange(0, pos_);
  } else if (key == "ctrl+k") {
    deleteRange(pos_, n);
  } else if (key == "ctrl+w" || key == "alt+backspace") {
    deleteRange(wordStartBefore(pos_), pos_);
  } else if (key == "alt+d") {
    deleteRange(pos_, wordEndAfter(pos_));
  } else if (key == "alt+left" || key == "ctrl+left" || key == "alt+b") {
    pos_ = wordStartBefore(pos_);
  } else if (key == "alt+right" || key == "ctrl+right" || key == "alt+f") {
    pos_ = wordEndAfter(pos_);
  } else if (k->IsText()) {
    insert(decode(k->text));
  } else {
    return {};
  }
  scroll();
  return {};
}

std::string TextInput::View() const {
  std::string out = promptStyle.Render(prompt);
  if (text_.empty()) {
    std::string ph = width > 0 ? Truncate(placeholder, width) : placeholder;
    if (!focused_) {
      out.append(placeholderStyle.Render(ph));
      return out;
    }
    // The cursor sits on the placeholder's first character, or on a blank if there is none.
    std::u32string p = decode(ph);
    std::string first = " ", rest;
    if (!p.empty()) {
      first.clear();
      appendUTF8(first, p[0]);
      for (size_t i = 1; i < p.size(); ++i) appendUTF8(rest, p[i]);
    }
    out.append(cursorStyle.Render(first));
    out.append(placeholderStyle.Render(rest));
    return out;
  }

  scroll();  // width may have changed since the last edit
  int n = static_cast<int>(text_.size());
  int end = n;
  if (width > 0) {
    int w = 0;
    end = offset_;
    while (end < n) {
      int cw = echoMode == EchoMode::Normal     ? RuneWidth(static_cast<int32_t>(text_[static_cast<size_t>(end)]))
               : echoMode == EchoMode::Password ? LineWidth(echoCharacter)
                                                : 0;
      // A two-column character is not split: with width 5 and only such characters, two are shown
      // and one column stays free.
      if (w + cw > width) break;
      w += cw;
      ++end;
    }
  }
  auto utf8 = [](const std::u32string& s) {
    std::string o;
    for (char32_t c : s) appendUTF8(o, c);
    return o;
  };
  if (!focused_) {
    out.append(textStyle.Render(utf8(shown(offset_, end))));
    return out;
  }
  out.append(textStyle.Render(utf8(shown(offset_, pos_))));
  // The else branch serves a cursor behind the last character, and a character too wide for the
  // window, where end equals pos_.
  if (pos_ < end) {
    std::string at = utf8(shown(pos_, pos_ + 1));
    out.append(cursorStyle.Render(at.empty() ? " " : at));
    out.append(textStyle.Render(utf8(shown(pos_ + 1, end))));
  } else {
    out.append(cursorStyle.Render(" "));
  }
  return out;
}

}  // namespace ostrel::tui
