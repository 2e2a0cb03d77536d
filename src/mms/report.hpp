// The content of an unconfirmed MMS InformationReport (ISO 9506-2), as the
// client connection hands it to its report handler. IEC 61850 reports
// travel as information reports whose values carry the report's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "value/value.hpp"

namespace ostrel::mms {

// One decoded information report. Only values matter to IEC 61850
// reporting; the names are decoded for display and logs.
struct InformationReport {
  // The variable list name of a report sent by list name: the item of a
  // VMD-specific name ("RPT"), or "domain/item" of a domain-specific one.
  // Empty for a report sent as a list of variables.
  std::string listName;
  // For a report sent as a list of variables: one name per variable, in
  // order, written as listName is ("" for a variable not given by name).
  std::vector<std::string> varNames;
  // The access results in order: data, or data-access-error values.
  std::vector<Value> values;
  // The list name, or every variable name, is VMD-specific.
  bool isVMDNamed = false;
};

// Decodes the content of informationReport [0]: which variables it carries
// (listOfVariable [0] or variableListName [1]), then the optional
// listOfAccessResult [0]. A variable list that cannot be read
// drops the report (nullopt). Without a list of access results the report
// has no values; the first access result that fails to decode ends the list
// and the values before it are kept. Names that fail to decode are left
// empty without dropping the report.
[[nodiscard]] std::optional<InformationReport> parseInformationReport(std::span<const uint8_t> content);

// The information report carried by the content of an unconfirmed-PDU [3]:
// its first element must be informationReport [0] constructed (parsed with
// parseInformationReport); anything else gives nullopt.
[[nodiscard]] std::optional<InformationReport> ParseUnconfirmedReport(std::span<const uint8_t> content);

}  // namespace ostrel::mms
