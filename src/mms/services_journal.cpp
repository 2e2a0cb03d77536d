/*
 * Turns the two journal requests, their responses and the entries inside them into ASN.1 elements
 * and back. Encoding nests helpers from entry to variable, and decoding walks down the same
 * levels: entry, content, data, variable. Strictness drops on the way: an unreadable element
 * directly in an entry fails the response, while inside the entry content it only ends the reading
 * at that level, keeping what came before. Entry IDs and variable tags are copied out of the
 * input, whereas the journal name of a request refers to texts held elsewhere.
 */
#include "mms/services_journal.hpp"

#include <optional>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "mms/wire.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;
using wire::TagVisibleString;

// Confirmed-service choices (ISO 9506-2).
constexpr Tag kReadJournal = Tag::Context(65, true);
// Same number, different form: the request holds fields and is constructed, the response is just a
// number and primitive.
constexpr Tag kInitializeJournalRequest = Tag::Context(67, true);
constexpr Tag kInitializeJournalResponse = Tag::Context(67);

// ReadJournal-Request and InitializeJournal-Request.
constexpr Tag kJournalName = Tag::Context(0, true);
constexpr Tag kRangeStartSpecification = Tag::Context(1, true);
constexpr Tag kStartingTime = Tag::Context(0);
constexpr Tag kStartingEntry = Tag::Context(1);
constexpr Tag kRangeStopSpecification = Tag::Context(2, true);
// Equal to kStartingTime; only the enclosing range part, [1] or [2], tells a start from a stop.
constexpr Tag kEndingTime = Tag::Context(0);
constexpr Tag kNumberOfEntries = Tag::Context(1);
constexpr Tag kEntryToStartAfter = Tag::Context(5, true);
constexpr Tag kTimeSpecification = Tag::Context(0);
constexpr Tag kEntrySpecification = Tag::Context(1);
constexpr Tag kLimitSpecification = Tag::Context(1, true);
constexpr Tag kLimitingTime = Tag::Context(0);
constexpr Tag kLimitingEntry = Tag::Context(1);

// ReadJournal-Response, JournalEntry, EntryContent.
constexpr Tag kListOfJournalEntry = Tag::Context(0, true);
constexpr Tag kJournalMoreFollows = Tag::Context(1);
constexpr Tag kEntryIdentifier = Tag::Context(0);
constexpr Tag kOriginatingApplication = Tag::Context(1, true);
constexpr Tag kEntryContent = Tag::Context(2, true);
constexpr Tag kOccurrenceTime = Tag::Context(0);
// Equal to kEntryContent, one level further in, so each level needs its own decode function to
// give [2] the right meaning.
constexpr Tag kEntryData = Tag::Context(2, true);
constexpr Tag kListOfVariables = Tag::Context(1, true);
constexpr Tag kVariableTag = Tag::Context(0);
constexpr Tag kValueSpecification = Tag::Context(1, true);

// journalName [0] { domain-specific ObjectName }: the domain is always sent.
asn1::Element journalName(ObjectName n) {
  return asn1::Cons(kJournalName, asn1::Cons(wire::TagDomainSpecific, asn1::Prim(TagVisibleString, n.domain),
                                             asn1::Prim(TagVisibleString, n.item)));
}

// Takes the decoder by reference so that it stands behind the name afterwards and the caller can
// go on with the optional parts.
Result<ObjectName> decodeJournalName(asn1::Decoder& d) {
  auto name = d.Expect(kJournalName);
  if (!name) return Fail(std::move(name).error());
  asn1::Decoder nd(*name);
  return DecodeObjectName(nd);
}

