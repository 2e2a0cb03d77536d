// IEC 61850 object references (LD/LN.DO.DA) and their IEC 61850-8-1 mapping
// onto MMS domain and item names.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "model/fc.hpp"

namespace ostrel::model {

struct MMSName;

// The text of an object reference: the logical-device name, "/", then the
// logical node, data object, sub data objects and attribute path joined by
// "." (IED1LD0/XCBR1.Pos.stVal). Nothing in the text says where the data
// object ends and the attribute begins; only the model knows. Comparison and
// hashing are on the exact text (case-sensitive).
//
// LD, LN and Path return views into this reference; they are not offered on
// temporaries, whose text would be gone before the views are used.
class ObjectReference {
 public:
  ObjectReference() = default;
  explicit ObjectReference(std::string text) : text_(std::move(text)) {}
  explicit ObjectReference(std::string_view text) : text_(text) {}
  explicit ObjectReference(const char* text) : text_(text) {}

  const std::string& String() const noexcept { return text_; }
  bool Empty() const noexcept { return text_.empty(); }

  // The text before the first "/"; the whole text when there is none.
  std::string_view LD() const&;
  std::string_view LD() && = delete;
  // The text after the first "/" split at every "."; empty when there is no
  // "/" (a text ending in "/" gives one empty component).
  std::vector<std::string_view> Path() const&;
  std::vector<std::string_view> Path() && = delete;
  // The first component of Path (the logical node); empty when none.
  std::string_view LN() const&;
  std::string_view LN() && = delete;

  // "model: reference "<name>" must be LD/LN.DO..." when the "/" or either side
  // of it is missing; "model: reference "<name>" has empty component" for a
  // leading, trailing or doubled ".".
  [[nodiscard]] Status Valid() const;

  // This reference extended by "." and name.
  ObjectReference Child(std::string_view name) const;
  // The text before the last "."; empty when there is no ".".
  ObjectReference Parent() const;

  // The MMS domain (the LD) and item name: the logical node, then "$FC"
  // unless fc is 0 or "*", then each further component after a "$".
  MMSName ToMMS(FC fc) const;

  friend bool operator==(const ObjectReference&, const ObjectReference&) = default;
  friend std::strong_ordering operator<=>(const ObjectReference& a, const ObjectReference& b) {
    return a.text_ <=> b.text_;
  }

 private:
  std::string text_;
};

// An MMS domain-specific object name.
struct MMSName {
  std::string domain;
  std::string item;
  friend bool operator==(const MMSName&, const MMSName&) = default;
};

// An object reference with its functional constraint (also the FCDA of a
// dataset member).
struct RefFC {
  ObjectReference ref;
  FC fc = FC::None;
  friend bool operator==(const RefFC&, const RefFC&) = default;
};

// The text as a reference when Valid accepts it, else Valid's error.
[[nodiscard]] Result<ObjectReference> ParseRef(std::string_view text);

// The reference and FC named by an MMS domain and item: the item split at
// "$", its second part taken as the FC when ParseFC accepts it (FC 0
// otherwise), the remaining parts joined by "." after domain and "/".
RefFC FromMMS(std::string_view domain, std::string_view item);

}  // namespace ostrel::model

template <>
struct std::hash<ostrel::model::ObjectReference> {
  size_t operator()(const ostrel::model::ObjectReference& r) const noexcept {
    return std::hash<std::string>()(r.String());
  }
};

template <>
struct fmt::formatter<ostrel::model::ObjectReference> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::model::ObjectReference& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
