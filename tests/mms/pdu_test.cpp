// The Initiate exchange, ServiceError and the MMS framing over a fake stream.
#include "mms/pdu.hpp"

#include <gtest/gtest.h>

#include "asn1/element.hpp"
#include "mms/errors.hpp"
#include "mms/transport.hpp"
#include "osi/fakes.hpp"
#include "support/hex.hpp"

namespace ostrel::mms {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

// DefaultInitiate() as octets. The outer length 26 hex is 38: local detail 5, three one-octet
// integers at 3 each, and the A4 block 24. 65000 is FD E8 but needs the leading 00, as the top bit
// would otherwise make it negative. In the last element, 03 counts the unused bits, so 11 octets
// carry 88 - 3 = 85 service bits.
const char* const defaultInitiateRequest =
    "A8 26 80 03 00 FD E8 81 01 0A 82 01 0A 83 01 05 A4 16 80 01 01 81 03 05 3E 00"
    " 82 0C 03 EE 1F B0 00 00 00 00 00 00 ED 00";

std::string bitsHex(const InitiateRequest& p) { return ToHex(p.services.bits.Bits()); }

TEST(Initiate, Encode) {
  EXPECT_EQ(ToHex(EncodeInitiateRequest(DefaultInitiate())), defaultInitiateRequest);

  // maxServOutstanding is a single field here but goes out twice, as calling (81) and called (82)
  // value, so the 3 set below shows up in both.
  InitiateRequest p;
  p.localDetail = 1000;
  p.maxServOutstanding = 3;
  p.nestingLevel = 4;
  // Three bits leave five unused in the octet; bits count from the most significant end, so
  // setting 0 and 2 gives 1010 0000, written as 05 A0.
  p.services.bits = asn1::NewBitString(3);
  p.services.bits.SetBit(0);
  p.services.bits.SetBit(2);
  EXPECT_EQ(ToHex(EncodeInitiateResponse(p)),
            "A9 1B 80 02 03 E8 81 01 03 82 01 03 83 01 04 A4 0C 80 01 01 81 03 05 3E 00 82 02 05 A0");
  // Large and negative values as shortest signed integers.
  p.localDetail = -1;
  // 128 needs two octets, 00 80, because a lone 80 would read back as -128; the -1 above fits in
  // the single octet FF.
  p.maxServOutstanding = 128;
  p.nestingLevel = 0;
  // An empty bit string still has its unused-bits octet, hence 82 01 00 and not 82 00.
  p.services.bits = {};
  EXPECT_EQ(ToHex(EncodeInitiateRequest(p)),
            "A8 1B 80 01 FF 81 02 00 80 82 02 00 80 83 01 00 A4 0B 80 01 01 81 03 05 3E 00 82 01 00");
}

TEST(Initiate, RoundTrip) {
  auto want = DefaultInitiate();
  auto wire = EncodeInitiateRequest(want);
  auto got = ParseInitiateRequest(wire);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->localDetail, 65000);
  EXPECT_EQ(got->maxServOutstanding, 10);
  EXPECT_EQ(got->nestingLevel, 5);
  EXPECT_EQ(got->services.bits.Length(), 85u);
  EXPECT_EQ(bitsHex(*got), "EE 1F B0 00 00 00 00 00 00 ED 00");
  // Skipping two hex digits drops the outer tag, which is where request and response encodings of
  // the same parameters differ.
  EXPECT_EQ(ToHex(EncodeInitiateResponse(*got)).substr(2), ToHex(wire).substr(2));  // A9 instead of A8
}

