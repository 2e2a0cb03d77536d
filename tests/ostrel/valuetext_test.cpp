// The value parser shared by the write dialog and the write and operate
// commands, and the names it shares with the commands' output.
#include "ostrel/valuetext.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "ostrel/cli_json.hpp"

namespace ostrel::explorer {
namespace {

using mms::Type;
using mms::Value;

// The default reference ends in a name that brings no value names with it, so a case that leaves
// it out tests the type alone. With bits at 0 the length of a bit string is free: 0101 is taken
// then, but refused when bits is 6.
valueShape shape(Type kind, const char* ref = "LD1/GGIO1.X.v", uint32_t bits = 0) {
  return valueShape{kind, bits, model::ObjectReference(ref)};
}

valueShape analogueShape(std::vector<std::string> members) {
  valueShape s = shape(Type::Structure, "LD1/GGIO1.APC1.ctlVal");
  s.members = std::move(members);
  return s;
}
Value analogue(std::vector<Value> members) { return Value::NewStructure(std::move(members)); }

// Each digit sets the bit of its own index, so the leftmost is bit 0 and the text's length is the
// value's length: 0100000100000 gives 13 bits with bits 1 and 7 set. A character other than 1
// leaves its bit clear and raises no error.
Value bits(std::string_view digits) {
  Value v = Value::NewBitString(static_cast<uint32_t>(digits.size()));
  for (size_t i = 0; i < digits.size(); ++i) v.SetBit(static_cast<uint32_t>(i), digits[i] == '1');
  return v;
}

// The type picks the syntax and the reference adds the names a text may use: 4 is
// sbo-with-enhanced-security under ctlModel but test/blocked under Mod.ctlVal. The last name alone
// does not settle it, since TapChg.ctlVal takes lower and higher instead. Spaces belong to a
// visible string and are kept.
TEST(ParseValue, AcceptsTheTextOfEachKind) {
  struct Case {
    valueShape shape;
    std::string text;
    Value want;
  };
  const uint8_t octets[] = {0x01, 0xab, 0xff};
  // 1714564800 is 2024-05-01T12:00:00 in UTC, so 14:00:00.5 at +02:00 must give the same second
  // plus 500000000 nanoseconds. The largest Integer and Unsigned are accepted here, and one more
  // than each is refused in the next test.
  const Case cases[] = {
      {shape(Type::Boolean), "1", Value::NewBool(true)},
      {shape(Type::Boolean), "T", Value::NewBool(true)},
      {shape(Type::Boolean), "TRUE", Value::NewBool(true)},
      {shape(Type::Boolean), "True", Value::NewBool(true)},
      {shape(Type::Boolean), "f", Value::NewBool(false)},
      {shape(Type::Boolean), "false", Value::NewBool(false)},
      {shape(Type::Integer), "-42", Value::NewInt64(-42)},
      {shape(Type::Integer), "+7", Value::NewInt64(7)},
      {shape(Type::Integer), "9223372036854775807", Value::NewInt64(INT64_MAX)},
      {shape(Type::Integer), "-9223372036854775808", Value::NewInt64(INT64_MIN)},
      // Enumerations by name or by number.
      {shape(Type::Integer, "LD1/GGIO1.SPCSO1.ctlModel"), "sbo-with-enhanced-security", Value::NewInt64(4)},
      {shape(Type::Integer, "LD1/GGIO1.SPCSO1.ctlModel"), "3", Value::NewInt64(3)},
      {shape(Type::Integer, "LD1/GGIO1.SPCSO1.Oper.origin.orCat"), "remote-control", Value::NewInt64(3)},
      {shape(Type::Integer, "LD1/LLN0.LastApplError.AddCause"), "1-of-n-control", Value::NewInt64(14)},
      {shape(Type::Integer, "LD1/LLN0.Mod.ctlVal"), "test/blocked", Value::NewInt64(4)},
      {shape(Type::Integer, "LD1/LLN0.Health.stVal"), "alarm", Value::NewInt64(3)},
      {shape(Type::Unsigned), "0", Value::NewUint32(0)},
      {shape(Type::Unsigned), "4294967295", Value::NewUint32(4294967295u)},
      {shape(Type::Float32), "0.1", Value::NewFloat32(0.1f)},
      {shape(Type::Float32), "-2e3", Value::NewFloat32(-2000.0f)},
      {shape(Type::Float64), "1e-300", Value::NewFloat64(1e-300)},
      {shape(Type::VisibleString), " two  words ", Value::NewVisibleString(" two  words ")},
      {shape(Type::VisibleString), "", Value::NewVisibleString("")},
      {shape(Type::MMSString), "grüße", Value::NewMMSString("grüße")},
      // Bit strings: digits with bit 0 first, their count free or fixed.
      {shape(Type::BitString), "0101", bits("0101")},
      {shape(Type::BitString, "LD1/GGIO1.X.v", 6), "100001", bits("100001")},
      // Quality by names: validity first or left out for good.
      {shape(Type::BitString, "LD1/GGIO1.AnIn1.q", 13), "good", bits("0000000000000")},
      {shape(Type::BitString, "LD1/GGIO1.AnIn1.q", 13), "invalid|oldData", bits("0100000100000")},
      {shape(Type::BitString, "LD1/GGIO1.AnIn1.q"), "questionable|test|operatorBlocked", bits("1100000000011")},
      {shape(Type::BitString, "LD1/GGIO1.AnIn1.q", 13), "substituted", bits("0000000000100")},
      {shape(Type::BitString, "LD1/GGIO1.AnIn1.q", 13), "0000000000001", bits("0000000000001")},
      // Dbpos by name.
      {shape(Type::BitString, "LD1/XCBR1.Pos.stVal", 2), "intermediate-state", bits("00")},
      {shape(Type::BitString, "LD1/XCBR1.Pos.stVal", 2), "off", bits("01")},
      {shape(Type::BitString, "LD1/XCBR1.Pos.stVal", 2), "on", bits("10")},
      {shape(Type::BitString, "LD1/XCBR1.Pos.stVal"), "bad-state", bits("11")},
      // Step commands (Tcmd, the ctlVal of BSC) by name.
      {shape(Type::BitString, "LD1/ATCC1.TapChg.ctlVal", 2), "lower", bits("01")},
      {shape(Type::BitString, "LD1/ATCC1.TapChg.ctlVal", 2), "higher", bits("10")},
      {shape(Type::BitString, "LD1/ATCC1.TapChg.ctlVal"), "stop", bits("00")},
      // Analogue values (APC ctlVal): one number for i and f alike.
      {analogueShape({"i", "f"}), "2.6", analogue({Value::NewInt64(3), Value::NewFloat32(2.6f)})},
      {analogueShape({"f"}), "-1e2", analogue({Value::NewFloat32(-100.0f)})},
      {analogueShape({"i"}), "-7", analogue({Value::NewInt64(-7)})},
      // AddCause names of IEC 61850-7-2 Ed2.
      {shape(Type::Integer, "LD1/LLN0.LastApplError.AddCause"), "locked-by-other-client", Value::NewInt64(27)},
      // Octet strings in hex, with or without separators.
      {shape(Type::OctetString), "01abFF", Value::NewOctetString(std::span<const uint8_t>(octets))},
      {shape(Type::OctetString), "01:ab:ff", Value::NewOctetString(std::span<const uint8_t>(octets))},
      {shape(Type::OctetString), "01 ab-ff", Value::NewOctetString(std::span<const uint8_t>(octets))},
      {shape(Type::OctetString), "", Value::NewOctetString(std::string_view())},
      // Times: RFC 3339 with a zone, a fraction, or no zone for UTC.
      {shape(Type::UTCTime), "2024-05-01T12:00:00Z", Value::NewUTCTime(Time::Unix(1714564800), 0x8A)},
      {shape(Type::UTCTime), "2024-05-01T14:00:00.5+02:00", Value::NewUTCTime(Time::Unix(1714564800, 500000000), 0x8A)},
      {shape(Type::UTCTime), "2024-05-01T12:00:00", Value::NewUTCTime(Time::Unix(1714564800), 0x8A)},
      {shape(Type::BinaryTime), "2024-05-01T12:00:00Z", Value::NewBinaryTime(Time::Unix(1714564800))},
  };
  for (const auto& c : cases) {
    auto v = parseValue(c.shape, c.text);
    // The assertion ends the test at the first refused text, because the next line reads a value
    // that only a success holds.
    ASSERT_TRUE(v) << c.shape.ref.String() << " " << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.shape.ref.String() << " " << c.text << " gave " << v->String();
  }
  // "now" is the present time.
  const Time before = Time::Now();
  // The clock is read before and after the call and compared in whole seconds, so the check still
  // holds when a second passes in between.
  auto now = parseValue(shape(Type::UTCTime), "now");
  ASSERT_TRUE(now);
  EXPECT_GE(now->Time().UnixSec(), before.UnixSec());
  EXPECT_LE(now->Time().UnixSec(), Time::Now().UnixSec());
}

// Apart from unsupported types, a message says what is wrong with the text and then what the shape
// would take. The second part follows the shape: a fixed length of 6 asks for 6 binary digits, and
// a reference with names of its own lists them.
TEST(ParseValue, RefusesWhatDoesNotFitAndSaysWhatFits) {
  struct Case {
    valueShape shape;
    std::string text;
    // Compared as a whole, so a change to the parser's wording, or to the order in which it lists
    // names, has to be made here too.
    std::string err;
  };
  // A well-formed number that is too large is out of range, and one that cannot be read is invalid
  // syntax. For an Unsigned, -1 is of the second kind.
  const Case cases[] = {
      {shape(Type::Boolean), "yes", "parsing \"yes\": invalid syntax; expected true or false (or 1/0, t/f)"},
      {shape(Type::Boolean), " true", "parsing \" true\": invalid syntax; expected true or false (or 1/0, t/f)"},
      {shape(Type::Integer), "9223372036854775808",
       "parsing \"9223372036854775808\": value out of range; expected a whole number"},
      {shape(Type::Integer), "1.5", "parsing \"1.5\": invalid syntax; expected a whole number"},
      {shape(Type::Integer, "LD1/GGIO1.SPCSO1.ctlModel"), "direct",
       "parsing \"direct\": invalid syntax; expected a whole number or one of status-only, "
       "direct-with-normal-security, sbo-with-normal-security, direct-with-enhanced-security, "
       "sbo-with-enhanced-security"},
      // Names belong to their attribute only.
      {shape(Type::Integer, "LD1/GGIO1.X.v"), "on", "parsing \"on\": invalid syntax; expected a whole number"},
      {shape(Type::Unsigned), "4294967296",
       "parsing \"4294967296\": value out of range; expected a whole number from 0 to 4294967295"},
      {shape(Type::Unsigned), "-1", "parsing \"-1\": invalid syntax; expected a whole number from 0 to 4294967295"},
      {shape(Type::Float64), "1,5", "parsing \"1,5\": invalid syntax; expected a number such as 1.5 or -2e3"},
      {shape(Type::BitString), "01x", "\"01x\" is not binary digits; expected binary digits, bit 0 first"},
      {shape(Type::BitString), "", "\"\" is not binary digits; expected binary digits, bit 0 first"},
      {shape(Type::BitString, "LD1/GGIO1.X.v", 6), "0101",
       "\"0101\" has 4 binary digits, the attribute 6; expected 6 binary digits, bit 0 first"},
      {shape(Type::BitString, "LD1/XCBR1.Pos.stVal", 2), "closed",
       "\"closed\" is not binary digits; expected 2 binary digits, bit 0 first, or intermediate-state, off, on "
       "or bad-state"},
      {shape(Type::OctetString), "0g", "invalid hexadecimal digit \"g\"; expected hexadecimal octets such as 01ab or 01:ab"},
      {shape(Type::OctetString), "abc", "odd length hexadecimal text; expected hexadecimal octets such as 01ab or 01:ab"},
      {shape(Type::UTCTime), "yesterday",
       "parsing time \"yesterday\": not RFC 3339; expected a time such as 2024-05-01T12:00:00Z or "
       "2024-05-01T14:00:00.5+02:00, or now"},
      {shape(Type::GeneralizedTime), "x", "unsupported type generalized-time"},
      {shape(Type::Structure), "x", "unsupported type structure"},
      {analogueShape({"i", "f"}), "x", "parsing \"x\": invalid syntax; expected a number such as 1.5 (the analogue value)"},
      {analogueShape({"i"}), "1.5", "parsing \"1.5\": invalid syntax; expected a whole number (the analogue value)"},
      {analogueShape({"mag", "ang"}), "1", "unsupported type structure"},
      {shape(Type::BitString, "LD1/ATCC1.TapChg.ctlVal", 2), "up",
       "\"up\" is not binary digits; expected 2 binary digits, bit 0 first, or stop, lower or higher"},
      {shape(Type::Array), "x", "unsupported type array"},
      {shape(static_cast<Type>(40)), "x", "unsupported type type(40)"},
  };
  for (const auto& c : cases) {
    auto v = parseValue(c.shape, c.text);
    ASSERT_FALSE(v) << c.shape.ref.String() << " " << c.text;
    EXPECT_EQ(v.error().Text(), c.err);
  }
  // Quality names: unknown flags and two validities are refused.
  for (const char* bad : {"good|stale", "invalid|questionable", "good|"}) {
    // Only the refusal is checked, not its message. The last text shows that an empty name after
    // the bar is not passed over.
    auto v = parseValue(shape(Type::BitString, "LD1/GGIO1.AnIn1.q", 13), bad);
    EXPECT_FALSE(v) << bad;
  }
}

// This is the way back from parseValue. The reference again decides which names apply, but a value
// without a name is no error here: the key is left out and the plain value remains.
TEST(ValueJSON, NamesQualityDbposAndEnumerationsAndWritesTimesAsRFC3339) {
  // Counted from the left, bits 0 and 1 are 11 for questionable, bit 7 is oldData and bit 11 is
  // test. The validity is kept apart from the flags, which come in bit order.
  auto q = valueJSON(bits("1100000100010"), model::ObjectReference("LD1/GGIO1.AnIn1.q"));
  EXPECT_EQ(q["type"], "bit-string");
  EXPECT_EQ(q["value"], "1100000100010");
  EXPECT_EQ(q["quality"]["validity"], "questionable");
  EXPECT_EQ(q["quality"]["flags"], nlohmann::ordered_json::array({"oldData", "test"}));
  // The same bits under another name are only bits.
  EXPECT_FALSE(valueJSON(bits("1100000100010"), model::ObjectReference("LD1/GGIO1.X.v")).contains("quality"));

  EXPECT_EQ(valueJSON(bits("10"), model::ObjectReference("LD1/XCBR1.Pos.stVal"))["name"], "on");
  EXPECT_EQ(valueJSON(bits("01"), model::ObjectReference("LD1/ATCC1.TapChg.ctlVal"))["name"], "lower");
  // 2 has a name among the control models and 99 has none, so the second document has no name key
  // at all.
  auto cm = valueJSON(Value::NewInt64(2), model::ObjectReference("LD1/GGIO1.SPCSO2.ctlModel"));
  EXPECT_EQ(cm["value"], 2);
  EXPECT_EQ(cm["name"], "sbo-with-normal-security");
  EXPECT_FALSE(valueJSON(Value::NewInt64(99), model::ObjectReference("LD1/GGIO1.SPCSO2.ctlModel")).contains("name"));

  // 250000000 nanoseconds are written as .25, with the trailing zeros dropped.
  auto t = valueJSON(Value::NewUTCTime(Time::Unix(1714564800, 250000000), 0x0A));
  EXPECT_EQ(t["type"], "utc-time");
  EXPECT_EQ(t["value"], "2024-05-01T12:00:00.25Z");

  const uint8_t octets[] = {0x00, 0x1b, 0xff};
  EXPECT_EQ(valueJSON(Value::NewOctetString(std::span<const uint8_t>(octets)))["value"], "001bff");
  // An error takes the place of the value, so a reader can tell a failed access from data by which
  // key is present.
  auto dae = valueJSON(Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent));
  EXPECT_EQ(dae["error"], "object-non-existent");
  EXPECT_FALSE(dae.contains("value"));
  EXPECT_TRUE(valueJSON(Value()).is_null());

