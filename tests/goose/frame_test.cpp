// GOOSE frames: byte-exact encodings of hand-laid frames, what other
// encoders may send, decoding errors and bounds, truncation at every octet,
// and round trips.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "fakes.hpp"
#include "goose/frame.hpp"
#include "support/hex.hpp"
#include "value/value.hpp"

namespace ostrel::goose {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;
using testing::SampleFrame;

// Laid out by hand from the frame layout: 802.1Q tag with priority 4 and
// VLAN 5, APPID 0x3001, Length 110 (8 + the 102-octet APDU), a goosePdu
// with every field, allData {TRUE, quality 0000, t}.
const char* kTaggedHex =
    "01 0C CD 01 00 01  00 1A 2B 3C 4D 5E  81 00 80 05  88 B8"
    "30 01  00 6E  00 00  00 00"
    "61 64"
    " 80 15 49 45 44 31 4C 44 30 2F 4C 4C 4E 30 24 47 4F 24 67 63 62 30 31"
    " 81 02 07 D0"
    " 82 10 49 45 44 31 4C 44 30 2F 4C 4C 4E 30 24 44 53 31"
    " 83 05 67 63 62 30 31"
    " 84 08 65 E1 9A 60 80 00 00 0A"
    " 85 01 01  86 01 00  87 01 00  88 01 01  89 01 00  8A 01 03"
    " AB 12 83 01 FF 84 03 03 00 00 91 08 65 E1 9A 60 80 00 00 0A";

// The in-memory twin of kTaggedHex: encoding this must give those octets, and decoding them must
// give a Frame equal to this one. A change to either needs the matching change to the other.
Frame taggedFrame() {
  Frame f;
  f.dst = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  f.src = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  // Priority 4, flag clear and VLAN 5 pack into the tag's two octets as 80 05: 4 in the top three
  // bits, 5 in the low twelve.
  f.vlan = VLAN{4, false, 5};
  f.appID = 0x3001;
  f.pdu.gocbRef = "IED1LD0/LLN0$GO$gcb01";
  f.pdu.timeAllowedToLive = 2000;
  f.pdu.datSet = "IED1LD0/LLN0$DS1";
  f.pdu.goID = "gcb01";
  // Half a second is exactly 0x800000 in the 24-bit binary fraction of a UtcTime, so the
  // nanoseconds come back from the wire without rounding. 0x0A is the last octet, the time
  // quality.
  mms::Value t = mms::Value::NewUTCTime(Time::Unix(0x65E19A60, 500000000), 0x0A);
  f.pdu.t = t;
  f.pdu.stNum = 1;
  f.pdu.sqNum = 0;
  f.pdu.confRev = 1;
  // Sent as its own element (8A 01 03) and not computed from allData, so it has to be kept in step
  // with the members by hand.
  f.pdu.numDatSetEntries = 3;
  // The 13-bit quality takes two octets with 3 bits unused, hence 84 03 03 00 00. The same t goes
  // out under tag 84 as a PDU field and under tag 91 as a data member.
  f.pdu.allData = {mms::Value::NewBool(true), mms::Value::NewBitString(13), t};
  return f;
}

// Untagged; simulation in Reserved 1 and in the PDU, ndsCom set, no goID,
// the largest stNum, a structure among the members. Length 88.
const char* kUntaggedHex =
    "01 0C CD 01 01 FF  02 00 00 00 00 01  88 B8"
    "00 0A  00 58  80 00  00 00"
    "61 4E"
    " 80 0B 41 2F 4C 4C 4E 30 24 47 4F 24 67"
    " 81 01 08"
    " 82 08 41 2F 4C 4C 4E 30 24 44"
    " 84 08 00 00 00 00 00 00 00 00"
    " 85 05 00 FF FF FF FF  86 02 00 80  87 01 FF  88 02 27 10  89 01 FF  8A 01 02"
    " AB 10 A2 0A 87 05 08 3F C0 00 00 85 01 FE 8A 02 6F 6B";

// The in-memory twin of kUntaggedHex. vlan is left unset, which is what makes the encoder put the
// EtherType straight after the source address.
Frame untaggedFrame() {
  Frame f;
  f.dst = {0x01, 0x0C, 0xCD, 0x01, 0x01, 0xFF};
  f.src = {0x02, 0, 0, 0, 0, 0x01};
  f.appID = 0x000A;
  // The header flag and pdu.simulation further down are separate fields on the wire (80 00 in
  // Reserved 1, 87 01 FF in the PDU), so both are set here.
  f.reserved1 = kReserved1Simulation;
  f.pdu.gocbRef = "A/LLN0$GO$g";
  f.pdu.timeAllowedToLive = 8;
  f.pdu.datSet = "A/LLN0$D";
  // The factory returns a result because it checks the length; with exactly 8 octets the
  // dereference holds.
  f.pdu.t = *mms::Value::NewUTCTimeRaw(FromHex("00 00 00 00 00 00 00 00"));
  // BER integers are signed, so the largest 32-bit value needs a leading zero octet: 85 05 00 FF
  // FF FF FF. The sqNum of 128 needs one for the same reason and becomes 86 02 00 80.
  f.pdu.stNum = 0xFFFFFFFF;
  f.pdu.sqNum = 128;
  f.pdu.simulation = true;
  f.pdu.confRev = 10000;
  f.pdu.ndsCom = true;
  // Counts top-level members only: the structure is one and the string is the other, whatever the
  // structure holds.
  f.pdu.numDatSetEntries = 2;
  // The float is an exponent-width octet 08 and then 3F C0 00 00, seven octets with tag and
  // length; -2 takes three as 85 01 FE. Together they give the structure its length of 0A.
  f.pdu.allData = {mms::Value::NewStructure({mms::Value::NewFloat32(1.5f), mms::Value::NewInt32(-2)}),
                   mms::Value::NewVisibleString("ok")};
  return f;
}

// Checks both directions against fixed octets. A round trip alone would not notice an encoder and
// a decoder that share the same mistake.
TEST(FrameTest, EncodesAndDecodesTheLaidOutFrames) {
  struct Case {
    const char* name;
    const char* hex;
    Frame frame;
  } cases[] = {
      {"tagged", kTaggedHex, taggedFrame()},
      {"untagged, simulated", kUntaggedHex, untaggedFrame()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = FromHex(c.hex);
    auto enc = EncodeFrame(c.frame);
    ASSERT_TRUE(enc) << enc.error().Text();
    // Comparing hex text drops the spacing of the literals and makes a failure show the differing
    // octets.
    EXPECT_EQ(ToHex(*enc), ToHex(wire));
    auto dec = DecodeFrame(wire);
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_TRUE(*dec == c.frame);
    // The tagged frame has a zero Reserved 1 and must report false, the untagged one has the flag
    // and must report true.
    EXPECT_EQ(dec->Simulated(), c.frame.reserved1 != 0);
  }
}

// Reads the decoded fields through their accessors, so that it doesn't depend on Frame's equality
// operator.
TEST(FrameTest, DecodeKeepsTimeAndValues) {
  auto f = DecodeFrame(FromHex(kTaggedHex));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pdu.t.Time(), Time::Unix(0x65E19A60, 500000000));
  // Octets 0 to 3 of a UtcTime are seconds, 4 to 6 the fraction and 7 the quality, which must
  // survive unchanged beside the time.
  EXPECT_EQ(f->pdu.t.Bytes()[7], 0x0A);
  // Has to stop the test on a mismatch, since member 1 is indexed next.
  ASSERT_EQ(f->pdu.allData.size(), 3u);
  // Two content octets less the 3 bits marked unused: 16 - 3 = 13. A decoder that ignored the
  // unused count would say 16.
  EXPECT_EQ(f->pdu.allData[1].BitLen(), 13u);
  EXPECT_EQ(FormatMAC(f->dst), "01-0C-CD-01-00-01");
  EXPECT_EQ(f->vlan, (VLAN{4, false, 5}));
}

// A goosePdu content, wrapped into an untagged frame with the lengths
// computed. For the variants below, whose own bytes are the point.
std::vector<uint8_t> frameWith(const std::string& pduContentHex, const std::string& trailerHex = "",
                               const std::string& afterLengthHex = "") {
  auto content = FromHex(pduContentHex);
  std::vector<uint8_t> apdu{0x61};
  // The short form holds lengths up to 127. Above that, 82 announces two length octets, so 130
  // octets of content become 61 82 00 82.
  if (content.size() < 0x80) {
    apdu.push_back(static_cast<uint8_t>(content.size()));
  } else {
    apdu.push_back(0x82);
    apdu.push_back(static_cast<uint8_t>(content.size() >> 8));
    apdu.push_back(static_cast<uint8_t>(content.size()));
  }
  apdu.insert(apdu.end(), content.begin(), content.end());
  // The trailer follows the goosePdu but is counted in Length; afterLengthHex, added last, is not
  // counted, as with Ethernet padding.
  auto trailer = FromHex(trailerHex);
  apdu.insert(apdu.end(), trailer.begin(), trailer.end());
  auto f = FromHex("01 0C CD 01 00 01  00 1A 2B 3C 4D 5E  88 B8  30 01");
  // The 8 covers APPID, Length and the two reserved fields. The pieces below with one boolean make
  // 40 octets of content, a 42-octet APDU and so a Length of 50.
  size_t length = 8 + apdu.size();
  f.push_back(static_cast<uint8_t>(length >> 8));
  f.push_back(static_cast<uint8_t>(length));
  auto rest = FromHex("00 00 00 00");
  f.insert(f.end(), rest.begin(), rest.end());
  f.insert(f.end(), apdu.begin(), apdu.end());
  auto after = FromHex(afterLengthHex);
  f.insert(f.end(), after.begin(), after.end());
  return f;
}

// Building blocks for PDU content, to be joined in tag order because the decoder expects the
// fields in sequence. This one holds gocbRef "A/g", timeAllowedToLive 100 and datSet "A/d", 13
// octets in all.
const std::string kHead = "80 03 41 2F 67  81 01 64  82 03 41 2F 64";
const std::string kT = " 84 08 65 E1 9A 60 00 00 00 0A";
// stNum 7 and sqNum 3, different from each other so that swapped fields would show.
const std::string kCounters = " 85 01 07  86 01 03";
// confRev 2 and one announced entry. Elements 87 and 89, the two booleans, are left out around
// them; a case that wants them spells out the whole run.
const std::string kRevEntries = " 88 01 02  8A 01 01";
const std::string kOneBool = " AB 03 83 01 00";

// Each case carries the same field values in a different but acceptable encoding, so one set of
// expectations serves them all, apart from the three fields held in Case.
TEST(FrameTest, AcceptsWhatOtherEncodersSend) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    // False where element 87 is absent. The case that sends it uses 01 and not FF, so a nonzero
    // octet other than FF must also read as true.
    bool simulation;
    bool ndsCom;
    std::string goID;
  } cases[] = {
      {"booleans left at their default", frameWith(kHead + kT + kCounters + kRevEntries + kOneBool), false, false, ""},
      {"booleans present", frameWith(kHead + " 83 01 67" + kT + kCounters + " 87 01 01 88 01 02 89 01 01 8A 01 01" + kOneBool),
       true, true, "g"},
      {"first-edition security field", frameWith(kHead + kT + kCounters + kRevEntries + kOneBool + " 8C 02 AA BB"), false,
       false, ""},
      {"Ethernet padding after Length", frameWith(kHead + kT + kCounters + kRevEntries + kOneBool, "", "00 00 00 00"),
       false, false, ""},
      {"extension octets after the APDU within Length",
       frameWith(kHead + kT + kCounters + kRevEntries + kOneBool, "AA BB CC"), false, false, ""},
      {"long-form lengths", frameWith("80 81 03 41 2F 67  81 01 64  82 03 41 2F 64" + kT + kCounters + kRevEntries +
                                      " AB 81 03 83 01 00"),
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DecodeFrame(c.frame);
    ASSERT_TRUE(f) << f.error().Text();
    // The odd octets in some cases, such as 81 03 for a length of 3, must not shift the fields
    // that follow them.
    EXPECT_EQ(f->pdu.gocbRef, "A/g");
    EXPECT_EQ(f->pdu.timeAllowedToLive, 100u);
    EXPECT_EQ(f->pdu.stNum, 7u);
    EXPECT_EQ(f->pdu.sqNum, 3u);
    EXPECT_EQ(f->pdu.confRev, 2u);
    EXPECT_EQ(f->pdu.simulation, c.simulation);
    EXPECT_EQ(f->pdu.ndsCom, c.ndsCom);
    EXPECT_EQ(f->pdu.goID, c.goID);
    ASSERT_EQ(f->pdu.allData.size(), 1u);
    EXPECT_EQ(f->pdu.allData[0], mms::Value::NewBool(false));
  }
}

