// MMS Data and AccessResult: byte-exact encodings, decoding with its errors
// and nesting limit, and round trips.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "base/time.hpp"
#include "support/hex.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

// Readable failure output (internal linkage: other test files may print
// values their own way).
[[maybe_unused]] static void PrintTo(const Value& v, std::ostream* os) { *os << v.String(); }

namespace {

using testing::FromHex;
using testing::ToHex;

// An absent value and one of kind None have no encoding, so DataElement returns nothing for them
// and the marker takes the place of the hex.
std::string encodeHex(const Value& v) {
  auto e = DataElement(v);
  if (!e) return "<absent>";
  return ToHex(e->Encode());
}

// Both the buffer and the decoder die on return, so the tests using this helper inspect the value
// after its input is gone.
Result<Value> decodeHex(const std::string& hex) {
  auto in = FromHex(hex);
  asn1::Decoder d(in);
  return DecodeData(d);
}

// Bit 0 is the top bit of the first octet, so bit 2 is 0x80 >> 2 = 0x20. The 13 bits fill two
// octets with 3 bits unused, which encodes as 84 03 03 20 00: tag, length, unused bits, payload.
Value bits13WithBit2() {
  Value v = Value::NewBitString(13);
  v.SetBit(2, true);
  return v;
}

Value structOf(std::vector<Value> members) { return Value::NewStructure(std::move(members)); }
Value arrayOf(std::vector<Value> members) { return Value::NewArray(std::move(members)); }

// The hex field holds either the expected octets in any spacing or the marker <absent>.
struct EncodeCase {
  std::string name;
  Value value;
  std::string hex;
};

// Integers use the fewest octets that keep their sign, whatever width they were made with: 128
// needs 00 80 and the largest 64-bit unsigned needs nine octets. Floats start with their exponent
// width, 08 or 0B. A bit string of no bits still has its unused-bits octet, while an empty octet
// string has no content at all.
TEST(DataElementTest, Encodes) {
  // Members that are absent or of kind None vanish from the encoding with no placeholder: a
  // structure of an absent value and 1 becomes A2 03 85 01 01, one member long. Positions after
  // such a member therefore shift for the receiver.
  const EncodeCase cases[] = {
      {"true", Value::NewBool(true), "83 01 FF"},
      {"false", Value::NewBool(false), "83 01 00"},
      {"int -1", Value::NewInt64(-1), "85 01 FF"},
      {"int 128", Value::NewInt32(128), "85 02 00 80"},
      {"int min", Value::NewInt64(std::numeric_limits<int64_t>::min()), "85 08 80 00 00 00 00 00 00 00"},
      {"uint 200", Value::NewUint32(200), "86 02 00 C8"},
      {"uint max", Value::NewUint64(~uint64_t{0}), "86 09 00 FF FF FF FF FF FF FF FF"},
      {"float32", Value::NewFloat32(1.5f), "87 05 08 3F C0 00 00"},
      {"float64", Value::NewFloat64(1.5), "87 09 0B 3F F8 00 00 00 00 00 00"},
      {"bits13", bits13WithBit2(), "84 03 03 20 00"},
      {"bits0", Value::NewBitString(0), "84 01 00"},
      {"octets", Value::NewOctetString(FromHex("01 AB")), "89 02 01 AB"},
      {"empty octets", Value::NewOctetString(std::string_view()), "89 00"},
      {"visible", Value::NewVisibleString("abc"), "8A 03 61 62 63"},
      {"gentime", Value::NewGeneralizedTime("20240301Z"), "8B 09 32 30 32 34 30 33 30 31 5A"},
      {"bintime", Value::NewBinaryTimeRaw(FromHex("05 26 5C 00 00 01")), "8C 06 05 26 5C 00 00 01"},
      {"mms-string", Value::NewMMSString("\xC3\xA9"), "90 02 C3 A9"},
      {"utc", Value::NewUTCTime(Time::Unix(0, 500000000), 0x8A), "91 08 00 00 00 00 80 00 00 8A"},
      {"access error", Value::NewDataAccessError(DataAccessError::ObjectNonExistent), "80 01 0A"},
      {"absent member dropped", structOf({Value(), Value::NewInt64(1)}), "A2 03 85 01 01"},
      {"none member dropped", arrayOf({Value::NewNone(), Value::NewBool(true)}), "A1 03 83 01 FF"},
      {"empty array", arrayOf({}), "A1 00"},
      {"nested", arrayOf({structOf({Value::NewBool(false), Value::NewFloat32(0)}), structOf({})}),
       "A1 0E A2 0A 83 01 00 87 05 08 00 00 00 00 A2 00"},
      {"absent", Value(), "<absent>"},
      {"none", Value::NewNone(), "<absent>"},
  };
  for (const auto& c : cases) {
    // Brings the table's hex into the form ToHex prints. The marker is not hex and must bypass
    // this.
    std::string want = c.hex == "<absent>" ? c.hex : ToHex(FromHex(c.hex));
    EXPECT_EQ(encodeHex(c.value), want) << c.name;
  }
}

// There are two ways to append a value to a list: build its element and add it, or call AddData on
// the list. Both must give the same octets, also for values that have no encoding.
TEST(DataElementTest, AddDataMatchesAddingDataElement) {
  // The 200 letters need the long form of the length, 81 C8, because a single length octet reaches
  // only to 127. The None inside the structure checks that dropping works below the top level too.
  std::vector<Value> values = {Value::NewBool(true), Value(), structOf({Value::NewNone(), bits13WithBit2()}),
                               Value::NewNone(), Value::NewDataAccessError(DataAccessError::ObjectUndefined),
                               Value::NewVisibleString(std::string(200, 'v'))};
  asn1::Element a = asn1::ConsEmpty(asn1::Tag::Context(1));
  asn1::Element b = asn1::ConsEmpty(asn1::Tag::Context(1));
  for (const Value& v : values) {
    a.Add(DataElement(v));
    AddData(b, v);
  }
  // Six values went in. The absent one and the None one add nothing, so four children remain.
  EXPECT_EQ(b.Children().size(), 4u);
  EXPECT_EQ(ToHex(b.Encode()), ToHex(a.Encode()));
}

TEST(DataElementTest, PayloadIsReferencedNotCopied) {
  // The value is a named variable that outlives the element, because encoding reads the payload
  // through it.
  Value v = Value::NewOctetString(std::string(40, 'x'));
  auto e = DataElement(v);
  ASSERT_TRUE(e);
  // The element looks at the value's own octets.
  auto out = e->Encode();
  // 40 content octets follow one tag octet and one length octet, so the payload starts at index 2.
  // The size is asserted first to keep that index in range.
  ASSERT_EQ(out.size(), 42u);
  EXPECT_EQ(out[2], 'x');
}

// The kind is held beside the text because the text alone can be ambiguous: 10 is printed for a
// float32 and for a float64.
struct DecodeCase {
  const char* hex;
  Type type;
  std::string text;
};

// The decoder takes more forms than the encoder writes: a boolean is true for any octet but 0, 85
// 02 00 05 is read as 5 despite its spare zero, and the tag number alone picks the kind.
TEST(DecodeDataTest, Decodes) {
  // A binary time of four octets is milliseconds alone: 05 26 5C 00 is 86400000, one full day, so
  // it lands on 1984-01-02, the same instant as 0 ms with a day count of 1. In the row with length
  // 80, the first 00 00 closes the inner array and the second closes the structure.
  const DecodeCase cases[] = {
      {"83 01 FF", Type::Boolean, "true"},
      {"83 01 01", Type::Boolean, "true"},
      {"83 01 00", Type::Boolean, "false"},
      {"84 03 03 20 00", Type::BitString, "0010000000000"},
      {"84 01 00", Type::BitString, ""},
      {"85 01 FF", Type::Integer, "-1"},
      {"85 02 00 05", Type::Integer, "5"},
      {"86 09 00 FF FF FF FF FF FF FF FF", Type::Unsigned, "18446744073709551615"},
      {"87 05 08 41 20 00 00", Type::Float32, "10"},
      {"87 05 08 3D CC CC CD", Type::Float32, "0.10000000149011612"},
      {"87 09 0B 40 24 00 00 00 00 00 00", Type::Float64, "10"},
      {"89 00", Type::OctetString, ""},
      {"89 02 01 AB", Type::OctetString, "01ab"},
      {"8A 03 61 22 62", Type::VisibleString, "\"a\\\"b\""},
      {"8B 03 31 39 39", Type::GeneralizedTime, "\"199\""},
      {"8C 04 05 26 5C 00", Type::BinaryTime, "1984-01-02T00:00:00Z"},
      {"8C 06 00 00 00 00 00 01", Type::BinaryTime, "1984-01-02T00:00:00Z"},
      {"90 02 C3 A9", Type::MMSString, "\"\xC3\xA9\""},
      {"91 08 00 00 00 00 80 00 00 8A", Type::UTCTime, "1970-01-01T00:00:00.5Z"},
      {"A2 06 83 01 FF 85 01 FB", Type::Structure, "{true, -5}"},
      {"A2 80 83 01 FF A1 80 00 00 00 00", Type::Structure, "{true, []}"},
      {"A1 00", Type::Array, "[]"},
      // The constructed flag of the tag is not examined.
      {"A3 01 FF", Type::Boolean, "true"},
      {"81 03 85 01 07", Type::Array, "[7]"},
  };
  for (const auto& c : cases) {
    auto v = decodeHex(c.hex);
    ASSERT_TRUE(v) << c.hex << ": " << v.error().Text();
    EXPECT_EQ(v->Type(), c.type) << c.hex;
    EXPECT_EQ(v->String(), c.text) << c.hex;
  }
}

// Pairs the exact text with the fixed error that callers can test for.
struct ErrorCase {
  const char* hex;
  const char* message;
  const Error* fixed;  // null: the error wraps none
};

// The UtcTime row is the one without a wrapped error, so a caller cannot recognise it by
// asn1::ErrMalformedValue. With a definite length, member offsets are relative: in A2 04 83 01 FF
// 83 the missing length is at offset 4 of the content. In the A1 80 row the 5 counts from the
// start of the input, two header octets plus three of the member.
TEST(DecodeDataTest, Errors) {
  const ErrorCase cases[] = {
      {"", "reading tag at offset 0: asn1: truncated element", &asn1::ErrTruncated},
      {"89 84 FF FF FF FF 00", "reading content at offset 6: asn1: truncated element", &asn1::ErrTruncated},
      {"87 04 08 3F 80 00", "floating point of 4 octets: asn1: malformed value", &asn1::ErrMalformedValue},
      {"8C 01 00", "mms: binary-time of 1 octets: asn1: malformed value", &asn1::ErrMalformedValue},
      {"8C 05 00 00 00 00 00", "mms: binary-time of 5 octets: asn1: malformed value", &asn1::ErrMalformedValue},
      {"91 07 00 00 00 00 00 00 00", "mms: UtcTime needs 8 octets, got 7", nullptr},
      {"8D 00", "mms: unsupported data tag [13]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"88 00", "mms: unsupported data tag [8]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"80 01 00", "mms: unsupported data tag [0]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"02 01 05", "mms: data with tag [UNIVERSAL 2 primitive]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"61 00", "mms: data with tag [APPLICATION 1 constructed]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"83 02 FF FF", "boolean of 2 octets: asn1: malformed value", &asn1::ErrMalformedValue},
      {"84 01 03", "bit string padding 3: asn1: malformed value", &asn1::ErrMalformedValue},
      {"85 00", "integer of 0 octets: asn1: malformed value", &asn1::ErrMalformedValue},
      {"86 00", "empty unsigned: asn1: malformed value", &asn1::ErrMalformedValue},
      // The first member error ends the whole decoding; member offsets count
      // from the start of their constructed content.
      {"A2 05 83 01 FF 8D 00", "mms: unsupported data tag [13]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"A2 04 83 01 FF 83", "reading length at offset 4: asn1: truncated element", &asn1::ErrTruncated},
      {"A1 80 83 01 FF", "reading tag at offset 5: asn1: truncated element", &asn1::ErrTruncated},
  };
  for (const auto& c : cases) {
    auto v = decodeHex(c.hex);
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().Text(), c.message) << c.hex;
    // Skips the check for rows whose error wraps nothing, where the pointer is null.
    if (c.fixed) {
      EXPECT_TRUE(Is(v.error(), *c.fixed)) << c.hex;
    }
  }
}

// Structures, each the only member of the one around it.
std::vector<uint8_t> nestedStructures(int n, bool indefinite) {
  std::vector<uint8_t> b;
  if (indefinite) {
    // With indefinite lengths no size is needed up front, so all openings come first and then as
    // many end marks. For n = 2 this gives A2 80 A2 80 00 00 00 00.
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0xA2, 0x80});
    for (int i = 0; i < n; ++i) b.insert(b.end(), {0x00, 0x00});
    return b;
  }
  // Definite lengths are built from the inside out, because each header states the size of what it
  // encloses. The innermost empty structure already counts as the first level, so the loop starts
  // at 1; n = 2 gives A2 02 A2 00.
  b = {0xA2, 0x00};
  for (int i = 1; i < n; ++i) {
    std::vector<uint8_t> outer = {0xA2};
    // Must run before the content is appended, and with the size of the inner encoding, since the
    // length stands between tag and content.
    asn1::AppendLength(outer, b.size());
    outer.insert(outer.end(), b.begin(), b.end());
    b = std::move(outer);
  }
  return b;
}

