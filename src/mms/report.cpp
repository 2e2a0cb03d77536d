#include "mms/report.hpp"

#include "asn1/decoder.hpp"
#include "mms/services.hpp"
#include "value/value_codec.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// UnconfirmedService: informationReport [0].
constexpr Tag kInformationReport = Tag::Context(0, true);
// InformationReport: variableAccessSpecification, then listOfAccessResult.
constexpr Tag kListOfVariable = Tag::Context(0, true);
constexpr Tag kVariableListName = Tag::Context(1, true);
constexpr Tag kListOfAccessResult = Tag::Context(0, true);
// VariableSpecification: name [0] ObjectName.
constexpr Tag kVariableName = Tag::Context(0, true);

std::string nameText(const VarRef& r) { return r.domain.empty() ? r.item : r.domain + "/" + r.item; }

void decodeListName(std::span<const uint8_t> content, InformationReport& r) {
  asn1::Decoder d(content);
  auto name = parseObjectName(d);
  if (!name) return;
  r.isVMDNamed = name->domain.empty();
  r.listName = nameText(*name);
}

void decodeVariableNames(std::span<const uint8_t> content, InformationReport& r) {
  asn1::Decoder d(content);
  bool allVMD = true;
  while (d.More()) {
    auto entry = d.Expect(asn1::TagSequence);
    if (!entry) break;
    asn1::Decoder ed(*entry);
    std::string text;
    if (auto named = ed.Optional(kVariableName); named && *named) {
      asn1::Decoder nd(**named);
      if (auto name = parseObjectName(nd)) {
        allVMD = allVMD && name->domain.empty();
        text = nameText(*name);
      }
    }
    if (text.empty()) allVMD = false;
    r.varNames.push_back(std::move(text));
  }
  r.isVMDNamed = allVMD && !r.varNames.empty();
}

}  // namespace

std::optional<InformationReport> parseInformationReport(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto access = d.ReadTLV();
  if (!access) return std::nullopt;
  InformationReport r;
  if (access->tag == kVariableListName) {
    decodeListName(access->content, r);
  } else if (access->tag == kListOfVariable) {
    decodeVariableNames(access->content, r);
  }
  auto results = d.Optional(kListOfAccessResult);
  if (!results || !*results) return r;
  asn1::Decoder rd(**results);
  // A failing result ends the list; the values before it are kept.
  (void)DecodeAccessResults(rd, r.values);
  return r;
}

std::optional<InformationReport> ParseUnconfirmedReport(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto first = d.ReadTLV();
  if (!first || first->tag != kInformationReport) return std::nullopt;
  return parseInformationReport(first->content);
}

}  // namespace ostrel::mms
