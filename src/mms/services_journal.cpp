#include "mms/services_journal.hpp"

#include <optional>

#include "asn1/decoder.hpp"
#include "base/text.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

constexpr Tag kVisibleString = Tag::Universal(26);

// ReadJournal-Request (ISO 9506-2).
constexpr Tag kReadJournal = Tag::Context(65, true);
constexpr Tag kJournalName = Tag::Context(0, true);
constexpr Tag kDomainSpecific = Tag::Context(1, true);
constexpr Tag kRangeStartSpecification = Tag::Context(1, true);
constexpr Tag kStartingTime = Tag::Context(0);
constexpr Tag kRangeStopSpecification = Tag::Context(2, true);
constexpr Tag kEndingTime = Tag::Context(0);

// ReadJournal-Response, JournalEntry, EntryContent.
constexpr Tag kListOfJournalEntry = Tag::Context(0, true);
constexpr Tag kEntryIdentifier = Tag::Context(0);
constexpr Tag kEntryContent = Tag::Context(2, true);
constexpr Tag kOccurrenceTime = Tag::Context(0);
constexpr Tag kEntryData = Tag::Context(2, true);
constexpr Tag kListOfVariables = Tag::Context(1, true);
constexpr Tag kVariableTag = Tag::Context(0);
constexpr Tag kValueSpecification = Tag::Context(1, true);

std::optional<JournalVariable> parseVariable(std::span<const uint8_t> content) {
  JournalVariable v;
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) break;
    if (tlv->tag == kVariableTag || tlv->tag == kVisibleString || tlv->tag == asn1::TagGraphicString) {
      v.tag.assign(AsText(tlv->content));
    } else if (tlv->tag == kValueSpecification) {
      asn1::Decoder vd(tlv->content);
      auto value = DecodeData(vd);
      v.value = value ? std::move(*value) : Value();
    }
  }
  // An empty tag counts as none.
  if (v.tag.empty() && !v.value.Present()) return std::nullopt;
  return v;
}

void addVariable(std::span<const uint8_t> content, std::vector<JournalVariable>& out) {
  if (auto v = parseVariable(content)) out.push_back(std::move(*v));
}

// data [2] of the entry form: listOfVariables [1], or variables directly.
void parseEntryData(std::span<const uint8_t> content, std::vector<JournalVariable>& out) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return;
    if (tlv->tag == kListOfVariables) {
      asn1::Decoder ld(tlv->content);
      while (ld.More()) {
        auto var = ld.ReadTLV();
        if (!var) break;
        if (var->tag == asn1::TagSequence) addVariable(var->content, out);
      }
    } else if (tlv->tag == asn1::TagSequence) {
      addVariable(tlv->content, out);
    }
  }
}

void parseEntryContent(std::span<const uint8_t> content, JournalEntry& e) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return;
    if (tlv->tag == kOccurrenceTime) {
      // Value::Time gives the zero time for lengths other than 4 and 6.
      if (tlv->content.size() >= 4) e.occurrenceTime = Value::NewBinaryTimeRaw(tlv->content).Time();
    } else if (tlv->tag == kEntryData) {
      parseEntryData(tlv->content, e.variables);
    }
  }
}

Result<JournalEntry> parseJournalEntry(std::span<const uint8_t> content) {
  JournalEntry e;
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return Fail(std::move(tlv).error());
    if (tlv->tag == kEntryIdentifier) {
      e.entryID.assign(tlv->content.begin(), tlv->content.end());
    } else if (tlv->tag == kEntryContent) {
      parseEntryContent(tlv->content, e);
    }
  }
  return e;
}

}  // namespace

asn1::Element ReadJournalRequest(std::string_view domain, std::string_view journal, Time start, Time end) {
  const Value from = Value::NewBinaryTime(start);
  const Value to = Value::NewBinaryTime(end);
  return asn1::Cons(
      kReadJournal,
      asn1::Cons(kJournalName,
                 asn1::Cons(kDomainSpecific, asn1::Prim(kVisibleString, domain), asn1::Prim(kVisibleString, journal))),
      asn1::Cons(kRangeStartSpecification, asn1::PrimCopy(kStartingTime, from.Bytes())),
      asn1::Cons(kRangeStopSpecification, asn1::PrimCopy(kEndingTime, to.Bytes())));
}

Result<std::vector<JournalEntry>> ParseReadJournalResponse(std::span<const uint8_t> response) {
  asn1::Decoder d(response);
  auto body = d.Expect(kReadJournal);
  if (!body) return Fail(std::move(body).error());
  asn1::Decoder bd(*body);
  auto list = bd.Expect(kListOfJournalEntry);
  if (!list) return Fail(std::move(list).error());
  std::vector<JournalEntry> entries;
  asn1::Decoder ld(*list);
  while (ld.More()) {
    auto entry = ld.Expect(asn1::TagSequence);
    if (!entry) return Fail(std::move(entry).error());
    auto e = parseJournalEntry(*entry);
    if (!e) return Fail(std::move(e).error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

}  // namespace ostrel::mms