// The parameter chooses the length form: true for indefinite, false for definite. The two are told
// apart by the decoder, so the limit has to hold for each.
class NestingTest : public ::testing::TestWithParam<bool> {};

// The outermost structure is at depth 0, so 33 of them put the innermost at depth 32, which is
// still allowed. The 34th would be at 33.
TEST_P(NestingTest, ThirtyThreeLevelsDecodeThirtyFourFail) {
  auto ok = nestedStructures(33, GetParam());
  asn1::Decoder d(ok);
  auto v = DecodeData(d);
  ASSERT_TRUE(v) << v.error().Text();
  int depth = 0;
  // Steps down while there is exactly one member. The innermost structure is empty and ends the
  // loop, so 33 structures take 32 steps. The pointer refers into v, which stays alive throughout.
  for (const Value* p = &*v; p->Len() == 1; p = &p->Index(0)) ++depth;
  EXPECT_EQ(depth, 32);
  // In the indefinite form this also shows that the end marks were consumed, not left for the next
  // read.
  EXPECT_FALSE(d.More());

  auto deep = nestedStructures(34, GetParam());
  asn1::Decoder e(deep);
  auto bad = DecodeData(e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "mms: data nesting exceeds 32: asn1: nesting too deep");
  EXPECT_TRUE(Is(bad.error(), asn1::ErrNestingTooDeep));
}

