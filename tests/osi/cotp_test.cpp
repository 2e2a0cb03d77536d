/*
 * Checks the COTP connection setup, segmentation and reassembly of Conn, mostly against a
 * FakeStream whose input is fed in advance and whose writes are recorded. Connect sends a CR and
 * reads a CC, Accept does the reverse, and the Conn either returns then cuts messages into DTs
 * with Send and joins them with Receive. The expected packets are framed by the helpers here, so
 * the DT headers that Send builds are compared with independently written ones. The handshake
 * leaves its own packet in the recorded writes, which has to be cleared before the DTs are
 * counted. The last tests run both sides over a real socket, where blocking and closing matter.
 */
#include "osi/cotp.hpp"

#include <thread>

#include "fakes.hpp"
#include "support/blocked.hpp"

namespace ostrel::osi::cotp {
namespace {

using namespace ostrel::osi::testing;

// A TPKT around TPDU bytes given in hex.
std::vector<uint8_t> Packet(std::string_view tpduHex) {
  // Relies on WritePacket sending header and TPDU in a single write, so that the first recorded
  // write is the whole packet. If nothing was written, at() throws instead of reading past the
  // end.
  FakeStream s;
  EXPECT_TRUE(tpkt::WritePacket(s, FromHex(tpduHex)));
  return s.writes.at(0);
}

// A DT TPDU carrying data, marked last or not.
std::vector<uint8_t> DTPacket(std::span<const uint8_t> data, bool last) {
  // The length indicator 2 counts the octets after itself, F0 and the end mark. A DT header thus
  // takes 3 octets, the number taken off the TPDU size throughout the segmentation cases.
  std::vector<uint8_t> t = {0x02, 0xF0, static_cast<uint8_t>(last ? 0x80 : 0x00)};
  t.insert(t.end(), data.begin(), data.end());
  FakeStream s;
  EXPECT_TRUE(tpkt::WritePacket(s, t));
  return s.writes.at(0);
}

// ---------------------------------------------------------------------------
// Calling side

const char* const defaultCR = "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01";

// The default CR proposes size code 0A, which is 2^10 = 1024 octets, and sends 00 01 for both
// selectors. Its lengths nest: LI 11 (hex) is 17, plus the LI octet and the 4-octet TPKT header
// makes 22, the 16 (hex) in the header.
TEST(COTPConnect, DefaultCRAndCC) {
  FakeStream s;
  // The CC repeats the caller's reference 1 as its destination and brings its own, 5, as the
  // source. That 5 becomes DstRef() on the calling side.
  s.Feed("03 00 00 16 11 D0 00 01 00 05 00 C0 01 0A C1 02 00 01 C2 02 00 01");
  auto c = Connect(s);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(s.Written(), defaultCR);
  EXPECT_EQ(c->DstRef(), 5);
  EXPECT_EQ(c->SrcRef(), 1);
  EXPECT_EQ(c->MaxTPDU(), 1024u);
  EXPECT_EQ(ToHex(c->SrcTSAP()), "00 01");
  EXPECT_EQ(ToHex(c->DstTSAP()), "00 01");
}

TEST(COTPConnect, SelectorsAndSizeCodeInTheCR) {
  FakeStream s;
  s.Feed("03 00 00 0B 06 D0 00 01 00 09 00");
  // Size code 13 proposes 2^13 = 8192 octets. The three-octet called selector makes the CR one
  // octet longer than the default, 23 (17 hex) instead of 22.
  auto c = Connect(s, FromHex("00 02"), FromHex("00 03 04"), 13);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(s.Written(), "03 00 00 17 12 E0 00 00 00 01 00 C0 01 0D C1 02 00 02 C2 03 00 03 04");
  // A CC without parameters keeps the proposed size.
  EXPECT_EQ(c->MaxTPDU(), 8192u);
  EXPECT_EQ(c->DstRef(), 9);
  EXPECT_EQ(ToHex(c->SrcTSAP()), "00 02");
  EXPECT_EQ(ToHex(c->DstTSAP()), "00 03 04");
}

TEST(COTPConnect, AnswersToTheCR) {
  struct Case {
    std::string name;
    std::string reply;  // TPDU hex, framed by the test
    uint64_t maxTPDU;   // when accepted
    std::string err;    // when refused
  };
  // The size used is the smaller of proposal and offer: 0D (8192) leaves 1024, 07 gives 128. A
  // size parameter that is malformed or out of range is ignored and does not fail the connection,
  // and an unknown one is stepped over by its length. The low four bits of the type octet do not
  // count, so D3 is still a CC. The LI must be nonzero and fit the TPDU: LI 5 needs 6 octets, but
  // only 3 are there.
  const Case cases[] = {
      {"CC offering a larger size", "09 D0 00 01 00 02 00 C0 01 0D", 1024, ""},
      {"CC offering a smaller size", "09 D0 00 01 00 02 00 C0 01 07", 128, ""},
      {"CC size code of 64 ignored", "09 D0 00 01 00 02 00 C0 01 40", 1024, ""},
      {"CC size parameter of length 2 ignored", "0A D0 00 01 00 02 00 C0 02 07 07", 1024, ""},
      {"CC parameter running past the header", "09 D0 00 01 00 02 00 C0 05 07", 1024, ""},
      {"CC after an unknown parameter", "0C D0 00 01 00 02 00 C5 01 FF C0 01 08", 256, ""},
      {"CC with credit bits", "06 D3 00 01 00 02 00", 1024, ""},
      {"short CC", "05 D0 00 01 00 09", 0, "cotp: short CC"},
      {"DR", "06 80 00 01 00 02 00", 0, "cotp: connection refused (DR)"},
      {"ER", "04 70 00 01 00", 0, "cotp: expected CC, got type 0x70"},
      {"DT", "02 F0 80", 0, "cotp: expected CC, got type 0xf0"},
      {"bad LI", "05 F0 80", 0, "cotp: bad LI 5 (len 3)"},
      {"LI 0", "00 D0", 0, "cotp: bad LI 0 (len 2)"},
      {"one octet", "D0", 0, "cotp: truncated TPDU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    s.Feed(Packet(c.reply));
    auto conn = Connect(s);
    if (c.err.empty()) {
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ(conn->MaxTPDU(), c.maxTPDU);
      // Every accepted reply in the table has 00 02 as its source reference.
      EXPECT_EQ(conn->DstRef(), 2);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Text(), c.err);
    }
  }
}

// The size a CC lowers to is the size the calling side then sends with.
TEST(COTPConnect, SendsWithTheSizeTheCCGranted) {
  FakeStream s;
  s.Feed(Packet("09 D0 00 01 00 02 00 C0 01 07"));
  auto c = Connect(s);
  ASSERT_TRUE(c) << c.error().Text();
  // Drops the CR, so that the packets counted below are DTs only.
  s.writes.clear();
  // A granted size of 128 leaves 125 data octets per DT, so 300 octets split into 125, 125 and 50.
  std::vector<uint8_t> msg(300, 0x5A);
  ASSERT_TRUE(c->Send(msg));
  auto packets = s.Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0], DTPacket(std::span(msg).first(125), false));
  EXPECT_EQ(packets[1], DTPacket(std::span(msg).subspan(125, 125), false));
  EXPECT_EQ(packets[2], DTPacket(std::span(msg).subspan(250), true));
  // All three went out in one write.
  EXPECT_EQ(s.writes.size(), 1u);
}

