// Whether a value that a client writes fits an attribute of the model
// (IEC 61850-8-1 mapping of the attribute's type): the MMS kind, the exact
// length of a bit string, the longest octet or character string, the range
// of a number and the values of an enumeration; member by member for a
// structure, element by element for an array.
//
// Internal to the server; reads the attribute only (call with the model
// locked).
#pragma once

#include <optional>

#include "model/nodes.hpp"
#include "value/value.hpp"

namespace ostrel::server {

// Nothing when v fits a; type-inconsistent when its kind, structure or size
// does not; object-value-invalid when a number lies outside its type's range
// or an enumeration's values.
[[nodiscard]] std::optional<mms::DataAccessError> conformity(const model::DataAttribute& a, const mms::Value& v);

// True when a, or any member of it, is read-only by its valKind (RO).
[[nodiscard]] bool readOnly(const model::DataAttribute& a);

// Stores v into a: a leaf (or an array of a basic type) takes v, a
// structure its members one by one (v must fit a: conformity gives
// nothing). Not for an array of structures, whose elements the model keeps
// in no value.
void store(model::DataAttribute& a, mms::Value&& v);

}  // namespace ostrel::server
