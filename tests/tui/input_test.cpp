/*
 * Checks how raw terminal bytes become key, mouse and terminal reply events, and how key and mouse
 * messages print themselves. One shared table pairs byte strings with the expected events in text
 * form, and three tests run it whole, cut in two and byte by byte, so a new row is covered under
 * each of those splits. Pieces go through a fresh decoder that is fed in order and then flushed,
 * and the resulting events are turned to text for comparison. Further tests look at the decoder
 * between feeds, at overlong sequences and at random streams, where decoding in one piece serves
 * as the reference.
 */
#include "tui/input.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::tui {
namespace {

// Events in a compact text form, so tables stay readable.
std::string describe(const InputEvent& e) {
  if (const auto* k = std::get_if<KeyMsg>(&e)) return "key:" + k->String();
  if (const auto* m = std::get_if<MouseMsg>(&e)) return fmt::format("mouse:{},{} {}", m->x, m->y, m->String());
  // With keys and mouse events ruled out, std::get throws unless the event holds a TermReply, so a
  // new event type would need its own branch above. A reply kind other than Background gets the
  // "da:" prefix.
  const auto& r = std::get<TermReply>(e);
  return (r.kind == TermReply::Kind::Background ? "bg:" : "da:") + r.data;
}

// Keeps order and count, so comparing the result with a wanted list also catches extra, missing or
// reordered events.
std::vector<std::string> describeAll(const std::vector<InputEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(describe(e));
  return out;
}

// Feeds the pieces one after another, then flushes (as the loop does when
// no byte follows within the escape timeout).
std::vector<std::string> decodePieces(const std::vector<std::string>& pieces) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  // The decoder appends to evs and carries an unfinished sequence over to the next piece. Flushing
  // inside this loop would turn a split "\x1b[A" into separate keys.
  for (const auto& p : pieces) d.Feed(p, evs);
  d.Flush(evs);
  // After a flush nothing may stay held, whatever the input was. The check is non-fatal, so the
  // events are still returned and compared by the caller.
  EXPECT_FALSE(d.Pending());
  return describeAll(evs);
}

// Builds an X10 mouse report from zero-based coordinates. The button octet is offset by 32 and the
// coordinates by 33, so x = 222 gives 255, the largest value one octet holds; a larger x would
// wrap around.
std::string x10(int cb, int x, int y) {
  return std::string("\x1b[M") + static_cast<char>(32 + cb) + static_cast<char>(33 + x) + static_cast<char>(33 + y);
}

// One table row: the name appears in failure messages, bytes is the raw input, and want lists the
// expected events as describe() prints them. An empty want means the input must yield no event at
// all.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> want;
};

