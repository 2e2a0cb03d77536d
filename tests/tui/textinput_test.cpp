/*
 * Drives a one-line text input through key messages and checks its value, cursor position and
 * drawn view. Helpers turn readable key names into messages and feed them to Update one at a time,
 * as a user would press them. The fixture fixes the default colour profile, which the expected
 * views rely on, and supplies a focused input; table tests make a fresh input per case so that no
 * state carries over. The last test presses pseudo-random keys and checks rules that must hold
 * after each step.
 */
#include "tui/textinput.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tui/input.hpp"

namespace ostrel::tui {
namespace {

// A key message from its name, as the decoder would produce it.
KeyMsg key(std::string name) {
  KeyMsg k;
  // Removes a modifier prefix from the name and records it. The name must be longer than the
  // prefix, so a bare "ctrl+" remains ordinary text.
  auto strip = [&](std::string_view p, bool& flag) {
    if (name.size() > p.size() && name.compare(0, p.size(), p) == 0) {
      flag = true;
      name.erase(0, p.size());
    }
  };
  // Prefixes are tried once each in this order: "ctrl+alt+x" sets both flags, whereas "alt+ctrl+x"
  // would leave "ctrl+x" as text.
  strip("ctrl+", k.ctrl);
  strip("alt+", k.alt);
  static const std::vector<std::pair<std::string, KeyCode>> named = {
      {"enter", KeyCode::Enter},   {"tab", KeyCode::Tab},   {"backspace", KeyCode::Backspace},
      {"delete", KeyCode::Delete}, {"esc", KeyCode::Esc},   {"left", KeyCode::Left},
      {"right", KeyCode::Right},   {"home", KeyCode::Home}, {"end", KeyCode::End},
      {"up", KeyCode::Up},         {"down", KeyCode::Down},
  };
  for (const auto& [n, c] : named)
    if (name == n) {
      k.code = c;
      return k;
    }
  // Anything not in the table becomes text, so "ctrl+u" is the text "u" with ctrl set. A misspelt
  // key name is therefore typed into the input instead of failing.
  k.text = name;
  return k;
}

// Sends one message per UTF-8 character, taking its length from the lead byte: "é" starts with C3
// and so spans two bytes. The text must be valid UTF-8, as a stray continuation byte would go out
// as a message of its own.
void type(TextInput& t, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    (void)t.Update(key(std::string(text.substr(i, n))));
    i += n;
  }
}

void press(TextInput& t, std::initializer_list<const char*> keys) {
  for (const char* k : keys) (void)t.Update(key(k));
}

class TextInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the next line, or the test's own profile would be saved and restored.
    saved_ = DefaultProfile();
    SetDefaultProfile({ColorMode::TrueColor, true});
    in_.Focus();
  }
  // Runs even after a fatal assertion, so a failing test does not leave its profile to others.
  void TearDown() override { SetDefaultProfile(saved_); }

  TextInput in_;
  ColorProfile saved_;
};

