// Colours for terminal text and how much colour the terminal gets.
//
// A Color is a value: no colour, an entry of the xterm 256-colour palette, an
// RGB colour, or an adaptive pair of which the first applies on a terminal
// with a light background and the second on a dark one. Which one applies and
// how it is written is decided at rendering time by a ColorProfile: RGB is
// sent as 24-bit colour on truecolor terminals and as the nearest entry of
// the 256-colour palette otherwise; with ColorMode::NoColor no colour is sent
// at all (bold, faint and the other attributes still are).
//
// The process-wide default profile is what Style::Render uses when it is not
// given one. It starts from the environment (NO_COLOR, COLORTERM, TERM,
// COLORFGBG; dark background unless told otherwise); Program refines it once
// it has asked the terminal for its background colour. Reading and setting
// the default is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::tui {

enum class ColorMode : uint8_t {
  NoColor,    // NO_COLOR set, or a dumb terminal: attributes only
  ANSI256,    // the xterm 256-colour palette
  TrueColor,  // 24-bit RGB
};

struct ColorProfile {
  ColorMode mode = ColorMode::TrueColor;
  bool darkBackground = true;
};

class Color {
 public:
  // No colour: the terminal's default applies.
  Color() = default;
  // "#rrggbb" (either case); any other text gives no colour.
  static Color Hex(std::string_view hex);
  static Color RGB(uint8_t r, uint8_t g, uint8_t b);
  // Entry 0..255 of the xterm 256-colour palette (clamped into that range).
  static Color ANSI256(int index);
  // light on a light background, dark on a dark one.
  static Color Adaptive(Color light, Color dark);
  static Color Adaptive(std::string_view lightHex, std::string_view darkHex);

  bool IsSet() const { return light_.kind != Kind::None || dark_.kind != Kind::None; }

  // Appends the SGR parameters that select this colour as foreground
  // ("38;2;r;g;b" or "38;5;n") or background ("48;...") under profile p,
  // preceded by ';' when out is not empty. Appends nothing (and returns
  // false) when no colour applies.
  bool AppendSGR(std::string& out, bool background, const ColorProfile& p) const;

  bool operator==(const Color&) const = default;

 private:
  enum class Kind : uint8_t { None, Index, RGB };
  struct One {
    Kind kind = Kind::None;
    uint8_t r = 0, g = 0, b = 0;  // for Index, r holds the palette index
    bool operator==(const One&) const = default;
  };
  One light_, dark_;
};

// Index of the xterm 256-colour palette entry nearest to an RGB colour,
// chosen among the 6×6×6 colour cube (16..231) and the grey ramp (232..255)
// by squared distance; the 16 system colours are never chosen because
// terminals redefine them.
int Nearest256(uint8_t r, uint8_t g, uint8_t b);

// The colour mode the environment asks for: NO_COLOR present and not empty,
// or TERM "dumb", gives NoColor; COLORTERM "truecolor" or "24bit" gives
// TrueColor; anything else ANSI256. Null pointers stand for unset variables.
ColorMode ColorModeFromEnv(const char* noColor, const char* colorTerm, const char* term);

// Background darkness from COLORFGBG ("fg;bg" or "fg;x;bg" with xterm colour
// numbers): bg 0..6 or 8 is dark, 7 or 9..15 light; nothing for other texts.
std::optional<bool> DarkFromCOLORFGBG(const char* value);

// Background darkness from the reply to an OSC 11 query, the part after
// "11;" ("rgb:RRRR/GGGG/BBBB", one to four hex digits per channel, or
// "#rrggbb"): dark when the HSL lightness is below one half.
std::optional<bool> DarkFromOSC11(std::string_view reply);

// The profile the environment describes (see ColorModeFromEnv and
// DarkFromCOLORFGBG; dark when COLORFGBG says nothing).
ColorProfile ProfileFromEnvironment();

ColorProfile DefaultProfile();
void SetDefaultProfile(ColorProfile p);

}  // namespace ostrel::tui
