/*
 * Turns raw terminal input into key, mouse and reply events. Feed appends bytes to a buffer, and
 * decode calls parseOne on it repeatedly; parseOne chooses a parser by the first bytes, and that
 * parser appends any events and returns how many octets it used. A result of 0 means the bytes so
 * far could still grow into something longer, so they stay buffered for the next Feed. Flush
 * decodes with final set, which settles such a tail at once: a lone ESC becomes the Esc key.
 * Callers therefore need to call Flush when no more input follows.
 */
#include "tui/input.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace ostrel::tui {
namespace {

constexpr char kEsc = '\x1b';
// Longest sequences taken as such; a longer one is no terminal report but
// stray bytes. The limits apply to the position of the final byte, not to
// what happens to have arrived, so the result does not depend on how the
// bytes were split into reads.
constexpr size_t kMaxCSI = 64;
constexpr size_t kMaxOSC = 512;

// Indexed by the numeric value of KeyCode in KeyMsg::String, so the order here must match the
// enumerators.
constexpr std::array<std::string_view, 27> kKeyNames = {
    "",     "enter", "tab",  "backspace", "delete", "insert", "esc", "up",  "down",
    "left", "right", "home", "end",       "pgup",   "pgdown", "f1",  "f2",  "f3",
    "f4",   "f5",    "f6",   "f7",        "f8",     "f9",     "f10", "f11", "f12",
};

KeyMsg named(KeyCode c) {
  KeyMsg k;
  k.code = c;
  return k;
}

KeyMsg rune(std::string_view text) {
  KeyMsg k;
  k.text.assign(text);
  return k;
}

KeyMsg ctrlRune(char c) {
  KeyMsg k = rune(std::string_view(&c, 1));
  k.ctrl = true;
  return k;
}

// The key of a C0 control byte or DEL.
KeyMsg controlKey(unsigned char c) {
  // The named keys take precedence over the letters that share their bytes: 0x09 is tab, not
  // ctrl+i, and 0x0D is enter, not ctrl+m. For the rest, 0x03 gives 'a' + 3 - 1 = 'c', so ctrl+c.
  switch (c) {
    case 0x00: return ctrlRune('@');
    case 0x08:
    case 0x7F: return named(KeyCode::Backspace);
    case 0x09: return named(KeyCode::Tab);
    case 0x0A:
    case 0x0D: return named(KeyCode::Enter);
    case 0x1B: return named(KeyCode::Esc);
    case 0x1C: return ctrlRune('\\');
    case 0x1D: return ctrlRune(']');
    case 0x1E: return ctrlRune('^');
    case 0x1F: return ctrlRune('_');
    default: return ctrlRune(static_cast<char>('a' + c - 1));
  }
}

// Applies an xterm modifier parameter (1 + bits: 1 shift, 2 alt, 4 ctrl, 8 meta).
void applyModifiers(KeyMsg& k, int mod) {
  // The value 1 means no modifiers, and smaller values are treated alike. A value of 6 leaves bits
  // 5, which is shift and ctrl. Flags already set are kept, as the shift of a back-tab needs.
  if (mod < 2) return;
  int m = mod - 1;
  k.shift = k.shift || (m & 1) != 0;
  k.alt = k.alt || (m & 2) != 0 || (m & 8) != 0;
  k.ctrl = k.ctrl || (m & 4) != 0;
}

// Parameters of a CSI sequence: numbers separated by ';' (sub-parameters
// after ':' are ignored); an empty field is -1.
std::vector<int> parseParams(std::string_view p) {
  // "1;5" gives {1, 5}, "97:65;5" gives {97, 5}, and empty text gives {-1}, so the result has at
  // least one element.
  std::vector<int> out;
  int cur = -1;
  bool sub = false;
  for (char c : p) {
    if (c == ';') {
      out.push_back(cur);
      cur = -1;
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (c >= '0' && c <= '9' && !sub) {
      // A number stops growing once it passes 100000, so further digits cannot overflow the int;
      // the largest possible result is 1000009.
      cur = cur < 0 ? c - '0' : (cur > 100000 ? cur : cur * 10 + (c - '0'));
    }
  }
  out.push_back(cur);
  return out;
}

// A field that is absent and one that is present but empty both give def.
int param(const std::vector<int>& ps, size_t i, int def) { return i < ps.size() && ps[i] >= 0 ? ps[i] : def; }

// A key given by its code point (kitty "CSI code u", xterm modifyOtherKeys
// "CSI 27;mod;code ~").
KeyMsg keyForCodePoint(int cp) {
  switch (cp) {
    case 9: return named(KeyCode::Tab);
    case 13: return named(KeyCode::Enter);
    case 27: return named(KeyCode::Esc);
    case 8:
    case 127: return named(KeyCode::Backspace);
    default: break;
  }
  // Control codes not listed above read like the raw byte, so code 3 is ctrl+c.
  if (cp < 0x20) return controlKey(static_cast<unsigned char>(cp));
  std::string s;
  // Encodes the code point as UTF-8 by size: 233 (0xE9) takes two octets, 0xC0 | 3 and 0x80 |
  // 0x29, that is C3 A9. The cap in parseParams keeps values within the four-octet range.
  auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    s.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (u >> 6)));
    s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (u >> 12)));
    s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (u >> 18)));
    s.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return rune(s);
}

