// The BER encoding of MMS Data (ISO 9506-2) as used by IEC 61850-8-1, and
// the AccessResult of read responses and information reports.
//
// Data tags (context-specific): [1] array, [2] structure, [3] boolean,
// [4] bit-string, [5] integer, [6] unsigned, [7] floating-point,
// [9] octet-string, [10] visible-string, [11] generalized-time,
// [12] binary-time, [16] mMSString, [17] utc-time. AccessResult is either
// the failure [0] (a DataAccessError code as unsigned) or a Data element.
#pragma once

#include <optional>
#include <vector>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/error.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

// The deepest nesting of decoded Data: the outermost element is at depth 0,
// members of an array or structure one deeper; a member at depth 33 is
// rejected.
inline constexpr int kMaxDataDepth = 32;

// The Data element of a value, or nullopt for an absent value, a value of
// kind none and unknown kinds. A data-access-error value gives the failure
// alternative [0] of AccessResult. Members of an array or structure whose
// own element is absent are left out.
//
// The payload octets are referenced, not copied: the value must stay where
// it is and unchanged until the element has been encoded. An array or
// structure gives one generated element whose members are written straight
// from the value when it is encoded (it has no child elements of its own).
[[nodiscard]] std::optional<asn1::Element> DataElement(const Value& v);

// Appends DataElement(v) to the constructed element parent, built in place
// (nothing for a value without one). The same as parent.Add(DataElement(v)),
// without moving the element; for building long lists of results.
void AddData(asn1::Element& parent, const Value& v);

// Elements for encoders that write Data straight from their own data
// structures instead of from a Value: an empty structure [2] to add member
// Data elements to, a boolean [3], and the failure alternative [0] of
// AccessResult with e's code.
[[nodiscard]] asn1::Element StructureElement();
[[nodiscard]] asn1::Element BooleanElement(bool b);
[[nodiscard]] asn1::Element FailureElement(DataAccessError e);

// Reads one Data element. The decoded value owns its octets (they are copied
// out of the received buffer). Errors: those of the decoder and the
// primitive decoders unchanged; "mms: data nesting exceeds 32: ...",
// "mms: data with tag <tag>: ...", "mms: binary-time of <n> octets: ...",
// "mms: UtcTime needs 8 octets, got <n>", "mms: unsupported data tag [<n>]: ...".
[[nodiscard]] Result<Value> DecodeData(asn1::Decoder& d);

// Reads one AccessResult: a data-access-error value for the failure
// alternative [0] (the low 8 bits of its unsigned code), else DecodeData.
[[nodiscard]] Result<Value> DecodeAccessResult(asn1::Decoder& d);

// Reads AccessResults until d is exhausted (a listOfAccessResult of a read
// response or an information report) and appends them to out, which grows
// as they decode (never ahead of them by more than a few). The first error
// ends the reading; out then holds the results before it.
[[nodiscard]] Status DecodeAccessResults(asn1::Decoder& d, std::vector<Value>& out);

}  // namespace ostrel::mms