TEST_F(TextInputTest, Editing) {
  struct Case {
    const char* name;
    std::string start;  // value set first (cursor at its end)
    std::vector<const char*> keys;
    std::string want;
    int pos;
  };
  // Positions count characters, not bytes: "日" alone gives 1. Deleting a word backwards first
  // skips blanks, so "foo bar  " becomes "foo ". In the word moves, two steps left go from 11 to 8
  // to 4, X lands there, the step right stops after "Xbar" at 8, and Y leaves the cursor at 9.
  const std::vector<Case> cases = {
      {"typing", "", {"h", "i", " ", "!"}, "hi !", 4},
      {"insert in the middle", "hello", {"left", "left", "X"}, "helXlo", 4},
      {"backspace", "hello", {"backspace", "backspace"}, "hel", 3},
      {"backspace at the start does nothing", "ab", {"home", "backspace"}, "ab", 0},
      {"delete at the cursor", "hello", {"home", "delete"}, "ello", 0},
      {"delete at the end does nothing", "ab", {"delete"}, "ab", 2},
      {"left stops at the start", "ab", {"left", "left", "left"}, "ab", 0},
      {"right stops at the end", "ab", {"home", "right", "right", "right"}, "ab", 2},
      {"home and end", "abc", {"home", "X", "end", "Y"}, "XabcY", 5},
      {"ctrl+a and ctrl+e", "abc", {"ctrl+a", "X", "ctrl+e", "Y"}, "XabcY", 5},
      {"ctrl+b and ctrl+f", "abc", {"ctrl+b", "ctrl+b", "ctrl+f", "X"}, "abXc", 3},
      {"ctrl+u deletes to the start", "hello world", {"left", "left", "left", "left", "left", "ctrl+u"}, "world", 0},
      {"ctrl+k deletes to the end",
       "hello world",
       {"home", "right", "right", "right", "right", "right", "ctrl+k"},
       "hello",
       5},
      {"ctrl+w deletes the word before", "foo bar  ", {"ctrl+w"}, "foo ", 4},
      {"ctrl+w twice", "foo bar", {"ctrl+w", "ctrl+w"}, "", 0},
      {"ctrl+w inside a word", "foo barbaz", {"left", "left", "left", "ctrl+w"}, "foo baz", 4},
      {"alt+backspace like ctrl+w", "foo bar", {"alt+backspace"}, "foo ", 4},
      {"alt+d deletes the word after", "foo bar baz", {"home", "alt+d"}, " bar baz", 0},
      {"word moves", "foo bar baz", {"alt+left", "alt+left", "X", "ctrl+right", "Y"}, "foo XbarY baz", 9},
      {"ctrl+d deletes at the cursor", "ab", {"home", "ctrl+d"}, "b", 0},
      {"keys that are not editing keys change nothing",
       "ab",
       {"ctrl+c", "alt+x", "enter", "tab", "esc", "up", "down", "ctrl+t"},
       "ab",
       2},
      {"multi-byte characters are one each", "", {"日", "é", "x", "backspace", "backspace"}, "日", 1},
      {"space is typed", "a", {" ", "b"}, "a b", 3},
  };
  for (const auto& c : cases) {
    TextInput t;
    t.Focus();
    t.SetValue(c.start);
    for (const char* k : c.keys) (void)t.Update(key(k));
    EXPECT_EQ(t.Value(), c.want) << c.name;
    EXPECT_EQ(t.Position(), c.pos) << c.name;
  }
}

TEST_F(TextInputTest, IgnoresKeysWhenBlurredAndOtherMessages) {
  in_.SetValue("ab");
  in_.Blur();
  type(in_, "xyz");
  press(in_, {"backspace", "ctrl+u"});
  EXPECT_EQ(in_.Value(), "ab");
  in_.Focus();
  // Focus was given back first, so the false result comes from the kind of message and not from
  // the blurred state.
  EXPECT_FALSE(in_.Update(Msg(MouseMsg{})));
  EXPECT_FALSE(in_.Update(Msg(42)));
  EXPECT_EQ(in_.Value(), "ab");
}

TEST_F(TextInputTest, NoLengthLimitByDefaultAndOptionalLimit) {
  type(in_, std::string(1000, 'x'));
  EXPECT_EQ(in_.Value().size(), 1000u);
  TextInput limited;
  // The limit holds for typed and for set text alike; what exceeds it is dropped and the beginning
  // kept.
  limited.charLimit = 3;
  limited.Focus();
  type(limited, "abcdef");
  EXPECT_EQ(limited.Value(), "abc");
  limited.SetValue("123456");
  EXPECT_EQ(limited.Value(), "123");
}

TEST_F(TextInputTest, SetValue) {
  // The literal is split after \x01 because a hex escape takes in as many hex digits as follow,
  // and "c" is one.
  in_.SetValue(
      "a\nb\x01"
      "c\xff");
  EXPECT_EQ(in_.Value(), "abc\uFFFD");  // one line: controls left out
  EXPECT_EQ(in_.Position(), 4);
  // Positions out of range are clamped to the ends rather than refused.
  in_.SetCursor(99);
  EXPECT_EQ(in_.Position(), 4);
  in_.SetCursor(-1);
  EXPECT_EQ(in_.Position(), 0);
}

