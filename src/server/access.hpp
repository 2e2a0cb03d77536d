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

// The class-0 (named variable) names of one domain, in the order the name
// list gives them, with the position of each name (its first occurrence)
// for continue-after. Immutable once built; shared with GetNameList calls
// that page through it after the model lock is released.
struct nameList {
  std::vector<std::string> names;
  std::unordered_map<std::string_view, size_t> pos;
};

struct domainIndex {
  model::LogicalDevice* ld = nullptr;
  std::shared_ptr<const nameList> names;
  // Logical nodes by name; the first node of a name wins.
  std::unordered_map<std::string_view, model::LogicalNode*> nodes;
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

// The domain of that name, or null.
[[nodiscard]] const detail::domainIndex* findDomain(const detail::modelIndex& ix, std::string_view domain);

// The logical node named by the part of item before the first "$" (the
// whole item when there is none), or null.
[[nodiscard]] model::LogicalNode* splitLN(const detail::domainIndex& d, std::string_view item);

// True when the data object or one of its sub-objects has a top-level
// attribute of that FC (the FC set of the object contains fc).
[[nodiscard]] bool hasFC(const model::DataObject& o, model::FC fc);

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
