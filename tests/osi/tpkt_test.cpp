/*
 * Checks packet framing in both directions, first over fake streams and then over a real loopback
 * connection. The bytes WritePacket sends are compared with expected headers. On the reading side,
 * ReadPacket and Reader get the same inputs from separate streams and must agree on payloads and
 * error texts, under each of the three Delivery modes. The loopback test finally joins writer and
 * reader and ends with a peer that closes inside a packet.
 */
#include "osi/tpkt.hpp"

#include "fakes.hpp"

namespace ostrel::osi::tpkt {
namespace {

using namespace ostrel::osi::testing;

TEST(TPKT, WritePacketFramesPayloadInOneWrite) {
  struct Case {
    size_t payload;
    std::string header;  // hex of the first four octets; empty when refused
  };
  // The length in the last two octets counts the header too: 3 octets of payload give 7, and 252
  // give 256, which is the first case to carry into the third octet.
  const Case cases[] = {
      {0, "03 00 00 04"},
      {3, "03 00 00 07"},
      {252, "03 00 01 00"},
      {65531, "03 00 FF FF"},  // four octets short of 65535: the largest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    FakeStream s;
    std::vector<uint8_t> payload(c.payload, 0xAB);
    ASSERT_TRUE(WritePacket(s, payload));
    ASSERT_EQ(s.writes.size(), 1u);
    const auto& w = s.writes[0];
    ASSERT_EQ(w.size(), c.payload + 4);
    EXPECT_EQ(ToHex(std::span(w).first(4)), c.header);
    EXPECT_TRUE(std::all_of(w.begin() + 4, w.end(), [](uint8_t b) { return b == 0xAB; }));
  }
}

TEST(TPKT, WritePacketRefusesOversizeAndPassesWriteErrors) {
  FakeStream s;
  // With the header this makes 65532 + 4 = 65536, one more than a 16-bit length can hold. The
  // refusal must come before anything reaches the stream.
  std::vector<uint8_t> payload(65532);
  auto st = WritePacket(s, payload);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tpkt: packet of 65536 bytes exceeds max 65535");
  EXPECT_TRUE(s.writes.empty());

  s.writeErr = net::ErrTimeout;
  auto st2 = WritePacket(s, std::vector<uint8_t>{1, 2});
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().SameAs(net::ErrTimeout));
}

struct ReadCase {
  std::string name;
  std::string input;
  std::string payload;  // hex, when the read succeeds
  std::string err;      // error text, when it fails
};

// A length below 4 cannot even cover the header and is refused. Input that ends before the first
// octet is a plain EOF; ending at any later point, even exactly between header and payload, is an
// unexpected one.
const ReadCase readCases[] = {
    {"empty payload", "03 00 00 04", "", ""},
    {"three octets", "03 00 00 07 AA BB CC", "AA BB CC", ""},
    {"reserved octet ignored", "03 FF 00 05 09", "09", ""},
    {"length below header", "03 00 00 03", "", "tpkt: bad length 3"},
    {"zero length", "03 00 00 00", "", "tpkt: bad length 0"},
    {"wrong version", "02 00 00 08 01 02 03 04", "", "tpkt: bad version 2"},
    {"nothing at all", "", "", "EOF"},
    {"end inside header", "03 00", "", "unexpected EOF"},
    {"end inside payload", "03 00 00 08 01 02", "", "unexpected EOF"},
    {"end right after header", "03 00 00 08", "", "unexpected EOF"},
};

class TPKTRead : public ::testing::TestWithParam<Delivery> {};

TEST_P(TPKTRead, ReadPacketAndReaderAgree) {
  for (const auto& c : readCases) {
    SCOPED_TRACE(c.name);
    FakeStream a(GetParam());
    a.Feed(c.input);
    auto p = ReadPacket(a);
    FakeStream b(GetParam());
    b.Feed(c.input);
    Reader r(b);
    auto q = r.Next();
    if (c.err.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      ASSERT_TRUE(q) << q.error().Text();
      EXPECT_EQ(ToHex(*p), c.payload);
      EXPECT_EQ(ToHex(*q), c.payload);
      EXPECT_EQ(a.Unread(), 0u);
    } else {
      ASSERT_FALSE(p);
      ASSERT_FALSE(q);
      EXPECT_EQ(p.error().Text(), c.err);
      EXPECT_EQ(q.error().Text(), c.err);
    }
  }
}

// Several packets back to back, the second one the largest possible.
TEST_P(TPKTRead, ReaderSplitsABurstIntoPackets) {
  FakeStream s(GetParam());
  std::vector<uint8_t> big(65531);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  FakeStream w;
  ASSERT_TRUE(WritePacket(w, FromHex("01 02 03")));
  ASSERT_TRUE(WritePacket(w, big));
  ASSERT_TRUE(WritePacket(w, {}));
  ASSERT_TRUE(WritePacket(w, FromHex("FF")));
  for (const auto& chunk : w.writes) s.Feed(chunk);
  Reader r(s);
  auto p1 = r.Next();
  ASSERT_TRUE(p1);
  EXPECT_EQ(ToHex(*p1), "01 02 03");
  auto p2 = r.Next();
  ASSERT_TRUE(p2);
  EXPECT_TRUE(std::equal(p2->begin(), p2->end(), big.begin(), big.end()));
  auto p3 = r.Next();
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->empty());
  auto p4 = r.Next();
  ASSERT_TRUE(p4);
  EXPECT_EQ(ToHex(*p4), "FF");
  auto p5 = r.Next();
  ASSERT_FALSE(p5);
  EXPECT_TRUE(Is(p5.error(), net::ErrEOF));
  // One read per header and one per payload would take seven for these four packets, as the empty
  // one has no payload. Three must be enough here, including the read that finds the end.
  if (GetParam() == Delivery::Whole) {
    EXPECT_LE(s.reads, 3);  // read ahead, not one read per header and payload
  }
}

INSTANTIATE_TEST_SUITE_P(Delivery, TPKTRead,
                         ::testing::Values(Delivery::Whole, Delivery::Halves, Delivery::Bytewise), DeliveryName);

TEST(TPKT, OverLoopback) {
  LoopbackPair p;
  std::vector<uint8_t> big(60000, 0x42);
  ASSERT_TRUE(WritePacket(*p.client, FromHex("0A 0B")));
  ASSERT_TRUE(WritePacket(*p.client, big));
  // ReadPacket has no place to keep surplus octets, so it must leave the second packet in the
  // connection for the next call.
  auto a = ReadPacket(*p.server);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(*a), "0A 0B");
  auto b = ReadPacket(*p.server);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, big);
  // The peer goes away inside a packet.
  ASSERT_TRUE(p.client->Write(FromHex("03 00 00 10 01 02")));
  // The header just sent announced 0x10 = 16 octets, so 12 of payload, but only two followed.
  ASSERT_TRUE(p.client->Close());
  auto c = ReadPacket(*p.server);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), net::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace ostrel::osi::tpkt
