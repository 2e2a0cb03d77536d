#include "mms/services.hpp"

#include <array>

#include <fmt/format.h>

#include "asn1/primitives.hpp"
#include "base/text.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// ObjectName (ISO 9506-2).
constexpr Tag kVmdSpecific = Tag::Context(0);
constexpr Tag kDomainSpecific = Tag::Context(1, true);
constexpr Tag kVisibleString = Tag::Universal(26);
// VariableSpecification: name [0] ObjectName.
constexpr Tag kVariableName = Tag::Context(0, true);
// rejectPDU: originalInvokeID [0] IMPLICIT Unsigned32.
constexpr Tag kOriginalInvokeID = Tag::Context(0);

// Levels of a confirmed-ErrorPDU searched for the error class: the top
// level and eight below it.
constexpr int kErrorDrillLevels = 9;

// Names of the reject reasons of category 1 (confirmed-requestPDU); code 7
// has none.
constexpr std::array<std::string_view, 10> kRequestRejectNames = {
    "other",
    "unrecognized-service",
    "unrecognized-modifier",
    "invalid-invokeID",
    "invalid-argument",
    "invalid-modifier",
    "max-serv-outstanding-exceeded",
    "",
    "max-recursion-exceeded",
    "value-out-of-range",
};

bool drill(std::span<const uint8_t> content, int level, ErrorInfo& out) {
  asn1::Decoder d(content);
  while (d.More()) {
    auto tlv = d.ReadTLV();
    if (!tlv) return false;
    if (tlv->tag.cls != asn1::Class::Context) continue;
    if (!tlv->tag.constructed) {
      out.cls = static_cast<uint8_t>(tlv->tag.number);
      auto code = asn1::DecodeInt(tlv->content);
      out.code = code ? static_cast<uint8_t>(*code) : 0;
      return true;
    }
    if (level + 1 < kErrorDrillLevels && drill(tlv->content, level + 1, out)) return true;
  }
  return false;
}

}  // namespace

asn1::Element ObjectNameElement(std::string_view domain, std::string_view item) {
  if (domain.empty()) return asn1::Prim(kVmdSpecific, item);
  return asn1::Cons(kDomainSpecific, asn1::Prim(kVisibleString, domain), asn1::Prim(kVisibleString, item));
}

asn1::Element VariableEntry(std::string_view domain, std::string_view item) {
  return asn1::Cons(asn1::TagSequence, asn1::Cons(kVariableName, ObjectNameElement(domain, item)));
}

Result<VarRef> parseObjectName(asn1::Decoder& d) {
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(std::move(tlv).error());
  if (tlv->tag == kVmdSpecific) return VarRef{"", std::string(AsText(tlv->content))};
  if (tlv->tag != kDomainSpecific) return Fail(Errorf("mms: unexpected ObjectName tag {}", tlv->tag));
  asn1::Decoder names(tlv->content);
  auto domain = names.Expect(kVisibleString);
  if (!domain) return Fail(std::move(domain).error());
  auto item = names.Expect(kVisibleString);
  if (!item) return Fail(std::move(item).error());
  return VarRef{std::string(AsText(*domain)), std::string(AsText(*item))};
}

ErrorInfo drillErrorClass(std::span<const uint8_t> content) {
  ErrorInfo info;
  drill(content, 0, info);
  return info;
}

ErrorInfo decodeServiceError(std::span<const uint8_t> content) { return drillErrorClass(content); }

std::string rejectReasonName(int64_t category, int64_t code) {
  if (category == 1 && code >= 0 && code < static_cast<int64_t>(kRequestRejectNames.size()) &&
      !kRequestRejectNames[static_cast<size_t>(code)].empty()) {
    return std::string(kRequestRejectNames[static_cast<size_t>(code)]);
  }
  return fmt::format("reject category {} code {}", category, code);
}

Result<RejectInfo> parseReject(std::span<const uint8_t> content) {
  RejectInfo r;
  r.error.rejected = true;
  asn1::Decoder d(content);
  auto id = d.Optional(kOriginalInvokeID);
  if (!id) return Fail(std::move(id).error());
  if (*id) {
    auto n = asn1::DecodeUint(**id);
    if (!n) return Fail(std::move(n).error());
    r.invokeID = static_cast<uint32_t>(*n);
  }
  if (!d.More()) return r;
  auto reason = d.ReadTLV();
  if (!reason) return r;
  auto code = asn1::DecodeInt(reason->content);
  int64_t c = code ? *code : 0;
  r.error.cls = static_cast<uint8_t>(reason->tag.number);
  r.error.code = static_cast<uint8_t>(c);
  r.error.detail = rejectReasonName(reason->tag.number, c);
  return r;
}

namespace detail {

Error pagingStuck(std::string_view after) { return Errorf("mms: paging did not advance past {}", Quote(after)); }

}  // namespace detail

}  // namespace ostrel::mms