// The full error text is compared, so each frame must fail at the intended check and name the
// right field, number and offset. For example, the pieces without allData make 13 + 10 + 6 + 6 =
// 35 octets, the offset reported when its tag is missing.
TEST(FrameTest, RejectsBrokenFrames) {
  // 4097 booleans of 3 octets are 12291 octets, which is 0x3003. The length is correct, so only
  // the limit of 4096 entries is broken.
  std::string many = " AB 82 30 03";
  for (int i = 0; i < 4097; ++i) many += " 83 01 00";
  // One octet over the 129 allowed for a name; the case that uses it announces 130 as 81 82.
  std::string long130;
  for (int i = 0; i < 130; ++i) long130 += " 41";
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    std::string err;
  } cases[] = {
      {"short", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 08 00 00 00"),
       "goose: frame of 21 octets is shorter than its headers"},
      {"tagged and short", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 81 00 80 05 88 B8 30 01 00 08 00 00 00"),
       "goose: frame of 25 octets is shorter than its headers"},
      {"IPv4", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 08 00 45 00 00 14 00 00 00 00"),
       "goose: EtherType 0x0800 is not GOOSE"},
      {"tagged IPv4", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 81 00 80 05 08 00 45 00 00 14 00 00 00 00"),
       "goose: EtherType 0x0800 is not GOOSE"},
      {"sampled values", FromHex("01 0C CD 04 00 01 00 1A 2B 3C 4D 5E 88 BA 40 00 00 08 00 00 00 00"),
       "goose: EtherType 0x88ba is not GOOSE"},
      {"length below the header", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 04 00 00 00 00"),
       "goose: length field 4 is below the 8-octet header"},
      {"length beyond the frame", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 0B 00 00 00 00 61 00"),
       "goose: length field 11 exceeds the 10 octets received"},
      {"empty APDU", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 08 00 00 00 00"),
       "goose: goosePdu: reading tag at offset 0: asn1: truncated element"},
      {"management PDU", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 0A 00 00 00 00 60 00"),
       "goose: not a goosePdu: [APPLICATION 0 constructed]"},
      {"PDU beyond Length", FromHex("01 0C CD 01 00 01 00 1A 2B 3C 4D 5E 88 B8 30 01 00 0B 00 00 00 00 61 05 80 00 00"),
       "goose: goosePdu: reading content at offset 2: asn1: truncated element"},
      {"datSet missing", frameWith("80 03 41 2F 67  81 01 64" + kT + kCounters + kRevEntries + kOneBool),
       "goose: datSet: expected [CONTEXT 2 primitive], got [CONTEXT 4 primitive]: asn1: unexpected element"},
      {"allData missing", frameWith(kHead + kT + kCounters + kRevEntries),
       "goose: allData: reading tag at offset 35: asn1: truncated element"},
      {"stNum beyond 32 bits", frameWith(kHead + kT + " 85 05 01 00 00 00 00  86 01 03" + kRevEntries + kOneBool),
       "goose: stNum 4294967296 out of range"},
      {"negative time allowed to live",
       frameWith("80 03 41 2F 67  81 01 FF  82 03 41 2F 64" + kT + kCounters + kRevEntries + kOneBool),
       "goose: timeAllowedtoLive -1 out of range"},
      {"empty sqNum", frameWith(kHead + kT + " 85 01 07  86 00" + kRevEntries + kOneBool),
       "goose: sqNum: integer of 0 octets: asn1: malformed value"},
      {"t of 7 octets", frameWith(kHead + " 84 07 65 E1 9A 60 00 00 00" + kCounters + kRevEntries + kOneBool),
       "goose: t: mms: UtcTime needs 8 octets, got 7"},
      {"simulation of 2 octets", frameWith(kHead + kT + kCounters + " 87 02 00 00" + kRevEntries + kOneBool),
       "goose: simulation: boolean of 2 octets: asn1: malformed value"},
      {"gocbRef of 130 octets", frameWith("80 81 82" + long130 + " 81 01 64  82 03 41 2F 64" + kT + kCounters + kRevEntries + kOneBool),
       "goose: gocbRef of 130 octets exceeds 129"},
      {"unknown Data", frameWith(kHead + kT + kCounters + kRevEntries + " AB 02 88 00"),
       "goose: allData: mms: unsupported data tag [8]: asn1: unexpected element"},
      {"access failure in allData", frameWith(kHead + kT + kCounters + kRevEntries + " AB 06 83 01 00 80 01 0A"),
       "goose: allData member 1 is a data-access error, not Data"},
      {"Data beyond allData", frameWith(kHead + kT + kCounters + kRevEntries + " AB 03 83 02 00"),
       "goose: allData: reading content at offset 2: asn1: truncated element"},
      {"element after allData", frameWith(kHead + kT + kCounters + kRevEntries + kOneBool + " 8D 00"),
       "goose: unexpected [CONTEXT 13 primitive] after allData"},
      {"element after security", frameWith(kHead + kT + kCounters + kRevEntries + kOneBool + " 8C 00 8C 00"),
       "goose: unexpected element after security"},
      {"more than 4096 entries", frameWith(kHead + kT + kCounters + kRevEntries + many),
       "goose: allData of more than 4096 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DecodeFrame(c.frame);
    // Must end the test if a frame is accepted, as there would be no error to read below.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text(), c.err);
  }
}