TEST(Initiate, ParseResponse) {
  struct Case {
    std::string name, pdu;
    int32_t localDetail;
    int64_t maxServ, nesting;
    std::string bits;
    // Significant bits, that is, octets times eight less the unused count: FF E0 with 05 gives 16
    // - 5 = 11.
    size_t bitLen;
  };
  // The rows pin down the defaults. maxServ is the smaller of the positive calling and called
  // values: 5 and 3 give 3, 0 and 4 give 4, and with neither positive it is 1. A local detail that
  // is absent or decodes as 0 becomes 65000, while -1 is kept. The integer 00 09 is accepted as 9
  // although it is not in shortest form. In the skipped services row, 82 01 09 claims nine unused
  // bits with no octet behind it, so the earlier C0 stands.
  const Case cases[] = {
      {"calling 5, called 3", "A9 06 81 01 05 82 01 03", 65000, 3, 0, "", 0},
      {"calling 3, called 5", "A9 06 81 01 03 82 01 05", 65000, 3, 0, "", 0},
      {"only calling 0", "A9 03 81 01 00", 65000, 1, 0, "", 0},
      {"calling 0, called 4", "A9 06 81 01 00 82 01 04", 65000, 4, 0, "", 0},
      {"only called 7", "A9 03 82 01 07", 65000, 7, 0, "", 0},
      {"nothing", "A9 00", 65000, 1, 0, "", 0},
      {"negative local detail", "A9 03 80 01 FF", -1, 1, 0, "", 0},
      {"undecodable integer counts as 0", "A9 08 80 00 81 00 83 02 00 09", 65000, 1, 9, "", 0},
      {"services", "A9 07 A4 05 82 03 05 FF E0", 65000, 1, 0, "FF E0", 11},
      {"the last services wins", "A9 0C A4 0A 82 03 05 FF E0 82 03 07 80 80", 65000, 1, 0, "80 80", 9},
      {"undecodable services skipped", "A9 09 A4 07 82 02 01 C0 82 01 09", 65000, 1, 0, "C0", 7},
      {"unreadable element ends the walk", "A9 08 A4 06 82 02 01 C0 82 05", 65000, 1, 0, "C0", 7},
      {"version and CBB not examined", "A9 0A A4 08 80 01 09 81 03 05 00 00", 65000, 1, 0, "", 0},
      {"elements out of order are not seen", "A9 06 83 01 02 81 01 05", 65000, 1, 2, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives outside the inner block so that the checks run after the input vector is destroyed.
    std::optional<InitiateRequest> p;
    {
      auto in = FromHex(c.pdu);
      auto r = ParseInitiateResponse(in);
      ASSERT_TRUE(r) << r.error().Text();
      p = std::move(*r);
    }  // the services must not look into the received buffer
    EXPECT_EQ(p->localDetail, c.localDetail);
    EXPECT_EQ(p->maxServOutstanding, c.maxServ);
    EXPECT_EQ(p->nestingLevel, c.nesting);
    EXPECT_EQ(bitsHex(*p), c.bits);
    EXPECT_EQ(p->services.bits.Length(), c.bitLen);
  }
}

TEST(Initiate, ParseErrors) {
  // Tag AA is recognised as an InitiateError and gets a message of its own, whereas other wrong
  // tags, as in the next two cases, get the general unexpected-element text.
  auto rejected = ParseInitiateResponse(FromHex("AA 03 80 01 00"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), "mms: association rejected (InitiateError)");

  auto wrong = ParseInitiateResponse(FromHex("A8 00"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "expected [CONTEXT 9 constructed], got [CONTEXT 8 constructed]: asn1: unexpected element");

  auto req = ParseInitiateRequest(FromHex("A9 00"));
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Text(), "expected [CONTEXT 8 constructed], got [CONTEXT 9 constructed]: asn1: unexpected element");

  // The outer length 3 is right, but the inner element announces five octets and has one. At this
  // level that fails the parse, unlike inside the A4 block, where an unreadable element just ends
  // the walk.
  auto cut = ParseInitiateRequest(FromHex("A8 03 80 05 00"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), asn1::ErrTruncated)) << cut.error().Text();
}

TEST(ServiceError, Text) {
  struct Case {
    ServiceError e;
    std::string text;
  };
  // The initialisers are class, code, reject flag and detail. The flag switches "error" to
  // "reject", the class number is shown by name, and an empty detail leaves out its colon too.
  const Case cases[] = {
      {{7, 2, false, ""}, "mms: service error: access(2)"},
      {{3, 1, true, "rejectPDU"}, "mms: service reject: resource(1): rejectPDU"},
      {{40, 0, false, ""}, "mms: service error: unknown(0)"},
      {{13, 255, true, ""}, "mms: service reject: unknown(255)"},
      {{0, 0, false, "x"}, "mms: service error: vmd-state(0): x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Text(), c.text);

  // The position in this array is the class number, so the order matters; 13 is the first number
  // without a name.
  const char* names[] = {"vmd-state", "application-reference", "definition", "resource", "service",
                         "service-preempt", "time-resolution", "access", "initiate", "conclude",
                         "cancel", "file", "others"};
  for (uint8_t i = 0; i < 13; ++i) EXPECT_EQ(ErrorClassName(i), names[i]);
  EXPECT_EQ(ErrorClassName(13), "unknown");
  EXPECT_EQ(ErrorClassName(255), "unknown");
}

TEST(ServiceError, CarriedByError) {
  ServiceError se{ErrorClassFile, 7, false, "no such file"};
  Error e = ToError(se);
  EXPECT_EQ(e.Text(), "mms: service error: file(7): no such file");
  // Wrapping adds context to the text but must keep the typed payload, because callers find the
  // ServiceError through As and not by reading the message.
  Error wrapped = Wrapf(e, "client: read {}", "LD0/LLN0.Mod");
  const auto* got = As<ServiceError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, se);
  EXPECT_EQ(As<ServiceError>(Error("plain")), nullptr);
}

// The framing over a called-side COTP connection on a scripted stream.
class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connection request whose C0 parameter proposes size code 0A, 2^10 = 1024 octets per TPDU.
    // LongPDUIsOneMessageOfSeveralDTs depends on this size.
    s.Feed("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01");
    auto c = osi::cotp::Accept(s);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use fr without
    // checking that it is set.
    ASSERT_TRUE(c) << c.error().Text();
    fr.emplace(std::move(*c));
    // Drops what Accept wrote, so that writes[0] is the first thing a test sends.
    s.writes.clear();
  }
  // Wraps a session message in a single packet: 4 octets of TPKT header, then the DT header 02 F0
  // 80, whose 80 marks the end of the message. PutHeader is given the length without its own 4
  // octets, so a 15-octet message passes 18 and the packet is 22 (16 hex) long.
  void FeedDT(std::string_view hex) {
    auto msg = FromHex(hex);
    std::vector<uint8_t> p(7 + msg.size());
    osi::tpkt::PutHeader(p.data(), 3 + msg.size());
    p[4] = 0x02, p[5] = 0xF0, p[6] = 0x80;
    std::copy(msg.begin(), msg.end(), p.begin() + 7);
    s.Feed(p);
  }

  // Declared before fr, so it is destroyed after the connection that runs over it.
  osi::testing::FakeStream s;
  std::optional<Framing> fr;
};

