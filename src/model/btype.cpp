/*
 * Holds the table of schema basic types and the store behind BTypeName. A name is looked up in the
 * table first; only text not found there goes into a map shared by all threads under a mutex.
 * Either way BTypeName ends up with a pointer to a string_view that stays put.
 */
#include "model/btype.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace ostrel::model {

namespace {

using mms::Type;

// Fields left out keep the defaults of BasicType, so INT64 and INT128 both get the full int64_t
// range. The -1 of INT64U is the pattern of 2^64-1 when read unsigned. BTypeName points at these
// name fields, so the table must keep static storage.
constexpr BasicType kBasicTypes[] = {
    {"BOOLEAN", Type::Boolean},
    {"INT8", Type::Integer, 0, 0, -128, 127},
    {"INT16", Type::Integer, 0, 0, -32768, 32767},
    {"INT24", Type::Integer, 0, 0, -(int64_t{1} << 23), (int64_t{1} << 23) - 1},
    {"INT32", Type::Integer, 0, 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
    {"INT64", Type::Integer},
    {"INT128", Type::Integer},
    // An enumeration's range is its EnumType (DataAttribute::enumType).
    {"Enum", Type::Integer},
    {"INT8U", Type::Unsigned, 0, 0, 0, 255},
    {"INT16U", Type::Unsigned, 0, 0, 0, 65535},
    {"INT24U", Type::Unsigned, 0, 0, 0, (int64_t{1} << 24) - 1},
    {"INT32U", Type::Unsigned, 0, 0, 0, std::numeric_limits<uint32_t>::max()},
    {"INT64U", Type::Unsigned, 0, 0, 0, -1},
    {"FLOAT32", Type::Float32},
    {"FLOAT64", Type::Float64},
    {"Octet6", Type::OctetString, 0, 6},
    {"Octet16", Type::OctetString, 0, 16},
    {"Octet64", Type::OctetString, 0, 64},
    {"EntryID", Type::OctetString, 0, 8},
    {"VisString32", Type::VisibleString, 0, 32},
    {"VisString64", Type::VisibleString, 0, 64},
    {"VisString65", Type::VisibleString, 0, 65},
    {"VisString129", Type::VisibleString, 0, 129},
    {"VisString255", Type::VisibleString, 0, 255},
    {"ObjRef", Type::VisibleString, 0, 129},
    {"Currency", Type::VisibleString, 0, 3},
    {"Unicode255", Type::MMSString, 0, 255},
    {"Timestamp", Type::UTCTime},
    {"EntryTime", Type::BinaryTime},
    {"Quality", Type::BitString, 13},
    {"OptFlds", Type::BitString, 10},
    {"TrgOps", Type::BitString, 6},
    {"Check", Type::BitString, 2},
    {"Dbpos", Type::BitString, 2},
    {"Tcmd", Type::BitString, 2},
};

}  // namespace

// The match is exact, case included.
const BasicType* FindBasicType(std::string_view bType) {
  for (const BasicType& b : kBasicTypes) {
    if (b.name == bType) return &b;
  }
  return nullptr;
}

BTypeName::BTypeName(std::string_view text) {
  // The member initialiser has already pointed text_ at kEmpty.
  if (text.empty()) return;
  if (const BasicType* b = FindBasicType(text)) {
    text_ = &b->name;
    return;
  }
  // Every other text (Struct, the bTypes the server gives its own
  // attributes), once; never freed, so that a name outlives every model.
  static std::mutex mu;
  // Map nodes do not move when others are added, which keeps the addresses handed out valid.
  static auto* others = new std::map<std::string, std::string_view, std::less<>>();
  std::lock_guard lk(mu);
  auto it = others->find(text);
  if (it == others->end()) {
    it = others->emplace(std::string(text), std::string_view()).first;
    // The view must refer to the key stored in the node, not to text, whose memory belongs to the
    // caller. It is set once, under the lock, so later reads need none.
    it->second = it->first;
  }
  text_ = &it->second;
}

}  // namespace ostrel::model
