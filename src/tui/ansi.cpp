/*
 * Measures, cuts and wraps terminal text that mixes printable characters with escape sequences,
 * counting columns rather than bytes. Widths come from range tables through RuneWidth, and
 * EscapeLength tells how far a sequence reaches, so both the measuring loops and the tokenizer
 * step over it as a unit of no width. Truncate, Wrap and WordWrap go through perLine, which
 * handles each input line by itself; lines that already fit are copied as they are, and the others
 * are split into tokens. The wrapping paths feed those tokens to a LineBuilder, which carries the
 * open style over each break it inserts.
 */
#include "tui/ansi.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ostrel::tui {
namespace {

// Both bounds belong to the range.
struct Range {
  int32_t lo, hi;
};

#include "tui/width_tables.inc"

// The table must be sorted and its ranges must not overlap, because only the last range starting
// at or below cp is tested. With ranges 10..12 and 20..25, cp 15 finds 10..12 and fails on 15 <=
// 12.
template <size_t N>
bool inTable(const Range (&t)[N], int32_t cp) {
  if (cp < t[0].lo || cp > t[N - 1].hi) return false;
  const Range* it = std::upper_bound(t, t + N, cp, [](int32_t v, const Range& r) { return v < r.lo; });
  return it != t && cp <= (it - 1)->hi;
}

constexpr char kEsc = '\x1b';

// One piece of a line: an escape sequence or one code point.
struct Token {
  // A view into the tokenized line, so a token must not outlive that text.
  std::string_view text;
  int width;   // columns (0 for escapes)
  bool esc;    // an escape sequence
  bool blank;  // the ASCII space
};

// Replaces the contents of out, whose storage is reused from line to line. Control bytes, the tab
// included, become tokens of width 0 that are not blank, so word wrapping treats them as part of a
// word.
void tokenize(std::string_view s, std::vector<Token>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      size_t n = EscapeLength(s, i);
      out.push_back({s.substr(i, n), 0, true, false});
      i += n;
    } else if (c < 0x80) {
      out.push_back({s.substr(i, 1), (c >= 0x20 && c != 0x7F) ? 1 : 0, false, c == ' '});
      ++i;
    } else {
      Rune r = DecodeRune(s, i);
      out.push_back({s.substr(i, static_cast<size_t>(r.len)), RuneWidth(r.cp), false, false});
      i += static_cast<size_t>(r.len);
    }
  }
}

