/*
 * Pins the exact strings the style layer produces: escape sequences, padding, wrapping, borders,
 * joined and placed blocks, and the choice of colour mode and background shade. Most tests walk a
 * table of named cases and hand over the colour profile explicitly, so results do not depend on
 * the terminal they run in. The last test instead swaps the process-wide default profile and puts
 * it back. Layout cases render without colour, where styles that only arrange text emit no escapes
 * and the expected blocks read as drawn. Where coloured blocks are combined, escapes are stripped
 * or display columns measured.
 */
#include "tui/style.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::tui {
namespace {

// The second member says whether the background is dark, and so which half of an adaptive colour
// applies.
const ColorProfile kTrueDark{ColorMode::TrueColor, true};
const ColorProfile kTrueLight{ColorMode::TrueColor, false};
const ColorProfile k256Dark{ColorMode::ANSI256, true};
const ColorProfile k256Light{ColorMode::ANSI256, false};
// Colours vanish under this profile, but bold survives and a background turns into reverse video,
// so expected strings can still hold escapes.
const ColorProfile kNoColor{ColorMode::NoColor, true};

// The explorer's colour pairs and a few of its styles, as an application
// would build them.
const Color kAccent = Color::Adaptive("#0550ae", "#58a6ff");
// The value for light backgrounds comes first, the one for dark second: #1f6feb appears as
// 31;111;235 under kTrueDark, #0969da as 9;105;218 under kTrueLight.
const Color kBlue = Color::Adaptive("#0969da", "#1f6feb");
const Color kWhite = Color::Adaptive("#ffffff", "#ffffff");
const Color kBorderGrey = Color::Adaptive("#d0d7de", "#30363d");
const Color kRed = Color::Adaptive("#cf222e", "#f85149");

// With two arguments, padding is rows first, then columns: one blank on either side of the text
// and no extra rows.
Style titleStyle() { return Style().Bold().Foreground(kWhite).Background(kBlue).Padding(0, 1); }
Style paneStyle() { return Style().Border(RoundedBorder()).BorderForeground(kBorderGrey); }
Style dialogStyle() { return Style().Border(RoundedBorder()).BorderForeground(kAccent).Padding(1, 2); }

TEST(Style, ExactEscapes) {
  struct Case {
    const char* name;
    Style style;
    std::string text;
    ColorProfile profile;
    std::string want;
  };
  // Attributes share one sequence in a fixed order: bold, foreground, background. Padding normally
  // sits inside the same span, but reverse video splits it off, since reversed blanks would show
  // as blocks. In the reverse-on-reverse case the blanks still carry the background's own 7, while
  // the text gets 7;7, one from Reverse and one from the background; repeating 7 does not toggle
  // it back.
  const std::vector<Case> cases = {
      {"no attributes", Style(), "plain", kTrueDark, "plain"},
      {"bold red", Style().Bold().Foreground(Color::Hex("#ff0000")), "hi", kTrueDark, "\x1b[1;38;2;255;0;0mhi\x1b[0m"},
      {"faint", Style().Faint(), "hint", kTrueDark, "\x1b[2mhint\x1b[0m"},
      {"title, dark background", titleStyle(), "ostrel", kTrueDark,
       "\x1b[1;38;2;255;255;255;48;2;31;111;235m ostrel \x1b[0m"},
      {"title, light background", titleStyle(), "ostrel", kTrueLight,
       "\x1b[1;38;2;255;255;255;48;2;9;105;218m ostrel \x1b[0m"},
      {"title, 256 colours", titleStyle(), "ostrel", k256Dark, "\x1b[1;38;5;231;48;5;27m ostrel \x1b[0m"},
      {"accent, 256 colours dark", Style().Foreground(kAccent), "x", k256Dark, "\x1b[38;5;75mx\x1b[0m"},
      {"accent, 256 colours light", Style().Foreground(kAccent), "x", k256Light, "\x1b[38;5;25mx\x1b[0m"},
      {"palette colour 240", Style().Foreground(Color::ANSI256(240)), "host:port", kTrueDark,
       "\x1b[38;5;240mhost:port\x1b[0m"},
      {"NO_COLOR keeps bold, and the background becomes reverse video", titleStyle(), "ostrel", kNoColor,
       "\x1b[1;7m ostrel \x1b[0m"},
      {"NO_COLOR: a selection (white on blue) stays visible", Style().Foreground(kWhite).Background(kBlue),
       "row   ", kNoColor, "\x1b[7mrow   \x1b[0m"},
      {"NO_COLOR: reverse on reverse stays reverse", Style().Reverse().Background(kBlue).Padding(0, 1), "a",
       kNoColor, "\x1b[7m \x1b[0m\x1b[7;7ma\x1b[0m\x1b[7m \x1b[0m"},
      {"NO_COLOR drops a colour-only style", Style().Foreground(kRed), "error", kNoColor, "error"},
      {"NO_COLOR drops palette colours too", Style().Foreground(Color::ANSI256(240)), "p", kNoColor, "p"},
      {"reverse video", Style().Reverse(), "a", kNoColor, "\x1b[7ma\x1b[0m"},
      {"reverse keeps blanks out of the span", Style().Reverse().Padding(0, 1), "a", kNoColor, " \x1b[7ma\x1b[0m "},
      {"empty text renders nothing", Style().Bold(), "", kTrueDark, ""},
      {"invalid hex is no colour", Style().Foreground(Color::Hex("red")), "x", kTrueDark, "x"},
      {"tab becomes four blanks", Style().Bold(), "a\tb", kNoColor, "\x1b[1ma    b\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.text, c.profile), c.want) << c.name;
}

TEST(Style, NestedStylesReopenTheOuterOne) {
  Style red = Style().Foreground(Color::Hex("#ff0000"));
  Style sel = Style().Background(Color::Hex("#0000ff"));
  // The inner text ends with a full reset, which would also end the outer background. The outer
  // sequence therefore has to be written again before "c". It need not be closed before "b": the
  // inner style sets a foreground only, so the blue background carries on beneath it.
  std::string inner = red.Render("b", kTrueDark);
  EXPECT_EQ(sel.Render("a" + inner + "c", kTrueDark),
            "\x1b[48;2;0;0;255ma\x1b[38;2;255;0;0mb\x1b[0m\x1b[48;2;0;0;255mc\x1b[0m");
}

TEST(Style, MultiLineTextStyledPerLine) {
  Style bold = Style().Bold();
  // The shorter line is filled to the width of the widest before styling, so its blank lies inside
  // the bold span. Each line closes its own span before the newline, which lets blocks be cut into
  // lines and set side by side without styles leaking.
  EXPECT_EQ(bold.Render("ab\nc", kNoColor), "\x1b[1mab\x1b[0m\n\x1b[1mc \x1b[0m");
}

TEST(Style, BackgroundFillsPaddingAndAlignment) {
  // Width 5 less two columns of text leaves three blanks. Centring puts one on the left and two on
  // the right, and the background covers them together with the text in a single span.
  Style s = Style().Background(Color::Hex("#000080")).Width(5).Align(Center);
  EXPECT_EQ(s.Render("ab", kTrueDark), "\x1b[48;2;0;0;128m ab  \x1b[0m");
  // With reverse video the padding keeps the background colour but not the 7, so two spans are
  // expected instead of one.
  Style rev = Style().Reverse().Background(Color::Hex("#000080")).PaddingLeft(1);
  EXPECT_EQ(rev.Render("a", kTrueDark), "\x1b[48;2;0;0;128m \x1b[0m\x1b[7;48;2;0;0;128ma\x1b[0m");
}

TEST(Style, Layout) {
  struct Case {
    const char* name;
    Style style;
    std::string text;
    std::string want;
  };
  // Width and height include padding: width 7 with one blank on each side wraps at 5 columns, and
  // height 3 with one row of top padding leaves two text rows. Four padding values run top, right,
  // bottom, left. In the fixed block, "abcdef" is first broken into "abc" and "def", then the
  // height of 2 drops the remaining lines. Cutting to a maximum width still fills shorter lines,
  // so "ab" becomes "ab ".
  const std::vector<Case> cases = {
      {"padding all round", Style().Padding(1, 2), "x", "     \n  x  \n     "},
      {"padding four sides", Style().Padding(0, 1, 1, 2), "x", "  x \n    "},
      {"width fills", Style().Width(4), "ab", "ab  "},
      {"width wraps words", Style().Width(5), "hello world", "hello\nworld"},
      {"width counts padding", Style().Width(7).Padding(0, 1), "hello world", " hello \n world "},
      {"width centre", Style().Width(6).Align(Center), "ab", "  ab  "},
      {"width right", Style().Width(6).Align(Right), "ab", "    ab"},
      {"centre with odd fill", Style().Width(5).Align(Center), "ab", " ab  "},
      {"lines filled to the widest", Style(), "a\nabc", "a  \nabc"},
      {"height fills", Style().Height(3), "x", "x\n \n "},
      {"height cuts", Style().Height(2), "a\nb\nc", "a\nb"},
      {"height counts padding", Style().Height(3).PaddingTop(1), "a\nb\nc", " \na\nb"},
      {"height centre", Style().Height(3).AlignVertical(Center), "x", " \nx\n "},
      {"height bottom", Style().Height(3).AlignVertical(Bottom), "x", " \n \nx"},
      {"fixed block", Style().Width(3).Height(2), "abcdef ghi jkl", "abc\ndef"},
      {"empty text with width", Style().Width(3), "", "   "},
      {"wide characters fill by columns", Style().Width(5), "日本", "日本 "},
      {"max width cuts", Style().MaxWidth(3), "abcdef\nab", "abc\nab "},
      {"max height cuts", Style().MaxHeight(2), "a\nb\nc", "a\nb"},
      {"carriage returns dropped", Style().Width(3), "a\r\nb", "a  \nb  "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.Render(c.text, kNoColor), c.want) << c.name;
}

TEST(Style, Borders) {
  // Wrapping at 4 columns turns the text into three lines, "ab", "cdef" and "gh"; the height of 2
  // drops the last. The border is added outside that area, giving 6 columns and 4 rows.
  EXPECT_EQ(paneStyle().Width(4).Height(2).Render("ab\ncdef gh", kNoColor),
            "╭────╮\n"
            "│ab  │\n"
            "│cdef│\n"
            "╰────╯");
  // The border colour surrounds only the border characters.
  const std::string g = "\x1b[38;2;48;54;61m", r = "\x1b[0m";
  EXPECT_EQ(paneStyle().Render("x", kTrueDark),
            g + "╭─╮" + r + "\n" + g + "│" + r + "x" + g + "│" + r + "\n" + g + "╰─╯" + r);
  // Empty text still counts as one line of zero columns, so the sides get a row of their own.
  EXPECT_EQ(Style().Border(NormalBorder()).Render("", kNoColor), "┌┐\n││\n└┘");
  // The flags run top, right, bottom, left. Corners are left out where the adjoining sides are
  // off, so the lines are exactly as wide as the text.
  EXPECT_EQ(Style().Border(RoundedBorder(), true, false, true, false).Render("ab", kNoColor), "──\nab\n──");
  EXPECT_EQ(Style().Border(RoundedBorder(), false, true, false, true).Render("ab", kNoColor), "│ab│");
}

TEST(Style, DialogBoxGeometry) {
  // The given width is the width inside the border, spacing included; the
  // box is two columns wider and has a blank row above and below the text.
  std::string box = dialogStyle().Width(10).Render("Hi", kNoColor);
  EXPECT_EQ(box,
            "╭──────────╮\n"
            "│          │\n"
            "│  Hi      │\n"
            "│          │\n"
            "╰──────────╯");
  // Ten columns inside plus two for the border; the height is one text row, two of padding and two
  // of border.
  EXPECT_EQ(StringWidth(box), 12);
  EXPECT_EQ(StringHeight(box), 5);
  Style s = dialogStyle();
  // Border and padding are counted together: 2 + 4 columns across, 2 + 2 rows down. Width() covers
  // the padding but not the border, so subtracting this whole size from it would give too little
  // room for the text.
  EXPECT_EQ(s.HorizontalFrameSize(), 6);
  EXPECT_EQ(s.VerticalFrameSize(), 4);
}

TEST(Style, ButtonIsThreeRowsWithItsBorder) {
  // No width is set, so the box follows its label: 7 columns of text and 4 of padding make 11
  // inside the border.
  Style button = Style().Foreground(Color::Adaptive("#57606a", "#8b949e")).Padding(0, 2).Border(RoundedBorder());
  std::string b = button.Render("Connect", kNoColor);
  EXPECT_EQ(b, "╭───────────╮\n│  Connect  │\n╰───────────╯");
}

TEST(Style, PaneContentFittedAndStyledLinesMeasuredByColumns) {
  Style sel = Style().Foreground(kWhite).Background(kBlue);
  // Both rows carry escapes of different lengths. Filling by byte count would leave the right
  // border ragged; by columns, the rows measure 8 and 14 and get 12 and 6 blanks.
  std::string rows =
      sel.Render("LN MMXU1", kTrueDark) + "\n" + "  DO TotW " + Style().Faint().Render("(MV)", kTrueDark);
  std::string pane = paneStyle().Width(20).Height(3).Render(rows, kTrueDark);
  auto lines = SplitLines(pane);
  ASSERT_EQ(lines.size(), 5u);
  for (auto l : lines) EXPECT_EQ(LineWidth(l), 22) << StripANSI(l);
  EXPECT_EQ(StripANSI(lines[1]), "│LN MMXU1            │");
  EXPECT_EQ(StripANSI(lines[2]), "│  DO TotW (MV)      │");
  EXPECT_EQ(StripANSI(lines[3]), "│                    │");
}

TEST(Join, Horizontal) {
  struct Case {
    const char* name;
    Position pos;
    std::vector<std::string> blocks;
    std::string want;
  };
  // The position lines up blocks of different heights. For the odd case, a one-row block beside
  // four rows leaves three blank rows: one goes above and two below. Each block is filled to its
  // own widest line first, so the next block starts in the same column on each row.
  const std::vector<Case> cases = {
      {"top", Top, {"a\nb\nc", "xx"}, "axx\nb  \nc  "},
      {"bottom", Bottom, {"a\nb\nc", "xx"}, "a  \nb  \ncxx"},
      {"centre", Center, {"a\nb\nc", "x"}, "a \nbx\nc "},
      {"centre, odd space goes below", Center, {"a\nb\nc\nd", "x"}, "a \nbx\nc \nd "},
      {"blocks filled to their own width", Top, {"a\nabc", "|"}, "a  |\nabc "},
      {"three blocks", Top, {"a", " ", "b"}, "a b"},
      {"wide characters", Top, {"日\nab", "|"}, "日|\nab "},
      {"nothing", Top, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinHorizontal(c.pos, c.blocks), c.want) << c.name;
  std::string bold = Style().Bold().Render("ab", kNoColor);
  // The missing second row of the bold block is filled with two plain blanks, matching its two
  // visible columns rather than its length in bytes.
  EXPECT_EQ(JoinHorizontal(Top, {bold, "c\nd"}), bold + "c\n  d");
}

TEST(Join, Vertical) {
  EXPECT_EQ(JoinVertical(Left, {"abc", "d"}), "abc\nd  ");
  EXPECT_EQ(JoinVertical(Center, {"abc", "d"}), "abc\n d ");
  EXPECT_EQ(JoinVertical(Right, {"abc", "d"}), "abc\n  d");
  EXPECT_EQ(JoinVertical(Left, {"日本", "abc"}), "日本\nabc ");
  std::string faint = Style().Faint().Render("x", kNoColor);
  EXPECT_EQ(JoinVertical(Left, {"abc", faint}), "abc\n" + faint + "  ");
  // An empty block still takes a row, filled to the common width; it is not skipped.
  EXPECT_EQ(JoinVertical(Left, std::vector<std::string>{"a", "", "b"}), "a\n \nb");
}

TEST(Join, TabBarRangesFromWidths) {
  // Labels of different styles side by side: each starts where the previous
  // one ends, by display width.
  Style active = Style().Bold().Padding(0, 2);
  Style inactive = Style().Faint().Padding(0, 2);
  // The labels bring their own blanks: " 1 Browse " is 10 columns and " 2 Reports " 11, and
  // padding adds 4 to each. Counting from 0, the second tab covers columns 14 to 28.
  std::vector<std::string> tabs = {active.Render(" 1 Browse ", kTrueDark), inactive.Render(" 2 Reports ", kTrueDark)};
  std::string bar = JoinHorizontal(Top, tabs);
  EXPECT_EQ(StringWidth(tabs[0]), 14);
  EXPECT_EQ(StringWidth(bar), 14 + 15);
  EXPECT_EQ(StripANSI(bar), "   1 Browse      2 Reports   ");
}

TEST(Place, Cases) {
  struct Case {
    const char* name;
    int w, h;
    Position hp, vp;
    std::string block;
    std::string want;
  };
  // Leftover space is halved and the odd cell goes right or below: one column of text in 4 gets
  // one blank before it and two after. Lines are first filled to the block's width, so "c" stays
  // under "a" instead of being centred by itself. A block larger than the area is not cut; the
  // blank rows widen to match it.
  const std::vector<Case> cases = {
      {"centre", 5, 3, Center, Center, "x", "     \n  x  \n     "},
      {"odd space goes right and below", 4, 2, Center, Center, "x", " x  \n    "},
      {"block keeps its shape", 6, 4, Center, Center, "ab\nc", "      \n  ab  \n  c   \n      "},
      {"top left", 3, 2, Left, Top, "x", "x  \n   "},
      {"bottom right", 3, 2, Right, Bottom, "x", "   \n  x"},
      {"wider block unchanged across", 2, 3, Center, Center, "abcd", "    \nabcd\n    "},
      {"taller block unchanged down", 3, 1, Center, Center, "a\nb", " a \n b "},
      {"exact fit", 2, 1, Center, Center, "ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Place(c.w, c.h, c.hp, c.vp, c.block), c.want) << c.name;

  std::string box = dialogStyle().Width(8).Render("Hi", kTrueDark);
  std::string screen = Place(30, 11, Center, Center, box);
  auto lines = SplitLines(screen);
  ASSERT_EQ(lines.size(), 11u);
  for (auto l : lines) EXPECT_EQ(LineWidth(l), 30);
  EXPECT_EQ(StripANSI(lines[3]), "          ╭────────╮          ");
}

TEST(Color, Nearest256) {
  struct Case {
    uint8_t r, g, b;
    int want;
  };
  // Results start at 16, since terminals let users redefine the first sixteen colours. In the
  // 6x6x6 cube the index is 16 + 36r + 6g + b over the levels 0, 95, 135, 175, 215, 255:
  // 95,135,175 is steps 1, 2, 3, so 16 + 36 + 12 + 3 = 67. Greys from 232 up run in steps of 10
  // from 8, so 128 is 232 + 12 = 244.
  const std::vector<Case> cases = {
      {0, 0, 0, 16},    {255, 255, 255, 231},   {128, 128, 128, 244},   {8, 8, 8, 232},         {238, 238, 238, 255},
      {255, 0, 0, 196}, {0x58, 0xa6, 0xff, 75}, {0x1f, 0x6f, 0xeb, 27}, {0x05, 0x50, 0xae, 25}, {95, 135, 175, 67},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Nearest256(c.r, c.g, c.b), c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

TEST(Color, ModeFromEnvironment) {
  // A non-empty first argument wins over whatever the other two announce.
  EXPECT_EQ(ColorModeFromEnv("1", "truecolor", "xterm-256color"), ColorMode::NoColor);
  EXPECT_EQ(ColorModeFromEnv("", "truecolor", "xterm"), ColorMode::TrueColor);  // empty NO_COLOR does not count
  EXPECT_EQ(ColorModeFromEnv(nullptr, "24bit", "xterm"), ColorMode::TrueColor);
  EXPECT_EQ(ColorModeFromEnv(nullptr, nullptr, "xterm-256color"), ColorMode::ANSI256);
  // An unrecognised second argument is treated like a missing one, and the terminal name decides.
  // A name without "256color" still gets 256 colours; "dumb" gets none.
  EXPECT_EQ(ColorModeFromEnv(nullptr, "yes", "screen"), ColorMode::ANSI256);
  EXPECT_EQ(ColorModeFromEnv(nullptr, nullptr, "dumb"), ColorMode::NoColor);
}

TEST(Color, BackgroundDetection) {
  EXPECT_EQ(DarkFromCOLORFGBG("15;0"), std::optional<bool>(true));
  EXPECT_EQ(DarkFromCOLORFGBG("0;15"), std::optional<bool>(false));
  // The background is the last field, not the second, so 7 decides here and counts as light. The
  // next case shows that 8 counts as dark although it is the higher number.
  EXPECT_EQ(DarkFromCOLORFGBG("0;default;7"), std::optional<bool>(false));
  EXPECT_EQ(DarkFromCOLORFGBG("7;8"), std::optional<bool>(true));
  // No value is distinct from false: an unknown background must not be taken for a light one.
  EXPECT_EQ(DarkFromCOLORFGBG("default;default"), std::nullopt);
  EXPECT_EQ(DarkFromCOLORFGBG("15"), std::nullopt);
  EXPECT_EQ(DarkFromCOLORFGBG(nullptr), std::nullopt);

  EXPECT_EQ(DarkFromOSC11("rgb:0000/0000/0000"), std::optional<bool>(true));
  EXPECT_EQ(DarkFromOSC11("rgb:ffff/ffff/ffff"), std::optional<bool>(false));
  EXPECT_EQ(DarkFromOSC11("rgb:1e1e/1e1e/2e2e"), std::optional<bool>(true));
  EXPECT_EQ(DarkFromOSC11("rgb:fd/f6/e3"), std::optional<bool>(false));  // two digits per channel
  // Channels are scaled by their number of digits, so a single f is full brightness, just as ffff
  // is. One to four digits are accepted; the failing cases below have a non-hex digit, a missing
  // channel and five digits.
  EXPECT_EQ(DarkFromOSC11("rgb:f/f/f"), std::optional<bool>(false));
  EXPECT_EQ(DarkFromOSC11("#ffffff"), std::optional<bool>(false));
  EXPECT_EQ(DarkFromOSC11("rgb:zz/00/00"), std::nullopt);
  EXPECT_EQ(DarkFromOSC11("rgb:00/00"), std::nullopt);
  EXPECT_EQ(DarkFromOSC11("rgb:00000/0/0"), std::nullopt);
}

TEST(Color, DefaultProfileUsedByRender) {
  // The default profile is shared by the whole test program, so it is saved before the first
  // change.
  ColorProfile before = DefaultProfile();
  SetDefaultProfile(kNoColor);
  EXPECT_EQ(titleStyle().Render("t"), "\x1b[1;7m t \x1b[0m");
  SetDefaultProfile(kTrueLight);
  EXPECT_EQ(Style().Foreground(kAccent).Render("t"), "\x1b[38;2;5;80;174mt\x1b[0m");
  // A failed EXPECT does not leave the function, so the restore is still reached and later tests
  // see the profile they expect.
  SetDefaultProfile(before);
}

}  // namespace
}  // namespace ostrel::tui
