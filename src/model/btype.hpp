// The basic types of the IEC 61850 schema (SCL bType) as the IEC 61850-8-1
// mapping puts them into MMS: the kind of data, the length of a bit string,
// the longest string and the range of a number. The SCL loader builds
// attributes from it; the server checks written values against it.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "value/value.hpp"

namespace ostrel::model {

struct BasicType {
  std::string_view name;  // the bType: BOOLEAN, INT8, ..., Dbpos, Tcmd
  mms::Type kind;
  // Bit strings: the exact number of bits; 0 for other kinds.
  uint32_t bits = 0;
  // Octet and character strings: the most octets; 0 for no bound or other kinds.
  uint32_t maxLen = 0;
  // Integers and unsigned numbers: the range (unsigned ones as their
  // 64-bit pattern read unsigned).
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};

// The basic type of that bType, or null for a name the schema does not
// have ("Struct" included: a structure is no basic type).
[[nodiscard]] const BasicType* FindBasicType(std::string_view bType);

// The bType of an attribute (BOOLEAN, Struct, Enum, Dbpos, ...), as the
// pointer to one copy of its text that the process keeps: a model of a
// hundred thousand attributes holds a handful of distinct bTypes, and a
// pointer is a quarter of a string. The names of the schema point into its
// table; any other text is kept on its first use for the rest of the
// process. Reads as a string_view; any thread may make one.
class BTypeName {
 public:
  BTypeName() = default;  // the empty text
  BTypeName(std::string_view text);  // NOLINT(google-explicit-constructor): assigned like a string
  BTypeName(const char* text) : BTypeName(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  BTypeName(const std::string& text) : BTypeName(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  std::string_view View() const { return *text_; }
  operator std::string_view() const { return *text_; }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_->empty(); }

  friend bool operator==(const BTypeName& a, std::string_view b) { return a.View() == b; }
  friend std::ostream& operator<<(std::ostream& out, const BTypeName& b) { return out << b.View(); }

 private:
  static constexpr std::string_view kEmpty{};
  const std::string_view* text_ = &kEmpty;
};

}  // namespace ostrel::model

template <>
struct fmt::formatter<ostrel::model::BTypeName> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const ostrel::model::BTypeName& b, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(b.View(), ctx);
  }
};
