// The MMS services (ISO 9506-2) that find, read and write variables and
// named variable lists: Identify, GetNameList, Read, Write,
// GetVariableAccessAttributes, DefineNamedVariableList,
// GetNamedVariableListAttributes and DeleteNamedVariableList, as typed
// requests and responses with their codecs in both directions (see
// services.hpp for the codec functions and who owns what).
#pragma once

#include <cstdint>
#include <memory>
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

// identify [2] NULL: 82 00. Any content a peer sends is ignored.
struct IdentifyRequest {
  friend bool operator==(const IdentifyRequest&, const IdentifyRequest&) = default;
};
// [2] { vendorName [0], modelName [1], revision [2] }; all three are sent, a
// missing one decodes as empty.
struct IdentifyResponse {
  std::string vendor;
  std::string model;
  std::string revision;

  friend bool operator==(const IdentifyResponse&, const IdentifyResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const IdentifyRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, IdentifyRequest& out);
[[nodiscard]] asn1::Element Encode(const IdentifyResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, IdentifyResponse& out);

// ---- GetNameList ----

// getNameList [1] { objectClass [0] { basicObjectClass [0] class },
// objectScope [1] { aaSpecific [2] NULL when aaSpecific, domainSpecific [1]
// domain, or vmdSpecific [0] NULL when the domain is empty },
// continueAfter [2] (when set) }. A scope of another form, or none, decodes
// as an empty domain.
struct GetNameListRequest {
  int64_t objectClass = kObjectClassNamedVariable;
  std::string_view domain;
  std::optional<std::string_view> continueAfter;
  // The names of the association the request is made on.
  bool aaSpecific = false;

  friend bool operator==(const GetNameListRequest&, const GetNameListRequest&) = default;
};
// [1] { listOfIdentifier [0] { VisibleString... }, moreFollows [1] }; a
// missing moreFollows decodes as true (its default).
struct GetNameListResponse {
  std::vector<std::string_view> names;
  bool moreFollows = true;
  // Keeps what names look into alive until encoded; not sent.
  std::shared_ptr<const void> storage;

  friend bool operator==(const GetNameListResponse& a, const GetNameListResponse& b) {
    return a.names == b.names && a.moreFollows == b.moreFollows;
  }
};

[[nodiscard]] asn1::Element Encode(const GetNameListRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, GetNameListRequest& out);
[[nodiscard]] asn1::Element Encode(const GetNameListResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, GetNameListResponse& out);

// All names of a list, asked for page by page (CollectPages): fetch sends
// the GetNameList request with the continueAfter it is given and returns
// the names of the answer.
[[nodiscard]] Result<std::vector<std::string>> CollectNameList(const PageFetch<std::string>& fetch);

// ---- Read ----

// read [4] { specificationWithResult [0] (sent only when true; read
// leniently), variableAccessSpecification [1] { listOfVariable [0] {
// SEQUENCE { name [0] ObjectName }... } or variableListName [1] { ObjectName } } }.
// Another access specification fails with
// "mms: unsupported variable access specification <tag>".
struct ReadRequest {
  bool specificationWithResult = false;
  VariableAccessSpecification variableAccessSpecification;

  friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};
// read [4] { listOfAccessResult [1] { AccessResult... } }. A variable access
// specification in front of the results ([0], optional) is skipped when
// decoding and not sent.
struct ReadResponse {
  AccessResults listOfAccessResult;

  friend bool operator==(const ReadResponse&, const ReadResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const ReadRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, ReadRequest& out);
[[nodiscard]] asn1::Element Encode(const ReadResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, ReadResponse& out);

// The Read of items of one domain (all in the same domain, in order); the
// texts are referenced. No item: "mms: Read requires at least one item".
[[nodiscard]] Result<ReadRequest> ReadItems(std::string_view domain, std::span<const std::string> items);
// The Read of the members of the named variable list (domain, listName).
[[nodiscard]] ReadRequest ReadList(std::string_view domain, std::string_view listName);

// ---- Write ----

// write [5] { listOfVariable [0] { SEQUENCE { name [0] ObjectName }... },
// listOfData [0] { Data... } }. A write through a variable list name is not
// decoded (the first element must be listOfVariable [0]).
struct WriteRequest {
  std::vector<std::optional<ObjectName>> listOfVariable;
  DataList listOfData;

  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};
// The result of writing one variable: no value for success, else the
// DataAccessError.
using WriteResult = std::optional<DataAccessError>;
// write [5] { success [1] NULL or failure [0] code, one per result }. A
// failure's code is read as unsigned and truncated to 8 bits; any other
// element fails the decoding with "mms: write result <tag> is neither
// success nor failure" (it says nothing about whether the write happened).
struct WriteResponse {
  std::vector<WriteResult> results;