std::vector<uint8_t> copy(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// ---- entries ----

asn1::Element variableElement(const JournalVariable& v) {
  // An absent value leaves out the whole valueSpecification instead of sending an empty one; the
  // tag is sent regardless.
  std::optional<asn1::Element> value;
  if (auto data = DataElement(v.value)) value = asn1::Cons(kValueSpecification, std::move(*data));
  return asn1::Cons(asn1::TagSequence, asn1::Prim(kVariableTag, v.tag), std::move(value));
}

asn1::Element entryElement(const JournalEntry& e) {
  asn1::Element vars = asn1::ConsEmpty(kListOfVariables);
  vars.Reserve(e.variables.size());
  for (const JournalVariable& v : e.variables) vars.AddWith([&] { return variableElement(v); });
  std::optional<asn1::Element> when;
  // Leaving a zero time out keeps it zero for the reader, because decodeEntryContent then does not
  // touch the field.
  if (!e.occurrenceTime.IsZero()) when = wire::timeOfDay(kOccurrenceTime, e.occurrenceTime);
  // originatingApplication is an explicitly tagged ApplicationReference:
  // an empty SEQUENCE inside its tag.
  return asn1::Cons(asn1::TagSequence, asn1::Prim(kEntryIdentifier, e.entryID),
                    asn1::Cons(kOriginatingApplication, asn1::ConsEmpty(asn1::TagSequence)),
                    asn1::Cons(kEntryContent, std::move(when), asn1::Cons(kEntryData, std::move(vars))));
}

// Accepts the parts in any order, a later one replacing an earlier one of its kind, and skips tags
// it does not know. An unreadable element ends the loop, and what was read so far is still judged
// below.
std::optional<JournalVariable> decodeVariable(std::span<const uint8_t> content) {
  JournalVariable v;
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) break;
    if (tlv->tag == kVariableTag || tlv->tag == TagVisibleString || tlv->tag == asn1::TagGraphicString) {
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

// Drops variables with neither tag nor value, so out can end up with fewer variables than there
// were SEQUENCEs.
void addVariable(std::span<const uint8_t> content, std::vector<JournalVariable>& out) {
  if (auto v = decodeVariable(content)) out.push_back(std::move(*v));
}

// data [2] of the entry form: listOfVariables [1], or variables directly.
void decodeEntryData(std::span<const uint8_t> content, std::vector<JournalVariable>& out) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return;
    if (tlv->tag == kListOfVariables) {
      asn1::Decoder ld(tlv->content);
      while (ld.More()) {
        auto var = ld.ReadTLV();
        // Leaves the inner list only: d has already consumed the whole listOfVariables, so it can
        // go on with the element after it.
        if (!var) break;
        if (var->tag == asn1::TagSequence) addVariable(var->content, out);
      }
    } else if (tlv->tag == asn1::TagSequence) {
      addVariable(tlv->content, out);
    }
  }
}

// Returns nothing because errors end the reading quietly: with a good occurrenceTime followed by a
// broken element, the time is kept.
void decodeEntryContent(std::span<const uint8_t> content, JournalEntry& e) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return;
    if (tlv->tag == kOccurrenceTime) {
      e.occurrenceTime = wire::readTimeOfDay(tlv->content);
    } else if (tlv->tag == kEntryData) {
      decodeEntryData(tlv->content, e.variables);
    }
  }
}

// Requires no part: an empty SEQUENCE gives an entry with an empty ID, the zero time and no
// variables. originatingApplication is passed over like an unknown tag.
Result<JournalEntry> decodeEntry(std::span<const uint8_t> content) {
  JournalEntry e;
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return Fail(std::move(tlv).error());
    if (tlv->tag == kEntryIdentifier) {
      e.entryID = copy(tlv->content);
    } else if (tlv->tag == kEntryContent) {
      decodeEntryContent(tlv->content, e);
    }
  }
  return e;
}

}  // namespace

// ---- ReadJournal ----

asn1::Element Encode(const ReadJournalRequest& r) {
  asn1::Element e = asn1::Cons(kReadJournal, journalName(r.journalName));
  if (r.startingTime) {
    e.Add(asn1::Cons(kRangeStartSpecification, wire::timeOfDay(kStartingTime, *r.startingTime)));
  } else if (r.startingEntry) {
    e.Add(asn1::Cons(kRangeStartSpecification, asn1::Prim(kStartingEntry, *r.startingEntry)));
  }
  if (r.endingTime) {
    e.Add(asn1::Cons(kRangeStopSpecification, wire::timeOfDay(kEndingTime, *r.endingTime)));
  } else if (r.numberOfEntries) {
    e.Add(asn1::Cons(kRangeStopSpecification, asn1::IntElem(kNumberOfEntries, *r.numberOfEntries)));
  }
  // The time decides for the pair: startAfterEntry alone is not sent, while a set time sends the
  // entry even when empty, since DecodeRequest expects both.
  if (r.startAfterTime) {
    e.Add(asn1::Cons(kEntryToStartAfter, wire::timeOfDay(kTimeSpecification, *r.startAfterTime),
                     asn1::Prim(kEntrySpecification, r.startAfterEntry)));
  }
  return e;
}

Status DecodeRequest(std::span<const uint8_t> content, ReadJournalRequest& out) {
  out = {};
  asn1::Decoder d(content);
  auto name = decodeJournalName(d);
  if (!name) return Fail(std::move(name).error());
  out.journalName = *name;
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return Fail(std::move(tlv).error());
    asn1::Decoder part(tlv->content);
    if (tlv->tag == kRangeStartSpecification) {
      // ReadTLV because either choice may follow. An unknown choice leaves both fields unset,
      // while one that cannot be read fails the request.
      auto choice = part.ReadTLV();
      if (!choice) return Fail(std::move(choice).error());
      // A time that is not 4 or 6 octets long does not fail here: startingTime is then set to the
      // zero time, which is not the same as unset.
      if (choice->tag == kStartingTime) out.startingTime = wire::readTimeOfDay(choice->content);
      if (choice->tag == kStartingEntry) out.startingEntry = copy(choice->content);
    } else if (tlv->tag == kRangeStopSpecification) {
      auto choice = part.ReadTLV();
      if (!choice) return Fail(std::move(choice).error());
      if (choice->tag == kEndingTime) out.endingTime = wire::readTimeOfDay(choice->content);
      if (choice->tag == kNumberOfEntries) {
        auto n = asn1::DecodeInt(choice->content);
        if (!n) return Fail(std::move(n).error());
        out.numberOfEntries = *n;
      }
    } else if (tlv->tag == kEntryToStartAfter) {
      auto when = part.Expect(kTimeSpecification);
      if (!when) return Fail(std::move(when).error());
      auto entry = part.Expect(kEntrySpecification);
      if (!entry) return Fail(std::move(entry).error());
      // Assigned only after both parts are read, so out never holds one without the other.
      out.startAfterTime = wire::readTimeOfDay(*when);
      out.startAfterEntry = copy(*entry);
    }
    // listOfVariables [4] is not read.
  }
  return {};
}

