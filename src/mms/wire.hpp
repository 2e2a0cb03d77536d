// Pieces of the MMS grammar (ISO 9506-2) that several services share, for
// the codecs of this layer only: the tags of ObjectName and
// VariableSpecification and small reading helpers. Layers above speak in
// the typed requests and responses of services*.hpp and report.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mms/services.hpp"

namespace ostrel::mms::wire {

inline constexpr asn1::Tag TagVisibleString = asn1::Tag::Universal(26);

// ObjectName ::= CHOICE { vmd-specific [0], domain-specific [1] SEQUENCE {
// domainId, itemId }, aa-specific [2] }.
inline constexpr asn1::Tag TagVMDSpecific = asn1::Tag::Context(0);
inline constexpr asn1::Tag TagDomainSpecific = asn1::Tag::Context(1, true);
inline constexpr asn1::Tag TagAASpecific = asn1::Tag::Context(2);

// VariableSpecification ::= CHOICE { name [0] ObjectName, ..., invalidated [4] NULL }.
inline constexpr asn1::Tag TagVariableName = asn1::Tag::Context(0, true);
inline constexpr asn1::Tag TagInvalidated = asn1::Tag::Context(4);

// VariableAccessSpecification ::= CHOICE { listOfVariable [0], variableListName [1] }.
inline constexpr asn1::Tag TagListOfVariable = asn1::Tag::Context(0, true);
inline constexpr asn1::Tag TagVariableListName = asn1::Tag::Context(1, true);

// The content of the element at the front of octets, which must carry tag
// (the decoder's "asn1: unexpected element" error otherwise).
[[nodiscard]] Result<asn1::Decoder> open(std::span<const uint8_t> octets, asn1::Tag tag);

// The text of an optional primitive element, empty when it is missing.
[[nodiscard]] Status optionalText(asn1::Decoder& d, asn1::Tag tag, std::string& out);
[[nodiscard]] Status optionalText(asn1::Decoder& d, asn1::Tag tag, std::string_view& out);

// An optional BOOLEAN: def when it is missing, the decoder's error when it
// is malformed.
[[nodiscard]] Result<bool> optionalBool(asn1::Decoder& d, asn1::Tag tag, bool def);
// A BOOLEAN read leniently: true when the first content octet is not zero.
[[nodiscard]] bool lenientBool(std::span<const uint8_t> content);

// Skips an optional element.
[[nodiscard]] Status skipOptional(asn1::Decoder& d, asn1::Tag tag);

// listOfVariable entries: SEQUENCE { name [0] { ObjectName } }, or for an
// entry without name SEQUENCE { invalidated [4] NULL }. The names are
// referenced.
[[nodiscard]] asn1::Element variableEntry(const std::optional<ObjectName>& name);
[[nodiscard]] asn1::Element listOfVariable(asn1::Tag tag, std::span<const std::optional<ObjectName>> names);
[[nodiscard]] asn1::Element listOfVariable(asn1::Tag tag, std::span<const ObjectName> names);

// The name of one listOfVariable entry (the content of its SEQUENCE):
// name [0] { ObjectName } first; anything after it (an alternate access) is
// ignored. Other forms fail with the decoder's error or DecodeObjectName's.
[[nodiscard]] Result<ObjectName> entryName(std::span<const uint8_t> sequence);

// The entries of a listOfVariable content: every element must be a
// SEQUENCE (the decoder's error otherwise). Lenient: an entry whose name
// does not decode is nullopt; strict: it fails the list.
[[nodiscard]] Status lenientEntries(std::span<const uint8_t> content, std::vector<std::optional<ObjectName>>& out);
[[nodiscard]] Status strictEntries(std::span<const uint8_t> content, std::vector<ObjectName>& out);

// A 6-octet TimeOfDay (milliseconds since midnight, days since 1984-01-01)
// and back; a content of 4 or 6 octets reads, any other gives the zero time.
[[nodiscard]] asn1::Element timeOfDay(asn1::Tag tag, Time t);
[[nodiscard]] Time readTimeOfDay(std::span<const uint8_t> content);

}  // namespace ostrel::mms::wire