TEST(COTPConnect, StreamErrorsPassThrough) {
  FakeStream s;
  // With nothing fed, the stream ends before the first octet of a reply. That is a plain EOF,
  // while an end inside a packet, as in the last part of this test, is ErrUnexpectedEOF.
  auto c = Connect(s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().SameAs(net::ErrEOF));

  FakeStream w;
  // Nothing is fed here either, so going on to read after the failed write would give EOF. Getting
  // ErrClosed shows that the write error is the one returned.
  w.writeErr = net::ErrClosed;
  auto d = Connect(w);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().SameAs(net::ErrClosed));

  FakeStream t;
  t.Feed("03 00 00 16 11 D0");  // the peer went away inside the CC
  auto e = Connect(t);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), net::ErrUnexpectedEOF));
}

// ---------------------------------------------------------------------------
// Called side

TEST(COTPAccept, AnswersCR) {
  struct Case {
    std::string name;
    std::string cr;  // TPDU hex
    std::string cc;  // TPDU hex of the answer
    uint64_t maxTPDU;
    uint16_t dstRef;
    std::string srcTSAP, dstTSAP;
  };
  // The CC goes back to the CR's source reference and always carries a size, code 0A if the CR had
  // none. Selectors are named from the acceptor's view: the CR's C2 becomes its own SrcTSAP and is
  // sent as C1, and an absent selector stays absent. Codes under 7 are raised to 7 (128 octets).
  // Code 64 is echoed and gives a MaxTPDU of 0, whereas Connect ignores the same code in a CC.
  const Case cases[] = {
      {"defaults", "11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01",
       "11 D0 00 01 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01", 1024, 1, "00 01", "00 01"},
      {"selectors swap sides", "11 E0 00 00 12 34 00 C0 01 0D C1 02 00 02 C2 02 00 03",
       "11 D0 12 34 00 01 00 C0 01 0D C1 02 00 03 C2 02 00 02", 8192, 0x1234, "00 03", "00 02"},
      {"no parameters", "06 E0 00 00 00 07 00", "09 D0 00 07 00 01 00 C0 01 0A", 1024, 7, "", ""},
      {"calling selector only", "0A E0 00 00 00 07 00 C1 02 00 05", "0D D0 00 07 00 01 00 C0 01 0A C2 02 00 05", 1024,
       7, "", "00 05"},
      {"header too short for a reference", "03 E0 00 00", "09 D0 00 00 00 01 00 C0 01 0A", 1024, 0, "", ""},
      {"reference but no parameters", "05 E0 00 00 00 09", "09 D0 00 09 00 01 00 C0 01 0A", 1024, 9, "", ""},
      {"size 16 accepted and echoed", "09 E0 00 00 00 01 00 C0 01 10", "09 D0 00 01 00 01 00 C0 01 10", 65536, 1, "",
       ""},
      {"size code 64 gives 0", "09 E0 00 00 00 01 00 C0 01 40", "09 D0 00 01 00 01 00 C0 01 40", 0, 1, "", ""},
      {"small size", "09 E0 00 00 00 01 00 C0 01 07", "09 D0 00 01 00 01 00 C0 01 07", 128, 1, "", ""},
      {"tiny size raised to 128", "09 E0 00 00 00 01 00 C0 01 03", "09 D0 00 01 00 01 00 C0 01 07", 128, 1, "", ""},
      {"size code 0 raised to 128", "09 E0 00 00 00 01 00 C0 01 00", "09 D0 00 01 00 01 00 C0 01 07", 128, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    s.Feed(Packet(c.cr));
    auto conn = Accept(s);
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(s.Written(), ToHex(Packet(c.cc)));
    EXPECT_EQ(conn->MaxTPDU(), c.maxTPDU);
    EXPECT_EQ(conn->DstRef(), c.dstRef);
    EXPECT_EQ(conn->SrcRef(), 1);
    EXPECT_EQ(ToHex(conn->SrcTSAP()), c.srcTSAP);
    EXPECT_EQ(ToHex(conn->DstTSAP()), c.dstTSAP);
  }
}

TEST(COTPAccept, RefusesOtherTPDUs) {
  const std::pair<std::string, std::string> cases[] = {
      {"02 F0 80", "cotp: expected CR, got type 0xf0"},
      {"11 D0 00 01 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01", "cotp: expected CR, got type 0xd0"},
      {"12 E0 00", "cotp: bad LI 18 (len 3)"},
  };
  for (const auto& [tpdu, err] : cases) {
    FakeStream s;
    s.Feed(Packet(tpdu));
    auto c = Accept(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), err);
    // A refused opening is answered with nothing at all; the caller only gets the error.
    EXPECT_TRUE(s.writes.empty());
  }
}