// SGR ("ESC [ params m") handling for carrying a style across a line break.
bool isSGR(std::string_view e) {
  // The shortest form is "ESC[m", three bytes. A sequence cut off before its final m fails here,
  // as does one with a private marker such as '?'.
  if (e.size() < 3 || e[1] != '[' || e.back() != 'm') return false;
  for (size_t i = 2; i + 1 < e.size(); ++i) {
    char c = e[i];
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

// Expects a sequence that isSGR accepted. The state is the run of sequences since the last leading
// reset, replayed in order, so a reset in the middle of the parameters still takes effect when the
// state is written out again.
void applySGR(std::string& state, std::string_view e) {
  std::string_view params = e.substr(2, e.size() - 3);
  if (params.find_first_not_of('0') == std::string_view::npos) {
    state.clear();  // "ESC[m" or "ESC[0m": everything off
  } else if (params.size() >= 2 && params[0] == '0' && params[1] == ';') {
    state.assign(e);  // starts with a reset: replaces what was on
  } else {
    state.append(e);
  }
}

constexpr std::string_view kReset = "\x1b[0m";

// Builds the broken lines of one input line.
class LineBuilder {
 public:
  explicit LineBuilder(std::string& out) : out_(out) {}

  void esc(std::string_view e) {
    cur_.append(e);
    if (isSGR(e)) applySGR(sgr_, e);
  }
  void text(std::string_view t, int w) {
    cur_.append(t);
    width_ += w;
  }
  int width() const { return width_; }
  // Ends the current line (closing an open style) and starts the next one
  // with that style re-opened.
  void breakLine() {
    if (!sgr_.empty()) cur_.append(kReset);
    cur_.push_back('\n');
    out_.append(cur_);
    // The re-opened style takes no columns, so the width starts again at 0 although the buffer may
    // not be empty.
    cur_.assign(sgr_);
    width_ = 0;
  }
  // Must be called last, or the text since the last break is lost. It adds neither a newline,
  // which perLine writes, nor a reset.
  void finish() { out_.append(cur_); }

 private:
  std::string& out_;
  std::string cur_;
  std::string sgr_;
  int width_ = 0;
};

void hardWrapTokens(LineBuilder& lb, const Token* b, const Token* e, int width) {
  for (const Token* t = b; t != e; ++t) {
    if (t->esc) {
      lb.esc(t->text);
      continue;
    }
    // The test for a non-empty line lets a character wider than the whole width stand alone: with
    // width 1, a two-column character is written anyway instead of leaving an empty line before
    // it.
    if (lb.width() > 0 && lb.width() + t->width > width) lb.breakLine();
    lb.text(t->text, t->width);
  }
}

void wordWrapLine(std::string_view line, int width, std::vector<Token>& toks, std::string& out) {
  tokenize(line, toks);
  LineBuilder lb(out);
  const Token* p = toks.data();
  const Token* end = p + toks.size();
  // Runs alternate between blanks and words; an escape belongs to the run
  // that is open when it appears.
  auto runEnd = [&](const Token* s, bool blank) {
    while (s != end && (s->esc || s->blank == blank)) ++s;
    return s;
  };
  auto runWidth = [](const Token* s, const Token* e) {
    int w = 0;
    for (; s != e; ++s) w += s->width;
    return w;
  };
  // Used where blanks are dropped at a break: a style change standing among them must still reach
  // the output.
  auto escapesOnly = [&](const Token* s, const Token* e) {
    for (; s != e; ++s)
      if (s->esc) lb.esc(s->text);
  };
  auto emit = [&](const Token* s, const Token* e) {
    for (; s != e; ++s) {
      if (s->esc)
        lb.esc(s->text);
      else
        lb.text(s->text, s->width);
    }
  };

  // Leading escapes and blanks: kept (indentation), broken hard if needed.
  const Token* q = p;
  while (q != end && q->esc) ++q;
  // Escapes before the first blank go with the indentation; without a leading blank they stay with
  // the first word.
  bool leadingBlank = q != end && q->blank;
  if (leadingBlank) {
    const Token* e = runEnd(p, true);
    hardWrapTokens(lb, p, e, width);
    p = e;
  }
  const Token* pendB = p;  // pending blanks between the last word and the next
  const Token* pendE = p;
  while (p != end) {
    const Token* wordE = runEnd(p, false);
    int ww = runWidth(p, wordE);
    int pw = runWidth(pendB, pendE);
    // Blanks are held back until the next word is measured. For "hello world" at width 10, 5 + 1 +
    // 5 is 11, so the blank is dropped and "world" starts a new line.
    if (lb.width() + pw + ww <= width) {
      emit(pendB, pendE);
      emit(p, wordE);
    } else if (lb.width() == 0 && pw == 0) {
      hardWrapTokens(lb, p, wordE, width);
    } else {
      // Comes before the break, so that the builder already knows the new style when it re-opens
      // it on the next line.
      escapesOnly(pendB, pendE);
      if (lb.width() > 0) lb.breakLine();
      // A word wider than a line is broken from the new line on: "ab cdefgh" at width 4 gives
      // "ab", "cdef" and "gh".
      hardWrapTokens(lb, p, wordE, width);
    }
    p = wordE;
    pendB = p;
    pendE = runEnd(p, true);
    p = pendE;
  }
  // Trailing blanks stay when they fit.
  if (lb.width() + runWidth(pendB, pendE) <= width)
    emit(pendB, pendE);
  else
    escapesOnly(pendB, pendE);
  lb.finish();
}

void truncateLine(std::string_view line, int width, std::string_view tail, std::vector<Token>& toks, std::string& out) {
  if (LineWidth(line) <= width) {
    out.append(line);
    return;
  }
  int tw = LineWidth(tail);
  // A tail that does not fit by itself is left out, and the line is cut without a mark.
  if (tw > width) tail = {}, tw = 0;
  int avail = width - tw;
  tokenize(line, toks);
  int cur = 0;
  bool cut = false;
  for (const Token& t : toks) {
    // Escapes are copied even after the cut, so that a reset in the removed text still closes the
    // style. With width 5 and the tail "..", "abcdefg" has 3 columns left for text and becomes
    // "abc..".
    if (t.esc) {
      out.append(t.text);
    } else if (!cut) {
      if (cur + t.width > avail) {
        // Stays set, so a narrower character further on cannot slip in behind the tail.
        cut = true;
        out.append(tail);
      } else {
        out.append(t.text);
        cur += t.width;
      }
    }
  }
}

// Calls f once per line, also for an empty text or the empty line after a final newline, and puts
// the newlines back itself. f appends to out and may use toks as scratch space.
template <class F>
std::string perLine(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size() + 16);
  std::vector<Token> toks;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    f(line, toks, out);
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

}  // namespace

namespace {

int tableWidth(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 0;
  if (cp < 0x300) return 1;
  // The zero-width table is asked first and wins if a code point is in both.
  if (inTable(kZero, cp)) return 0;
  if (inTable(kWide, cp)) return 2;
  return 1;
}

// Widths of the Basic Multilingual Plane, looked up directly: box drawing,
// symbols and CJK text are measured on every frame.
struct BMPWidths {
  uint8_t w[0x10000];
  BMPWidths() {
    // Must call tableWidth, not RuneWidth, whose static table is still being built at this point.
    for (int32_t cp = 0; cp < 0x10000; ++cp) w[cp] = static_cast<uint8_t>(tableWidth(cp));
  }
};

}  // namespace

int RuneWidth(int32_t cp) {
  // Keeps a negative value away from the table index below.
  if (cp < 0) return 1;
  if (cp < 0x10000) {
    static const BMPWidths bmp;
    return bmp.w[cp];
  }
  return tableWidth(cp);
}

// Expects an ESC at s[i], which it does not check. The result is at least 1 and never reaches past
// the end of s, so loops that advance by it make progress and stay in bounds.
size_t EscapeLength(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i + 1 >= n) return n - i;
  unsigned char c = static_cast<unsigned char>(s[i + 1]);
  if (c == '[') {
    size_t j = i + 2;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
    // For "ESC[31m" the scan stops at the m, and the length is 5 with that final byte included.
    if (j < n && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) return j + 1 - i;
    return j - i;  // unterminated, or cut short by a byte that cannot be part of it
  }
  // String sequences run to ESC and a backslash; BEL ends only the ']' kind. Unterminated, they
  // take the rest of s, further lines included when the caller passes several.
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    for (size_t j = i + 2; j < n; ++j) {
      if (s[j] == '\x07' && c == ']') return j + 1 - i;
      if (s[j] == kEsc && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  if (c >= 0x20 && c <= 0x2F) {  // ESC, intermediates, final (character set designations)
    size_t j = i + 1;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) ++j;
    return j < n ? j + 1 - i : n - i;
  }
  return 2;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// These characters change the order in which text is displayed, so a line could read differently
// from what it holds.
bool isBidiControl(int32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Keeps only style sequences and printable text. Every other control, tab and newline included,
// becomes U+FFFD: for "a", tab, "b", replace copies "a", adds the mark and sets done to 2, and the
// end copies "b".
std::string SafeLine(std::string_view line) {
  std::string out;
  size_t done = 0;  // line[done, i) is still to be copied
  auto replace = [&](size_t i, size_t n) {
    if (out.empty()) out.reserve(line.size() + 8);
    out.append(line.substr(done, i - done)).append(kReplacement);
    done = i + n;
  };
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
    } else if (c == kEsc) {
      const size_t len = EscapeLength(line, i);
      if (isSGR(line.substr(i, len))) {
        i += len;
      } else {
        // The rest of the sequence shows as text: harmless without its ESC.
        replace(i, 1);
        ++i;
      }
    } else if (c < 0x80) {
      replace(i, 1);
      ++i;
    } else {
      const Rune r = DecodeRune(line, i);
      // U+0080 to U+009F are control characters too, and some terminals take them as the start of
      // a sequence.
      if (r.cp < 0 || (r.cp >= 0x80 && r.cp <= 0x9F) || isBidiControl(r.cp)) replace(i, static_cast<size_t>(r.len));
      i += static_cast<size_t>(r.len);
    }
  }
  if (done == 0) return std::string(line);
  out.append(line.substr(done));
  return out;
}

// Has to give the same widths as tokenize, since truncateLine and the wrappers use it to decide
// whether a line needs work at all.
int LineWidth(std::string_view s) {
  int w = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++w;
      ++i;
    } else if (c == kEsc) {
      i += EscapeLength(s, i);
    } else if (c < 0x80) {
      ++i;  // other controls take no column
    } else if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 &&
               (s[i + 2] & 0xC0) == 0x80) {
      // The common three-octet case (box drawing, symbols, CJK), decoded
      // here; E0 and ED need DecodeRune's checks for overlong forms and
      // surrogates.
      int32_t cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      // For example E2 94 80 gives 0x2000 | 0x500 | 0, which is U+2500.
      w += RuneWidth(cp);
      i += 3;
    } else {
      Rune r = DecodeRune(s, i);
      w += RuneWidth(r.cp);
      i += static_cast<size_t>(r.len);
    }
  }
  return w;
}

