// The explorer's shell: the application model that the terminal UI program
// drives, with the header, tab bar, status line and footer, the routing of
// keys, mouse events and command results to the active panel or the open
// dialog, and the interfaces through which panels and dialogs plug in.
//
// Threads: app, its panels and its dialogs live on the UI thread; Init,
// Update and View (and everything they call) run there only. Commands
// capture what they need (the client handle, references, values) and hand
// their results back as messages; they never touch app.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "client/client.hpp"
#include "ostrel/connect.hpp"
#include "ostrel/names.hpp"
#include "tui/cmd.hpp"
#include "tui/input.hpp"
#include "tui/program.hpp"

namespace ostrel::explorer {

class app;

// The size handed to a panel's view.
struct rect {
  int w = 0;  // columns
  int h = 0;  // rows
};

// One tab of the explorer. Every operation runs on the UI thread; work that
// may block is returned as a command.
class panel {
 public:
  virtual ~panel() = default;
  // A left press at (x, y) of the content area.
  virtual tui::Cmd click(app& a, int x, int y) = 0;
  // (Re)loads the panel's data from the device.
  virtual tui::Cmd load(app& a) = 0;
  virtual std::string title() const = 0;
  // A key event or a command result while this panel is active.
  virtual tui::Cmd update(app& a, const tui::Msg& msg) = 0;
  // The content area; fills r exactly (panes r.h − 1 rows tall, hint line last).
  virtual std::string view(app& a, rect r) = 0;
  // Mouse wheel anywhere on the screen.
  virtual tui::Cmd wheel(app& a, bool up) = 0;
  // Keys (by name) that this panel takes while active ahead of the
  // shell's own keys; none by default.
  virtual bool ownsKey(const std::string& name) const {
    (void)name;
    return false;
  }
  // Results (never keys or mouse events) that this panel takes also while
  // another tab is active or a dialog is open, so that a chain of commands
  // it runs does not end when the user looks elsewhere; none by default.
  virtual bool takesInBackground(const tui::Msg& msg) const {
    (void)msg;
    return false;
  }
};

// What a dialog's update answers: closed removes the dialog.
struct dialogResult {
  bool closed = false;
  tui::Cmd cmd;
};

// A box drawn over a blank screen that receives every message while open.
class dialog {
 public:
  virtual ~dialog() = default;
  virtual dialogResult update(app& a, const tui::Msg& msg) = 0;
  // The box, drawn for at most width × height (width: inside the border).
  virtual std::string view(app& a, int width, int height) = 0;
};

// Result of the connect command.
struct connResultMsg {
  std::shared_ptr<client::Client> cl;
  std::string ident;
  std::optional<Error> err;
};

// A status line text from a command.
struct statusMsg {
  std::string text;
  int kind = 0;  // 0 information, 1 success, 2 error
};

// Discovers a panel's objects: walkClient (ostrel/names.hpp) with fn
// within 15 s; make turns the references into the panel's message, a
// failure is "<what>: <error>" on the status line. Null without a client.
[[nodiscard]] tui::Cmd loadObjectsCmd(std::shared_ptr<client::Client> cl, std::string what, directoryFn fn,
                                      std::function<tui::Msg(std::vector<model::ObjectReference>)> make);

// The smallest terminal the explorer draws on; below it the screen says
// only what size it needs.
inline constexpr int kMinWidth = 64;
inline constexpr int kMinHeight = 18;

// Status kinds.
inline constexpr int kStatusInfo = 0;
inline constexpr int kStatusOK = 1;
inline constexpr int kStatusErr = 2;

// The application model: one instance for the program's life.
class app : public tui::Model {
 public:
  // panels in tab order; addr may be empty (then the connect form shows).
  app(std::string addr, std::string password, bool tlsOn, std::vector<std::unique_ptr<panel>> panels);
  ~app() override;

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;

  // The active panel's load on its first activation after connecting.
  tui::Cmd loadActive();
  tui::Cmd handleKey(const tui::KeyMsg& k);
  tui::Cmd handleMouse(const tui::MouseMsg& m);
  // For each tab, [first, second) of the columns its drawn label covers.
  std::vector<std::pair<int, int>> tabRanges() const;
  // The screen with the open dialog centred on a blank w × h area instead.
  std::string overlay(std::string screen);

  // The connect command for the current addr, password and TLS choice.
  tui::Cmd connect() const;

  std::string addr;
  std::string password;
  bool tlsOn = false;
  // Trust anchors (PEM file) for the TLS server certificate; empty: the
  // system's store. Not part of the form; set from the command line.
  std::string caFile;
  // The largest file a download takes (-max-download).
  uint64_t maxDownload = client::kMaxDownload;
  std::shared_ptr<client::Client> cl;  // set on the first connection; never cleared
  std::string ident;
  bool connected = false;
  std::map<int, bool> loaded;
  std::vector<std::unique_ptr<panel>> panels;
  int active = 0;
  std::unique_ptr<explorer::dialog> dialog;
  std::optional<connectForm> connForm;
  std::string status;
  int statusKind = 0;
  int w = 0;
  int h = 0;
  int contentTop = 0;

 private:
  std::string mainView();
  // The one line shown on a terminal below kMinWidth × kMinHeight.
  std::string tooSmallView() const;
  bool tooSmall() const { return w < kMinWidth || h < kMinHeight; }
  std::string statusLine() const;
  std::string disconnectedView();
  tui::Cmd activate(int index);
};

// The app with the eight panels of the explorer in tab order.
std::unique_ptr<app> newApp(std::string addr, std::string password, bool tlsOn, std::string caFile = "");

}  // namespace ostrel::explorer