// A Conn on the called side with the TPDU size of sizeCode.
Conn AcceptWithSize(FakeStream& s, uint8_t sizeCode) {
  // Accept takes the proposed size as it is only from code 7 up, so smaller sizes need
  // ConnectWithSize. The returned Conn goes on using s, which therefore has to outlive it.
  s.Feed(Packet(fmt::format("09 E0 00 00 00 01 00 C0 01 {:02X}", sizeCode)));
  auto c = Accept(s);
  EXPECT_TRUE(c) << c.error().Text();
  s.writes.clear();
  return std::move(*c);
}

// A Conn on the calling side whose CC granted the TPDU size of sizeCode
// (smaller than the proposed 1024).
Conn ConnectWithSize(FakeStream& s, uint8_t sizeCode) {
  // Connect keeps the smaller of the two sizes, so a code above 10 would still leave 1024 here.
  s.Feed(Packet(fmt::format("09 D0 00 01 00 02 00 C0 01 {:02X}", sizeCode)));
  auto c = Connect(s);
  EXPECT_TRUE(c) << c.error().Text();
  s.writes.clear();
  return std::move(*c);
}

// ---------------------------------------------------------------------------
// Sending

TEST(COTPSend, Segmentation) {
  struct Case {
    std::string name;
    uint8_t sizeCode;
    size_t length;
    std::vector<size_t> chunks;  // user-data octets per DT, the last marked 0x80
  };
  // A chunk is the TPDU size less the 3-octet DT header: 1024 gives 1021. Size 65536 is limited by
  // the TPKT instead, whose 65535 octets less 4 and 3 for the headers leave 65528; 200000 octets
  // are then three full chunks and 3416. Where the size leaves no room for data, as with 0 or 2,
  // the chunk falls back to 1021. An empty message still needs one DT, since that DT carries the
  // end mark.
  const Case cases[] = {
      {"empty message is one DT", 10, 0, {0}},
      {"exactly one TPDU", 10, 1021, {1021}},
      {"one octet more", 10, 1022, {1021, 1}},
      {"128-octet TPDUs", 7, 300, {125, 125, 50}},
      {"size 16 capped to what a TPKT holds", 16, 200000, {65528, 65528, 65528, 3416}},
      {"size 8192", 13, 20000, {8189, 8189, 3622}},
      {"size code 64: fallback chunk", 64, 2000, {1021, 979}},
      // Sizes below 128 octets only a calling side meets (a CC may offer
      // them); the called side raises such proposals.
      {"TPDU of 2: fallback chunk", 1, 1500, {1021, 479}},
      {"TPDU of 4: one octet per DT", 2, 3, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    Conn conn = c.sizeCode < MinSizeCode ? ConnectWithSize(s, c.sizeCode) : AcceptWithSize(s, c.sizeCode);
    std::vector<uint8_t> msg(c.length);
    // The pattern repeats every 256 octets and no full chunk length used here is a multiple of
    // that, so swapped or repeated chunks do not compare equal.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_TRUE(conn.Send(msg));
    auto packets = s.Packets();
    // Has to stop the test on a mismatch, because the loop below indexes packets by the expected
    // count.
    ASSERT_EQ(packets.size(), c.chunks.size());
    size_t off = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      bool last = i + 1 == c.chunks.size();
      auto want = DTPacket(std::span(msg).subspan(off, c.chunks[i]), last);
      EXPECT_EQ(packets[i], want) << "DT " << i;
      EXPECT_LE(packets[i].size(), tpkt::MaxPacket);
      off += c.chunks[i];
    }
  }
}

