#include "tui/renderer.hpp"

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

}  // namespace
}  // namespace ostrel::tui