// Button byte of a mouse report (xterm): bits 0-1 button, 2 shift, 3 alt,
// 4 ctrl, 5 motion, 6 wheel, 7 extra buttons.
MouseMsg mouseEvent(int cb, int x, int y, bool sgrRelease, bool sgr) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = (cb & 4) != 0;
  m.alt = (cb & 8) != 0;
  m.ctrl = (cb & 16) != 0;
  bool motion = (cb & 32) != 0;
  int base = cb & 3;
  // The high bits choose the table and the low two bits the entry: 65 is 64 + 1, wheel down, and
  // 128 is the backward button.
  int high = cb & (64 | 128);
  if (high == 64) {
    static constexpr MouseButton wheel[] = {MouseButton::WheelUp, MouseButton::WheelDown, MouseButton::WheelLeft,
                                            MouseButton::WheelRight};
    m.button = wheel[base];
  } else if (high == 128) {
    static constexpr MouseButton extra[] = {MouseButton::Backward, MouseButton::Forward, MouseButton::Button10,
                                            MouseButton::Button11};
    m.button = extra[base];
  } else {
    static constexpr MouseButton plain[] = {MouseButton::Left, MouseButton::Middle, MouseButton::Right,
                                            MouseButton::None};
    m.button = plain[base];
  }
  // Motion is tested first, so a drag keeps its button: 32 is motion with left, 35 motion with
  // none. A release in SGR form is told by the final letter and still names the button; the older
  // form sends button bits 3 instead, so its release has no button.
  if (motion) {
    m.action = MouseAction::Motion;
  } else if (sgr ? sgrRelease : (high == 0 && base == 3)) {
    m.action = MouseAction::Release;
  } else {
    m.action = MouseAction::Press;
  }
  return m;
}

// Decodes one key or character at the start of b (not ESC-prefixed).
// Returns the octets consumed, 0 when b holds only the start of a character.
size_t parsePlain(std::string_view b, bool final, bool alt, std::vector<InputEvent>& out) {
  auto c = static_cast<unsigned char>(b[0]);
  if (c < 0x20 || c == 0x7F) {
    KeyMsg k = controlKey(c);
    k.alt = alt;
    out.emplace_back(std::move(k));
    return 1;
  }
  if (c < 0x80) {
    KeyMsg k = rune(b.substr(0, 1));
    k.alt = alt;
    out.emplace_back(std::move(k));
    return 1;
  }
  size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // Waits for more octets only after a byte that can lead a UTF-8 character. Other high bytes go
  // straight to the decoder, so a stray one cannot hold up the input behind it.
  if (need > 1 && b.size() < need && c >= 0xC2 && c <= 0xF4) {
    // Once a following octet is no continuation, waiting cannot complete the character. After E2
    // 82 the result is 0, but E2 41 goes on to DecodeRune.
    bool prefix = true;
    for (size_t i = 1; i < b.size(); ++i)
      if ((static_cast<unsigned char>(b[i]) & 0xC0) != 0x80) prefix = false;
    if (prefix) return final ? b.size() : 0;  // dropped when nothing more comes
  }
  Rune r = DecodeRune(b, 0);
  if (r.cp < 0) return 1;  // an invalid octet is dropped
  KeyMsg k = rune(b.substr(0, static_cast<size_t>(r.len)));
  k.alt = alt;
  out.emplace_back(std::move(k));
  return static_cast<size_t>(r.len);
}

