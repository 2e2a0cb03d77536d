/*
 * Checks how a single MMS value is built, read, changed, printed, copied and compared, without
 * encoding or decoding whole elements. The hex strings are bare payloads with no tag or length.
 * Most tests are tables run through one loop, with small helpers that make instants, bit strings
 * and hex text. The same rules return throughout: a getter used on the wrong kind gives a zero or
 * empty result instead of failing, and a payload belongs to its value. Times and bit strings are
 * brought into their wire layout when built, so raw octets and calendar input can be compared
 * directly. Each test builds its own values, so their order doesn't matter.
 */
#include "value/value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace ostrel::mms {
namespace {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

// Leaves the offset argument of FromCivil out, which means UTC; the zone case in BinaryTimeLayout
// passes 7200 seconds to get the other behaviour. Fields left out give midnight.
Time utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, int32_t ns = 0) {
  Civil c;
  c.year = y;
  c.month = mo;
  c.day = d;
  c.hour = h;
  c.minute = mi;
  c.second = s;
  c.nanos = ns;
  return FromCivil(c);
}

// Shows the payload as stored, including unused bits of a bit string that its rendering leaves
// out.
std::string hexOf(const Value& v) { return ToHex(v.Bytes()); }

// The bit count is given apart from the octets and need not match them, so a test can pass too few
// or too many. The octets are local and gone on return, so the value has to hold its own.
Value bits(std::string_view hex, uint32_t n) {
  auto b = FromHex(hex);
  return Value::NewBitStringBits(b, n);
}

TEST(MMSValue, TypeNames) {
  // The position in the list is the numeric value of the enum, so the order of the names is part
  // of what is checked.
  const char* want[] = {"none",        "array",          "structure",        "boolean",
                        "bit-string",  "integer",        "unsigned",         "float32",
                        "float64",     "octet-string",   "visible-string",   "generalized-time",
                        "binary-time", "mms-string",     "utc-time",         "data-access-error"};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(String(static_cast<Type>(i)), want[i]) << i;
  // Numbers past the last name print as a number instead of reading outside the name table. 16 is
  // the first such value and 255 is tested as a far one.
  EXPECT_EQ(String(static_cast<Type>(16)), "type(16)");
  EXPECT_EQ(String(static_cast<Type>(255)), "type(255)");
}

TEST(MMSValue, DataAccessErrorNamesAndErrors) {
  // The index is the error code as sent on the wire: object-non-existent is at 10, the 0A seen in
  // encoded failures.
  const char* want[] = {"object-invalidated",
                        "hardware-fault",
                        "temporarily-unavailable",
                        "object-access-denied",
                        "object-undefined",
                        "invalid-address",
                        "type-unsupported",
                        "type-inconsistent",
                        "object-attribute-inconsistent",
                        "object-access-unsupported",
                        "object-non-existent",
                        "object-value-invalid"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(String(static_cast<DataAccessError>(i)), want[i]) << i;
  // Codes 0 to 11 have names, so 12 is the first that falls back to its number.
  EXPECT_EQ(String(static_cast<DataAccessError>(12)), "data-access-error(12)");
  EXPECT_EQ(String(static_cast<DataAccessError>(42)), "data-access-error(42)");
  EXPECT_EQ(String(static_cast<DataAccessError>(255)), "data-access-error(255)");

  // Turns the code into an Error that carries the enum itself, so that it can be recovered later
  // and not just read from the text.
  Error e = ToError(DataAccessError::ObjectAccessDenied);
  EXPECT_EQ(e.Text(), "mms: object-access-denied");
  EXPECT_EQ(ToError(static_cast<DataAccessError>(42)).Text(), "mms: data-access-error(42)");
  // The code survives wrapping, as a client returns it under its own context.
  Error wrapped = Wrapf(e, "client: read {}", "LD/LLN0.Mod.stVal");
  EXPECT_EQ(wrapped.Text(), "client: read LD/LLN0.Mod.stVal: mms: object-access-denied");
  // The pointer refers to the code held inside wrapped, so it is valid while wrapped lives. It is
  // null when the chain has no such code, hence the check before it is followed.
  const DataAccessError* code = As<DataAccessError>(wrapped);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, DataAccessError::ObjectAccessDenied);
}

