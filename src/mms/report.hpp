// The unconfirmed MMS InformationReport (ISO 9506-2), both directions: a
// server sends IEC 61850 reports, command terminations and LastApplError
// as information reports; the client connection decodes them and hands
// them to its report handler. Views and encoded lists as in services.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "mms/services.hpp"

namespace ostrel::mms {

// informationReport [0] { variableAccessSpecification (listOfVariable [0]
// or variableListName [1]), listOfAccessResult [0] { AccessResult... } }.
struct InformationReport {
  VariableAccessSpecification variableAccessSpecification;
  AccessResults listOfAccessResult;

  friend bool operator==(const InformationReport&, const InformationReport&) = default;
};

// The informationReport [0] element (the unconfirmed service element that
// an unconfirmed-PDU carries).
[[nodiscard]] asn1::Element Encode(const InformationReport& r);

// Decodes the octets of an unconfirmed-PDU's content, which must start with
// informationReport [0] (anything else: "mms: unconfirmed service <tag> is
// not an information report"). Lenient, so that the values of a report
// reach the application even when its names do not decode: a variable
// access (list of variables or list name) that cannot be read at all fails; one of another
// form, or a list name that does not decode, reads as an empty list of
// variables; entries of the list decode as in a Read. Without a list of
// access results the report has no results.
[[nodiscard]] Status DecodeUnconfirmed(std::span<const uint8_t> content, InformationReport& out);

// "domain/item", or the item alone for a VMD-specific name; for logs and
// display.
[[nodiscard]] std::string NameText(ObjectName n);

}  // namespace ostrel::mms
