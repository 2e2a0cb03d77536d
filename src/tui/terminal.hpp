// The raw terminal: modes, restoring them, size and background queries.
//
// Terminal takes over an output descriptor (and the input descriptor read by
// the program). When the output is a terminal it saves the terminal's modes,
// switches it to raw mode (no echo, no line editing, no signals from keys,
// no output processing) and guarantees that the saved modes and the normal
// screen come back:
//  - on Restore() or destruction (normal exit and failed starts);
//  - on SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the process, and on the
//    crash signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT: the handler
//    writes the restore sequence and resets the modes (both async-signal-safe
//    calls), then lets the signal take its previous action (by default the
//    process ends with that signal); signals that were ignored stay ignored;
//  - on exit() called while the terminal is taken over.
// SIGWINCH sets a flag (TakeResize) and writes one byte to the wake
// descriptor given to Open, so that a poll loop notices.
//
// Only one Terminal on a real terminal may exist at a time in a process (the
// signal handlers are process-wide). On a descriptor that is not a terminal
// (a pipe, for tests) no modes are changed and no handlers installed; the
// escape sequences are written all the same.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tui/input.hpp"

namespace ostrel::tui {

struct TerminalModes {
  bool altScreen = false;        // xterm alternate screen (1049)
  bool mouseCellMotion = false;  // presses, releases, wheel, motion with a button held (1000, 1002), SGR cells (1006)
  bool hideCursor = true;
};

// The sequence that switches the modes on (alternate screen entered and
// cleared, cursor hidden, mouse reporting on).
std::string EnterSequence(const TerminalModes& m);
// The sequence that switches them off again, in reverse order, after
// resetting the graphic rendition.
std::string RestoreSequence(const TerminalModes& m);

// Writes all of data to fd (retrying interrupted and partial writes).
// Error: "tui: write: <reason>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

class Terminal {
 public:
  // Errors: "tui: terminal already in use" (another Terminal holds a real
  // terminal), "tui: get terminal modes: <reason>", "tui: set raw mode:
  // <reason>", or a write error; on error nothing stays changed.
  [[nodiscard]] static Result<std::unique_ptr<Terminal>> Open(int in, int out, TerminalModes modes, int wakeFd);

  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal();

  // Writes the restore sequence, resets the saved modes and removes the
  // signal handlers. Idempotent.
  void Restore();

  bool IsTTY() const { return tty_; }
  // The size of the terminal on the output descriptor, if it has one.
  std::optional<WindowSizeMsg> Size() const;
  // True once after each SIGWINCH.
  bool TakeResize();

  // Asks the terminal for its background colour (OSC 11, followed by a
  // device-attributes request that every terminal answers, so one that does
  // not know OSC 11 costs no waiting) and reads replies for at most timeout.
  // Input that is not a reply is decoded into `pending`. Nothing when the
  // terminal did not say or the descriptors are not terminals.
  std::optional<bool> QueryDarkBackground(InputDecoder& dec, std::vector<InputEvent>& pending,
                                          std::chrono::milliseconds timeout);

 private:
  Terminal() = default;
  int in_ = -1;
  int out_ = -1;
  bool tty_ = false;
  bool restored_ = false;
  TerminalModes modes_;
};

}  // namespace ostrel::tui