asn1::Element Encode(const ReadJournalResponse& r) {
  // Entries sit directly inside [0]; unlike the file directory list, there is no SEQUENCE around
  // them.
  asn1::Element list = asn1::ConsEmpty(kListOfJournalEntry);
  list.Reserve(r.listOfJournalEntry.size());
  for (const JournalEntry& e : r.listOfJournalEntry) list.AddWith([&] { return entryElement(e); });
  return asn1::Cons(kReadJournal, std::move(list), asn1::BoolElem(kJournalMoreFollows, r.moreFollows));
}

Status DecodeResponse(std::span<const uint8_t> element, ReadJournalResponse& out) {
  out = {};
  auto d = wire::open(element, kReadJournal);
  if (!d) return Fail(std::move(d).error());
  auto list = d->Expect(kListOfJournalEntry);
  if (!list) return Fail(std::move(list).error());
  asn1::Decoder ld(*list);
  while (ld.More()) {
    auto entry = ld.Expect(asn1::TagSequence);
    if (!entry) return Fail(std::move(entry).error());
    auto e = decodeEntry(*entry);
    if (!e) return Fail(std::move(e).error());
    out.listOfJournalEntry.push_back(std::move(*e));
  }
  // A moreFollows that cannot be read counts as false.
  out.moreFollows = wire::optionalBool(*d, kJournalMoreFollows, false).value_or(false);
  return {};
}

ReadJournalRequest ReadJournalByTime(std::string_view domain, std::string_view journal, Time start, Time end) {
  ReadJournalRequest r;
  // Both names are views, so the texts behind domain and journal must last until the request is
  // encoded. The entry and count fields stay unset, so Encode sends both ends of the range as
  // times.
  r.journalName = ObjectName{domain, journal};
  r.startingTime = start;
  r.endingTime = end;
  return r;
}

// ---- InitializeJournal ----

asn1::Element Encode(const InitializeJournalRequest& r) {
  asn1::Element e = asn1::Cons(kInitializeJournalRequest, journalName(r.journalName));
  // limitingTime decides for both: a limitingEntry without it is not sent.
  if (r.limitingTime) {
    std::optional<asn1::Element> entry;
    if (!r.limitingEntry.empty()) entry = asn1::Prim(kLimitingEntry, r.limitingEntry);
    e.Add(asn1::Cons(kLimitSpecification, wire::timeOfDay(kLimitingTime, *r.limitingTime), std::move(entry)));
  }
  return e;
}

Status DecodeRequest(std::span<const uint8_t> content, InitializeJournalRequest& out) {
  out = {};
  asn1::Decoder d(content);
  auto name = decodeJournalName(d);
  if (!name) return Fail(std::move(name).error());
  out.journalName = *name;
  auto limit = d.Optional(kLimitSpecification);
  // A limit that is present but broken must fail: taken as absent, it would ask for a different
  // set of entries to be deleted.
  if (!limit) return Fail(std::move(limit).error());
  if (*limit) {
    asn1::Decoder ld(**limit);
    auto when = ld.Expect(kLimitingTime);
    if (!when) return Fail(std::move(when).error());
    out.limitingTime = wire::readTimeOfDay(*when);
    auto entry = ld.Optional(kLimitingEntry);
    if (!entry) return Fail(std::move(entry).error());
    if (*entry) out.limitingEntry = copy(**entry);
  }
  return {};
}

asn1::Element Encode(const InitializeJournalResponse& r) {
  return asn1::UintElem(kInitializeJournalResponse, r.deletedEntries);
}

Status DecodeResponse(std::span<const uint8_t> element, InitializeJournalResponse& out) {
  out = {};
  // The element is the count itself, not a list of fields, so a plain Expect takes the place of
  // wire::open.
  asn1::Decoder d(element);
  auto n = d.Expect(kInitializeJournalResponse);
  if (!n) return Fail(std::move(n).error());
  auto v = asn1::DecodeUint(*n);
  if (!v) return Fail(std::move(v).error());
  out.deletedEntries = static_cast<uint32_t>(*v);
  return {};
}

}  // namespace ostrel::mms