// Builds well-formed nesting, with every opened element closed, so that depth is the only reason
// left to refuse it.
TEST(FrameTest, DataNestedTooDeepIsRejected) {
  std::string nest;
  // A2 80 opens a structure of indefinite length, ended by 00 00. This avoids working out 40
  // lengths that each depend on the one inside.
  for (int i = 0; i < 40; ++i) nest += "A2 80 ";
  nest += "83 01 00";
  for (int i = 0; i < 40; ++i) nest += " 00 00";
  // The last 00 00 closes the allData element opened by AB 80, after the 40 that close the
  // structures.
  auto f = DecodeFrame(frameWith(kHead + kT + kCounters + kRevEntries + " AB 80 " + nest + " 00 00"));
  ASSERT_FALSE(f);
  // Tests for the underlying error and not the text, because the decoder may wrap it with context.
  EXPECT_TRUE(Is(f.error(), asn1::ErrNestingTooDeep)) << f.error().Text();
}

TEST(FrameTest, AnnouncedEntriesAreNotTrusted) {
  // numDatSetEntries claims four billion members; one is carried.
  auto f = DecodeFrame(frameWith(kHead + kT + kCounters + " 88 01 02  8A 05 00 FF FF FF FF" + kOneBool));
  ASSERT_TRUE(f) << f.error().Text();
  // The announced count is kept as it was sent, not corrected to the number of members found.
  EXPECT_EQ(f->pdu.numDatSetEntries, 0xFFFFFFFFu);
  EXPECT_EQ(f->pdu.allData.size(), 1u);
  // Shows that memory wasn't reserved from the announced count; a capacity of 2 still leaves room
  // for ordinary vector growth.
  EXPECT_LE(f->pdu.allData.capacity(), 2u);
}