TEST_F(FramingTest, SendOnePDU) {
  ASSERT_TRUE(fr->sendMMS(FromHex("8B 00")));
  // Headers and PDU must leave in one write, not one write per layer.
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(ToHex(s.writes[0]), "03 00 00 16 02 F0 80 01 00 01 00 61 09 30 07 02 01 03 A0 02 8B 00");

  // The element form writes the same, and frame builds the session message.
  auto pdu = asn1::Prim(asn1::Tag::Context(11), std::span<const uint8_t>());
  ASSERT_TRUE(fr->sendMMS(pdu));
  EXPECT_EQ(ToHex(s.writes[1]), ToHex(s.writes[0]));
  EXPECT_EQ(ToHex(Framing::frame(pdu)), "01 00 01 00 61 09 30 07 02 01 03 A0 02 8B 00");
}

TEST_F(FramingTest, LongPDUIsOneMessageOfSeveralDTs) {
  // The encoded element is 3004 octets. Presentation wrapping adds 15 and the session headers 4,
  // making 3023, which splits into 1021 + 1021 + 981.
  std::vector<uint8_t> content(3000, 0x5A);
  auto pdu = asn1::Prim(asn1::Tag::Context(3), content);
  ASSERT_TRUE(fr->sendMMS(pdu));
  std::vector<uint8_t> wire;
  // Writes are joined first because this test does not require them to line up with packets.
  for (const auto& w : s.writes) wire.insert(wire.end(), w.begin(), w.end());
  // Cut the stream into TPKT packets by their length fields.
  std::vector<std::vector<uint8_t>> packets;
  for (size_t off = 0; off + 4 <= wire.size();) {
    size_t len = size_t(wire[off + 2]) << 8 | wire[off + 3];
    // Besides checking for room for both headers, this keeps the loop moving: a length of 0 would
    // never advance off.
    ASSERT_GE(len, 7u);
    packets.emplace_back(wire.begin() + long(off), wire.begin() + long(off + len));
    off += len;
  }
  // 1021 is the 1024-octet TPDU less its 3-octet DT header.
  ASSERT_EQ(packets.size(), 3u);  // 1021 + 1021 + the rest
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& w = packets[i];
    // The third DT octet is 00 while more follows and 80 on the last packet; a receiver joins the
    // parts on that alone.
    EXPECT_EQ(ToHex(std::span(w).subspan(4, 3)), i + 1 < packets.size() ? "02 F0 00" : "02 F0 80");
    joined.insert(joined.end(), w.begin() + 7, w.end());
  }
  EXPECT_EQ(joined, Framing::frame(pdu));
}

TEST_F(FramingTest, Receive) {
  // The three messages are queued before the first receive, so recvMMS has to stop at the end of
  // one message and leave the next in the stream.
  FeedDT("01 00 01 00 61 09 30 07 02 01 03 A0 02 8C 00");
  FeedDT("01 00 61 0A 30 08 02 01 05 A0 03 A3 01 00");  // one SPDU header; context not checked
  FeedDT("01 00 01 00 60 00");
  auto a = fr->recvMMS();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(ToHex(a->PDU()), "8C 00");
  auto b = fr->recvMMS();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(ToHex(b->PDU()), "A3 01 00");
  auto moved = std::move(*b);  // the view moves with its buffer
  EXPECT_EQ(ToHex(moved.PDU()), "A3 01 00");
  auto c = fr->recvMMS();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "presentation: expected fully-encoded-data, got [APPLICATION 0 constructed]");
}

TEST_F(FramingTest, ReceiveErrors) {
  // The length octet announces five octets of session header where one follows.
  FeedDT("01 05 00");
  auto a = fr->recvMMS();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "session: bad SPDU LI 5");
}

}  // namespace
}  // namespace ostrel::mms
