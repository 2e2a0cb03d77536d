#include "tui/renderer.hpp"

#include <algorithm>

#include "tui/ansi.hpp"

namespace ostrel::tui {
namespace {

void appendInt(std::string& out, int v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Cursor to the start of screen row `row` (0-based).
void moveTo(std::string& out, int row) {
  out.append("\x1b[");
  appendInt(out, row + 1);
  out.append(";1H");
}

}  // namespace

Renderer::Renderer(int width, int height) : width_(std::max(1, width)), height_(std::max(1, height)) {}

void Renderer::Resize(int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  full_ = true;
}

void Renderer::Frame(std::string_view view, std::string& out) {
  bool any = false;
  auto begin = [&] {
    if (!any) {
      out.append("\x1b[?2026h");
      any = true;
    }
  };
  if (full_) {
    begin();
    out.append("\x1b[H\x1b[2J");
    lines_.clear();
  }

  size_t row = 0;
  size_t pos = 0;
  auto maxRows = static_cast<size_t>(height_);
  while (row < maxRows) {
    size_t nl = view.find('\n', pos);
    std::string_view line = view.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    bool known = row < lines_.size();
    if (!known || lines_[row] != line) {
      // A row past the old frame is blank already: nothing to erase there.
      if (known || !line.empty()) {
        begin();
        moveTo(out, static_cast<int>(row));
        // Only the program's own styling reaches the terminal as such.
        const std::string safe = SafeLine(line);
        if (LineWidth(safe) > width_)
          out.append(Truncate(safe, width_));
        else
          out.append(safe);
        // Close a style the line left open, so the erase uses no colour.
        if (safe.find('\x1b') != std::string::npos && !safe.ends_with("\x1b[0m")) out.append("\x1b[0m");
        if (known) out.append("\x1b[K");
      }
      if (known)
        lines_[row].assign(line);
      else
        lines_.emplace_back(line);
    }
    ++row;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Rows the new view no longer has.
  for (size_t r = row; r < lines_.size(); ++r) {
    if (lines_[r].empty()) continue;
    begin();
    moveTo(out, static_cast<int>(r));
    out.append("\x1b[2K");
  }
  lines_.resize(row);
  full_ = false;
  if (any) out.append("\x1b[?2026l");
}

}  // namespace ostrel::tui