TEST(COTPSend, TheFirstWriteErrorEndsTheMessage) {
  FakeStream s;
  Conn conn = AcceptWithSize(s, 7);
  // Set only after the handshake, because Accept has to write its CC first. The 1000 octets would
  // make eight DTs of 125, and none of them may be recorded.
  s.writeErr = net::ErrTimeout;
  auto st = conn.Send(std::vector<uint8_t>(1000));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(net::ErrTimeout));
  EXPECT_TRUE(s.writes.empty());
}

// ---------------------------------------------------------------------------
// Receiving

TEST(COTPReceive, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> tpdus;  // hex, each framed in its own TPKT
    std::string msg;                 // hex of the message, when one arrives
    std::string err;                 // else the error
  };
  // Data starts after LI + 1 octets, not at a fixed offset: with LI 3 the FF still belongs to the
  // header and only 42 is data. Only a DT marked 80 completes a message, so when an error, a DR or
  // the end of the stream comes first, the octets collected so far are dropped and not returned as
  // a short message.
  const Case cases[] = {
      {"DTs 00 / 00 / 80 are concatenated", {"02 F0 00 AA", "02 F0 00 BB CC", "02 F0 80 DD"}, "AA BB CC DD", ""},
      {"one DT", {"02 F0 80 01 02 03"}, "01 02 03", ""},
      {"empty message", {"02 F0 80"}, "", ""},
      {"empty DTs in between", {"02 F0 00", "02 F0 00 11", "02 F0 80"}, "11", ""},
      {"longer DT header", {"03 F0 80 FF 42"}, "42", ""},
      {"ER in the middle", {"02 F0 00 AA", "03 70 00 01 00", "02 F0 80 BB"}, "", "cotp: received ER TPDU"},
      {"unexpected CR", {"06 E0 00 00 00 01 00"}, "", "cotp: unexpected TPDU type 0xe0"},
      {"short DT", {"01 F0"}, "", "cotp: short DT"},
      {"bad LI", {"05 F0 80"}, "", "cotp: bad LI 5 (len 3)"},
      {"truncated", {"F0"}, "", "cotp: truncated TPDU"},
      {"DR ends like a closed stream", {"02 F0 00 AA", "06 80 00 01 00 01 00"}, "", "EOF"},
      {"stream ends between DTs", {"02 F0 00 AA"}, "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream s;
    // The handshake comes before the feeding, as Accept has to find its CR first in the stream.
    Conn conn = AcceptWithSize(s, 10);
    for (const auto& t : c.tpdus) s.Feed(Packet(t));
    auto m = conn.Receive();
    if (c.err.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(ToHex(*m), c.msg);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), c.err);
      // The connection is done: the next call fails the same way without
      // reading on.
      s.Feed(Packet("02 F0 80 EE"));
      auto again = conn.Receive();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Text(), c.err);
    }
  }
}

