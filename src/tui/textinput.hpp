// A single-line text field.
//
// Drawn as the prompt followed by the text, or by the placeholder (in
// colour 240 of the 256-colour palette) while the text is empty. While the
// field is focused, a cursor is drawn in reverse video on the character it
// stands before (on a blank after the last character). With a width, the
// field shows at most that many columns of text (the cursor's blank at the
// end included) and scrolls horizontally to keep the cursor in view.
//
// Keys (only while focused): printable characters and the space are
// inserted; "backspace"/"ctrl+h" and "delete"/"ctrl+d" delete before and at
// the cursor; "left"/"ctrl+b", "right"/"ctrl+f", "home"/"ctrl+a",
// "end"/"ctrl+e" move; "alt+left"/"ctrl+left" and "alt+right"/"ctrl+right"
// move by words; "ctrl+u" deletes to the start, "ctrl+k" to the end,
// "ctrl+w" and "alt+backspace" the word before the cursor, "alt+d" the word
// after it. Other messages are ignored.
//
// A value type, used on the UI thread.
#pragma once

#include <string>
#include <string_view>

#include "tui/cmd.hpp"
#include "tui/style.hpp"

namespace ostrel::tui {

enum class EchoMode : uint8_t {
  Normal,    // the text as typed
  Password,  // echoCharacter for every character
  None,      // nothing
};

class TextInput {
 public:
  TextInput();

  // Settings: set them before use.
  std::string prompt = "> ";
  std::string placeholder;
  EchoMode echoMode = EchoMode::Normal;
  std::string echoCharacter = "*";
  int width = 0;      // columns of text shown; 0: no limit, no scrolling
  int charLimit = 0;  // most characters accepted; 0: no limit
  Style promptStyle;
  Style textStyle;
  Style placeholderStyle;  // colour 240
  Style cursorStyle;       // reverse video

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // The text, UTF-8.
  std::string Value() const;
  // Replaces the text (cut to charLimit); the cursor goes to its end.
  // Invalid UTF-8 octets become U+FFFD.
  void SetValue(std::string_view s);
  void Reset() { SetValue(""); }

  // Cursor position in characters from the start.
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(static_cast<int>(text_.size())); }

  // Handles a key while focused; returns no command.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  void insert(std::u32string_view s);
  void deleteRange(int from, int to);
  int wordStartBefore(int pos) const;
  int wordEndAfter(int pos) const;
  void scroll() const;
  std::u32string shown(int from, int to) const;

  std::u32string text_;
  int pos_ = 0;
  mutable int offset_ = 0;  // first character shown; View keeps the cursor in view
  bool focused_ = false;
};

}  // namespace ostrel::tui
