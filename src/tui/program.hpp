// The model/update/view program loop.
//
// The application implements Model: Init once at start, Update for every
// message, View for the screen. Program::Run drives it on the calling thread
// (the UI thread), which is the only thread that ever calls the model:
//
//   - input bytes are decoded into KeyMsg and MouseMsg; the terminal size is
//     sent as WindowSizeMsg first and after every change;
//   - commands returned by Init and Update run on threads of their own (see
//     cmd.hpp for their contract) and their messages come back through a
//     queue; Program::Send adds messages from anywhere;
//   - all waiting messages are handled one after another before the view is
//     drawn once, at most fps times a second, and only lines that changed are
//     rewritten; a view equal to the last one writes nothing;
//   - QuitMsg (Quit()) ends the loop: stop is requested on every running
//     command, the terminal is restored, then the commands are joined.
//     If Update or View throws, the terminal is restored and the commands
//     are asked to stop before the exception leaves Run; they are joined
//     when the Program is destroyed.
//
// By default the program runs on the terminal of standard output (input
// from standard input, or /dev/tty when standard input is not a terminal).
// ProgramOptions input/output/width/height run it on other descriptors, such as pipes
// in tests: then no terminal modes are touched unless the output is a
// terminal, but the same escape sequences are written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tui/cmd.hpp"
#include "tui/color.hpp"
#include "tui/input.hpp"

namespace ostrel::tui {

class Model {
 public:
  virtual ~Model() = default;
  // Called once, before any message; the command runs at once.
  virtual Cmd Init() = 0;
  // Called for every message (never an empty one), one at a time.
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole screen, lines separated by "\n".
  virtual std::string View() = 0;
};

// How a Program runs (designated initialisers: {.altScreen = true}).
struct ProgramOptions {
  // Descriptors to read input from and write to (not closed by the
  // program); -1: standard input (or /dev/tty) and standard output, which
  // must be a terminal.
  int input = -1;
  int output = -1;
  // With height: the size to use instead of asking the terminal (which has
  // none on a pipe).
  int width = 0;
  int height = 0;
  // Draw on the alternate screen (the normal screen comes back at the end).
  bool altScreen = false;
  // Report mouse presses, releases, wheel and motion while a button is held.
  bool mouseCellMotion = false;
  int fps = 60;  // at most this many frames a second
  // How long a lone ESC waits for the rest of a sequence before it is "esc".
  std::chrono::milliseconds escTimeout{50};
  // The colour profile to use (set as the default profile while running)
  // instead of the one from the environment and the terminal's reply.
  std::optional<ColorProfile> profile{};
};

class Program {
 public:
  // model must outlive the program.
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop until a QuitMsg; returns when the terminal is restored and
  // every command has returned. Errors: "tui: standard output is not a
  // terminal", "tui: open /dev/tty: <reason>", "tui: program already ran",
  // terminal errors (terminal.hpp), "tui: read: <reason>" and "tui: write:
  // <reason>" when the loop fails. End of input on a descriptor that is not a
  // terminal only stops reading; on a terminal it is an error ("tui: input
  // closed").
  [[nodiscard]] Status Run();

  // Queues a message for Update; any thread, also before Run. Messages sent
  // after the loop ended are dropped.
  void Send(Msg msg);
  // Ends the loop as Quit() does; any thread.
  void Quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::tui