  std::vector<Value> members;
  members.push_back(Value::NewFloat32(1.5f));
  members.push_back(Value::NewBool(true));
  auto st = valueJSON(Value::NewStructure(std::move(members)));
  // Indexing a non-const JSON array past its end adds null members, so the size has to be checked
  // before the lines below index it.
  ASSERT_EQ(st["value"].size(), 2u);
  EXPECT_EQ(st["value"][0]["type"], "float32");
  EXPECT_EQ(st["value"][0]["value"], 1.5);
  EXPECT_EQ(st["value"][1]["value"], true);

  // Text from a device that is not UTF-8 still gives a document, and a
  // text with an escape sequence keeps it escaped.
  auto bad = dumpJSON(valueJSON(Value::NewVisibleString("a\xff\x1b[2J")));
  // The false turns exceptions off, so text that is not valid JSON gives a discarded value, which
  // the next line reports together with the text.
  auto back = nlohmann::json::parse(bad, nullptr, false);
  ASSERT_FALSE(back.is_discarded()) << bad;
  EXPECT_EQ(bad.find('\x1b'), std::string::npos);
  EXPECT_EQ(client::Printable("x\x1b[31my\xc2\x9bz\n"), "x\\x1b[31my\\u009bz\\n");
}

}  // namespace
}  // namespace ostrel::explorer
