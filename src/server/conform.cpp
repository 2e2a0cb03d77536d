#include "server/conform.hpp"

#include "model/btype.hpp"

namespace ostrel::server {

namespace {

using mms::DataAccessError;
using mms::Type;

constexpr std::optional<DataAccessError> kFits = std::nullopt;
constexpr std::optional<DataAccessError> kTypeInconsistent = DataAccessError::TypeInconsistent;
constexpr std::optional<DataAccessError> kValueInvalid = DataAccessError::ObjectValueInvalid;

// One basic value against the basic type of attribute a (kind: the kind it
// must have; sample: a value of the attribute, for the length of a bit
// string that the schema does not give).
std::optional<DataAccessError> basic(const model::DataAttribute& a, Type kind, const mms::Value& sample,
                                     const mms::Value& v) {
  if (kind == Type::None) return kFits;  // a hand-made attribute of no kind takes anything
  if (v.Type() != kind) return kTypeInconsistent;
  const model::BasicType* bt = model::FindBasicType(a.bType);
  switch (kind) {
    case Type::BitString: {
      uint32_t bits = bt != nullptr ? bt->bits : 0;
      if (bits == 0 && sample.Type() == Type::BitString) bits = sample.BitLen();
      return bits != 0 && v.BitLen() != bits ? kTypeInconsistent : kFits;
    }
    case Type::OctetString:
    case Type::VisibleString:
    case Type::MMSString:
      return bt != nullptr && bt->maxLen != 0 && v.Bytes().size() > bt->maxLen ? kTypeInconsistent : kFits;
    case Type::Integer:
      if (a.enumType) return a.enumType->Has(v.Int64()) ? kFits : kValueInvalid;
      return bt != nullptr && (v.Int64() < bt->min || v.Int64() > bt->max) ? kValueInvalid : kFits;
    case Type::Unsigned:
      return bt != nullptr && (v.Uint64() < static_cast<uint64_t>(bt->min) || v.Uint64() > static_cast<uint64_t>(bt->max))
                 ? kValueInvalid
                 : kFits;
    default:
      return kFits;
  }
}

std::optional<DataAccessError> members(const model::DataAttribute& a, const mms::Value& v) {
  if (v.Type() != Type::Structure || v.Len() != a.children.size()) return kTypeInconsistent;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (auto bad = conformity(a.children[i], v.Index(i))) return bad;
  }
  return kFits;
}

}  // namespace

std::optional<DataAccessError> conformity(const model::DataAttribute& a, const mms::Value& v) {
  const bool array = a.kind == Type::Array;
  if (!array) {
    if (!a.children.empty()) return members(a, v);
    const Type kind = a.kind != Type::None ? a.kind : a.value.Type();
    return basic(a, kind, a.value, v);
  }
  // An array of a.count elements: of structures described by the children,
  // or of the basic type whose elements the value holds.
  if (v.Type() != Type::Array) return kTypeInconsistent;
  const size_t count = a.count != 0 ? a.count : a.value.Len();
  if (v.Len() != count) return kTypeInconsistent;
  const model::BasicType* bt = model::FindBasicType(a.bType);
  const mms::Value none;
  const mms::Value& sample = a.value.Len() > 0 ? a.value.Index(0) : none;
  const Type elementKind = bt != nullptr ? bt->kind : sample.Type();
  for (size_t i = 0; i < v.Len(); ++i) {
    auto bad = a.children.empty() ? basic(a, elementKind, sample, v.Index(i)) : members(a, v.Index(i));
    if (bad) return bad;
  }
  return kFits;
}

bool readOnly(const model::DataAttribute& a) {
  if (a.valKind == model::ValKind::RO) return true;
  for (const auto& c : a.children) {
    if (readOnly(c)) return true;
  }
  return false;
}

void store(model::DataAttribute& a, mms::Value&& v) {
  if (a.children.empty()) {
    a.value = std::move(v);
    return;
  }
  for (size_t i = 0; i < a.children.size() && i < v.Len(); ++i) store(a.children[i], v.Index(i).Clone());
}

}  // namespace ostrel::server
