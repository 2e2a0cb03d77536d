// Input messages and the decoder that turns terminal input bytes into them.
//
// Keys are named the way the program's key tables name them: KeyMsg::String()
// gives "enter", "tab", "shift+tab", "esc", "backspace", "delete", "up",
// "down", "left", "right", "home", "end", "pgup", "pgdown", "insert",
// "f1".."f12", "ctrl+a".."ctrl+z" (also "ctrl+@", "ctrl+\", "ctrl+]",
// "ctrl+^", "ctrl+_"), " " for the space bar, and the character itself for
// every other key ("a", "R", "?", "/", "[", "é", "日"). Modifiers come first in
// the order ctrl, alt, shift: "alt+x", "ctrl+left", "ctrl+shift+up".
//
// Control bytes that terminals send for named keys are those keys: 0x09 is
// "tab", 0x0d and 0x0a are "enter", 0x08 and 0x7f are "backspace", so ctrl+i,
// ctrl+m, ctrl+j and ctrl+h are never reported as such.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::tui {

enum class KeyCode : uint8_t {
  Rune,  // a character; KeyMsg::text holds it
  Enter,
  Tab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

struct KeyMsg {
  KeyCode code = KeyCode::Rune;
  std::string text;  // KeyCode::Rune: the character, UTF-8 ("c" for ctrl+c)
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  // The key's name (see above).
  std::string String() const;
  // A plain printable character without ctrl or alt (what a text field takes).
  bool IsText() const { return code == KeyCode::Rune && !ctrl && !alt && !text.empty(); }

  bool operator==(const KeyMsg&) const = default;
};

enum class MouseButton : uint8_t {
  None,
  Left,
  Middle,
  Right,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight,
  Backward,
  Forward,
  Button10,
  Button11,
};

enum class MouseAction : uint8_t { Press, Release, Motion };

// A mouse event at cell (x, y), counted from 0 at the top left. Wheel events
// are presses. A release reports the released button when the terminal says
// which (SGR encoding), else None.
struct MouseMsg {
  int x = 0;
  int y = 0;
  MouseButton button = MouseButton::None;
  MouseAction action = MouseAction::Press;
  bool shift = false;
  bool alt = false;
  bool ctrl = false;

  bool IsWheel() const {
    return button == MouseButton::WheelUp || button == MouseButton::WheelDown || button == MouseButton::WheelLeft ||
           button == MouseButton::WheelRight;
  }
  // "left press", "wheel up", "ctrl+right release", "none motion".
  std::string String() const;

  bool operator==(const MouseMsg&) const = default;
};

// The terminal's size in columns and rows; sent once at start and after
// every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// A reply of the terminal to a query; not a user event.
struct TermReply {
  enum class Kind : uint8_t {
    Background,        // OSC 11: data is the colour text after "11;"
    DeviceAttributes,  // primary device attributes (CSI ? ... c): data is the parameters
  };
  Kind kind;
  std::string data;
  bool operator==(const TermReply&) const = default;
};

using InputEvent = std::variant<KeyMsg, MouseMsg, TermReply>;

// Decodes a stream of terminal input bytes. Sequences may arrive split over
// several reads: an unfinished one is held until the next Feed. A lone ESC
// (or an ESC sequence that stays unfinished) is ambiguous until more bytes
// come, so the caller calls Flush when no byte has arrived for a short time
// (about 50 ms) while Pending() is true: a held ESC is then the esc key, ESC
// plus a character is alt plus that key.
//
// Recognised: UTF-8 characters; control bytes; CSI and SS3 key sequences of
// xterm, VT220, rxvt and the Linux console with xterm modifier parameters;
// SGR mouse reports (CSI < b ; x ; y M/m, any coordinate size) and legacy
// X10 mouse reports (CSI M b x y, coordinates up to 223); OSC 11 colour and
// primary device attribute replies. Other sequences and invalid octets are
// dropped. One thread at a time.
class InputDecoder {
 public:
  void Feed(std::string_view bytes, std::vector<InputEvent>& out);
  bool Pending() const { return !buf_.empty(); }
  void Flush(std::vector<InputEvent>& out);

 private:
  void decode(bool final, std::vector<InputEvent>& out);
  std::string buf_;
};

}  // namespace ostrel::tui