// Reads ESC plus c as alt+c, for when '[', ']' or 'O' turned out not to open a sequence.
void altBracket(std::vector<InputEvent>& out, char c) {
  KeyMsg k = rune(std::string_view(&c, 1));
  k.alt = true;
  out.emplace_back(std::move(k));
}

void interpretCSI(std::string_view params, char fin, std::vector<InputEvent>& out) {
  // A first byte from '<' to '?' marks a private sequence. It must be caught before the switch,
  // where its final letter would otherwise be read as a key.
  if (!params.empty() && params[0] >= '<' && params[0] <= '?') {
    if (params[0] == '?' && fin == 'c')
      out.emplace_back(TermReply{TermReply::Kind::DeviceAttributes, std::string(params.substr(1))});
    return;  // other private sequences are replies nobody asked for
  }
  std::vector<int> ps = parseParams(params);
  KeyMsg k;
  switch (fin) {
    case 'A': k = named(KeyCode::Up); break;
    case 'B': k = named(KeyCode::Down); break;
    case 'C': k = named(KeyCode::Right); break;
    case 'D': k = named(KeyCode::Left); break;
    case 'H': k = named(KeyCode::Home); break;
    case 'F': k = named(KeyCode::End); break;
    case 'P': k = named(KeyCode::F1); break;
    case 'Q': k = named(KeyCode::F2); break;
    case 'R': k = named(KeyCode::F3); break;
    case 'S': k = named(KeyCode::F4); break;
    case 'Z':
      k = named(KeyCode::Tab);
      k.shift = true;
      break;
    case 'u': k = keyForCodePoint(param(ps, 0, 0)); break;
    case '~': {
      // With -1 as the default, a missing number falls into the default case and gives no event.
      int n = param(ps, 0, -1);
      switch (n) {
        case 1:
        case 7: k = named(KeyCode::Home); break;
        case 2: k = named(KeyCode::Insert); break;
        case 3: k = named(KeyCode::Delete); break;
        case 4:
        case 8: k = named(KeyCode::End); break;
        case 5: k = named(KeyCode::PgUp); break;
        case 6: k = named(KeyCode::PgDown); break;
        case 11: k = named(KeyCode::F1); break;
        case 12: k = named(KeyCode::F2); break;
        case 13: k = named(KeyCode::F3); break;
        case 14: k = named(KeyCode::F4); break;
        case 15: k = named(KeyCode::F5); break;
        case 17: k = named(KeyCode::F6); break;
        case 18: k = named(KeyCode::F7); break;
        case 19: k = named(KeyCode::F8); break;
        case 20: k = named(KeyCode::F9); break;
        case 21: k = named(KeyCode::F10); break;
        case 23: k = named(KeyCode::F11); break;
        case 24: k = named(KeyCode::F12); break;
        case 27:  // xterm modifyOtherKeys: CSI 27 ; mod ; code ~
          // Here the code is in the third field, so "27;5;13" is ctrl+enter. Fewer fields cannot
          // name a key.
          if (ps.size() < 3) return;
          k = keyForCodePoint(param(ps, 2, 0));
          applyModifiers(k, param(ps, 1, 1));
          out.emplace_back(std::move(k));
          return;
        default: return;  // bracketed-paste markers and unknown keys
      }
      break;
    }
    default: return;  // focus reports and anything else
  }
  // The modifier is the second field for arrows, tilde keys and 'u' alike: "1;5" with final 'A' is
  // ctrl+up, "3;2" with '~' is shift+delete. Without that field the default of 1 changes nothing.
  applyModifiers(k, param(ps, 1, 1));
  out.emplace_back(std::move(k));
}