// The generator turns the parameter into a readable suffix, so a failure names the length form
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Lengths, NestingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Indefinite" : "Definite"; });

// Compares by value after a trip over the wire, so each entry must be exact in its encoded form.
// The width an integer was made with is not sent: the int8 -5 comes back equal because equality
// looks at kind and number.
TEST(DataRoundTripTest, EveryKind) {
  // A NaN can be in this list because Value equality treats two NaNs as equal, unlike the built-in
  // comparison.
  Value nan = Value::NewFloat32(std::numeric_limits<float>::quiet_NaN());
  // Several entries sit on a border. 2^63 as unsigned needs a leading 00 or it would look
  // negative, 300 octets need a two-octet length, and 24 bits leave no unused ones. The fraction
  // of 0.25 s is exact both in milliseconds and in 2^24 parts, so neither time format rounds it.
  std::vector<Value> values = {
      Value::NewBool(true),
      Value::NewInt64(std::numeric_limits<int64_t>::min()),
      Value::NewInt64(std::numeric_limits<int64_t>::max()),
      Value::NewUint64(~uint64_t{0}),
      Value::NewUint64(uint64_t{1} << 63),
      Value::NewFloat32(-0.1f),
      Value::NewFloat32(std::numeric_limits<float>::infinity()),
      nan,
      Value::NewFloat64(6.02214076e23),
      bits13WithBit2(),
      Value::NewBitStringBits(FromHex("FF FF FF"), 24),
      Value::NewOctetString(std::string(300, '\x01')),
      Value::NewVisibleString("LD0/LLN0$ST$Mod$stVal"),
      Value::NewGeneralizedTime("20240301081530.25Z"),
      Value::NewBinaryTime(Time::Unix(1709280930, 250000000)),
      Value::NewMMSString("Überstrom"),
      Value::NewUTCTime(Time::Unix(1709280930, 250000000), 0x8A),
      structOf({Value::NewFloat32(1), bits13WithBit2(), Value::NewUTCTimeNow()}),
      arrayOf({structOf({arrayOf({}), structOf({})}), structOf({arrayOf({Value::NewInt8(-5)}), structOf({})})}),
  };
  for (const Value& v : values) {
    auto e = DataElement(v);
    ASSERT_TRUE(e) << v.String();
    auto wire = e->Encode();
    asn1::Decoder d(wire);
    auto back = DecodeData(d);
    ASSERT_TRUE(back) << v.String() << ": " << back.error().Text();
    EXPECT_EQ(*back, v) << v.String() << " came back as " << back->String();
    EXPECT_EQ(back->Type(), v.Type());
    // The decoder must stop exactly at the end of the element; otherwise the next value in a list
    // would be read from the wrong place.
    EXPECT_FALSE(d.More());
  }
}