// A default-constructed value has no content at all. Getters answer with zero, false or an empty
// result, so a caller can walk into a missing member without checking each step.
TEST(MMSValue, AbsentValueAccessors) {
  Value v;
  // Kept as a reference to show that SetBit on an absent value neither creates content nor fails.
  Value before = v;
  EXPECT_FALSE(v.Present());
  EXPECT_EQ(v.Type(), Type::None);
  EXPECT_EQ(v.Len(), 0u);
  EXPECT_FALSE(v.Index(0).Present());
  EXPECT_TRUE(v.Children().empty());
  EXPECT_FALSE(v.Bit(0));
  EXPECT_EQ(v.BitLen(), 0u);
  v.SetBit(0, true);
  EXPECT_EQ(v, before);
  EXPECT_FALSE(v.Present());
  EXPECT_FALSE(v.Bool());
  EXPECT_EQ(v.Int64(), 0);
  EXPECT_EQ(v.Int32(), 0);
  EXPECT_EQ(v.Uint64(), 0u);
  EXPECT_EQ(v.Float64(), 0.0);
  EXPECT_TRUE(v.Bytes().empty());
  EXPECT_TRUE(v.BytesView().empty());
  EXPECT_TRUE(v.Time().IsZero());
  EXPECT_FALSE(v.AccessError().has_value());
  EXPECT_EQ(v.Text(), "");
  EXPECT_EQ(v.String(), "<nil>");
  EXPECT_FALSE(v.Clone().Present());
  // Absent and a present value of kind none are different things.
  EXPECT_NE(v, Value::NewNone());
}

// NewNone makes a value that is present but holds no usable kind. It prints as <invalid>, also
// through Text(), where an absent value prints <nil> in one and nothing in the other.
TEST(MMSValue, InvalidKindRendersInvalid) {
  Value v = Value::NewNone();
  EXPECT_TRUE(v.Present());
  EXPECT_EQ(v.Type(), Type::None);
  EXPECT_EQ(v.String(), "<invalid>");
  EXPECT_EQ(v.Text(), "<invalid>");
  EXPECT_EQ(v.Int64(), 0);
  EXPECT_TRUE(v.Bytes().empty());
}

