// Helpers for the explorer's unit tests: input events by name, screens as
// plain text, and an app with panels of its own.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "ostrel/app.hpp"
#include "tui/ansi.hpp"
#include "tui/cmd.hpp"
#include "tui/input.hpp"

namespace ostrel::explorer::testing {

// The key event that the terminal decoder reports under this name ("enter",
// "shift+tab", "ctrl+c", "up", "a", " ", ...).
inline tui::KeyMsg Key(std::string_view name) {
  tui::KeyMsg k;
  auto take = [&](std::string_view prefix, bool& flag) {
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      flag = true;
      name.remove_prefix(prefix.size());
    }
  };
  take("ctrl+", k.ctrl);
  take("alt+", k.alt);
  take("shift+", k.shift);
  static constexpr std::pair<std::string_view, tui::KeyCode> named[] = {
      {"enter", tui::KeyCode::Enter}, {"tab", tui::KeyCode::Tab},     {"backspace", tui::KeyCode::Backspace},
      {"delete", tui::KeyCode::Delete}, {"esc", tui::KeyCode::Esc},   {"up", tui::KeyCode::Up},
      {"down", tui::KeyCode::Down},   {"left", tui::KeyCode::Left},   {"right", tui::KeyCode::Right},
      {"home", tui::KeyCode::Home},   {"end", tui::KeyCode::End},     {"pgup", tui::KeyCode::PgUp},
      {"pgdown", tui::KeyCode::PgDown},
  };
  for (const auto& [n, code] : named) {
    if (name == n) {
      k.code = code;
      return k;
    }
  }
  k.code = tui::KeyCode::Rune;
  k.text = std::string(name);
  return k;
}

inline tui::MouseMsg Press(int x, int y, tui::MouseButton b = tui::MouseButton::Left) {
  return tui::MouseMsg{.x = x, .y = y, .button = b, .action = tui::MouseAction::Press};
}

// The screen without escape sequences, one string per row.
inline std::vector<std::string> Rows(std::string_view screen) {
  std::vector<std::string> out;
  const std::string plain = tui::StripANSI(screen);
  for (auto l : tui::SplitLines(plain)) out.emplace_back(l);
  return out;
}

inline std::string Plain(std::string_view s) { return tui::StripANSI(s); }

inline std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// True when some row contains text.
inline bool Shows(std::string_view screen, std::string_view text) {
  return tui::StripANSI(screen).find(text) != std::string::npos;
}

// A client handle for tests that never talk to a device: commands that
// capture it are built but not run.
inline std::shared_ptr<client::Client> IdleClient() { return std::make_shared<client::Client>(nullptr); }

// Runs a command on this thread and returns its message (a batch yields
// its BatchMsg without running the commands in it).
inline tui::Msg RunCmd(const tui::Cmd& c) { return c ? c() : tui::Msg{}; }

// Number of commands a command stands for: 0 none, n for a batch of n, 1
// otherwise. The command runs with stop already requested, so a timer ends
// at once; use it only on batches and timers (a device command would run).
inline size_t CmdCount(const tui::Cmd& c) {
  if (!c) return 0;
  std::stop_source stopped;
  stopped.request_stop();
  tui::Msg m = c(stopped.get_token());
  if (const auto* b = tui::MsgAs<tui::BatchMsg>(m)) return b->cmds.size();
  return 1;
}

// The explorer's app, connected (with IdleClient) at the given size, on
// tab `tab` (0-based) of its eight panels; the panel is P.
template <class P>
struct OnTab {
  std::unique_ptr<app> a;
  P* p = nullptr;
  tui::Cmd firstLoad;  // the panel's load on its first activation (not run)

  explicit OnTab(int tab, int w = 120, int h = 30) {
    a = newApp("127.0.0.1:102", "", false);
    p = dynamic_cast<P*>(a->panels[static_cast<size_t>(tab)].get());
    (void)a->Init();
    (void)a->Update(tui::WindowSizeMsg{w, h});
    (void)a->Update(connResultMsg{IdleClient(), "", std::nullopt});
    firstLoad = tab == 0 ? tui::Cmd() : a->Update(Key(std::to_string(tab + 1)));
  }
  tui::Cmd Send(const tui::Msg& m) { return a->Update(m); }
  tui::Cmd Press(std::string_view name) { return a->Update(Key(name)); }
  // A left press at content row `row` (0: the panes' upper border), column x.
  tui::Cmd Click(int x, int row) { return a->Update(testing::Press(x, a->contentTop + row)); }
  // The content area as plain rows.
  std::vector<std::string> Content() {
    auto rows = Rows(a->View());
    if (rows.size() < 4) return rows;
    return std::vector<std::string>(rows.begin() + 2, rows.end() - 2);
  }
  std::string Screen() { return Plain(a->View()); }
};

}  // namespace ostrel::explorer::testing