// b starts with ESC '['.
size_t parseCSI(std::string_view b, bool final, std::vector<InputEvent>& out) {
  // While more input may come, nothing is consumed. On a flush just ESC and '[' are taken, as
  // alt+[, and the bytes after them are decoded as ordinary input: ESC [ 1 gives alt+[ and then
  // "1".
  auto incomplete = [&]() -> size_t {
    if (!final) return 0;
    altBracket(out, '[');
    return 2;
  };
  if (b.size() < 3) return incomplete();
  // Must precede the general scan, which would accept 'M' as a final byte and leave the three data
  // bytes to be read as typed characters.
  if (b[2] == 'M') {  // X10: CSI M Cb Cx Cy, each value + 32
    if (b.size() < 6) return incomplete();
    int cb = static_cast<unsigned char>(b[3]) - 32;
    // Subtracts the offset of 32 and one more to make the 1-based cell 0-based, so byte 0x21 is
    // column 0. A value below its offset suppresses the event, but the six bytes are still
    // consumed.
    int x = static_cast<unsigned char>(b[4]) - 33;
    int y = static_cast<unsigned char>(b[5]) - 33;
    if (cb >= 0 && x >= 0 && y >= 0) out.emplace_back(mouseEvent(cb, x, y, false, false));
    return 6;
  }
  if (b[2] == '<') {  // SGR: CSI < Cb ; Cx ; Cy M|m, 1-based cells
    size_t lim = std::min(b.size(), kMaxCSI);
    size_t i = 3;
    while (i < lim && ((b[i] >= '0' && b[i] <= '9') || b[i] == ';')) ++i;
    if (i == lim) return lim < kMaxCSI ? incomplete() : i;  // runaway: dropped
    // Returning i leaves the offending byte in place, so if it is an ESC the sequence it starts is
    // still decoded.
    if (b[i] != 'M' && b[i] != 'm') return i;  // malformed: dropped
    std::vector<int> ps = parseParams(b.substr(3, i - 3));
    // "0;10;5" with 'M' becomes a left press at x 9, y 4. A missing, empty or zero coordinate
    // gives no event.
    if (ps.size() == 3 && ps[0] >= 0 && ps[1] >= 1 && ps[2] >= 1)
      out.emplace_back(mouseEvent(ps[0], ps[1] - 1, ps[2] - 1, b[i] == 'm', true));
    return i + 1;
  }
  // '[' is itself a valid final byte, so the general scan would stop here and leave the letter
  // behind as text.
  if (b[2] == '[') {  // Linux console F1-F5: CSI [ A..E
    if (b.size() < 4) return incomplete();
    // Relies on F1 to F5 being consecutive in KeyCode: 'C' is two past 'A' and gives F3.
    if (b[3] >= 'A' && b[3] <= 'E')
      out.emplace_back(named(static_cast<KeyCode>(static_cast<int>(KeyCode::F1) + (b[3] - 'A'))));
    return 4;
  }
  size_t lim = std::min(b.size(), kMaxCSI);
  // Scans in the fixed order of a CSI sequence: parameter bytes, then intermediate bytes, then one
  // final byte.
  size_t i = 2;
  while (i < lim && static_cast<unsigned char>(b[i]) >= 0x30 && static_cast<unsigned char>(b[i]) <= 0x3F) ++i;
  size_t pend = i;
  while (i < lim && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x2F) ++i;
  if (i == lim) return lim < kMaxCSI ? incomplete() : i;  // runaway: dropped
  auto fin = static_cast<unsigned char>(b[i]);
  if (fin < 0x40 || fin > 0x7E) return i;  // malformed: dropped up to the stray byte
  // The two positions differ when intermediate bytes were present; such a sequence is consumed
  // without an event, since its final letter does not mean the plain key.
  if (pend == i) interpretCSI(b.substr(2, pend - 2), static_cast<char>(fin), out);
  return i + 1;
}

// b starts with ESC ']'.
size_t parseOSC(std::string_view b, bool final, std::vector<InputEvent>& out) {
  size_t lim = std::min(b.size(), kMaxOSC);
  // Looks for either terminator, BEL or ESC backslash. An ESC that is the last byte so far matches
  // neither, so the function waits for the byte after it.
  for (size_t j = 2; j < lim; ++j) {
    size_t end = 0;
    if (b[j] == '\x07')
      end = j + 1;
    else if (b[j] == kEsc && j + 1 < lim && b[j + 1] == '\\')
      end = j + 2;
    if (end == 0) continue;
    std::string_view content = b.substr(2, j - 2);
    // Keeps what follows "11;", the form that DarkFromOSC11 accepts. Other terminated OSC strings
    // are consumed silently.
    if (content.substr(0, 3) == "11;")
      out.emplace_back(TermReply{TermReply::Kind::Background, std::string(content.substr(3))});
    return end;
  }
  // Gives up on a flush or once the size limit is reached without a terminator. Then ESC and ']'
  // are consumed as alt+], and what follows is decoded as ordinary input.
  if (!final && lim < kMaxOSC) return 0;
  altBracket(out, ']');  // no reply after all
  return 2;
}

