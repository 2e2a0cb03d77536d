// Turns successive views into the bytes that update the screen.
//
// The renderer keeps the lines of the frame on screen. For a new view it
// rewrites only the lines that differ (cursor to the line, the line, erase to
// its end) and erases lines that are no longer there; an unchanged view costs
// nothing. Lines beyond the screen height are not drawn and lines wider than
// the screen are cut, so the terminal never scrolls or wraps. After a resize
// (or Repaint) the next frame clears the screen and draws everything. The
// bytes of one frame are enclosed in synchronized-update marks (mode 2026),
// which terminals without that mode ignore. Every line goes out through
// SafeLine (ansi.hpp): a view carries colours and attributes, never
// cursor movement, titles, clipboard requests, controls or bidirectional
// overrides, whatever text it holds.
//
// Used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tui {

class Renderer {
 public:
  Renderer(int width, int height);

  void Resize(int width, int height);
  void Repaint() { full_ = true; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Appends to out what turns the screen into view; nothing when the view
  // shows what is already there.
  void Frame(std::string_view view, std::string& out);

 private:
  int width_;
  int height_;
  bool full_ = true;
  std::vector<std::string> lines_;  // the view's lines as given (before cutting)
};

}  // namespace ostrel::tui