  friend bool operator==(const WriteResponse&, const WriteResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const WriteRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, WriteRequest& out);
[[nodiscard]] asn1::Element Encode(const WriteResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, WriteResponse& out);

// The Write of values to items of one domain, pairwise in order; the texts
// are referenced. Different counts: "mms: Write items/values length
// mismatch"; a value without a Data encoding (absent, of kind none, a
// data-access error): "mms: Write value <n> has no Data encoding" with its
// index (leaving it out would pair the later values with the wrong items).
[[nodiscard]] Result<WriteRequest> WriteItems(std::string_view domain, std::span<const std::string> items,
                                              std::span<const Value> values);

// ---- GetVariableAccessAttributes ----

// getVariableAccessAttributes [6] { name [0] { ObjectName } }.
struct GetVariableAccessAttributesRequest {
  ObjectName name;

  friend bool operator==(const GetVariableAccessAttributesRequest&,
                         const GetVariableAccessAttributesRequest&) = default;
};
// [6] { mmsDeletable [0] BOOLEAN, typeSpecification [2] { TypeSpecification } };
// an address [1] in between is skipped. A missing or malformed mmsDeletable
// decodes as false.
struct GetVariableAccessAttributesResponse {
  bool mmsDeletable = false;
  TypeSpec typeSpecification;

  friend bool operator==(const GetVariableAccessAttributesResponse&,
                         const GetVariableAccessAttributesResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const GetVariableAccessAttributesRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, GetVariableAccessAttributesRequest& out);
// A type without a BER encoding (TypeSpec::BER) is sent as an empty
// typeSpecification.
[[nodiscard]] asn1::Element Encode(const GetVariableAccessAttributesResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, GetVariableAccessAttributesResponse& out);

// ---- DefineNamedVariableList ----

// defineNamedVariableList [11] { variableListName ObjectName, listOfVariable
// [0] { SEQUENCE { name [0] ObjectName }... } }. Every member must be named
// by an ObjectName (the decoder's or DecodeObjectName's error otherwise).
struct DefineNamedVariableListRequest {
  ObjectName variableListName;
  std::vector<ObjectName> listOfVariable;

  friend bool operator==(const DefineNamedVariableListRequest&, const DefineNamedVariableListRequest&) = default;
};
// [11] NULL.
struct DefineNamedVariableListResponse {
  friend bool operator==(const DefineNamedVariableListResponse&, const DefineNamedVariableListResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const DefineNamedVariableListRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, DefineNamedVariableListRequest& out);
[[nodiscard]] asn1::Element Encode(const DefineNamedVariableListResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, DefineNamedVariableListResponse& out);

// ---- GetNamedVariableListAttributes ----

// getNamedVariableListAttributes [12] { ObjectName of the list }.
struct GetNamedVariableListAttributesRequest {
  ObjectName variableListName;

  friend bool operator==(const GetNamedVariableListAttributesRequest&,
                         const GetNamedVariableListAttributesRequest&) = default;
};
// [12] { mmsDeletable [0] BOOLEAN, listOfVariable [1] { SEQUENCE { name [0]
// ObjectName, alternate access (ignored) }... } }. A member of any other
// form fails the whole response; a missing or malformed mmsDeletable decodes
// as false.
struct GetNamedVariableListAttributesResponse {
  bool mmsDeletable = false;
  std::vector<ObjectName> listOfVariable;
  // Keeps what the names look into alive until encoded; not sent.
  std::shared_ptr<const void> storage;

  friend bool operator==(const GetNamedVariableListAttributesResponse& a,
                         const GetNamedVariableListAttributesResponse& b) {
    return a.mmsDeletable == b.mmsDeletable && a.listOfVariable == b.listOfVariable;
  }
};

[[nodiscard]] asn1::Element Encode(const GetNamedVariableListAttributesRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, GetNamedVariableListAttributesRequest& out);
[[nodiscard]] asn1::Element Encode(const GetNamedVariableListAttributesResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, GetNamedVariableListAttributesResponse& out);

// ---- DeleteNamedVariableList ----

// deleteNamedVariableList [13] { scopeOfDelete [0] INTEGER (sent unless
// specific, 0; read leniently), listOfVariableListName [1] { ObjectName... }
// (sent when not empty), domainName [2] (sent when not empty) }. The list
// decodes up to the first name that does not decode; the names before it
// are kept.
struct DeleteNamedVariableListRequest {
  int64_t scopeOfDelete = 0;
  std::vector<ObjectName> listOfVariableListName;
  std::string_view domainName;

  friend bool operator==(const DeleteNamedVariableListRequest&, const DeleteNamedVariableListRequest&) = default;
};
// [13] { numberMatched [0], numberDeleted [1] }.
struct DeleteNamedVariableListResponse {
  uint32_t numberMatched = 0;
  uint32_t numberDeleted = 0;

  friend bool operator==(const DeleteNamedVariableListResponse&, const DeleteNamedVariableListResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const DeleteNamedVariableListRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, DeleteNamedVariableListRequest& out);
[[nodiscard]] asn1::Element Encode(const DeleteNamedVariableListResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, DeleteNamedVariableListResponse& out);

}  // namespace ostrel::mms
