// The MMS journal services (ISO 9506-2) ReadJournal and InitializeJournal,
// as typed requests and responses with their codecs in both directions (see
// services.hpp for the codec functions and who owns what). An IEC 61850 log
// is an MMS journal, each log entry a journal entry whose data lists tagged
// variable values. Times travel as 6-octet TimeOfDay (milliseconds since
// midnight UTC, days since 1984-01-01); 4 octets decode too.
#pragma once

#include <cstdint>
#include <optional>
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
  // Absent when the entry carried no value or one that did not decode; not
  // sent when absent.
  Value value;

  friend bool operator==(const JournalVariable&, const JournalVariable&) = default;
};

// One journal entry.
struct JournalEntry {
  std::vector<uint8_t> entryID;
  // The zero time when the entry gave none or an unreadable one.
  Time occurrenceTime;
  std::vector<JournalVariable> variables;

  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// ---- ReadJournal ----

// readJournal [65] { journalName [0] { ObjectName }, rangeStartSpecification
// [1] { startingTime [0] | startingEntry [1] }, rangeStopSpecification [2] {
// endingTime [0] | numberOfEntries [1] }, entryToStartAfter [5] {
// timeSpecification [0], entrySpecification [1] } }, each range part sent
// when set (a time before an entry, when both are). The journal name is
// always sent domain-specific when it has a domain.
struct ReadJournalRequest {
  ObjectName journalName;
  std::optional<Time> startingTime;
  std::optional<std::vector<uint8_t>> startingEntry;
  std::optional<Time> endingTime;
  std::optional<int64_t> numberOfEntries;
  // entryToStartAfter: both parts, or none.
  std::optional<Time> startAfterTime;
  std::vector<uint8_t> startAfterEntry;

  friend bool operator==(const ReadJournalRequest&, const ReadJournalRequest&) = default;
};
// [65] { listOfJournalEntry [0] { SEQUENCE... }, moreFollows [1] } (a
// missing moreFollows decodes as false).
//
// An entry: SEQUENCE { entryIdentifier [0], originatingApplication [1] {
// SEQUENCE {} } (an empty ApplicationReference; skipped when read), entryContent [2] { occurrenceTime [0], data [2] {
// listOfVariables [1] { SEQUENCE { variableTag [0], valueSpecification [1] {
// Data } }... } } } }. Decoding is lenient inside an entry: a SEQUENCE
// directly inside data is one variable too, a tag may also come as a
// VisibleString or GraphicString, an occurrence time of another length gives
// the zero time, the reading of the content stops quietly at an unreadable
// element, and a variable with neither tag nor value (an empty tag counts as
// none) is left out. An element inside listOfJournalEntry that is not a
// SEQUENCE, or an element of an entry that cannot be read, fails.
struct ReadJournalResponse {
  std::vector<JournalEntry> listOfJournalEntry;
  bool moreFollows = false;

  friend bool operator==(const ReadJournalResponse&, const ReadJournalResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const ReadJournalRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, ReadJournalRequest& out);
[[nodiscard]] asn1::Element Encode(const ReadJournalResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, ReadJournalResponse& out);

// The ReadJournal of the entries of journal (domain, name) between start
// and end; the texts are referenced.
[[nodiscard]] ReadJournalRequest ReadJournalByTime(std::string_view domain, std::string_view journal, Time start,
                                                   Time end);

// ---- InitializeJournal ----

// initializeJournal [67] { journalName [0] { ObjectName }, limitSpecification
// [1] { limitingTime [0], limitingEntry [1] (when not empty) } (when a
// limiting time is set) }.
struct InitializeJournalRequest {
  ObjectName journalName;
  std::optional<Time> limitingTime;
  std::vector<uint8_t> limitingEntry;

  friend bool operator==(const InitializeJournalRequest&, const InitializeJournalRequest&) = default;
};
// [67] Unsigned32: the number of entries deleted.
struct InitializeJournalResponse {
  uint32_t deletedEntries = 0;

  friend bool operator==(const InitializeJournalResponse&, const InitializeJournalResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const InitializeJournalRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, InitializeJournalRequest& out);
[[nodiscard]] asn1::Element Encode(const InitializeJournalResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, InitializeJournalResponse& out);

}  // namespace ostrel::mms
