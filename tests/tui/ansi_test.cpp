#include "tui/ansi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::tui {
namespace {

constexpr const char* kRed = "\x1b[31m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

std::string S(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

TEST(Width, DisplayWidths) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "hello, world", 12},
      {"cjk wide", "日本語", 6},
      {"fullwidth latin", "ＡＢ", 4},
      {"hangul syllables", "한국", 4},
      {"combining acute", "e\u0301e\u0301", 2},
      {"combining below and above", "a\u0323\u0302", 1},
      {"zero width joiner and variation selector", "a\u200d\ufe0fb", 2},
      {"emoji", "\U0001F600", 2},
      {"lightning (wide emoji presentation)", "\u26a1", 2},
      {"warning sign (narrow)", "\u26a0", 1},
      {"ambiguous drawn narrow", "●▸…·─╭", 6},
      {"sgr sequences ignored", S({kBold, kRed, "red", kReset}), 3},
      {"sgr with truecolor params", "\x1b[38;2;255;0;0;48;5;240mx\x1b[0m", 1},
      {"cursor movement ignored", "\x1b[12;1Hab\x1b[K", 2},
      {"osc with BEL ignored", "\x1b]0;title\x07ok", 2},
      {"osc with ST ignored", "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"charset designation ignored", "\x1b(Bab", 2},
      {"controls count nothing", "a\tb\rc\x7f", 3},
      {"invalid octet counts one",
       "a\xff"
       "b",
       3},
      {"widest line of several", "ab\nabcd\nabc", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.name;
}

TEST(Width, RuneWidthEdges) {
  EXPECT_EQ(RuneWidth('A'), 1);
  EXPECT_EQ(RuneWidth(0x1F), 0);
  EXPECT_EQ(RuneWidth(0x85), 0);    // C1 control
  EXPECT_EQ(RuneWidth(0xAD), 1);    // soft hyphen is shown
  EXPECT_EQ(RuneWidth(0x0300), 0);  // first combining mark
  EXPECT_EQ(RuneWidth(0x1160), 0);  // Hangul medial vowel
  EXPECT_EQ(RuneWidth(0x1100), 2);  // Hangul initial consonant
  EXPECT_EQ(RuneWidth(0x3099), 0);  // combining kana mark inside a wide block
  EXPECT_EQ(RuneWidth(0x4E00), 2);
  EXPECT_EQ(RuneWidth(0x9FFF), 2);
  EXPECT_EQ(RuneWidth(0xFF61), 1);   // halfwidth katakana
  EXPECT_EQ(RuneWidth(0x20000), 2);  // CJK extension B
  EXPECT_EQ(RuneWidth(0x1F6D8), 1);  // unassigned between emoji ranges
  EXPECT_EQ(RuneWidth(-1), 1);
}

TEST(Width, HeightAndLines) {
  EXPECT_EQ(StringHeight(""), 1);
  EXPECT_EQ(StringHeight("a\nb\n"), 3);
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(StripANSI(S({kBold, "a", kReset, "\x1b]0;t\x07", "b"})), "ab");
}

TEST(Width, EscapeLengthOfUnterminatedSequences) {
  EXPECT_EQ(EscapeLength("\x1b", 0), 1u);
  EXPECT_EQ(EscapeLength("\x1b[12;3", 0), 6u);
  EXPECT_EQ(EscapeLength("\x1b]11;x", 0), 6u);
  // A CSI cut short by a byte that cannot belong to it ends before that byte.
  EXPECT_EQ(EscapeLength("\x1b[1\x01x", 0), 3u);
  EXPECT_EQ(EscapeLength("ab\x1b[0mc", 2), 4u);
}

TEST(Truncate, Cases) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    std::string tail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fits unchanged", "hello", 5, "…", "hello"},
      {"cut plain", "hello world", 5, "", "hello"},
      {"cut with tail", "hello world", 6, "…", "hello…"},
      {"zero width", "abc", 0, "", ""},
      {"tail wider than width is left out", "abcdef", 1, "……", "a"},
      {"wide char does not straddle", "日本語", 5, "", "日本"},
      {"wide char and tail", "日本語", 4, "…", "日…"},
      {"combining mark stays with its base", "e\u0301e\u0301x", 2, "", "e\u0301e\u0301"},
      {"style kept and closed", S({kRed, "hello world", kReset}), 5, "", S({kRed, "hello", kReset})},
      {"tail inside the style", S({kRed, "hello world", kReset}), 5, "…", S({kRed, "hell…", kReset})},
      {"escapes after the cut are kept", S({"ab", kBold, "cd", kReset, "ef"}), 3, "", S({"ab", kBold, "c", kReset})},
      {"every line on its own", "abcd\nab\nabcdef", 3, "", "abc\nab\nabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.width, c.tail), c.want) << c.name;
}

TEST(Wrap, HardWrap) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fits", "abc", 3, "abc"},
      {"breaks anywhere", "abcdefg", 3, "abc\ndef\ng"},
      {"wide chars never split", "日本語です", 5, "日本\n語で\nす"},
      {"existing lines kept", "abcd\nef", 2, "ab\ncd\nef"},
      {"style closed and reopened at the break", S({kRed, "abcdef", kReset}), 3,
       S({kRed, "abc", kReset, "\n", kRed, "def", kReset})},
      {"reset before break needs no reopen", S({kRed, "ab", kReset, "cdef"}), 3, S({kRed, "ab", kReset, "c\ndef"})},
      {"nested styles carried", S({kBold, kRed, "abcd", kReset}), 2,
       S({kBold, kRed, "ab", kReset, "\n", kBold, kRed, "cd", kReset})},
      {"zero width leaves it alone", "abc", 0, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, c.width), c.want) << c.name;
}

TEST(Wrap, WordWrap) {
  struct Case {
    const char* name;
    std::string in;
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fits", "one two", 7, "one two"},
      {"at blanks", "the quick brown fox", 10, "the quick\nbrown fox"},
      {"blank at the break dropped", "aaa bbb", 3, "aaa\nbbb"},
      {"several blanks at a break dropped", "aaa    bbb", 5, "aaa\nbbb"},
      {"blanks inside a line kept", "a  b  c", 4, "a  b\nc"},
      {"long word broken hard", "abcdefghij", 4, "abcd\nefgh\nij"},
      {"long word after a short one", "ab cdefghij", 4, "ab\ncdef\nghij"},
      {"leading blanks kept", "  indented text", 11, "  indented\ntext"},
      {"trailing blanks that do not all fit dropped", "abc   ", 4, "abc"},
      {"wide characters", "日本 語です", 6, "日本\n語です"},
      {"style across the break", S({kRed, "red words here", kReset}), 9,
       S({kRed, "red words", kReset, "\n", kRed, "here", kReset})},
      {"style that ends before the break", S({kRed, "red", kReset, " plain words"}), 9,
       S({kRed, "red", kReset, " plain\nwords"})},
      {"each line on its own", "aa bb\ncc dd", 2, "aa\nbb\ncc\ndd"},
  };
  for (const auto& c : cases) EXPECT_EQ(WordWrap(c.in, c.width), c.want) << c.name;
}

TEST(Wrap, WrappedLinesNeverExceedWidth) {
  const std::string text = S({"Reference ", kBold, "LD0/MMXU1.TotW.mag.f", kReset,
                              " is a rather long line with 日本語 and e\u0301 marks that goes on and on"});
  for (int w = 1; w <= 30; ++w) {
    const std::string words = WordWrap(text, w);
    const std::string hard = Wrap(text, w);
    for (auto line : SplitLines(words)) EXPECT_LE(LineWidth(line), std::max(w, 2)) << w;
    for (auto line : SplitLines(hard)) EXPECT_LE(LineWidth(line), std::max(w, 2)) << w;
    EXPECT_EQ(StripANSI(hard).size() - static_cast<size_t>(StringHeight(hard) - 1), StripANSI(text).size())
        << "hard wrap loses nothing at " << w;
  }
}

}  // namespace
}  // namespace ostrel::tui
