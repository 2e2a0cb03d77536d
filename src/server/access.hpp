// The IEC 61850-8-1 mapping of the model tree onto MMS named variables, as
// the server's request handlers use it: each logical device is a domain,
// every logical node, FC group, data object and data attribute a variable
// whose item joins the path with "$" (LN, LN$FC, LN$FC$DO, LN$FC$DO$SDO...
// $DA$BDA...).
//
// Internal to the server. Every function reads (or, for the write
// resolution, hands out a mutable pointer into) the model: call it with the
// server's model lock held, shared or exclusive as the caller's operation
// requires. Elements returned here reference the model's values and names:
// encode them before the lock is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::server {

namespace detail {

// A list of names in one buffer (no allocation per name): the class-0
// (named variable) names of a domain in the order the name list gives them,
// or a short list a request builds. Index adds a table of the position of
// each name (its first occurrence) for continue-after; without it Find
// searches. Immutable once built; the domain's list is shared with
// GetNameList calls that page through it after the model lock is released.
class nameList {
 public:
  void Reserve(size_t names, size_t bytes);
  void Add(std::string_view name);
  // Builds the position table; call after the last Add.
  void Index();

  [[nodiscard]] size_t Size() const { return ends_.size(); }
  [[nodiscard]] std::string_view Name(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  // The position of the first occurrence of name, or nothing.
  [[nodiscard]] std::optional<size_t> Find(std::string_view name) const;

 private:
  std::string text_;            // the names back to back
  std::vector<uint32_t> ends_;  // where each name ends in text_
  // Open addressing, linear probing: position + 1, 0 for a free slot; the
  // size is a power of two at least 1.5 times the number of names.
  std::vector<uint32_t> slots_;
};

struct domainIndex {
  model::LogicalDevice* ld = nullptr;
  // Logical nodes by name; the first node of a name wins.
  std::unordered_map<std::string_view, model::LogicalNode*> nodes;

  // The class-0 name list, built on first use (under the model lock,
  // shared or exclusive): a server starts without paying for the lists of
  // domains that nobody browses.
  [[nodiscard]] const std::shared_ptr<const nameList>& Names() const;

 private:
  mutable std::once_flag namesOnce_;
  mutable std::shared_ptr<const nameList> names_;
};

// Lookup structures over the model's structure (devices, nodes, data
// objects and attributes; not values, not datasets). Rebuilt whenever the
// structure changes, under the exclusive model lock.
struct modelIndex {
  // By domain name; the first device of a name wins.
  std::unordered_map<std::string_view, domainIndex> domains;
};

std::unique_ptr<modelIndex> buildIndex(model::Model& m);

}  // namespace detail

// ---- names ----

// The name list of a domain (GetNameList class 0), in order: per logical
// node its name, then per FC of the node (in FC order) LN$FC, the data
// objects that have the FC, their attributes and sub-objects of that FC.
[[nodiscard]] std::vector<std::string> namesForDomain(const model::LogicalDevice& ld);
// The same names as a list with its position table.
[[nodiscard]] detail::nameList domainNames(const model::LogicalDevice& ld);

// The domain of that name, or null.
[[nodiscard]] const detail::domainIndex* findDomain(const detail::modelIndex& ix, std::string_view domain);

// The logical node named by the part of item before the first "$" (the
// whole item when there is none), or null.
[[nodiscard]] model::LogicalNode* splitLN(const detail::domainIndex& d, std::string_view item);


// ---- reads ----

// What a read item names inside its logical node.
struct readTarget {
  enum class Kind : uint8_t { None, FCGroup, Object, Attribute };
  Kind kind = Kind::None;
  model::FC fc = model::FC::None;
  const model::DataObject* object = nullptr;     // Object
  const model::DataAttribute* attribute = nullptr;  // Attribute
  explicit operator bool() const { return kind != Kind::None; }
};

// Resolves item (LN$FC[$DO[$SDO...][$DA[$BDA...]]]) within ln. A logical
// node alone, an unknown FC, a missing object or attribute, or a data
// object without attributes of the FC resolve to nothing.
[[nodiscard]] readTarget resolveTarget(const model::LogicalNode& ln, std::string_view item);

// The value of a node as a Read gives it (copies of the stored values): a
// structure for an FC group or a data object, the attribute's value (false
// when it has none) for a leaf. Nothing when the item does not resolve.
[[nodiscard]] std::optional<mms::Value> resolveRead(const model::LogicalNode& ln, std::string_view item);
[[nodiscard]] std::optional<mms::Value> doValue(const model::DataObject& o, model::FC fc);
[[nodiscard]] mms::Value daValue(const model::DataAttribute& a);

// The MMS Data element of what t names, encoded straight from the model
// (the same octets as the Data of the value resolveRead gives).
[[nodiscard]] asn1::Element targetElement(const model::LogicalNode& ln, const readTarget& t);

// ---- writes ----

// The attribute item (LN$FC$DO[$SDO...]$DA[$BDA...]) names, a leaf or a
// structure, or null.
[[nodiscard]] model::DataAttribute* resolveWrite(model::LogicalNode& ln, std::string_view item);

// ---- types ----

// The type of the variable item names within ln, or nothing.
[[nodiscard]] std::optional<mms::TypeSpec> typeSpecFor(const model::LogicalNode& ln, std::string_view item);
// The type a leaf attribute's current value gives it.
[[nodiscard]] mms::TypeSpec valueType(const mms::Value& v);

// ---- datasets ----

// The MMS name of one dataset member.
using dsMember = model::MMSName;

// The members of the dataset named (domain, LN$name), in entry order;
// nothing when the device, node or dataset is missing or the dataset has no
// entries.
[[nodiscard]] std::optional<std::vector<dsMember>> datasetMembers(const model::Model& m, std::string_view domain,
                                                                 std::string_view item);

// ---- control items ----

// A control item: at least four "$"-parts, the second "CO", and a part
// from the fourth on that is SBO, SBOw, Oper or Cancel (the last such part
// is the phase; the parts before it name the object).
struct controlItem {
  std::string_view phase;
  std::string_view object;  // LN$CO$DO[$SDO...]
};
[[nodiscard]] std::optional<controlItem> parseControlItem(std::string_view item);
// The control reference: domain "/" LN, then each part after CO preceded by ".".
[[nodiscard]] model::ObjectReference controlRef(std::string_view domain, std::string_view object);

}  // namespace ostrel::server