// When ok comes back false, the returned code is a filler that the caller must ignore.
KeyCode ss3Key(char c, bool& ok) {
  ok = true;
  switch (c) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'M': return KeyCode::Enter;
    case 'P': return KeyCode::F1;
    case 'Q': return KeyCode::F2;
    case 'R': return KeyCode::F3;
    case 'S': return KeyCode::F4;
    default: ok = false; return KeyCode::Rune;
  }
}

// Needs a non-empty b. Returns the octets consumed, or 0 to ask for more input, which the parsers
// do when final is false.
size_t parseOne(std::string_view b, bool final, std::vector<InputEvent>& out) {
  if (b[0] != kEsc) return parsePlain(b, final, false, out);
  if (b.size() == 1) {
    // A lone ESC may be the Esc key or the start of a sequence split between reads, so the
    // decision is left to the next bytes or to Flush.
    if (!final) return 0;
    out.emplace_back(named(KeyCode::Esc));
    return 1;
  }
  switch (b[1]) {
    case '[': return parseCSI(b, final, out);
    case ']': return parseOSC(b, final, out);
    case 'O': {
      if (b.size() < 3) {
        if (!final) return 0;
        altBracket(out, 'O');
        return 2;
      }
      bool ok = false;
      KeyCode code = ss3Key(b[2], ok);
      if (!ok) {  // not SS3 after all: alt+O
        // The third byte is not consumed, so ESC O x gives alt+O and then "x".
        altBracket(out, 'O');
        return 2;
      }
      out.emplace_back(named(code));
      return 3;
    }
    // Consumes one ESC, because the second may open a sequence: ESC ESC [ A gives esc and then up.
    case kEsc: out.emplace_back(named(KeyCode::Esc)); return 1;
    default: {
      size_t n = parsePlain(b.substr(1), final, true, out);
      // The extra octet is the ESC. A 0 must be passed on unchanged, or the ESC would be consumed
      // and the rest of the character would lose its alt.
      return n == 0 ? 0 : n + 1;
    }
  }
}

}  // namespace

std::string KeyMsg::String() const {
  std::string s;
  // The prefixes have a fixed order, so the same combination gives the same text:
  // "ctrl+alt+shift+up".
  if (ctrl) s.append("ctrl+");
  if (alt) s.append("alt+");
  if (shift) s.append("shift+");
  if (code == KeyCode::Rune)
    s.append(text);
  else
    s.append(kKeyNames[static_cast<size_t>(code)]);
  return s;
}

std::string MouseMsg::String() const {
  // Both tables are indexed by enumerator value and must follow the order of MouseButton and
  // MouseAction.
  static constexpr std::string_view buttons[] = {
      "none",       "left",        "middle",   "right",   "wheel up",  "wheel down",
      "wheel left", "wheel right", "backward", "forward", "button 10", "button 11",
  };
  static constexpr std::string_view actions[] = {"press", "release", "motion"};
  std::string s;
  if (ctrl) s.append("ctrl+");
  if (alt) s.append("alt+");
  if (shift) s.append("shift+");
  s.append(buttons[static_cast<size_t>(button)]);
  // Wheel events are named without an action, so the text is "ctrl+wheel up" with no "press" after
  // it.
  if (!IsWheel()) {
    s.push_back(' ');
    s.append(actions[static_cast<size_t>(action)]);
  }
  return s;
}

void InputDecoder::Feed(std::string_view bytes, std::vector<InputEvent>& out) {
  buf_.append(bytes);
  decode(false, out);
}

void InputDecoder::Flush(std::vector<InputEvent>& out) { decode(true, out); }

void InputDecoder::decode(bool final, std::vector<InputEvent>& out) {
  // b views buf_, so the buffer must not change inside the loop; the consumed bytes are erased
  // once, at the end, and an undecided tail moves to the front.
  std::string_view b = buf_;
  size_t pos = 0;
  while (pos < b.size()) {
    size_t n = parseOne(b.substr(pos), final, out);
    if (n == 0) break;
    pos += n;
  }
  buf_.erase(0, pos);
}

}  // namespace ostrel::tui
