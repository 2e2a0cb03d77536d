// Client side of the MMS ReadJournal service (ISO 9506-2) over a time
// range: an IEC 61850 log is an MMS journal, each log entry a journal entry
// whose data lists tagged variable values.
//
// Request builder and response parser as in services.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mms/services.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

// One variable of a journal entry.
struct JournalVariable {
  std::string tag;
  // Absent when the entry carried no value or one that did not decode.
  Value value;
};

// One journal entry.
struct JournalEntry {
  std::vector<uint8_t> entryID;
  // The zero time when the entry gave none or an unreadable one.
  Time occurrenceTime;
  std::vector<JournalVariable> variables;
};

// readJournal [65] { journalName [0] { [1] { VisibleString domain,
// VisibleString journal } }, rangeStartSpecification [1] { startingTime [0]
// start }, rangeStopSpecification [2] { endingTime [0] end } }, the times as
// 6-octet TimeOfDay (milliseconds since midnight UTC, days since
// 1984-01-01). The domain is always sent; the texts are referenced.
[[nodiscard]] asn1::Element ReadJournalRequest(std::string_view domain, std::string_view journal, Time start,
                                               Time end);

// [65] { listOfJournalEntry [0] { SEQUENCE... }, moreFollows [1] }: the
// entries of this one response, in order; moreFollows is not read, so
// entries beyond the first response are not fetched. An element inside
// listOfJournalEntry that is not a SEQUENCE, or an element of an entry that
// cannot be read, fails the call.
//
// An entry: entryIdentifier [0] (copied) and entryContent [2] { occurrenceTime
// [0] (a TimeOfDay of 4 or 6 octets; otherwise the zero time), data [2] {
// listOfVariables [1] { SEQUENCE { variableTag [0] | VisibleString |
// GraphicString, valueSpecification [1] { Data } }... } } }; a SEQUENCE
// directly inside data is one variable too. Within the content the reading
// stops quietly at an unreadable element; a variable with neither tag nor
// value (an empty tag counts as none) is left out.
[[nodiscard]] Result<std::vector<JournalEntry>> ParseReadJournalResponse(std::span<const uint8_t> response);

}  // namespace ostrel::mms