// Built on first use and then shared by reference among the table tests. A row containing a NUL
// octet must pass its length explicitly, since a plain literal would end there. A literal is
// broken in two where the next character is a hex digit, as "\xff" before "b", because the escape
// would otherwise swallow it.
const std::vector<Case>& cases() {
  static const std::vector<Case> cs = {
      // Characters.
      {"letter", "a", {"key:a"}},
      {"capital", "R", {"key:R"}},
      {"punctuation the explorer binds", "?/[]", {"key:?", "key:/", "key:[", "key:]"}},
      {"digits", "17", {"key:1", "key:7"}},
      {"space", " ", {"key: "}},
      {"two-byte UTF-8", "\xc3\xa9", {"key:é"}},
      {"three-byte UTF-8", "\xe6\x97\xa5", {"key:日"}},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", {"key:😀"}},
      {"invalid octets dropped",
       "a\x80\xff"
       "b",
       {"key:a", "key:b"}},
      {"incomplete character at the end dropped", "\xe6\x97", {}},
      // Control keys.
      {"ctrl+c", "\x03", {"key:ctrl+c"}},
      {"ctrl+a and ctrl+z", "\x01\x1a", {"key:ctrl+a", "key:ctrl+z"}},
      {"ctrl+u ctrl+k ctrl+w", "\x15\x0b\x17", {"key:ctrl+u", "key:ctrl+k", "key:ctrl+w"}},
      {"ctrl+@ and ctrl+punctuation",
       std::string("\x00\x1c\x1d\x1e\x1f", 5),
       {"key:ctrl+@", "key:ctrl+\\", "key:ctrl+]", "key:ctrl+^", "key:ctrl+_"}},
      {"enter is CR or LF", "\r\n", {"key:enter", "key:enter"}},
      {"tab", "\t", {"key:tab"}},
      {"backspace is DEL or BS", "\x7f\x08", {"key:backspace", "key:backspace"}},
      {"shift+tab", "\x1b[Z", {"key:shift+tab"}},
      {"lone esc", "\x1b", {"key:esc"}},
      {"esc esc", "\x1b\x1b", {"key:esc", "key:esc"}},
      {"esc then a sequence", "\x1b\x1b[A", {"key:esc", "key:up"}},
      // Alt.
      {"alt+x", "\x1bx", {"key:alt+x"}},
      {"alt+backspace", "\x1b\x7f", {"key:alt+backspace"}},
      {"alt+ctrl+c", "\x1b\x03", {"key:ctrl+alt+c"}},
      {"alt+UTF-8", "\x1b\xc3\xa9", {"key:alt+é"}},
      {"alt+[ when nothing follows", "\x1b[", {"key:alt+["}},
      {"alt+O when nothing follows", "\x1bO", {"key:alt+O"}},
      {"alt+O then a letter that is no SS3 key", "\x1bOx", {"key:alt+O", "key:x"}},
      // Cursor and editing keys.
      {"arrows CSI", "\x1b[A\x1b[B\x1b[C\x1b[D", {"key:up", "key:down", "key:right", "key:left"}},
      {"arrows SS3", "\x1bOA\x1bOB\x1bOC\x1bOD", {"key:up", "key:down", "key:right", "key:left"}},
      {"home and end", "\x1b[H\x1b[F\x1bOH\x1bOF", {"key:home", "key:end", "key:home", "key:end"}},
      {"home and end VT220 and rxvt", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {"key:home", "key:end", "key:home", "key:end"}},
      {"page keys", "\x1b[5~\x1b[6~", {"key:pgup", "key:pgdown"}},
      {"insert and delete", "\x1b[2~\x1b[3~", {"key:insert", "key:delete"}},
      {"keypad enter", "\x1bOM", {"key:enter"}},
      // Function keys.
      {"f1-f4 SS3", "\x1bOP\x1bOQ\x1bOR\x1bOS", {"key:f1", "key:f2", "key:f3", "key:f4"}},
      {"f5-f12",
       "\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
       {"key:f5", "key:f6", "key:f7", "key:f8", "key:f9", "key:f10", "key:f11", "key:f12"}},
      {"f1-f4 rxvt", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {"key:f1", "key:f2", "key:f3", "key:f4"}},
      {"f1 and f5 Linux console", "\x1b[[A\x1b[[E", {"key:f1", "key:f5"}},
      // xterm modifiers.
      {"ctrl+right", "\x1b[1;5C", {"key:ctrl+right"}},
      {"shift+up", "\x1b[1;2A", {"key:shift+up"}},
      {"alt+left", "\x1b[1;3D", {"key:alt+left"}},
      {"ctrl+shift+up", "\x1b[1;6A", {"key:ctrl+shift+up"}},
      {"ctrl+delete", "\x1b[3;5~", {"key:ctrl+delete"}},
      {"shift+f1", "\x1b[1;2P", {"key:shift+f1"}},
      {"kitty ctrl+a", "\x1b[97;5u", {"key:ctrl+a"}},
      {"modifyOtherKeys ctrl+tab", "\x1b[27;5;9~", {"key:ctrl+tab"}},
      // Sequences that are no keys.
      {"focus reports dropped", "\x1b[I\x1b[O", {}},
      {"paste markers dropped", "\x1b[200~hi\x1b[201~", {"key:h", "key:i"}},
      {"unknown CSI dropped", "\x1b[99x", {}},
      {"CSI with intermediates dropped", "\x1b[1 q", {}},
      {"CSI cut short by a control", "\x1b[1\x03", {"key:ctrl+c"}},
      {"mixed", "ab\x1b[Ac", {"key:a", "key:b", "key:up", "key:c"}},
      // SGR mouse.
      {"sgr left press at origin", "\x1b[<0;1;1M", {"mouse:0,0 left press"}},
      {"sgr left release", "\x1b[<0;10;5m", {"mouse:9,4 left release"}},
      {"sgr middle and right", "\x1b[<1;3;4M\x1b[<2;3;4M", {"mouse:2,3 middle press", "mouse:2,3 right press"}},
      {"sgr drag beyond column 223", "\x1b[<32;300;200M", {"mouse:299,199 left motion"}},
      {"sgr wide terminal press", "\x1b[<0;1000;60M", {"mouse:999,59 left press"}},
      {"sgr motion without button", "\x1b[<35;5;5M", {"mouse:4,4 none motion"}},
      {"sgr wheel",
       "\x1b[<64;5;5M\x1b[<65;5;5M\x1b[<66;5;5M\x1b[<67;5;5M",
       {"mouse:4,4 wheel up", "mouse:4,4 wheel down", "mouse:4,4 wheel left", "mouse:4,4 wheel right"}},
      {"sgr modifiers",
       "\x1b[<16;1;1M\x1b[<4;1;1M\x1b[<8;1;1M",
       {"mouse:0,0 ctrl+left press", "mouse:0,0 shift+left press", "mouse:0,0 alt+left press"}},
      {"sgr extra button", "\x1b[<128;1;1M", {"mouse:0,0 backward press"}},
      {"sgr malformed dropped", "\x1b[<0;1Mx", {"key:x"}},
      // X10 mouse.
      {"x10 left press", x10(0, 0, 0), {"mouse:0,0 left press"}},
      {"x10 release", x10(3, 5, 6), {"mouse:5,6 none release"}},
      {"x10 wheel", x10(64, 1, 1) + x10(65, 1, 1), {"mouse:1,1 wheel up", "mouse:1,1 wheel down"}},
      {"x10 drag", x10(32, 7, 2), {"mouse:7,2 left motion"}},
      {"x10 last column it can tell", x10(0, 222, 0), {"mouse:222,0 left press"}},
      {"x10 report with an ESC octet inside is still one report", std::string("\x1b[M \x1b!") + "z", {"key:z"}},
      // Terminal replies.
      {"osc 11 with BEL", "\x1b]11;rgb:1e1e/1e1e/1e1e\x07", {"bg:rgb:1e1e/1e1e/1e1e"}},
      {"osc 11 with ST", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {"bg:rgb:ffff/ffff/ffff"}},
      {"other osc dropped", "\x1b]10;rgb:0/0/0\x07z", {"key:z"}},
      {"device attributes", "\x1b[?62;22c", {"da:62;22"}},
  };
  return cs;
}

