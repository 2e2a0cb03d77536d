// Measuring and cutting terminal text that may carry escape sequences.
//
// Widths are terminal columns: escape sequences (CSI, OSC, string controls
// and two-byte escapes) take none, C0/C1 controls none, combining marks and
// format characters none, East Asian wide and fullwidth characters two,
// everything else one (an invalid UTF-8 octet one, as the terminal shows a
// replacement character). Widths are per code point, as wcwidth counts them;
// grapheme clusters such as emoji joined with U+200D are not merged.
//
// The cutting functions keep every escape sequence of their input, so a style
// opened before a cut is still closed after it, and each output line that
// continues a styled span re-opens it (SGR state is carried across breaks).
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::tui {

// Columns taken by one code point (see above); -1 (an invalid octet) is 1.
int RuneWidth(int32_t cp);

// Length of the escape sequence starting at s[i] (s[i] is ESC); an
// unterminated sequence runs to the end of s.
size_t EscapeLength(std::string_view s, size_t i);

// Display width of one line (text up to the first newline is not special:
// a newline counts as a control, width 0).
int LineWidth(std::string_view line);
// Display width of the widest line of s.
int StringWidth(std::string_view s);
// Number of lines of s: newlines + 1 (the empty text is one empty line).
int StringHeight(std::string_view s);

// The lines of s, split at "\n".
std::vector<std::string_view> SplitLines(std::string_view s);

// s without its escape sequences.
std::string StripANSI(std::string_view s);

// Each line of s cut to at most `width` columns. A line that is cut ends in
// `tail` (which counts towards the width); a line that fits is unchanged. A
// wide character that would straddle the limit is dropped, so a cut line may
// be one column narrower than `width`.
std::string Truncate(std::string_view s, int width, std::string_view tail = "");

// One line as it may go to the terminal: what Style writes (SGR sequences:
// colours and attributes) stays, and so does all printable text; every
// other escape sequence loses its ESC, and every control character (C0,
// DEL, C1), bidirectional control (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) and invalid UTF-8 octet becomes U+FFFD, one
// column wide. Such text can then neither move the cursor, set a title or
// the clipboard, nor reorder what the line shows. A newline counts as a
// control too: give it one line.
std::string SafeLine(std::string_view line);

// Each line of s broken into lines of at most `width` columns, at any
// character (hard wrap). width < 1 returns s unchanged.
std::string Wrap(std::string_view s, int width);

// Each line of s broken at blanks into lines of at most `width` columns; the
// blank at a break is dropped; a word longer than the width is broken hard.
// Leading blanks of a line are kept. width < 1 returns s unchanged.
std::string WordWrap(std::string_view s, int width);

}  // namespace ostrel::tui
