// MMS TypeSpecification (ISO 9506-2): the shape of a named variable, as
// answered by GetVariableAccessAttributes.
//
// The server describes each variable it serves with a TypeSpec and encodes
// it with BER; the client decodes the server's answer with DecodeTypeSpec
// and builds empty values of that shape with DefaultValue.
//
// Wire layout (context-specific tags): [1] array { [0] packed (ignored),
// [1] numberOfElements, [2] { element type } }; [2] structure { [0] packed
// (ignored), [1] { SEQUENCE { [0] componentName, [1] { component type } }... } };
// [3] boolean; [4] bit-string (size, signed); [5] integer and [6] unsigned
// (size, unsigned); [7] floating-point { INTEGER format width, INTEGER
// exponent width }; [9] octet-string, [10] visible-string, [16] mms-string
// (size, signed); [11] generalized-time; [12] binary-time; [17] utc-time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

struct TypeSpec;

// One component of a structure type. Copying copies the component's type.
struct Component {
  // Empty when the sender gave none.
  std::string name;
  std::unique_ptr<TypeSpec> type;

  Component() = default;
  Component(std::string n, TypeSpec s);
  Component(const Component& o);
  Component& operator=(const Component& o);
  Component(Component&&) noexcept = default;
  Component& operator=(Component&&) noexcept = default;
  ~Component();
};

// An MMS type description. A plain value: copying copies the whole tree.
struct TypeSpec {
  // The kind described.
  Type kind = Type::None;
  // Bits of a bit-string (negative: variable length up to the magnitude),
  // bits of an integer or unsigned, octets of an octet-string, characters
  // of a visible-string or mms-string (negative: variable); else unused.
  int64_t size = 0;
  // Number of elements of an array.
  uint32_t elements = 0;
  // Element type of an array.
  std::unique_ptr<TypeSpec> element;
  // Components of a structure, in order.
  std::vector<Component> components;

  TypeSpec() = default;
  TypeSpec(const TypeSpec& o);
  TypeSpec& operator=(const TypeSpec& o);
  TypeSpec(TypeSpec&&) noexcept = default;
  TypeSpec& operator=(TypeSpec&&) noexcept = default;
  ~TypeSpec();

  // A type of a kind without members (boolean, integer of `size` bits, ...).
  static TypeSpec Of(Type kind, int64_t size = 0);
  // An array of n elements of type element.
  static TypeSpec ArrayOf(uint32_t n, TypeSpec element);
  // A structure of these components.
  static TypeSpec StructOf(std::vector<Component> components);

  // The TypeSpecification element, or nullopt for the kinds none,
  // data-access-error and unknown codes. Sizes, element count and
  // components are taken as they stand. Component names are referenced:
  // this TypeSpec must stay unchanged until the element is encoded.
  [[nodiscard]] std::optional<asn1::Element> BER() const;

  // A new value of this shape: arrays of Elements default elements,
  // structures of their components' defaults (names are not kept), false,
  // 0, all-zero bit strings of |size| bits, empty strings, a zero
  // binary-time (6 octets) and utc-time (8 octets); absent for none and
  // data-access-error.
  [[nodiscard]] Value DefaultValue() const;

  friend bool operator==(const TypeSpec& a, const TypeSpec& b);
};

// The deepest nesting of a decoded type: the outermost type is at depth 0;
// a type at depth 33 is rejected.
inline constexpr int kMaxTypeDepth = 32;
// The most values (plus bit-string octets) that the default value of a
// decoded type may take. A peer's numberOfElements and sizes are otherwise
// unbounded, and DefaultValue would try to build whatever they describe.
inline constexpr uint64_t kMaxTypeValues = 1u << 20;

// Reads one complete TypeSpecification element from octets (trailing octets
// are ignored). Errors: those of the decoder and primitive decoders
// unchanged; "mms: type nesting exceeds 32: ...", "mms: type specification
// tag <tag>: ...", "mms: unsupported type specification tag [<n>]: ...",
// "mms: type specification too large: ...".
[[nodiscard]] Result<TypeSpec> DecodeTypeSpec(std::span<const uint8_t> octets);

}  // namespace ostrel::mms