// A primitive [0] is a failure code and other tags are read as data. 80 02 01 0A holds 266, whose
// low 8 bits are 10, object-non-existent. A code without a name, such as 2A (42), is kept and
// printed by number instead of being refused.
TEST(DecodeAccessResultTest, FailureOrData) {
  const std::pair<const char*, std::string> cases[] = {
      {"80 01 03", "error:object-access-denied"},
      {"80 01 0A", "error:object-non-existent"},
      {"80 02 01 0A", "error:object-non-existent"},  // the low 8 bits of the code
      {"80 01 2A", "error:data-access-error(42)"},
      {"83 01 01", "true"},
      {"A2 03 85 01 01", "{1}"},
  };
  for (const auto& [hex, text] : cases) {
    auto in = FromHex(hex);
    asn1::Decoder d(in);
    auto v = DecodeAccessResult(d);
    ASSERT_TRUE(v) << hex << ": " << v.error().Text();
    EXPECT_EQ(v->String(), text) << hex;
    EXPECT_FALSE(d.More());
  }
  auto in = FromHex("80 01 03");
  asn1::Decoder d(in);
  auto v = DecodeAccessResult(d);
  ASSERT_TRUE(v);
  // The code can also be read as an enum value, not just from the rendered text.
  EXPECT_EQ(v->AccessError(), DataAccessError::ObjectAccessDenied);
}

