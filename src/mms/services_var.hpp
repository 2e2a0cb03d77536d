// Client side of the MMS variable services (ISO 9506-2) that an IEC 61850
// client uses to find, read and write variables: Identify, GetNameList,
// Read, Write, GetVariableAccessAttributes, Read of a named variable list
// and GetNamedVariableListAttributes.
//
// Request builders return the confirmed-service request element; response
// parsers take the octets after the invoke identifier of the
// confirmed-ResponsePDU (they start with the service's response element).
// See services.hpp for ownership. A response element with another tag than
// expected fails with the decoder's "asn1: unexpected element" error, one
// cut short with the decoder's error; octets after the response element are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "mms/services.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

// ---- Identify ----

struct IdentifyResult {
  std::string vendor;
  std::string model;
  std::string revision;
};

// identify [2] primitive, empty: 82 00.
[[nodiscard]] asn1::Element IdentifyRequest();
// [2] { vendorName [0], modelName [1], revision [2] }; a missing one is empty.
[[nodiscard]] Result<IdentifyResult> ParseIdentifyResponse(std::span<const uint8_t> response);

// ---- GetNameList ----

// The ISO 9506 basic object classes that the system asks for.
inline constexpr int kObjectClassNamedVariable = 0;
inline constexpr int kObjectClassNamedVariableList = 2;
inline constexpr int kObjectClassDomain = 9;

using NameListPage = Page<std::string>;

// getNameList [1] { objectClass [0] { basicObjectClass [0] class },
// objectScope [1] { domainSpecific [1] domain | vmdSpecific [0] NULL when
// the domain is empty }, continueAfter [2] (when given) }. The texts are
// referenced.
[[nodiscard]] asn1::Element GetNameListRequest(int objectClass, std::string_view domain,
                                               std::optional<std::string_view> continueAfter);
// [1] { listOfIdentifier [0] { VisibleString... }, moreFollows [1] }: the
// names in order; a missing moreFollows counts as true.
[[nodiscard]] Result<NameListPage> ParseGetNameListResponse(std::span<const uint8_t> response);
// All names of a list, asked for page by page (CollectPages): fetch builds
// GetNameListRequest with the continueAfter it is given, sends it and parses
// the answer.
[[nodiscard]] Result<std::vector<std::string>> CollectNameList(const PageFetch<std::string>& fetch);

// ---- Read ----

// read [4] { variableAccessSpecification [1] { listOfVariable [0] {
// VariableEntry(domain, item)... } } }, the items in order, all in one
// domain. No item: "mms: Read requires at least one item".
[[nodiscard]] Result<asn1::Element> ReadRequest(std::string_view domain, std::span<const std::string> items);
// read [4] { variableListName [1] { ObjectName of the list } } wrapped as
// above: the members of a named variable list, in list order.
[[nodiscard]] asn1::Element ReadNamedVariableListRequest(std::string_view domain, std::string_view listName);
// The answer to both reads: [4] { variableAccessSpecification [0]
// (optional, skipped), listOfAccessResult [1] { AccessResult... } }: one
// value per result in order, a failure as a data-access-error value. One
// undecodable result fails the whole read.
[[nodiscard]] Result<std::vector<Value>> parseReadResponse(std::span<const uint8_t> response);

// ---- Write ----

// The result of writing one variable: no value for success, else the
// DataAccessError the server gave.
using WriteResult = std::optional<DataAccessError>;

// write [5] { listOfVariable [0] { VariableEntry... }, listOfData [0] {
// Data... } }, items and values in the same order. The values are
// referenced (see DataElement). Different counts: "mms: Write items/values
// length mismatch"; a value without a Data encoding (absent, or of kind
// none): "mms: Write value %d has no Data encoding" with its index.
[[nodiscard]] Result<asn1::Element> WriteRequest(std::string_view domain, std::span<const std::string> items,
                                                 std::span<const Value> values);
// [5] { one element per item }: failure [0] gives the DataAccessError (its
// code as unsigned, truncated to 8 bits), anything else success. The
// results come back as the server sent them, so there may be fewer (or more)
// than items.
[[nodiscard]] Result<std::vector<WriteResult>> ParseWriteResponse(std::span<const uint8_t> response);

// ---- GetVariableAccessAttributes ----

// getVariableAccessAttributes [6] { name [0] { ObjectName } }.
[[nodiscard]] asn1::Element GetVariableAccessAttributesRequest(std::string_view domain, std::string_view item);
// [6] { mmsDeletable [0] (skipped), address [1] (skipped), typeSpecification
// [2] { TypeSpecification } }: the decoded type (DecodeTypeSpec).
[[nodiscard]] Result<TypeSpec> ParseGetVariableAccessAttributesResponse(std::span<const uint8_t> response);

// ---- GetNamedVariableListAttributes ----

// getNamedVariableListAttributes [12] { ObjectName of the list }.
[[nodiscard]] asn1::Element GetNamedVariableListAttributesRequest(std::string_view domain,
                                                                  std::string_view listName);
// [12] { mmsDeletable [0] (skipped), listOfVariable [1] { SEQUENCE { [0] {
// ObjectName }, alternate access (ignored) }... } }: the members in order.
// A member of any other form fails the whole call.
[[nodiscard]] Result<std::vector<VarRef>> ParseGetNamedVariableListAttributesResponse(
    std::span<const uint8_t> response);

}  // namespace ostrel::mms
