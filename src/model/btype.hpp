// The basic types of the IEC 61850 schema (SCL bType) as the IEC 61850-8-1
// mapping puts them into MMS: the kind of data, the length of a bit string,
// the longest string and the range of a number. The SCL loader builds
// attributes from it; the server checks written values against it.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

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

}  // namespace ostrel::model