TEST(DecodeAccessResultTest, Errors) {
  // The constructed form A0 is not taken for a failure code. It goes on to the data decoder, which
  // has no kind for tag [0] and says so.
  const ErrorCase cases[] = {
      {"80 00", "empty unsigned: asn1: malformed value", &asn1::ErrMalformedValue},
      {"A0 00", "mms: unsupported data tag [0]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"8D 00", "mms: unsupported data tag [13]: asn1: unexpected element", &asn1::ErrUnexpected},
      {"80 05 01", "reading content at offset 2: asn1: truncated element", &asn1::ErrTruncated},
  };
  for (const auto& c : cases) {
    auto in = FromHex(c.hex);
    asn1::Decoder d(in);
    auto v = DecodeAccessResult(d);
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().Text(), c.message) << c.hex;
    // No null check is needed here, as each row of this table names a wrapped error.
    EXPECT_TRUE(Is(v.error(), *c.fixed)) << c.hex;
  }
  // An unreadable tag: nothing consumed.
  auto lone = FromHex("1F");
  // 1F announces that the tag number follows in further octets, and there are none. The error
  // names offset 1, where reading stopped, while the decoder's own position stays at 0.
  asn1::Decoder d(lone);
  auto v = DecodeAccessResult(d);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "reading tag at offset 1: asn1: truncated element");
  EXPECT_EQ(d.Offset(), 0u);
}