// String() is the diagnostic form: text kinds are quoted and escaped, arrays use square and
// structures curly brackets, and an absent member shows as <nil> instead of disappearing as it
// does when encoded.
TEST(MMSValue, Renderings) {
  std::vector<Value> noChildren;
  std::vector<Value> withAbsent;
  withAbsent.push_back(Value::NewInt8(1));
  withAbsent.push_back(Value());
  std::vector<Value> inner;
  inner.push_back(Value::NewBool(true));
  inner.push_back(Value::NewInt32(-5));
  inner.push_back(Value::NewArray({}));
  std::vector<Value> outer;
  // inner must be complete before this line, since its members are moved into the structure and
  // the vector is not used again.
  outer.push_back(Value::NewStructure(std::move(inner)));
  outer.push_back(Value::NewVisibleString("x"));

  // Floats switch to exponent form at the edges shown: 1e20 and 0.0001 are written out, 1e21 and
  // 1.5e-05 are not. A float32 is widened to double first, so 0.1f shows its stored value
  // 0.10000000149011612. Valid UTF-8 is kept as it is, while an octet that is not UTF-8 becomes an
  // escape such as \xff. A binary time of five octets has no instant and prints as the zero time.
  struct Case {
    const char* name;
    Value v;
    std::string want;
  } cases[] = {
      {"bool true", Value::NewBool(true), "true"},
      {"bool false", Value::NewBool(false), "false"},
      {"int negative", Value::NewInt32(-5), "-5"},
      {"int8 min", Value::NewInt8(-128), "-128"},
      {"int64 min", Value::NewInt64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint32 max", Value::NewUint32(4294967295u), "4294967295"},
      {"uint64 max", Value::NewUint64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float32 widened", Value::NewFloat32(0.1f), "0.10000000149011612"},
      {"float64 0.1", Value::NewFloat64(0.1), "0.1"},
      {"float64 integral", Value::NewFloat64(100), "100"},
      {"float64 1e20 plain", Value::NewFloat64(1e20), "100000000000000000000"},
      {"float64 1e21 sci", Value::NewFloat64(1e21), "1e+21"},
      {"float64 0.0001 plain", Value::NewFloat64(0.0001), "0.0001"},
      {"float64 1.5e-05 sci", Value::NewFloat64(1.5e-05), "1.5e-05"},
      {"float NaN", Value::NewFloat64(std::nan("")), "NaN"},
      {"float +Inf", Value::NewFloat32(std::numeric_limits<float>::infinity()), "+Inf"},
      {"float -Inf", Value::NewFloat64(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"octets", Value::NewOctetString(FromHex("01 AB")), "01ab"},
      {"no octets", Value::NewOctetString(std::vector<uint8_t>{}), ""},
      {"visible quote", Value::NewVisibleString("a\"b"), "\"a\\\"b\""},
      {"visible empty", Value::NewVisibleString(""), "\"\""},
      {"mms string utf8", Value::NewMMSString("caf\xc3\xa9\n\\"), "\"caf\xc3\xa9\\n\\\\\""},
      {"mms string bad utf8", Value::NewMMSString("\xff\x01"), "\"\\xff\\x01\""},
      {"generalized time", Value::NewGeneralizedTime("20240301081530.25Z"), "\"20240301081530.25Z\""},
      {"bits 13 bit 2", bits("20 00", 13), "0010000000000"},
      {"bits 0", Value::NewBitString(0), ""},
      {"bits 2 first", bits("80", 2), "10"},
      {"utc time", Value::NewUTCTime(utc(2024, 3, 1, 8, 15, 30, 250'000'000), 0x8A), "2024-03-01T08:15:30.25Z"},
      {"utc time whole", Value::NewUTCTime(utc(1970, 1, 1), 0), "1970-01-01T00:00:00Z"},
      {"binary time", Value::NewBinaryTime(utc(2000, 2, 29, 12, 34, 56, 789'000'000)), "2000-02-29T12:34:56.789Z"},
      {"binary time 5 octets", Value::NewBinaryTimeRaw(FromHex("00 00 00 01 00")), "0001-01-01T00:00:00Z"},
      {"access error named", Value::NewDataAccessError(DataAccessError::ObjectNonExistent),
       "error:object-non-existent"},
      {"access error unnamed", Value::NewDataAccessError(static_cast<DataAccessError>(42)),
       "error:data-access-error(42)"},
      {"empty array", Value::NewArray(std::move(noChildren)), "[]"},
      {"empty structure", Value::NewStructure({}), "{}"},
      {"array with absent", Value::NewArray(std::move(withAbsent)), "[1, <nil>]"},
      {"nested", Value::NewStructure(std::move(outer)), "{{true, -5, []}, \"x\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.String(), c.want) << c.name;
}

// Text() gives the characters themselves for the three text kinds, with no quotes or escapes, and
// the same as String() for the others. For the bit string, a0 is 1010 0000 and the first three
// bits give 101.
TEST(MMSValue, TextIsUnquotedForTextKindsOnly) {
  struct Case {
    Value v;
    std::string want;
  } cases[] = {
      {Value::NewVisibleString("a\"b"), "a\"b"},
      {Value::NewMMSString("caf\xc3\xa9\n"), "caf\xc3\xa9\n"},
      {Value::NewGeneralizedTime("20240301081530Z"), "20240301081530Z"},
      {Value::NewInt32(-5), "-5"},
      {Value::NewOctetString(FromHex("01ab")), "01ab"},
      {bits("a0", 3), "101"},
      {Value::NewStructure({}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Text(), c.want) << c.v.String();
}

// Each row is read as Int64, Uint64 and Bool. Float to integer cuts toward zero, so -2.7 gives -2;
// NaN gives 0, and values out of range stop at the nearest limit. Strings are not parsed: "12"
// gives 0.
TEST(MMSValue, NumericAccessors) {
  struct Case {
    const char* name;
    Value v;
    int64_t i64;
    bool b;
  } cases[] = {
      {"bool true", Value::NewBool(true), 1, true},
      {"bool false", Value::NewBool(false), 0, false},
      {"int8 sign-extended", Value::NewInt8(-1), -1, false},
      {"int16 min", Value::NewInt16(-32768), -32768, false},
      {"uint8 zero-extended", Value::NewUint8(255), 255, false},
      {"uint16 max", Value::NewUint16(65535), 65535, false},
      {"uint32 max", Value::NewUint32(4294967295u), 4294967295, false},
      {"integer one is not a boolean", Value::NewInt32(1), 1, false},
      {"float64 -2.7 truncates", Value::NewFloat64(-2.7), -2, false},
      {"float32 2.9 truncates", Value::NewFloat32(2.9f), 2, false},
      {"float NaN", Value::NewFloat64(std::nan("")), 0, false},
      {"float too large saturates", Value::NewFloat64(1e300), std::numeric_limits<int64_t>::max(), false},
      {"float too small saturates", Value::NewFloat64(-1e300), std::numeric_limits<int64_t>::min(), false},
      {"visible string", Value::NewVisibleString("12"), 0, false},
      {"bit string", bits("ff", 8), 0, false},
      {"access error", Value::NewDataAccessError(DataAccessError::ObjectUndefined), 0, false},
      {"structure", Value::NewStructure({}), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Int64(), c.i64) << c.name;
    // Uint64 is the same 64-bit pattern as Int64, so a negative number wraps: -2 must come out as
    // 2^64 - 2.
    EXPECT_EQ(c.v.Uint64(), static_cast<uint64_t>(c.i64)) << c.name;
    // Bool is true just for a boolean that is set. The integer 1 answers false, although a true
    // boolean reads as the integer 1.
    EXPECT_EQ(c.v.Bool(), c.b) << c.name;
  }
  EXPECT_EQ(Value::NewInt32(-1).Uint64(), 18446744073709551615u);
  // The largest unsigned value has all 64 bits set, which read as signed is -1. A caller that
  // needs the upper half of the range has to use Uint64.
  EXPECT_EQ(Value::NewUint64(std::numeric_limits<uint64_t>::max()).Int64(), -1);
  // Int32 narrows by truncation.
  EXPECT_EQ(Value::NewInt64(0x100000005).Int32(), 5);
  // The low 32 bits of 4294967295 are all set and read as -1, just as 0x100000005 above keeps only
  // its low part, 5.
  EXPECT_EQ(Value::NewUint32(4294967295u).Int32(), -1);
  // The expected value is the float widened to double. Comparing with the double 0.1 would fail,
  // as the two differ from about the ninth decimal.
  EXPECT_EQ(Value::NewFloat32(0.1f).Float64(), static_cast<double>(0.1f));
  // Neither the stored number nor the literal fits a double exactly; both round to 2^64.
  EXPECT_EQ(Value::NewUint64(std::numeric_limits<uint64_t>::max()).Float64(), 18446744073709551615.0);
  EXPECT_EQ(Value::NewInt8(-3).Float64(), -3.0);
  EXPECT_EQ(Value::NewVisibleString("1").Float64(), 0.0);
}

TEST(MMSValue, AccessErrorAccessor) {
  auto e = Value::NewDataAccessError(DataAccessError::ObjectAccessDenied);
  ASSERT_TRUE(e.AccessError().has_value());
  EXPECT_EQ(*e.AccessError(), DataAccessError::ObjectAccessDenied);
  EXPECT_EQ(e.Type(), Type::DataAccessError);
  // object-invalidated has code 0, so the accessor must say by its optional, not by a zero,
  // whether there is an error.
  EXPECT_EQ(*Value::NewDataAccessError(DataAccessError::ObjectInvalidated).AccessError(),
            DataAccessError::ObjectInvalidated);
  // 3 is also the number of object-access-denied, yet an integer is not taken for an error code.
  EXPECT_FALSE(Value::NewInt32(3).AccessError().has_value());
}

TEST(MMSValue, BytesPayload) {
  // The payload of a text value is its raw characters, without a terminator or length, seen either
  // as octets or as a string view.
  auto s = Value::NewVisibleString("abc");
  EXPECT_EQ(hexOf(s), "61 62 63");
  EXPECT_EQ(s.BytesView(), "abc");
  auto src = FromHex("01 02 03");
  auto o = Value::NewOctetString(src);
  src[0] = 0xFF;  // the value keeps its own copy
  EXPECT_EQ(hexOf(o), "01 02 03");
  EXPECT_EQ(Value::NewOctetString(std::vector<uint8_t>{}).Type(), Type::OctetString);
  // Numbers and structures give an empty span. Their content is reached through the numeric
  // getters and Children.
  EXPECT_TRUE(Value::NewInt32(7).Bytes().empty());
  EXPECT_TRUE(Value::NewStructure({}).Bytes().empty());
}

TEST(MMSValue, BitStrings) {
  // The octet count is (n + 7) / 8: 6 and 8 bits take one octet, 9 bits take two, and no bits take
  // none.
  EXPECT_EQ(Value::NewBitString(6).Bytes().size(), 1u);
  EXPECT_EQ(Value::NewBitString(8).Bytes().size(), 1u);
  EXPECT_EQ(Value::NewBitString(9).Bytes().size(), 2u);
  EXPECT_EQ(Value::NewBitString(0).Bytes().size(), 0u);
  EXPECT_EQ(Value::NewBitString(0).String(), "");

  // 13 bits occupy two octets, whose last 3 bits are padding. Bits 13 to 15 exist in memory but
  // not in the value.
  Value q = Value::NewBitString(13);
  EXPECT_EQ(hexOf(q), "00 00");
  q.SetBit(2, true);
  EXPECT_EQ(q.String(), "0010000000000");
  EXPECT_EQ(hexOf(q), "20 00");
  EXPECT_TRUE(q.Bit(2));
  // Reading past the bit length gives false, even though the octet that would hold the bit exists.
  EXPECT_FALSE(q.Bit(13));
  q.SetBit(13, true);  // outside the bit length: no effect, not even on the padding
  q.SetBit(15, true);
  EXPECT_EQ(hexOf(q), "20 00");
  EXPECT_EQ(q.BitLen(), 13u);
  // Bit 12 is the fifth bit of the second octet, 0x80 >> 4 = 0x08. It is the last valid index,
  // right before those refused above.
  q.SetBit(12, true);
  EXPECT_EQ(hexOf(q), "20 08");
  EXPECT_TRUE(q.Bit(12));
  // Clearing must touch the one bit only, so bit 12 set before stays set.
  q.SetBit(2, false);
  EXPECT_EQ(q.String(), "0000000000001");

  // Bit 0 is the most significant bit of the first octet.
  auto b = bits("80 01", 16);
  EXPECT_TRUE(b.Bit(0));
  EXPECT_FALSE(b.Bit(7));
  EXPECT_TRUE(b.Bit(15));
  EXPECT_EQ(b.String(), "1000000000000001");

  // SetBit on other kinds does nothing.
  Value i = Value::NewInt32(5);
  i.SetBit(0, true);
  EXPECT_EQ(i, Value::NewInt32(5));
  // All bits of -1 are set as a number, but Bit answers for bit strings alone.
  EXPECT_FALSE(Value::NewInt32(-1).Bit(0));
}

// For FF with 6 bits the two lowest bits are cleared, giving FC; for FF FF with 13 bits the last
// three go, giving FF F8.
TEST(MMSValue, BitStringPayloadAlwaysMatchesBitCount) {
  // Whatever octets a caller passes, the payload holds (n+7)/8 of them and
  // the bits after the last one are clear, so an encoder's unused-bit count
  // stays in 0..7 and equal bit strings compare equal.
  struct Case {
    const char* in;
    uint32_t n;
    const char* wantHex;
    const char* wantText;
  } cases[] = {
      {"FF", 6, "FC", "111111"},
      {"7C", 6, "7C", "011111"},
      {"FF FF", 13, "FF F8", "1111111111111"},
      {"", 10, "00 00", "0000000000"},          // missing octets read as zero
      {"C0", 10, "C0 00", "1100000000"},        // one octet short
      {"AA BB CC", 8, "AA", "10101010"},        // surplus octets dropped
      {"AA BB", 0, "", ""},
  };
  for (const auto& c : cases) {
    Value v = bits(c.in, c.n);
    EXPECT_EQ(hexOf(v), c.wantHex) << c.in << "/" << c.n;
    EXPECT_EQ(v.String(), c.wantText) << c.in << "/" << c.n;
    EXPECT_EQ(v.BitLen(), c.n);
  }
  // Both calls describe six set bits. They compare equal because the surplus bits of FF were
  // cleared when the value was made.
  EXPECT_EQ(bits("FF", 6), bits("FC", 6));
  Value built = Value::NewBitString(6);
  // Setting the bits one by one must end in the same payload as passing them all at once.
  for (uint32_t i = 0; i < 6; ++i) built.SetBit(i, true);
  EXPECT_EQ(built, bits("FF", 6));
  // The payload is FC in both, but the lengths differ, so equality must look at the bit count too.
  EXPECT_NE(bits("FC", 6), bits("FC", 7));
}

// The layout is four octets of seconds, three of fraction in units of 2^-24 s, and one for
// quality. Both ends of the range and the loss in the fraction are covered, and the raw
// constructor must give the same value as the one taking an instant.
TEST(MMSValue, UTCTimeLayout) {
  // 0.25 s is 0.25 * 2^24 = 4194304, or 40 00 00. 1 ns is less than one unit and becomes 0.
  // 999999999 ns gives the largest fraction FF FF FF, and 16777215 / 2^24 s floors to 999999940 ns
  // on the way back. This is why the time read is listed apart from the time given.
  struct Case {
    const char* name;
    Time t;
    uint8_t q;
    const char* octets;
    Time back;  // what Time() reads from the octets
  } cases[] = {
      {"half a second", Time::Unix(0, 500'000'000), 0x8A, "00 00 00 00 80 00 00 8A", Time::Unix(0, 500'000'000)},
      {"quarter", utc(2024, 3, 1, 8, 15, 30, 250'000'000), 0x00, "65 E1 8E A2 40 00 00 00",
       utc(2024, 3, 1, 8, 15, 30, 250'000'000)},
      // The fraction is floored on the way in and on the way out.
      {"1 ns", Time::Unix(1, 1), 0x0A, "00 00 00 01 00 00 00 0A", Time::Unix(1, 0)},
      {"max fraction", Time::Unix(1, 999'999'999), 0x00, "00 00 00 01 FF FF FF 00", Time::Unix(1, 999'999'940)},
      // Seconds are unsigned: the last second of the 32-bit range is in 2106.
      {"2106", utc(2106, 2, 7, 6, 28, 15), 0x00, "FF FF FF FF 00 00 00 00", utc(2106, 2, 7, 6, 28, 15)},
      // Before 1970 only the low 32 bits of the Unix seconds remain.
      {"pre-1970", Time::Unix(-1, 0), 0x00, "FF FF FF FF 00 00 00 00", utc(2106, 2, 7, 6, 28, 15)},
  };
  for (const auto& c : cases) {
    Value v = Value::NewUTCTime(c.t, c.q);
    EXPECT_EQ(v.Type(), Type::UTCTime) << c.name;
    EXPECT_EQ(hexOf(v), c.octets) << c.name;
    EXPECT_EQ(v.Time(), c.back) << c.name;
    auto raw = Value::NewUTCTimeRaw(FromHex(c.octets));
    // The raw constructor can fail, unlike the one taking an instant, so its result is checked
    // before use.
    ASSERT_TRUE(raw) << c.name;
    EXPECT_EQ(*raw, v) << c.name;
    EXPECT_EQ(raw->Time(), c.back) << c.name;
  }
  // The quality octet takes no part in the instant.
  EXPECT_EQ(Value::NewUTCTimeRaw(FromHex("00 00 00 00 80 00 00 FF"))->Time(), Time::Unix(0, 500'000'000));
}

TEST(MMSValue, UTCTimeRawNeedsEightOctets) {
  // The lengths are none, one below and one above the required eight. A longer input is refused as
  // well, not cut to size.
  for (size_t n : {0, 7, 9}) {
    std::vector<uint8_t> b(n, 0x11);
    auto r = Value::NewUTCTimeRaw(b);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), "mms: UtcTime needs 8 octets, got " + std::to_string(n));
  }
}

TEST(MMSValue, UTCTimeNow) {
  // The clock is read on both sides of the call, so the stored time has to fall between the two
  // without a fixed expected instant.
  Time before = Time::Now();
  Value v = Value::NewUTCTimeNow();
  Time after = Time::Now();
  ASSERT_EQ(v.Bytes().size(), 8u);
  // Without a quality argument the last octet is 8A, the same value other tests pass explicitly.
  EXPECT_EQ(v.Bytes()[7], 0x8A);
  // The 24-bit fraction loses less than 60 ns.
  EXPECT_GE(v.Time(), before.Add(std::chrono::nanoseconds(-60)));
  // No tolerance is needed on this side, because cutting the fraction can only move the time back.
  // On the other side one unit of 2^-24 s, about 59.6 ns, may be lost.
  EXPECT_LE(v.Time(), after);
}

// Four octets hold the milliseconds since midnight UTC and two the days since 1984-01-01. Anything
// finer than a millisecond is cut, not rounded: 789999999 ns is stored as 789 ms.
TEST(MMSValue, BinaryTimeLayout) {
  // 40 years hold 14600 days plus 10 leap days, and 31 + 28 more lead to 29 February: 14669, or 39
  // 4D. Checking this first ties the day octets in the table to the calendar functions.
  const int64_t days2024_02_29 = DaysFromCivil(2024, 2, 29) - DaysFromCivil(1984, 1, 1);
  ASSERT_EQ(days2024_02_29, 0x394D);
  // 12:34:56.789 is 45296789 ms, or 02 B3 2C 95. In the zone case 23:30 UTC is 84600000 ms, 05 0A
  // E4 C0, on the day before the local date. The last row uses day 65535, the largest that two
  // octets can hold, which is 2163-06-06.
  struct Case {
    const char* name;
    Time t;
    const char* octets;
    Time back;
  } cases[] = {
      {"epoch", utc(1984, 1, 1), "00 00 00 00 00 00", utc(1984, 1, 1)},
      {"leap day", utc(2000, 2, 29, 12, 34, 56, 789'000'000), "02 B3 2C 95 17 0F",
       utc(2000, 2, 29, 12, 34, 56, 789'000'000)},
      {"sub-millisecond truncated", utc(2000, 2, 29, 12, 34, 56, 789'999'999), "02 B3 2C 95 17 0F",
       utc(2000, 2, 29, 12, 34, 56, 789'000'000)},
      {"last ms of a day", utc(2024, 2, 29, 23, 59, 59, 999'000'000), "05 26 5B FF 39 4D",
       utc(2024, 2, 29, 23, 59, 59, 999'000'000)},
      // 2024-03-01 01:30 at UTC+2 is 2024-02-29 23:30 UTC: the UTC date counts.
      {"zone ahead of UTC", FromCivil(Civil{2024, 3, 1, 1, 30, 0, 0, 0}, 7200), "05 0A E4 C0 39 4D",
       utc(2024, 2, 29, 23, 30)},
      {"last day", utc(2163, 6, 6, 1, 2, 3), "00 38 CE F8 FF FF", utc(2163, 6, 6, 1, 2, 3)},
  };
  for (const auto& c : cases) {
    Value v = Value::NewBinaryTime(c.t);
    EXPECT_EQ(v.Type(), Type::BinaryTime) << c.name;
    EXPECT_EQ(hexOf(v), c.octets) << c.name;
    EXPECT_EQ(v.Time(), c.back) << c.name;
    EXPECT_EQ(Value::NewBinaryTimeRaw(FromHex(c.octets)), v) << c.name;
  }
}

TEST(MMSValue, BinaryTimeRead) {
  // The four-octet form has no day and counts from 1984-01-01. Its milliseconds may reach a full
  // day, and 86400000 then lands on the next date. Lengths other than four and six keep their
  // octets but yield the zero time.
  struct Case {
    const char* octets;
    Time want;
  } cases[] = {
      {"05 26 5C 00", utc(1984, 1, 2)},                       // 4 octets: 86400000 ms on 1984-01-01
      {"00 00 03 E8", utc(1984, 1, 1, 0, 0, 1)},              // 4 octets, one second
      {"00 00 00 00 00 01", utc(1984, 1, 2)},                 // 6 octets, one day
      {"00 00 00 01 39 4D", utc(2024, 2, 29, 0, 0, 0, 1'000'000)},
      {"00 00 00 01 00", Time()},                             // 5 octets: no time
      {"00 00 00", Time()},
      {"", Time()},
  };
  for (const auto& c : cases) {
    Value v = Value::NewBinaryTimeRaw(FromHex(c.octets));
    EXPECT_EQ(v.Time(), c.want) << c.octets;
    // The rendering has to follow Time(), so a payload without an instant prints the zero time and
    // not an error.
    EXPECT_EQ(v.String(), FormatRFC3339(c.want)) << c.octets;
  }
  EXPECT_EQ(Value::NewBinaryTimeRaw(FromHex("05 26 5C 00")).String(), "1984-01-02T00:00:00Z");
  EXPECT_EQ(Value::NewBinaryTimeRaw(FromHex("00")).String(), "0001-01-01T00:00:00Z");
  // Other kinds have no instant.
  EXPECT_TRUE(Value::NewOctetString(FromHex("00 00 00 00 00 00 00 00")).Time().IsZero());
  // A number is not taken for seconds since some epoch, just as the eight octets above are not
  // taken for a UTC time.
  EXPECT_TRUE(Value::NewInt32(5).Time().IsZero());
}

TEST(MMSValue, ChildrenAndIndex) {
  std::vector<Value> elems;
  elems.push_back(Value::NewInt32(1));
  elems.push_back(Value());
  elems.push_back(Value::NewInt32(3));
  Value a = Value::NewArray(std::move(elems));
  EXPECT_EQ(a.Type(), Type::Array);
  EXPECT_EQ(a.Len(), 3u);
  EXPECT_EQ(a.Index(0).Int64(), 1);
  // An absent entry keeps its place, so the 3 stays at index 2. Index(1) and the out-of-range
  // Index(3) look alike from outside, and Len() is what tells a gap from the end.
  EXPECT_FALSE(a.Index(1).Present());
  EXPECT_EQ(a.Index(2).Int64(), 3);
  EXPECT_FALSE(a.Index(3).Present());
  // The largest possible index must be refused as well; a bounds check that first added 1 to it
  // would wrap to 0.
  EXPECT_FALSE(a.Index(SIZE_MAX).Present());
  EXPECT_EQ(a.Children().size(), 3u);
  // Non-composite kinds have no children.
  EXPECT_EQ(Value::NewVisibleString("abc").Len(), 0u);
  EXPECT_FALSE(Value::NewVisibleString("abc").Index(0).Present());
}

// A structure with octet payloads long enough to live on the heap, a bit
// string and a nested array holding an absent entry.
Value sample() {
  // The tests address the parts by position: 0 is the text, 1 the bit string, 2 the array with its
  // octets at 0 and an absent entry at 1, and 3 the float.
  std::vector<Value> arr;
  arr.push_back(Value::NewOctetString(std::string(40, 'x')));
  arr.push_back(Value());
  std::vector<Value> st;
  st.push_back(Value::NewVisibleString(std::string(30, 'v')));
  st.push_back(Value::NewBitString(13));
  st.push_back(Value::NewArray(std::move(arr)));
  st.push_back(Value::NewFloat32(1.5f));
  return Value::NewStructure(std::move(st));
}

TEST(MMSValue, CloneIsIndependent) {
  Value src = sample();
  // The text is saved now because src is overwritten later, when the clone is compared with what
  // src used to say.
  const std::string text = src.String();
  Value c = src.Clone();
  EXPECT_EQ(c, src);
  EXPECT_EQ(c.String(), text);
  // No payload is shared at any depth.
  EXPECT_NE(c.Index(0).Bytes().data(), src.Index(0).Bytes().data());
  EXPECT_NE(c.Index(2).Index(0).Bytes().data(), src.Index(2).Index(0).Bytes().data());
  EXPECT_NE(&c.Index(2).Children(), &src.Index(2).Children());
  EXPECT_FALSE(c.Index(2).Index(1).Present());

  // Changing the clone leaves the source alone, and destroying the source
  // leaves the clone intact.
  Value bs = src.Index(1).Clone();
  // The bit string changed here was cloned from a member of src, so src must still show 13 zero
  // bits.
  bs.SetBit(0, true);
  EXPECT_EQ(src.Index(1).String(), "0000000000000");
  EXPECT_EQ(bs.String(), "1000000000000");
  // Assigning a number discards the old tree of src. The clone can then print its full text only
  // if it owns everything it refers to.
  src = Value::NewInt32(0);
  EXPECT_EQ(c.String(), text);
}

TEST(MMSValue, AssignmentFromOwnChild) {
  Value v = sample();
  // Has to be cloned before the assignment, which destroys the structure that the child belongs
  // to.
  Value want = v.Index(2).Clone();
  // If the target dropped its old members before copying, the source would be gone by the time it
  // is read. The copy has to be complete first.
  v = v.Index(2);  // the source lives inside the target
  EXPECT_EQ(v, want);
  Value w = sample();
  // The reference names w itself, so the next line is a self-assignment, which must leave the
  // content whole.
  const Value& self = w;
  w = self;
  EXPECT_EQ(w, sample());
}

// Equality compares kind and content. The width passed to a constructor doesn't count, so int32 5
// equals int64 5, but signed and unsigned are different kinds, as are float32 and float64 even
// though 1.5 is exact in both. Two NaNs are equal here, which lets values holding one be compared
// after a copy.
TEST(MMSValue, Equality) {
  EXPECT_EQ(Value::NewInt32(5), Value::NewInt64(5));
  EXPECT_NE(Value::NewInt32(5), Value::NewUint32(5));
  EXPECT_NE(Value::NewFloat32(1.5f), Value::NewFloat64(1.5));
  EXPECT_EQ(Value::NewFloat64(std::nan("")), Value::NewFloat64(std::nan("")));
  EXPECT_NE(Value::NewVisibleString("a"), Value::NewMMSString("a"));
  EXPECT_NE(Value::NewStructure({}), Value::NewArray({}));
  // The two trees are built separately, so this holds only if members are compared by content,
  // including the absent entry.
  EXPECT_EQ(sample(), sample());
}

}  // namespace
}  // namespace ostrel::mms