TEST(COTPReceive, DRIsEndOfStream) {
  FakeStream s;
  Conn conn = AcceptWithSize(s, 10);
  s.Feed(Packet("06 80 00 01 00 01 00"));
  auto m = conn.Receive();
  ASSERT_FALSE(m);
  // The table above compares only the text "EOF"; this checks that the error is ErrEOF itself, so
  // a caller can treat a disconnect like a closed stream.
  EXPECT_TRUE(m.error().SameAs(net::ErrEOF));
}

TEST(COTPReceive, PeerClosingMidPacket) {
  FakeStream s;
  Conn conn = AcceptWithSize(s, 10);
  s.Feed(Packet("02 F0 00 AA"));
  // The header announces 16 octets (10 hex) and 8 arrive. The complete DT before it does not
  // soften the result: the cut packet gives ErrUnexpectedEOF, not the EOF of a stream that ends
  // between packets.
  s.Feed("03 00 00 10 02 F0 80 01");
  auto m = conn.Receive();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().SameAs(net::ErrUnexpectedEOF));
}

TEST(COTPReceive, ReassemblyIsBoundedAt1MiB) {
  auto feed = [](FakeStream& s, size_t lastChunk) {
    std::vector<uint8_t> chunk(65528, 0x11);
    // 16 chunks of 65528 make 1048448 octets, 128 short of 1 MiB (1048576). The last chunk decides
    // the case: 128 reaches the limit exactly and is allowed, 129 exceeds it by one.
    for (int i = 0; i < 16; ++i) s.Feed(DTPacket(chunk, false));  // 1048448 octets
    s.Feed(DTPacket(std::vector<uint8_t>(lastChunk, 0x22), true));
    // A separate one-octet message that shows where reading stands afterwards: it is delivered
    // after the allowed message and withheld after the oversized one.
    s.Feed(DTPacket(std::vector<uint8_t>{0x33}, true));
  };
  {
    FakeStream s;
    Conn conn = AcceptWithSize(s, 16);
    feed(s, 128);  // exactly 1 MiB
    auto m = conn.Receive();
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->size(), MaxMessage);
    EXPECT_EQ(m->back(), 0x22);
    auto next = conn.Receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(ToHex(*next), "33");
  }
  {
    FakeStream s;
    Conn conn = AcceptWithSize(s, 16);
    feed(s, 129);  // one octet over
    auto m = conn.Receive();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), "cotp: message exceeds 1048576 bytes");
    // Unusable from here: the following message is not handed out.
    auto next = conn.Receive();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Text(), "cotp: message exceeds 1048576 bytes");
  }
}

// Whatever the stream's read sizes, a message cut into many DTs comes back
// whole, and the next message starts cleanly.
class COTPDelivery : public ::testing::TestWithParam<Delivery> {};