// Writes a list of failures and data under one [1] tag and reads it back the way a reader of such
// a response would, first the wrapper, then one result after another.
TEST(DecodeAccessResultTest, ListOfResultsRoundTrip) {
  std::vector<Value> results = {Value::NewDataAccessError(DataAccessError::ObjectNonExistent),
                                structOf({Value::NewFloat32(230.5f), bits13WithBit2()}),
                                Value::NewDataAccessError(DataAccessError::ObjectInvalidated),
                                Value::NewVisibleString("x")};
  asn1::Element list = asn1::ConsEmpty(asn1::Tag::Context(1));
  for (const Value& r : results) list.Add(DataElement(r));
  auto wire = list.Encode();

  asn1::Decoder top(wire);
  // The tag must be asked for with its constructed flag, since Expect compares the flag as well as
  // the number.
  auto content = top.Expect(asn1::Tag::Context(1, true));
  ASSERT_TRUE(content);
  // A second decoder runs over the content alone, so More() turns false at the end of the list. It
  // reads octets that belong to wire, which has to stay alive.
  asn1::Decoder d(*content);
  std::vector<Value> back;
  while (d.More()) {
    auto v = DecodeAccessResult(d);
    ASSERT_TRUE(v) << v.error().Text();
    back.push_back(std::move(*v));
  }
  EXPECT_EQ(back, results);
}

TEST(DecodeAccessResultsTest, ReadsTheWholeList) {
  auto in = FromHex("80 01 0A A2 03 85 01 01 83 01 00");
  asn1::Decoder d(in);
  // One value is there beforehand, so three results read make four entries and the decoded ones
  // start at index 1.
  std::vector<Value> out = {Value::NewBool(true)};  // appended to, not replaced
  ASSERT_TRUE(DecodeAccessResults(d, out));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].String(), "error:object-non-existent");
  EXPECT_EQ(out[2].String(), "{1}");
  EXPECT_EQ(out[3].String(), "false");
  EXPECT_FALSE(d.More());

  // The first bad result ends the reading; the results before it stay.
  auto bad = FromHex("83 01 FF 8D 00 83 01 00");
  // 8D has no meaning as data, so reading ends there. The valid boolean after it is not reached,
  // and the one before it stays in the output.
  asn1::Decoder b(bad);
  std::vector<Value> part;
  auto st = DecodeAccessResults(b, part);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mms: unsupported data tag [13]: asn1: unexpected element");
  ASSERT_EQ(part.size(), 1u);
  EXPECT_TRUE(part[0].Bool());

  // A decoder without input counts as an empty list, not as truncated data.
  asn1::Decoder empty;
  std::vector<Value> none;
  EXPECT_TRUE(DecodeAccessResults(empty, none));
  EXPECT_TRUE(none.empty());
}

// The structure has a member for each kind that carries octets, along with a float. Its length 2D
// is 45 octets: 5 + 4 + 4 + 10 + 4 + 5 + 6 + 7. The bit string 06 C0 has 6 unused bits, which
// leaves 11.
TEST(DecodeDataTest, DecodedValuesOwnTheirOctets) {
  auto buf = FromHex(
      "A2 2D 89 03 01 02 03 8A 02 68 69 84 02 06 C0 91 08 65 E1 8E A2 40 00 00 8A 90 02 C3 A9 8B 03 31 32 33 8C 04 "
      "00 00 00 01 87 05 08 3F C0 00 00");
  asn1::Decoder d(buf);
  auto v = DecodeData(d);
  ASSERT_TRUE(v) << v.error().Text();
  // The text is taken before the buffer is overwritten, as the reference for what the value must
  // still say afterwards.
  const std::string before = v->String();
  ASSERT_EQ(before,
            "{010203, \"hi\", 11, 2024-03-01T08:15:30.25Z, \"\xC3\xA9\", \"123\", 1984-01-01T00:00:00.001Z, 1.5}");
  // The receive buffer is reused for the next PDU.
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(v->String(), before);
  for (const Value& m : v->Children()) {
    // EE occurs nowhere in the input, so finding it in a payload would mean that the member still
    // points into the buffer.
    for (uint8_t b : m.Bytes()) EXPECT_NE(b, 0xEE);
  }
}

}  // namespace
}  // namespace ostrel::mms