int StringWidth(std::string_view s) {
  int best = 0;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) return std::max(best, LineWidth(s.substr(start)));
    best = std::max(best, LineWidth(s.substr(start, nl - start)));
    start = nl + 1;
  }
}

// Agrees with the number of lines SplitLines returns: an empty text has 1, and "a" with a newline
// after it has 2.
int StringHeight(std::string_view s) { return 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The views point into s, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Removes escape sequences only; newlines and other control bytes stay.
std::string StripANSI(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == kEsc) {
      i += EscapeLength(s, i);
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// The width applies to each line separately, and each line that is cut gets its own tail.
std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (width < 0) width = 0;
  return perLine(s, [&](std::string_view line, std::vector<Token>& toks, std::string& out) {
    truncateLine(line, width, tail, toks, out);
  });
}

std::string Wrap(std::string_view s, int width) {
  // No character fits in less than one column, so the text is returned unwrapped.
  if (width < 1) return std::string(s);
  return perLine(s, [&](std::string_view line, std::vector<Token>& toks, std::string& out) {
    if (LineWidth(line) <= width) {
      out.append(line);
      return;
    }
    tokenize(line, toks);
    LineBuilder lb(out);
    hardWrapTokens(lb, toks.data(), toks.data() + toks.size(), width);
    lb.finish();
  });
}

std::string WordWrap(std::string_view s, int width) {
  if (width < 1) return std::string(s);
  return perLine(s, [&](std::string_view line, std::vector<Token>& toks, std::string& out) {
    if (LineWidth(line) <= width) {
      out.append(line);
      return;
    }
    wordWrapLine(line, width, toks, out);
  });
}

}  // namespace ostrel::tui