TEST_P(COTPDelivery, SegmentedMessagesRoundTrip) {
  FakeStream sender;
  Conn tx = AcceptWithSize(sender, 7);  // 125 octets per DT
  std::vector<uint8_t> first(10000), second = {0xCA, 0xFE};
  // 251 is prime, so each of the 80 segments starts with a different value, and a lost, repeated
  // or swapped one shows up in the comparison.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i % 251);
  ASSERT_TRUE(tx.Send(first));
  ASSERT_TRUE(tx.Send({}));
  ASSERT_TRUE(tx.Send(second));
  // 10000 octets at 125 per DT are exactly 80 DTs with no empty one added at the end; the empty
  // message and the two-octet one take one DT each.
  ASSERT_EQ(sender.Packets().size(), 80u + 1 + 1);

  FakeStream wire(GetParam());
  // The receiver gets a CR of its own and agrees on 1024, while the DTs come from a sender at 128.
  // Receive has to accept DTs shorter than the agreed size.
  wire.Feed(Packet("11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01"));
  for (const auto& w : sender.writes) wire.Feed(w);
  auto rx = Accept(wire);
  ASSERT_TRUE(rx);
  auto a = rx->Receive();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, first);
  auto b = rx->Receive();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  auto c = rx->Receive();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, second);
  auto d = rx->Receive();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), net::ErrEOF));
}

INSTANTIATE_TEST_SUITE_P(Delivery, COTPDelivery,
                         ::testing::Values(Delivery::Whole, Delivery::Halves, Delivery::Bytewise), DeliveryName);

// ---------------------------------------------------------------------------
// Both sides over a real socket

TEST(COTPLoopback, ConnectAcceptAndFullDuplexTraffic) {
  LoopbackPair p;
  // Accept needs its own thread: Connect does not return until it has read the CC that Accept
  // writes.
  auto acc = std::async(std::launch::async, [&] { return Accept(*p.server); });
  auto client = Connect(*p.client, {}, {}, 8);  // 256-octet TPDUs
  ASSERT_TRUE(client) << client.error().Text();
  auto server = acc.get();
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(client->MaxTPDU(), 256u);
  EXPECT_EQ(server->MaxTPDU(), 256u);

  // The server echoes every message; the client sends while it receives.
  const size_t sizes[] = {0, 1, 252, 253, 254, 5000, 100000, 1 << 20};
  auto echo = std::async(std::launch::async, [&]() -> Status {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      auto m = server->Receive();
      if (!m) return Fail(m.error());
      if (auto st = server->Send(*m); !st) return st;
    }
    return {};
  });
  std::vector<std::vector<uint8_t>> msgs;
  for (size_t n : sizes) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 13 + n);
    msgs.push_back(std::move(m));
  }
  // Sending runs beside the receive loop below. If the client sent everything first, the unread
  // echoes could fill the socket buffers, the server would block in Send and stop reading, and
  // both sides would wait for each other.
  auto sender = std::async(std::launch::async, [&]() -> Status {
    for (const auto& m : msgs) {
      if (auto st = client->Send(m); !st) return st;
    }
    return {};
  });
  for (const auto& m : msgs) {
    auto got = client->Receive();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m) << "message of " << m.size();
  }
  ASSERT_TRUE(sender.get());
  // The echo has to be finished before the raw write below, or the two could mix their octets on
  // the same socket.
  ASSERT_TRUE(echo.get());

  // The peer closes in the middle of a DT.
  ASSERT_TRUE(p.server->Write(FromHex("03 00 00 20 02 F0 80 01 02")));
  // The packet just written announces 32 octets (20 hex) but has only 9, so closing here ends the
  // stream inside it.
  ASSERT_TRUE(server->Close());
  auto cut = client->Receive();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), net::ErrUnexpectedEOF));
  EXPECT_TRUE(client->Close());
}

TEST(COTPLoopback, CloseWakesAReceiver) {
  LoopbackPair p;
  auto acc = std::async(std::launch::async, [&] { return Accept(*p.server); });
  auto client = Connect(*p.client);
  ASSERT_TRUE(client);
  auto server = acc.get();
  ASSERT_TRUE(server);
  // Receive waits in another thread with nothing to read, because the client never sends. The
  // Close on the same Conn is the only thing that can end it.
  auto r = ostrel::testing::AsyncBlocked([&] { return server->Receive(); });
  ASSERT_TRUE(server->Close());
  // The wait is bounded so that a receiver that is not woken is reported here, before get() could
  // block on it.
  ASSERT_EQ(r.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto m = r.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), net::ErrClosed));
}

}  // namespace
}  // namespace ostrel::osi::cotp
