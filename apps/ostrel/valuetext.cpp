/*
 * Turns typed text into MMS values, and bits and enumeration numbers back into names. parseValue()
 * hands the text to parseRaw(), which picks a parser by the kind in the shape; when that fails,
 * the wording of valueSyntax() is added to the error. Parser and wording both ask enumNamesFor()
 * and bitNamesFor() which names an attribute takes, and the parsers share their tables with the
 * naming functions, so a name that was printed can be typed back. The tables do not change once
 * built.
 */
#include "ostrel/valuetext.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "model/control.hpp"

namespace ostrel::explorer {

namespace {

// IEC 61850-7-3 / 8-1 enumerations that attributes carry as integers.
constexpr enumName kCtlModel[] = {{"status-only", 0},
                                  {"direct-with-normal-security", 1},
                                  {"sbo-with-normal-security", 2},
                                  {"direct-with-enhanced-security", 3},
                                  {"sbo-with-enhanced-security", 4}};
constexpr enumName kOrCat[] = {{"not-supported", 0},     {"bay-control", 1},       {"station-control", 2},
                               {"remote-control", 3},    {"automatic-bay", 4},     {"automatic-station", 5},
                               {"automatic-remote", 6},  {"maintenance", 7},       {"process", 8}};
// AddCause by the names the model gives them.
std::span<const enumName> addCauseNames() {
  // Built on the first call and kept until the program ends, because the returned span points into
  // it. A name's position is its number: the first gets 0, the second 1.
  static const std::vector<enumName> names = [] {
    std::vector<enumName> out;
    int64_t n = 0;
    for (std::string_view name : model::AddCauseNames()) out.push_back({name, n++});
    return out;
  }();
  return names;
}
// Behaviour and mode (Beh, Mod) and health.
constexpr enumName kBehaviour[] = {{"on", 1}, {"blocked", 2}, {"test", 3}, {"test/blocked", 4}, {"off", 5}};
// Like the behaviour table this starts at 1, so enumNameOf() finds no name for 0.
constexpr enumName kHealth[] = {{"ok", 1}, {"warning", 2}, {"alarm", 3}};

// Quality bits 2..12 after the two validity bits.
constexpr std::array<std::string_view, 11> kQualityFlags = {
    "overflow", "outOfRange",   "badReference", "oscillatory", "failure",        "oldData",
    "inconsistent", "inaccurate", "substituted", "test",        "operatorBlocked"};
// Validity by its two bits read as a number, bit 0 the high one.
constexpr std::array<std::string_view, 4> kValidity = {"good", "invalid", "reserved", "questionable"};
// Dbpos and Tcmd by their two bits read as a number, bit 0 the high one.
constexpr std::array<std::string_view, 4> kDbpos = {"intermediate-state", "off", "on", "bad-state"};
constexpr std::array<std::string_view, 4> kTcmd = {"stop", "lower", "higher", "reserved"};

// Counts from the end of the path: for a reference ending in Mod and stVal, 0 gives "stVal" and 1
// gives "Mod". A path that is too short gives an empty view, which equals none of the names it is
// compared with.
std::string_view lastName(const model::ObjectReference& ref, size_t fromEnd) {
  auto path = ref.Path();
  return path.size() > fromEnd ? path[path.size() - 1 - fromEnd] : std::string_view();
}

std::string joinNames(std::span<const enumName> names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

// Bits 0 and 1 as a number (bit 0 the high one).
unsigned twoBits(const mms::Value& v) { return (v.Bit(0) ? 2u : 0u) | (v.Bit(1) ? 1u : 0u); }

// Tries the names of the attribute first and binary digits last, so a double-point position can be
// typed as "on" or as "10".
Result<mms::Value> parseBits(const valueShape& shape, std::string_view text) {
  const bitNames named = bitNamesFor(shape);
  if (named == bitNames::Dbpos || named == bitNames::Tcmd) {
    const auto& names = named == bitNames::Dbpos ? kDbpos : kTcmd;
    for (unsigned i = 0; i < names.size(); ++i) {
      // The index in the table is the two-bit number that twoBits() computes: "on" is entry 2 of
      // kDbpos, which means bit 0 set and bit 1 clear.
      if (text == names[i]) return model::TwoBitValue(static_cast<uint8_t>(i));
    }
  }
  // Text made up only of 0 and 1 is left to the binary branch below; one other character makes the
  // whole text a list of names.
  if (named == bitNames::Quality && !text.empty() && text.find_first_not_of("01") != std::string_view::npos) {
    mms::Value v = mms::Value::NewBitString(13);
    bool validitySeen = false;
    // For "invalid|oldData", invalid is entry 1 and sets bit 1 alone, and oldData is flag 5 and
    // sets bit 7.
    for (std::string_view part : Split(text, '|')) {
      bool found = false;
      for (unsigned i = 0; i < kValidity.size() && !found; ++i) {
        if (part != kValidity[i]) continue;
        // A second validity would overwrite the two bits of the first, so it is refused. A
        // repeated flag only sets the same bit again.
        if (validitySeen) return Fail(Errorf("more than one validity in {}", Quote(text)));
        validitySeen = found = true;
        v.SetBit(0, (i & 2) != 0);
        v.SetBit(1, (i & 1) != 0);
      }
      for (unsigned i = 0; i < kQualityFlags.size() && !found; ++i) {
        if (part != kQualityFlags[i]) continue;
        found = true;
        v.SetBit(i + 2, true);
      }
      if (!found) return Fail(Errorf("unknown quality flag {}", Quote(part)));
    }
    return v;
  }
  // Also reached by a Dbpos or Tcmd text that matched no name, and by an empty quality text.
  if (text.empty() || text.find_first_not_of("01") != std::string_view::npos) {
    return Fail(Errorf("{} is not binary digits", Quote(text)));
  }
  // With an unknown length (0) the check is skipped and the number of digits typed becomes the
  // length of the bit string.
  if (shape.bits != 0 && text.size() != shape.bits) {
    return Fail(Errorf("{} has {} binary digits, the attribute {}", Quote(text), text.size(), shape.bits));
  }
  mms::Value v = mms::Value::NewBitString(static_cast<uint32_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) v.SetBit(static_cast<uint32_t>(i), text[i] == '1');
  return v;
}

Result<mms::Value> parseOctets(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    // Separators are dropped wherever they stand, not only between octets: "01:ab" and "0-1ab"
    // both become "01ab".
    if (c != ':' && c != '-' && c != ' ') digits.push_back(c);
  }
  auto b = DecodeHex(digits);
  if (!b) return Fail(b.error());
  return mms::Value::NewOctetString(std::string_view(*b));
}

Result<Time> parseTime(std::string_view text) {
  if (text == "now") return Time::Now();
  // The text is tried as typed first, then with "Z" added: "2024-05-01T12:00:00" fails the first
  // attempt for want of an offset and passes the second. If both fail, the error quotes the text
  // without the added letter.
  auto t = ParseRFC3339(text);
  if (t) return t;
  // ISO 8601 without a zone: UTC.
  if (auto utc = ParseRFC3339(std::string(text) + "Z")) return utc;
  return Fail(Errorf("parsing time {}: not RFC 3339", Quote(text)));
}

// Names go before numbers and must match exactly: for stVal of Mod, "test" gives 3, while "Test"
// goes on to ParseInt() and fails there.
Result<mms::Value> parseInteger(const valueShape& shape, std::string_view text) {
  auto names = enumNamesFor(shape.ref);
  for (const auto& n : names) {
    if (text == n.name) return mms::Value::NewInt64(n.value);
  }
  auto i = ParseInt(text, 64);
  if (!i) return Fail(i.error());
  return mms::Value::NewInt64(*i);
}

// True for the members of an AnalogueValue: i, f or both.
bool analogue(const valueShape& shape) {
  if (shape.members.empty() || shape.members.size() > 2) return false;
  for (const auto& m : shape.members) {
    if (m != "i" && m != "f") return false;
  }
  return true;
}

Result<mms::Value> parseAnalogue(const valueShape& shape, std::string_view text) {
  // The presence of f decides how the text is read: with it a fraction is allowed, without it only
  // a whole number is.
  const bool hasF = std::find(shape.members.begin(), shape.members.end(), "f") != shape.members.end();
  double x = 0;
  if (hasF) {
    auto f = ParseFloat(text, 32);
    if (!f) return Fail(f.error());
    x = *f;
  } else {
    auto i = ParseInt(text, 32);
    if (!i) return Fail(i.error());
    // A 32-bit integer fits a double exactly, so the rounding below gives back the same number.
    x = static_cast<double>(*i);
  }
  std::vector<mms::Value> members;
  for (const auto& m : shape.members) {
    // Members are built in the order the shape lists them. With i and f both present, 2.5 gives f
    // 2.5 and i 3, and -2.5 gives i -3, because llround() rounds halves away from zero.
    members.push_back(m == "f" ? mms::Value::NewFloat32(static_cast<float>(x)) : mms::Value::NewInt64(std::llround(x)));
  }
  return mms::Value::NewStructure(std::move(members));
}

// The kinds handled here and those described by valueSyntax() have to agree: a kind missing there
// loses its "expected" hint, and one missing here is offered a syntax that is not accepted.
Result<mms::Value> parseRaw(const valueShape& shape, std::string_view text) {
  switch (shape.kind) {
    case mms::Type::Boolean: {
      auto b = ParseBool(text);
      if (!b) return Fail(b.error());
      return mms::Value::NewBool(*b);
    }
    case mms::Type::Integer: return parseInteger(shape, text);
    case mms::Type::Unsigned: {
      // The width of 32 sets the upper limit of 4294967295 that valueSyntax() states, although the
      // value is stored through a 64-bit constructor.
      auto u = ParseUint(text, 32);
      if (!u) return Fail(u.error());
      return mms::Value::NewUint64(*u);
    }
    case mms::Type::Float32: {
      auto f = ParseFloat(text, 32);
      if (!f) return Fail(f.error());
      return mms::Value::NewFloat32(static_cast<float>(*f));
    }
    case mms::Type::Float64: {
      auto f = ParseFloat(text, 64);
      if (!f) return Fail(f.error());
      return mms::Value::NewFloat64(*f);
    }
    case mms::Type::VisibleString: return mms::Value::NewVisibleString(text);
    case mms::Type::MMSString: return mms::Value::NewMMSString(text);
    case mms::Type::BitString: return parseBits(shape, text);
    case mms::Type::Structure:
      if (analogue(shape)) return parseAnalogue(shape, text);
      return Fail(Errorf("unsupported type {}", mms::String(shape.kind)));
    case mms::Type::OctetString: return parseOctets(text);
    case mms::Type::UTCTime: {
      auto t = parseTime(text);
      if (!t) return Fail(t.error());
      // Time quality: leap seconds known, clock synchronised, 10 bits of fraction.
      return mms::Value::NewUTCTime(*t, 0x8A);
    }
    case mms::Type::BinaryTime: {
      auto t = parseTime(text);
      if (!t) return Fail(t.error());
      return mms::Value::NewBinaryTime(*t);
    }
    default: return Fail(Errorf("unsupported type {}", mms::String(shape.kind)));
  }
}

}  // namespace

valueShape shapeOfType(const mms::TypeSpec& t, model::ObjectReference ref) {
  valueShape shape{t.kind, 0, std::move(ref)};
  // The sign of the size is dropped, so 13 and -13 both give 13 bits. Other kinds keep 0.
  if (t.kind == mms::Type::BitString) shape.bits = static_cast<uint32_t>(t.size < 0 ? -t.size : t.size);
  for (const mms::Component& c : t.components) shape.members.push_back(c.name);
  return shape;
}

// ctlModel, orCat and AddCause are known by the attribute name alone. stVal and ctlVal occur in
// many data objects, so the object's name has to match as well; under other objects they take
// numbers only.
std::span<const enumName> enumNamesFor(const model::ObjectReference& ref) {
  const std::string_view attr = lastName(ref, 0), obj = lastName(ref, 1);
  if (attr == "ctlModel") return kCtlModel;
  if (attr == "orCat") return kOrCat;
  if (attr == "AddCause" || attr == "addCause") return addCauseNames();
  if (attr == "stVal" || attr == "ctlVal") {
    if (obj == "Beh" || obj == "Mod") return kBehaviour;
    if (obj == "Health") return kHealth;
  }
  return {};
}

std::optional<std::string_view> enumNameOf(std::span<const enumName> names, int64_t n) {
  for (const auto& e : names) {
    if (e.value == n) return e.name;
  }
  return std::nullopt;
}

// Name and length must both fit, and an unknown length of 0 counts as fitting. An stVal of 5 bits
// therefore has no named bits, while one of unknown length is taken as Dbpos.
bitNames bitNamesFor(const valueShape& shape) {
  if (shape.kind != mms::Type::BitString) return bitNames::None;
  const std::string_view attr = lastName(shape.ref, 0);
  if (attr == "q" && (shape.bits == 0 || shape.bits == 13)) return bitNames::Quality;
  if (attr == "stVal" && (shape.bits == 0 || shape.bits == 2)) return bitNames::Dbpos;
  if (attr == "ctlVal" && (shape.bits == 0 || shape.bits == 2)) return bitNames::Tcmd;
  return bitNames::None;
}

qualityNames nameQuality(const mms::Value& v) {
  qualityNames q;
  q.validity = std::string(kValidity[twoBits(v)]);
  for (uint32_t i = 0; i < kQualityFlags.size(); ++i) {
    // Flags start after the two validity bits, the reverse of parseBits(): bit 7 belongs to flag
    // 5, oldData.
    if (v.Bit(i + 2)) q.flags.emplace_back(kQualityFlags[i]);
  }
  return q;
}

// twoBits() gives 0 to 3, so the index cannot leave the four entries.
std::string_view nameDbpos(const mms::Value& v) { return kDbpos[twoBits(v)]; }
std::string_view nameTcmd(const mms::Value& v) { return kTcmd[twoBits(v)]; }

Result<mms::Value> parseValue(const valueShape& shape, std::string_view text) {
  auto v = parseRaw(shape, text);
  if (v) return v;
  const std::string syntax = valueSyntax(shape);
  // Structures other than an analogue value and unsupported kinds have no syntax to suggest; their
  // error goes back unchanged.
  if (syntax.empty()) return v;
  return Fail(Error(v.error().Text() + "; expected " + syntax, v.error()));
}

std::string valueSyntax(const valueShape& shape) {
  switch (shape.kind) {
    case mms::Type::Boolean: return "true or false (or 1/0, t/f)";
    case mms::Type::Integer: {
      auto names = enumNamesFor(shape.ref);
      if (names.empty()) return "a whole number";
      return "a whole number or one of " + joinNames(names);
    }
    case mms::Type::Unsigned: return "a whole number from 0 to 4294967295";
    case mms::Type::Float32:
    case mms::Type::Float64: return "a number such as 1.5 or -2e3";
    case mms::Type::VisibleString:
    case mms::Type::MMSString: return "any text";
    case mms::Type::BitString: {
      std::string digits = shape.bits != 0 ? fmt::format("{} binary digits, bit 0 first", shape.bits)
                                          : std::string("binary digits, bit 0 first");
      switch (bitNamesFor(shape)) {
        case bitNames::Quality: {
          std::string flags;
          for (auto f : kQualityFlags) flags += "|" + std::string(f);
          // Each flag was added with a leading "|", so the first character is cut off.
          return digits + ", or good, invalid, reserved or questionable and flags joined by | (" + flags.substr(1) + ")";
        }
        case bitNames::Dbpos: return digits + ", or intermediate-state, off, on or bad-state";
        case bitNames::Tcmd: return digits + ", or stop, lower or higher";
        case bitNames::None: return digits;
      }
      return digits;
    }
    case mms::Type::OctetString: return "hexadecimal octets such as 01ab or 01:ab";
    case mms::Type::Structure:
      if (!analogue(shape)) return "";
      // Only i on its own asks for a whole number, the same condition under which parseAnalogue()
      // uses ParseInt().
      return shape.members.size() == 1 && shape.members[0] == "i" ? "a whole number (the analogue value)"
                                                                 : "a number such as 1.5 (the analogue value)";
    case mms::Type::UTCTime:
    case mms::Type::BinaryTime: return "a time such as 2024-05-01T12:00:00Z or 2024-05-01T14:00:00.5+02:00, or now";
    default: return "";
  }
}

}  // namespace ostrel::explorer