// Every frame cut short fails, whether the Length field still tells the
// whole length or was cut down with it (so that the BER lengths must catch
// it); none is read as a shorter valid frame.
TEST(FrameTest, EveryTruncationFails) {
  for (const char* hex : {kTaggedHex, kUntaggedHex}) {
    auto whole = FromHex(hex);
    // Octet 12 follows the two addresses. If a tag starts there (81 00), its four octets move the
    // Length field from 16 to 20.
    size_t lengthAt = whole[12] == 0x81 ? 20 : 16;
    for (size_t n = 0; n < whole.size(); ++n) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      // First attempt: Length still gives the full size, so it promises more octets than are
      // present.
      EXPECT_FALSE(DecodeFrame(cut)) << "cut at " << n;
      // Up to here the cut leaves less than the complete 8-octet header, so Length may not be
      // there at all and writing to it could run past the end of the vector.
      if (n < lengthAt + 6) continue;
      // Length counts from APPID, two octets before the field itself. The tagged frame cut to 127
      // octets gets 127 - 18 = 109 in place of 110, leaving the goosePdu one octet short of its
      // own length.
      size_t length = n - (lengthAt - 2);
      cut[lengthAt] = static_cast<uint8_t>(length >> 8);
      cut[lengthAt + 1] = static_cast<uint8_t>(length);
      EXPECT_FALSE(DecodeFrame(cut)) << "cut at " << n << " with the length field " << length;
    }
  }
}

