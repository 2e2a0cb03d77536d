/*
 * Converts information reports to and from their encoded form. Both directions follow the same
 * order, first the variable access specification, then the access results, which are carried as an
 * already encoded list. When decoding, decodeSpecification returns no status, so names that do not
 * decode cannot keep the results from the caller.
 */
#include "mms/report.hpp"

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "mms/wire.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// UnconfirmedService: informationReport [0].
constexpr Tag kInformationReport = Tag::Context(0, true);
// InformationReport: variableAccessSpecification, then listOfAccessResult [0].
constexpr Tag kListOfAccessResult = Tag::Context(0, true);

// The variables a received report names; anything unreadable inside
// leaves it an empty list of variables.
void decodeSpecification(const asn1::TLV& tlv, VariableAccessSpecification& out) {
  // Both forms are reset first, so that an out reused from an earlier report does not keep its old
  // names.
  out.listOfVariable.clear();
  out.variableListName.reset();
  if (tlv.tag == wire::TagVariableListName) {
    asn1::Decoder d(tlv.content);
    if (auto name = DecodeObjectName(d)) out.variableListName = *name;
  } else if (tlv.tag == wire::TagListOfVariable) {
    // Entries gathered before a failure are dropped too, so a partly read list is not taken for
    // the whole one.
    if (!wire::lenientEntries(tlv.content, out.listOfVariable)) out.listOfVariable.clear();
  }
}

}  // namespace

asn1::Element Encode(const InformationReport& r) {
  const VariableAccessSpecification& s = r.variableAccessSpecification;
  // The two forms are alternatives: when a list name is set, listOfVariable is not sent.
  asn1::Element vars = s.variableListName
                           ? asn1::Cons(wire::TagVariableListName, ObjectNameElement(*s.variableListName))
                           : wire::listOfVariable(wire::TagListOfVariable, std::span(s.listOfVariable));
  return asn1::Cons(kInformationReport, std::move(vars),
                    asn1::RawContent(kListOfAccessResult, r.listOfAccessResult.Encoded()));
}

Status DecodeUnconfirmed(std::span<const uint8_t> content, InformationReport& out) {
  out.listOfAccessResult = {};
  asn1::Decoder d(content);
  auto first = d.ReadTLV();
  if (!first) return Fail(std::move(first).error());
  if (first->tag != kInformationReport) {
    return Fail(Errorf("mms: unconfirmed service {} is not an information report", first->tag));
  }
  asn1::Decoder rd(first->content);
  // Read by position, not by tag: a list of variables and the list of access results both carry
  // [0], so asking for the results first would take the variables for them.
  auto access = rd.ReadTLV();
  if (!access) return Fail(std::move(access).error());
  decodeSpecification(*access, out.variableAccessSpecification);
  auto results = rd.Optional(kListOfAccessResult);
  // Missing or unreadable results leave the empty list set at the start, and the call still
  // succeeds.
  if (results && *results) out.listOfAccessResult = AccessResults::Received(**results);
  return {};
}

std::string NameText(ObjectName n) {
  if (n.domain.empty()) return std::string(n.item);
  return fmt::format("{}/{}", n.domain, n.item);
}

}  // namespace ostrel::mms
