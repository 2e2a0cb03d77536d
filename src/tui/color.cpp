/*
 * Turns colour descriptions into SGR parameters and works out what the terminal can show. A Color
 * carries a light and a dark side; AppendSGR picks one by the profile and, without truecolor, maps
 * RGB through Nearest256. The mode and background come from environment variables or from a
 * terminal's colour reply. The default profile lives in one atomic word that the first reader
 * fills in, so no set-up call is needed.
 */
#include "tui/color.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ostrel::tui {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads s[0] and s[1] unchecked, so callers must pass two characters; both check the length of the
// whole text first.
std::optional<int> hexByte(std::string_view s) {
  int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return hi * 16 + lo;
}

// The levels of the xterm colour cube.
constexpr int kCube[6] = {0, 95, 135, 175, 215, 255};

// Nearest cube level; a value halfway between two levels goes up.
int nearestCubeIndex(int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; }

int sq(int v) { return v * v; }

// Takes 0 to 999 without a sign; the callers pass at most 255. The tens digit depends on v >= 10,
// not on being nonzero, so 105 keeps its middle 0.
void appendNum(std::string& out, int v) {
  char buf[4];
  int n = 0;
  if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
  if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
  buf[n++] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<size_t>(n));
}

// Packed ColorProfile: bit 0 dark, bits 1..2 mode, bit 3 set once initialised.
std::atomic<unsigned> g_profile{0};

// Bit 3 makes any packed profile differ from the initial 0: light NoColor packs to 8, dark
// TrueColor to 8 + 4 + 1 = 13.
unsigned pack(ColorProfile p) { return 8u | (static_cast<unsigned>(p.mode) << 1) | (p.darkBackground ? 1u : 0u); }

}  // namespace

Color Color::Hex(std::string_view hex) {
  Color c;
  if (hex.size() != 7 || hex[0] != '#') return c;
  auto r = hexByte(hex.substr(1, 2)), g = hexByte(hex.substr(3, 2)), b = hexByte(hex.substr(5, 2));
  if (!r || !g || !b) return c;
  return RGB(static_cast<uint8_t>(*r), static_cast<uint8_t>(*g), static_cast<uint8_t>(*b));
}

Color Color::RGB(uint8_t r, uint8_t g, uint8_t b) {
  Color c;
  c.light_ = c.dark_ = One{Kind::RGB, r, g, b};
  return c;
}

Color Color::ANSI256(int index) {
  Color c;
  c.light_ = c.dark_ = One{Kind::Index, static_cast<uint8_t>(std::clamp(index, 0, 255)), 0, 0};
  return c;
}

Color Color::Adaptive(Color light, Color dark) {
  Color c;
  // Each argument gives just its matching side, so an adaptive colour passed as light loses its
  // dark half.
  c.light_ = light.light_;
  c.dark_ = dark.dark_;
  return c;
}

Color Color::Adaptive(std::string_view lightHex, std::string_view darkHex) {
  return Adaptive(Hex(lightHex), Hex(darkHex));
}

bool Color::AppendSGR(std::string& out, bool background, const ColorProfile& p) const {
  if (p.mode == ColorMode::NoColor) return false;
  const One& o = p.darkBackground ? dark_ : light_;
  // Both early returns come before the separator is written, so a false result leaves out
  // untouched.
  if (o.kind == Kind::None) return false;
  if (!out.empty()) out.push_back(';');
  out.append(background ? "48;" : "38;");
  // A palette index is sent the same way in both colour modes; it is never converted to RGB.
  if (o.kind == Kind::Index) {
    out.append("5;");
    appendNum(out, o.r);
  } else if (p.mode == ColorMode::TrueColor) {
    out.append("2;");
    appendNum(out, o.r);
    out.push_back(';');
    appendNum(out, o.g);
    out.push_back(';');
    appendNum(out, o.b);
  } else {
    out.append("5;");
    appendNum(out, Nearest256(o.r, o.g, o.b));
  }
  return true;
}