// Covers values and limits that the hand-laid frames don't, by requiring that decoding an encoded
// frame gives an equal one.
TEST(FrameTest, RoundTrips) {
  std::vector<mms::Value> all;
  all.push_back(mms::Value::NewBool(false));
  all.push_back(mms::Value::NewInt64(-123456789012));
  all.push_back(mms::Value::NewUint32(4000000000u));
  all.push_back(mms::Value::NewFloat64(-0.25));
  all.push_back(mms::Value::NewOctetString(FromHex("00 FF 10")));
  // Two-octet UTF-8 characters, so that a string handled as plain ASCII or counted in characters
  // would not come back equal.
  all.push_back(mms::Value::NewMMSString("\xC3\xA9t\xC3\xA9"));
  all.push_back(mms::Value::NewBinaryTime(Time::Unix(1709284960)));
  all.push_back(mms::Value::NewArray({mms::Value::NewInt8(1), mms::Value::NewInt8(2)}));
  std::vector<mms::Value> big;
  // At 7 octets each, 300 floats take 2100 octets, which forces two-octet lengths on both allData
  // and the goosePdu.
  for (int i = 0; i < 300; ++i) big.push_back(mms::Value::NewFloat32(static_cast<float>(i) / 3));

  struct Case {
    const char* name;
    Frame frame;
  } cases[] = {
      {"sample", SampleFrame()},
      {"every kind of Data", [&] {
         // The case is built by a lambda called on the spot, starting from the sample frame so
         // that only the fields under test differ.
         Frame f = SampleFrame();
         f.pdu.allData = all;
         f.pdu.numDatSetEntries = static_cast<uint32_t>(all.size());
         return f;
       }()},
      {"VLAN extremes", [] {
         Frame f = SampleFrame(UINT32_MAX, UINT32_MAX, UINT32_MAX);
         // Sets all sixteen bits of the tag: three of priority, one flag and twelve of VLAN
         // identifier.
         f.vlan = VLAN{7, true, 4095};
         f.reserved2 = 0xFFFF;
         return f;
       }()},
      {"VLAN 0 priority 0", [] {
         Frame f = SampleFrame();
         // A tag of all zero bits is still a tag. It must come back as a present vlan and not as
         // an untagged frame.
         f.vlan = VLAN{0, false, 0};
         return f;
       }()},
      {"no data", [] {
         Frame f = SampleFrame();
         f.pdu.allData.clear();
         f.pdu.numDatSetEntries = 0;
         return f;
       }()},
      {"entries differ from the count sent", [] {
         Frame f = SampleFrame();
         // The sample has two members, so this shows that neither side replaces the count or
         // refuses the mismatch.
         f.pdu.numDatSetEntries = 7;
         return f;
       }()},
      {"names of 129 octets", [] {
         Frame f = SampleFrame();
         // The longest names allowed. 129 is also past the short form, so each of the three needs
         // the length octets 81 81.
         f.pdu.gocbRef = std::string(129, 'r');
         f.pdu.datSet = std::string(129, 'd');
         f.pdu.goID = std::string(129, 'g');
         return f;
       }()},
      {"a large frame", [&] {
         Frame f = SampleFrame();
         f.pdu.allData = big;
         f.pdu.numDatSetEntries = 300;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeFrame(c.frame);
    ASSERT_TRUE(wire) << wire.error().Text();
    auto back = DecodeFrame(*wire);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == c.frame);
    // The Length field counts exactly from APPID to the end of the APDU.
    size_t lengthAt = c.frame.vlan ? 20 : 16;
    // Subtracts what comes before APPID: 14 octets of addresses and EtherType, or 18 with a tag.
    EXPECT_EQ(size_t{(*wire)[lengthAt]} << 8 | (*wire)[lengthAt + 1], wire->size() - (lengthAt - 2));
  }
}

// The octet already in the buffer must stay in front, with the same octets behind it that
// EncodeFrame gives on its own.
TEST(FrameTest, AppendFrameAppends) {
  std::vector<uint8_t> out{0xEE};
  ASSERT_TRUE(AppendFrame(out, SampleFrame()));
  auto alone = EncodeFrame(SampleFrame());
  ASSERT_TRUE(alone);
  ASSERT_EQ(out.size(), alone->size() + 1);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(std::equal(alone->begin(), alone->end(), out.begin() + 1));
}

TEST(FrameTest, EncodeRefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    Frame frame;
    std::string err;
  } cases[] = {
      {"VLAN priority 8", [] {
         Frame f = SampleFrame();
         // Priority has three bits in the tag, so 7 is the highest that fits; 8 would spill over.
         f.vlan = VLAN{8, false, 1};
         return f;
       }(),
       "goose: VLAN priority 8 out of range"},
      {"VLAN 4096", [] {
         Frame f = SampleFrame();
         // The identifier has twelve bits and 4095 is the highest; masking 4096 would silently
         // turn it into VLAN 0.
         f.vlan = VLAN{4, false, 4096};
         return f;
       }(),
       "goose: VLAN identifier 4096 out of range"},
      {"gocbRef of 130 octets", [] {
         Frame f = SampleFrame();
         f.pdu.gocbRef = std::string(130, 'r');
         return f;
       }(),
       "goose: gocbRef of 130 octets exceeds 129"},
      {"goID of 200 octets", [] {
         Frame f = SampleFrame();
         f.pdu.goID = std::string(200, 'g');
         return f;
       }(),
       "goose: goID of 200 octets exceeds 129"},
      {"t of another kind", [] {
         Frame f = SampleFrame();
         // Also a time, but of a different MMS type, so t is checked by type and not just for
         // being a time.
         f.pdu.t = mms::Value::NewBinaryTime(Time::Unix(0));
         return f;
       }(),
       "goose: t is not a UtcTime"},
      {"an absent value", [] {
         Frame f = SampleFrame();
         // The sample already holds members 0 and 1, so the pushed one is reported as member 2.
         f.pdu.allData.push_back(mms::Value());
         return f;
       }(),
       "goose: allData member 2 has no value"},
      {"a data-access error inside a structure", [] {
         Frame f = SampleFrame();
         // The bad value lies inside the structure, yet the error gives the index of the top-level
         // member that contains it. The check therefore has to descend into structures, and into
         // arrays as in the next case.
         f.pdu.allData.push_back(mms::Value::NewStructure(
             {mms::Value::NewBool(true), mms::Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent)}));
         return f;
       }(),
       "goose: allData member 2 holds a data-access error"},
      {"a value of kind none inside an array", [] {
         Frame f = SampleFrame();
         f.pdu.allData[0] = mms::Value::NewArray({mms::Value::NewNone()});
         return f;
       }(),
       "goose: allData member 0 has no value"},
      {"APDU beyond the length field", [] {
         Frame f = SampleFrame();
         // Length has 16 bits and includes the 8-octet header, so an APDU can have at most 65527
         // octets. Here 70000 octets of string plus 95 of tags, lengths and other fields make
         // 70095.
         f.pdu.allData = {mms::Value::NewOctetString(std::string(70000, 'x'))};
         return f;
       }(),
       "goose: APDU of 70095 octets exceeds the length field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Existing content shows that a refused frame leaves the buffer as it was. This matters most
    // for errors found late, such as a bad last member, where nothing already written may remain.
    std::vector<uint8_t> out{1, 2, 3};
    auto st = AppendFrame(out, c.frame);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace ostrel::goose