TEST(InputDecoder, Table) {
  for (const auto& c : cases()) EXPECT_EQ(decodePieces({c.bytes}), c.want) << c.name;
}

TEST(InputDecoder, SplitAcrossTwoReadsAnywhere) {
  for (const auto& c : cases()) {
    // Tries each inner cut: "\x1b[A" is split after one and after two bytes and must still give
    // only "key:up". Rows of a single byte have no inner cut and are skipped.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut)
      EXPECT_EQ(decodePieces({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.want) << c.name << " cut at " << cut;
  }
}

TEST(InputDecoder, OneByteAtATime) {
  for (const auto& c : cases()) {
    std::vector<std::string> pieces;
    // The count-and-character constructor makes a one-byte string even for NUL, which the ctrl+@
    // row needs.
    for (char b : c.bytes) pieces.emplace_back(1, b);
    EXPECT_EQ(decodePieces(pieces), c.want) << c.name;
  }
}

TEST(InputDecoder, HoldsUnfinishedSequencesUntilMoreBytesOrFlush) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  d.Feed("\x1b", evs);
  EXPECT_TRUE(d.Pending());
  EXPECT_TRUE(evs.empty());
  d.Feed("[<0;250", evs);
  EXPECT_TRUE(d.Pending());
  EXPECT_TRUE(evs.empty());
  // Completes the report begun two feeds earlier. The wire coordinates 250 and 3 count from one,
  // so the event holds 249 and 2.
  d.Feed(";3M", evs);
  EXPECT_FALSE(d.Pending());
  EXPECT_EQ(describeAll(evs), (std::vector<std::string>{"mouse:249,2 left press"}));

  evs.clear();
  // The finished key comes out at once, while the trailing escape stays held because it may begin
  // a sequence.
  d.Feed("x\x1b", evs);
  EXPECT_EQ(describeAll(evs), (std::vector<std::string>{"key:x"}));
  EXPECT_TRUE(d.Pending());
  d.Flush(evs);
  EXPECT_EQ(describeAll(evs), (std::vector<std::string>{"key:x", "key:esc"}));
  EXPECT_FALSE(d.Pending());
}

TEST(InputDecoder, RunawaySequencesAreNotHeldForever) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  // The input is 82 octets: the two opening ones and 80 digits. Dropping 64 takes the opening and
  // 62 digits, leaving 18 digits to come out as keys, without a flush.
  d.Feed("\x1b[" + std::string(80, '1'), evs);
  EXPECT_FALSE(d.Pending());
  d.Feed("a", evs);
  // The first 64 octets are dropped as one runaway sequence; what follows is
  // typed text again.
  std::vector<std::string> want(80 + 2 - 64, "key:1");
  want.push_back("key:a");
  EXPECT_EQ(describeAll(evs), want);

  evs.clear();
  // An overlong OSC is not dropped like the CSI above: its first two octets come out as alt+].
  // Only the first event is checked, so the exact limit is not fixed here.
  d.Feed("\x1b]11;" + std::string(600, 'x'), evs);
  EXPECT_FALSE(d.Pending());
  // Fatal on purpose, since front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(describe(evs.front()), "key:alt+]");
}

