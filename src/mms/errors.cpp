/*
 * Converts service errors and rejects between ServiceError, their PDU elements and readable text.
 * In both PDUs the tag number of an element carries the class or category and its integer content
 * carries the code, which the encoders write and the decoders read back. Decoding a reject can
 * fail, but decoding a service error cannot: it returns a default ServiceError when it finds
 * nothing.
 */
#include "mms/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "mms/pdu.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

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

// Depth-first search for the first primitive context-tagged element, which becomes the error. For
// example, a constructed element holding another that holds context tag 7 with value 3 gives class
// 7, code 3. Malformed data ends the search at its level, and the caller goes on with the next
// sibling.
bool drill(std::span<const uint8_t> content, int level, ServiceError& out) {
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
    // With the limit of 9, levels 0 to 8 are searched. Anything nested deeper is skipped, which
    // bounds the recursion on hostile nesting.
    if (level + 1 < kErrorDrillLevels && drill(tlv->content, level + 1, out)) return true;
  }
  return false;
}

}  // namespace

std::string_view ErrorClassName(uint8_t cls) {
  static constexpr std::array<std::string_view, 13> names = {
      "vmd-state", "application-reference", "definition", "resource", "service",
      "service-preempt", "time-resolution", "access", "initiate", "conclude",
      "cancel", "file", "others",
  };
  return cls < names.size() ? names[cls] : "unknown";
}

// Category 1 with code 1 gives "unrecognized-service". Code 7, codes from 10 up, negative codes
// and other categories give the numeric form, such as "reject category 1 code 7".
std::string RejectReasonName(int64_t category, int64_t code) {
  if (category == RejectConfirmedRequestPDU && code >= 0 && code < static_cast<int64_t>(kRequestRejectNames.size()) &&
      !kRequestRejectNames[static_cast<size_t>(code)].empty()) {
    return std::string(kRequestRejectNames[static_cast<size_t>(code)]);
  }
  return fmt::format("reject category {} code {}", category, code);
}

// Class 7 with code 3 and no detail reads "mms: service error: access(3)".
std::string ServiceError::Text() const {
  std::string_view kind = rejected ? "reject" : "error";
  if (detail.empty()) return fmt::format("mms: service {}: {}({})", kind, ErrorClassName(cls), code);
  return fmt::format("mms: service {}: {}({}): {}", kind, ErrorClassName(cls), code, detail);
}

// The struct travels as payload, so callers can get class and code back without parsing the text.
Error ToError(const ServiceError& e) { return Error::WithPayload(e.Text(), e); }

asn1::Element EncodeErrorPDU(uint32_t invokeID, const ServiceError& e) {
  return asn1::Cons(TagConfirmedErrorPDU, asn1::UintElem(TagErrorInvokeID, invokeID),
                    asn1::Cons(TagServiceError, asn1::Cons(TagErrorClass, asn1::IntElem(Tag::Context(e.cls), e.code))));
}

// content must start after the invoke identifier, because drill would take a leading primitive
// context element for the error.
ServiceError DecodeServiceError(std::span<const uint8_t> content) {
  ServiceError e;
  drill(content, 0, e);
  return e;
}

asn1::Element EncodeRejectPDU(uint32_t invokeID, const ServiceError& e) {
  return asn1::Cons(TagRejectPDU, asn1::UintElem(TagOriginalInvokeID, invokeID),
                    asn1::IntElem(Tag::Context(e.cls), e.code));
}

Result<Reject> DecodeReject(std::span<const uint8_t> content) {
  Reject r;
  r.error.rejected = true;
  asn1::Decoder d(content);
  auto id = d.Optional(TagOriginalInvokeID);
  if (!id) return Fail(std::move(id).error());
  if (*id) {
    auto n = asn1::DecodeUint(**id);
    if (!n) return Fail(std::move(n).error());
    r.invokeID = static_cast<uint32_t>(*n);
  }
  // From here on nothing fails: a missing or unreadable reason still yields a reject, with the
  // invoke identifier already read.
  if (!d.More()) return r;
  auto reason = d.ReadTLV();
  if (!reason) return r;
  auto code = asn1::DecodeInt(reason->content);
  const int64_t c = code ? *code : 0;
  r.error.cls = static_cast<uint8_t>(reason->tag.number);
  r.error.code = static_cast<uint8_t>(c);
  r.error.detail = RejectReasonName(reason->tag.number, c);
  return r;
}

}  // namespace ostrel::mms
