// Values as people type them and read them: the one parser behind the write
// dialog and the `write` and `operate` commands, and the names of the bits
// of quality and double-point positions and of the IEC 61850 enumerations
// that both the parser and the command output use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/reference.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::explorer {

// What the parser needs to know of an attribute.
struct valueShape {
  mms::Type kind = mms::Type::None;
  // The bit length of a bit string; 0 when unknown (the text then decides).
  uint32_t bits = 0;
  // The attribute (LD/LN.DO.DA): its own name and its data object's name
  // choose the named bits and enumeration names it accepts (q: quality;
  // stVal of 2 bits: Dbpos; ctlVal of 2 bits: Tcmd; ctlModel, orCat,
  // AddCause; stVal and ctlVal of Beh, Mod and Health).
  model::ObjectReference ref;
  // The names of a structure's members; an AnalogueValue (members i and f,
  // or one of them) is written as one number.
  std::vector<std::string> members{};
};

// One named value of an enumeration.
struct enumName {
  std::string_view name;
  int64_t value;
};

// What the parser needs to know of a value of type t, the value of ref.
[[nodiscard]] valueShape shapeOfType(const mms::TypeSpec& t, model::ObjectReference ref);

// The names an integer attribute accepts besides numbers; empty for none.
[[nodiscard]] std::span<const enumName> enumNamesFor(const model::ObjectReference& ref);
// The name of n in names, or nothing.
[[nodiscard]] std::optional<std::string_view> enumNameOf(std::span<const enumName> names, int64_t n);

// The kind of bit string an attribute holds, for its named bits.
enum class bitNames { None, Quality, Dbpos, Tcmd };
[[nodiscard]] bitNames bitNamesFor(const valueShape& shape);

// Quality (IEC 61850-8-1 bit string of 13 bits) as names: the validity
// ("good", "invalid", "reserved", "questionable") and the flags that are set
// ("overflow", "outOfRange", "badReference", "oscillatory", "failure",
// "oldData", "inconsistent", "inaccurate", "substituted", "test",
// "operatorBlocked"), in bit order.
struct qualityNames {
  std::string validity;
  std::vector<std::string> flags;
};
[[nodiscard]] qualityNames nameQuality(const mms::Value& v);
// Dbpos as a name: "intermediate-state", "off", "on" or "bad-state".
[[nodiscard]] std::string_view nameDbpos(const mms::Value& v);
// A step command (Tcmd) as a name: "stop", "lower", "higher" or "reserved".
[[nodiscard]] std::string_view nameTcmd(const mms::Value& v);

// The value of the attribute shape describes, from the text as typed (not
// trimmed):
//   boolean        true/false, 1/0, t/f, TRUE/FALSE, True/False
//   integer        a signed 64-bit number, or a name of the attribute's enumeration
//   unsigned       0 ... 4294967295
//   float32/64     decimal or exponent notation (float32 rounded to single precision)
//   visible/mms string   any text (of the attribute's kind)
//   bit string     binary digits, bit 0 first (exactly shape.bits of them when
//                  known), or for quality names joined by "|" (validity
//                  first or left out for good: "invalid|oldData"), for
//                  Dbpos and Tcmd one name
//   AnalogueValue  a number: f takes it, i the number rounded (i alone: a
//                  whole number)
//   octet string   hexadecimal octets, optionally separated by ":", "-" or blanks
//   utc-time, binary-time   RFC 3339 / ISO 8601 ("2024-05-01T12:00:00Z",
//                  an offset instead of Z, a fraction; no zone means UTC), or "now"
// Errors: the cause followed by "; expected " and valueSyntax(shape)
// (`parsing "yes": invalid syntax; expected true or false (or 1/0, t/f)`),
// and "unsupported type <kind>" for other structures, arrays and other kinds.
[[nodiscard]] Result<mms::Value> parseValue(const valueShape& shape, std::string_view text);

// The syntax parseValue accepts for shape, in words; empty for kinds it
// cannot parse.
[[nodiscard]] std::string valueSyntax(const valueShape& shape);

}  // namespace ostrel::explorer