// However the bytes are split into reads, the messages are the same; random
// streams rich in sequence bytes never crash the decoder or stall it.
TEST(InputDecoder, RandomStreamsDecodeTheSameWhateverTheSplit) {
  // The fixed seed lets a rerun of the same build repeat the streams, so the stream number in a
  // failure message is enough to find the input again.
  std::mt19937 rng(61850);
  // Repeated characters are weights: ESC, "[" and ";" each appear three times, which makes
  // sequences more frequent. The multi-byte characters are drawn octet by octet, so broken UTF-8
  // arises as well.
  const std::string alphabet = "\x1b\x1b\x1b[[[<;;;0123456789MmOABCDZ~u]\x07\\?c\xe6\x97\xa5\xc3\xa9\x80\xff aq\x03\x7f";
  for (int iter = 0; iter < 3000; ++iter) {
    std::string bytes;
    // At least one byte, because the insert positions below are taken modulo the size and zero
    // would divide by zero.
    size_t len = 1 + rng() % 200;
    for (size_t i = 0; i < len; ++i) bytes.push_back(alphabet[rng() % alphabet.size()]);
    // Sequences around the length limits.
    if (iter % 10 == 0) bytes.insert(rng() % bytes.size(), "\x1b[" + std::string(55 + rng() % 15, '1') + "A");
    // With its five opening octets and the closing BEL, this sequence is 506 to 520 octets long.
    if (iter % 10 == 5) bytes.insert(rng() % bytes.size(), "\x1b]11;" + std::string(500 + rng() % 15, 'f') + "\x07");
    std::vector<std::string> pieces;
    for (size_t at = 0; at < bytes.size();) {
      size_t n = 1 + rng() % 9;
      // substr stops at the end of the string, so the last piece may be shorter than n; at then
      // passes the size and the loop ends.
      pieces.push_back(bytes.substr(at, n));
      at += n;
    }
    ASSERT_EQ(decodePieces(pieces), decodePieces({bytes})) << "stream " << iter;
  }
}

TEST(KeyMsg, NamesAndText) {
  KeyMsg c;
  c.text = "c";
  c.ctrl = true;
  EXPECT_EQ(c.String(), "ctrl+c");
  // Having text is not enough for IsText: with ctrl held, the same "c" is a command and not
  // something to insert.
  EXPECT_FALSE(c.IsText());
  KeyMsg a;
  a.text = "é";
  EXPECT_EQ(a.String(), "é");
  EXPECT_TRUE(a.IsText());
  KeyMsg f;
  f.code = KeyCode::F12;
  EXPECT_EQ(f.String(), "f12");
  EXPECT_FALSE(f.IsText());
  KeyMsg st;
  st.code = KeyCode::Tab;
  st.shift = true;
  EXPECT_EQ(st.String(), "shift+tab");
  KeyMsg pg;
  pg.code = KeyCode::PgDown;
  EXPECT_EQ(pg.String(), "pgdown");
}

TEST(MouseMsg, Names) {
  MouseMsg m;
  m.button = MouseButton::WheelLeft;
  EXPECT_TRUE(m.IsWheel());
  // A wheel message prints without an action word, while the ordinary button below ends in
  // "release".
  EXPECT_EQ(m.String(), "wheel left");
  m.button = MouseButton::Right;
  m.action = MouseAction::Release;
  m.ctrl = true;
  EXPECT_FALSE(m.IsWheel());
  EXPECT_EQ(m.String(), "ctrl+right release");
}

}  // namespace
}  // namespace ostrel::tui