int Nearest256(uint8_t r, uint8_t g, uint8_t b) {
  int ri = nearestCubeIndex(r), gi = nearestCubeIndex(g), bi = nearestCubeIndex(b);
  int cubeDist = sq(kCube[ri] - r) + sq(kCube[gi] - g) + sq(kCube[bi] - b);
  // Grey ramp: 8, 18, ..., 238.
  int avg = (r + g + b) / 3;
  // The offset is 3 rather than 8 so that the division rounds to the nearest level: an average of
  // 12 gives step 0 (level 8), 13 gives step 1 (level 18). The clamp covers averages beyond the
  // ramp's ends.
  int gray = std::clamp((avg - 3) / 10, 0, 23);  // nearest of 8 + 10i
  int level = 8 + 10 * gray;
  int grayDist = sq(level - r) + sq(level - g) + sq(level - b);
  // A tie goes to the cube. For 128,128,128 the cube offers 135 at distance 147 and the ramp 128
  // at distance 0, giving 232 + 12 = 244; 255,128,0 stays in the cube at 16 + 180 + 12 = 208.
  if (grayDist < cubeDist) return 232 + gray;
  return 16 + 36 * ri + 6 * gi + bi;
}

ColorMode ColorModeFromEnv(const char* noColor, const char* colorTerm, const char* term) {
  // The order matters: NO_COLOR and a dumb terminal win even when COLORTERM announces truecolor.
  if (noColor != nullptr && *noColor != '\0') return ColorMode::NoColor;
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return ColorMode::NoColor;
  if (colorTerm != nullptr && (std::strcmp(colorTerm, "truecolor") == 0 || std::strcmp(colorTerm, "24bit") == 0))
    return ColorMode::TrueColor;
  return ColorMode::ANSI256;
}

std::optional<bool> DarkFromCOLORFGBG(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  // Searching from the right finds the background in both the two-field and the three-field form:
  // "15;0" and "15;x;0" both yield "0", which is dark.
  size_t semi = v.rfind(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view bg = v.substr(semi + 1);
  if (bg.empty() || bg.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : bg) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 15) return std::nullopt;
  return (n <= 6 || n == 8);
}

std::optional<bool> DarkFromOSC11(std::string_view reply) {
  double ch[3];
  if (reply.size() == 7 && reply[0] == '#') {
    for (int i = 0; i < 3; ++i) {
      auto v = hexByte(reply.substr(1 + 2 * static_cast<size_t>(i), 2));
      if (!v) return std::nullopt;
      ch[i] = *v / 255.0;
    }
  } else {
    if (reply.substr(0, 4) != "rgb:") return std::nullopt;
    std::string_view rest = reply.substr(4);
    for (int i = 0; i < 3; ++i) {
      size_t slash = rest.find('/');
      // The third channel takes the whole remainder, so trailing text or an extra slash fails the
      // digit check or the length limit.
      std::string_view part = i < 2 ? rest.substr(0, slash) : rest;
      if ((i < 2 && slash == std::string_view::npos) || part.empty() || part.size() > 4) return std::nullopt;
      unsigned v = 0;
      for (char c : part) {
        int d = hexDigit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
      }
      // Divides by the largest value the digit count can hold, so "f", "ff" and "ffff" all become
      // 1.0. The limit of four digits keeps the shift at 16 or less.
      ch[i] = v / static_cast<double>((1u << (4 * part.size())) - 1);
      if (i < 2) rest = rest.substr(slash + 1);
    }
  }
  double mx = std::max({ch[0], ch[1], ch[2]}), mn = std::min({ch[0], ch[1], ch[2]});
  return (mx + mn) / 2 < 0.5;
}

ColorProfile ProfileFromEnvironment() {
  ColorProfile p;
  p.mode = ColorModeFromEnv(std::getenv("NO_COLOR"), std::getenv("COLORTERM"), std::getenv("TERM"));
  p.darkBackground = DarkFromCOLORFGBG(std::getenv("COLORFGBG")).value_or(true);
  return p;
}

ColorProfile DefaultProfile() {
  unsigned v = g_profile.load(std::memory_order_acquire);
  // Threads may race to read the environment, but one value is stored; a failed exchange loads
  // that value into v, so the losers return it too.
  if ((v & 8u) == 0) {
    unsigned fresh = pack(ProfileFromEnvironment());
    // A concurrent SetDefaultProfile wins over the environment.
    if (g_profile.compare_exchange_strong(v, fresh, std::memory_order_acq_rel)) v = fresh;
  }
  return ColorProfile{static_cast<ColorMode>((v >> 1) & 3u), (v & 1u) != 0};
}

void SetDefaultProfile(ColorProfile p) { g_profile.store(pack(p), std::memory_order_release); }

}  // namespace ostrel::tui
