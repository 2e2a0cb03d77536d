#include "tui/renderer.hpp"

#include "tui/ansi.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::tui {
namespace {

const std::string kBegin = "\x1b[?2026h";
const std::string kEnd = "\x1b[?2026l";
const std::string kClear = "\x1b[H\x1b[2J";

std::string frame(Renderer& r, std::string_view view) {
  std::string out;
  r.Frame(view, out);
  return out;
}

TEST(Renderer, FirstFrameClearsAndDrawsEveryLine) {
  Renderer r(10, 4);
  EXPECT_EQ(frame(r, "ab\n\ncd"), kBegin + kClear + "\x1b[1;1Hab\x1b[3;1Hcd" + kEnd);
}

TEST(Renderer, UnchangedViewWritesNothing) {
  Renderer r(10, 4);
  (void)frame(r, "ab\ncd");
  EXPECT_EQ(frame(r, "ab\ncd"), "");
}

TEST(Renderer, RewritesOnlyChangedLines) {
  Renderer r(10, 4);
  (void)frame(r, "aa\nbb\ncc");
  EXPECT_EQ(frame(r, "aa\nBB\ncc"), kBegin + "\x1b[2;1HBB\x1b[K" + kEnd);
  EXPECT_EQ(frame(r, "aa\nBB\ncc\ndd"), kBegin + "\x1b[4;1Hdd" + kEnd);
  EXPECT_EQ(frame(r, "aa"), kBegin + "\x1b[2;1H\x1b[2K\x1b[3;1H\x1b[2K\x1b[4;1H\x1b[2K" + kEnd);
  EXPECT_EQ(frame(r, ""), kBegin + "\x1b[1;1H\x1b[K" + kEnd);
  // A row that went blank is rewritten when it gets text again.
  EXPECT_EQ(frame(r, "aa"), kBegin + "\x1b[1;1Haa\x1b[K" + kEnd);
}

TEST(Renderer, StylesClosedBeforeErasing) {
  Renderer r(10, 2);
  (void)frame(r, "x");
  EXPECT_EQ(frame(r, "\x1b[1mab"), kBegin + "\x1b[1;1H\x1b[1mab\x1b[0m\x1b[K" + kEnd);
  EXPECT_EQ(frame(r, "\x1b[2mab\x1b[0m"), kBegin + "\x1b[1;1H\x1b[2mab\x1b[0m\x1b[K" + kEnd);
}

TEST(Renderer, NeverDrawsBeyondTheScreen) {
  Renderer r(4, 2);
  EXPECT_EQ(frame(r, "abcdef\n1\n2\n3"), kBegin + kClear + "\x1b[1;1Habcd\x1b[2;1H1" + kEnd);
  // Wide characters that do not fit are left out rather than split.
  Renderer w(3, 1);
  EXPECT_EQ(frame(w, "日本"), kBegin + kClear + "\x1b[1;1H日" + kEnd);
}

TEST(Renderer, ResizeAndRepaintRedrawEverything) {
  Renderer r(10, 3);
  (void)frame(r, "ab\ncd");
  r.Resize(20, 5);
  EXPECT_EQ(frame(r, "ab\ncd"), kBegin + kClear + "\x1b[1;1Hab\x1b[2;1Hcd" + kEnd);
  r.Repaint();
  EXPECT_EQ(frame(r, "ab"), kBegin + kClear + "\x1b[1;1Hab" + kEnd);
}

// Text that no style made cannot act on the terminal: only SGR sequences
// pass; every other escape loses its ESC and every control, C1 control,
// bidirectional override and invalid octet becomes U+FFFD.
TEST(Renderer, EmitsOnlyStylingFromAnyText) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* what;
    std::string line;
    std::string shown;  // what the row gets
  };
  const Case cases[] = {
      {"plain text", "abc ✓ 日本", "abc ✓ 日本"},
      {"colours and attributes", "\x1b[1;38;5;75mab\x1b[0m", "\x1b[1;38;5;75mab\x1b[0m"},
      {"cursor movement", "a\x1b[5;1Hb", "a" + R + "[5;1Hb"},
      {"erase the screen", "\x1b[2J", R + "[2J"},
      {"clipboard (OSC 52, BEL)", "\x1b]52;c;cm0=\x07x", R + "]52;c;cm0=" + R + "x"},
      {"window title (OSC 0, ST)", "\x1b]0;t\x1b\\x", R + "]0;t" + R + "\\x"},
      {"unterminated CSI", "a\x1b[", "a" + R + "["},
      {"C0 controls", "a\rb\tc\ad\x08" "e", "a" + R + "b" + R + "c" + R + "d" + R + "e"},
      {"DEL", "a\x7f", "a" + R},
      {"C1 CSI (U+009B)", "a\xc2\x9b" "31m", "a" + R + "31m"},
      {"raw C1 octet", "a\x9b" "31m", "a" + R + "31m"},
      {"right-to-left override and isolate", "a\xe2\x80\xae" "b\xe2\x81\xa7" "c", "a" + R + "b" + R + "c"},
      {"left-to-right and Arabic marks", "\xe2\x80\x8e\xd8\x9c", R + R},
      {"invalid UTF-8", "a\xff", "a" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SafeLine(c.line), c.shown);
    Renderer r(40, 1);
    std::string want = kBegin + kClear + "\x1b[1;1H" + c.shown;
    if (c.shown.find('\x1b') != std::string::npos && !c.shown.ends_with("\x1b[0m")) want += "\x1b[0m";
    EXPECT_EQ(frame(r, c.line), want + kEnd);
  }
}

// A replacement is one column wide: a line of controls is cut to the screen
// like any other.
TEST(Renderer, ReplacedControlsCountTowardsTheWidth) {
  Renderer r(3, 1);
  EXPECT_EQ(frame(r, "\x1b]0;t\x07"), kBegin + kClear + "\x1b[1;1H\xEF\xBF\xBD]0" + kEnd);
}

}  // namespace
}  // namespace ostrel::tui