TEST_F(TextInputTest, Views) {
  const std::string cur = "\x1b[7m", reset = "\x1b[0m", grey = "\x1b[38;5;240m";
  struct Case {
    const char* name;
    std::string value;
    std::string placeholder;
    bool focused;
    EchoMode echo;
    int cursor;  // -1: end
    std::string want;
  };
  // The cursor is a character in reverse video, or a blank one past the end. On a placeholder it
  // covers the first letter, and just the rest is grey. Password mode draws a star per character
  // but leaves the placeholder readable; with no echo only the cursor shows, which hides the
  // length too.
  const std::vector<Case> cases = {
      {"placeholder focused", "", "host:port", true, EchoMode::Normal, -1,
       "> " + cur + "h" + reset + grey + "ost:port" + reset},
      {"placeholder blurred", "", "host:port", false, EchoMode::Normal, -1, "> " + grey + "host:port" + reset},
      {"empty without placeholder", "", "", true, EchoMode::Normal, -1, "> " + cur + " " + reset},
      {"text, cursor at the end", "abc", "x", true, EchoMode::Normal, -1, "> abc" + cur + " " + reset},
      {"text, cursor inside", "abc", "", true, EchoMode::Normal, 1, "> a" + cur + "b" + reset + "c"},
      {"text blurred", "abc", "", false, EchoMode::Normal, 1, "> abc"},
      {"masked", "secret", "", true, EchoMode::Password, -1, "> ******" + cur + " " + reset},
      {"masked blurred", "pw", "(optional)", false, EchoMode::Password, -1, "> **"},
      {"masked placeholder shows", "", "(optional)", false, EchoMode::Password, -1, "> " + grey + "(optional)" + reset},
      {"echo none", "secret", "", true, EchoMode::None, -1, "> " + cur + " " + reset},
  };
  for (const auto& c : cases) {
    TextInput t;
    t.placeholder = c.placeholder;
    t.echoMode = c.echo;
    t.SetValue(c.value);
    // Has to follow SetValue, which moves the cursor to the end.
    if (c.cursor >= 0) t.SetCursor(c.cursor);
    if (c.focused) t.Focus();
    EXPECT_EQ(t.View(), c.want) << c.name;
  }
}

TEST_F(TextInputTest, ScrollsHorizontallyWithinItsWidth) {
  const std::string cur = "\x1b[7m", reset = "\x1b[0m";
  in_.width = 5;
  in_.SetValue("abcdefghij");
  // The width leaves out the prompt but includes the cursor cell, so four letters and the blank
  // fill the five columns.
  EXPECT_EQ(in_.View(), "> ghij" + cur + " " + reset);
  press(in_, {"home"});
  EXPECT_EQ(in_.View(), "> " + cur + "a" + reset + "bcde");
  press(in_, {"right", "right", "right", "right"});
  // The view stays put until the cursor would leave it: "e" is the fifth and last visible column,
  // and the next step right scrolls by one.
  EXPECT_EQ(in_.View(), "> abcd" + cur + "e" + reset);
  press(in_, {"right"});
  EXPECT_EQ(in_.View(), "> bcde" + cur + "f" + reset);
  press(in_, {"end", "backspace", "backspace", "backspace", "backspace", "backspace", "backspace"});
  EXPECT_EQ(in_.View(), "> abcd" + cur + " " + reset);  // shows as much as fits again

  TextInput wide;
  wide.width = 5;
  wide.Focus();
  wide.SetValue("日本語です");
  // Two characters of two columns each plus the cursor make 5; a third would need 7.
  EXPECT_EQ(wide.View(), "> です" + cur + " " + reset);

  TextInput ph;
  ph.width = 4;
  ph.placeholder = "host:port";
  EXPECT_EQ(StripANSI(ph.View()), "> host");
}

TEST_F(TextInputTest, ViewNeverExceedsWidthAndAlwaysShowsTheCursor) {
  // The seed is fixed and the C++ standard defines this generator's output, so a failing step can
  // be reproduced.
  std::mt19937 rng(7);
  const std::vector<const char*> keys = {"a",         "日",     "b",      " ", "left", "right", "home", "end",
                                         "backspace", "delete", "ctrl+w", "é", "x",    "left",  "left"};
  for (int width : {1, 2, 3, 8}) {
    TextInput t;
    t.width = width;
    t.Focus();
    for (int i = 0; i < 400; ++i) {
      (void)t.Update(key(keys[rng() % keys.size()]));
      std::string v = t.View();
      // The 2 is the prompt. A two-column character under the cursor cannot be split, so at width
      // 1 the text may still take 2 columns.
      ASSERT_LE(LineWidth(v), 2 + std::max(width, 2)) << "width " << width << " step " << i << " " << StripANSI(v);
      ASSERT_NE(v.find("\x1b[7m"), std::string::npos) << "cursor hidden at step " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::tui
