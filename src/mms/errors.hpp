// The error of an MMS confirmed request that the peer answered with a
// confirmed-ErrorPDU or a rejectPDU (ISO 9506-2 ServiceError and
// RejectPDU), as a value that travels inside an Error, and the grammar of
// both PDUs in both directions.
//
// Both roles use it: a server handler returns ToError(ServiceError{...}) to
// have the request answered with that error or reject (ServerConn encodes
// it with EncodeErrorPDU or EncodeRejectPDU); the calling side fills it from
// a received error or reject (DecodeServiceError, DecodeReject). Found again
// with As<mms::ServiceError>(err) through any wrapping. Everything here is
// stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "asn1/element.hpp"
#include "base/error.hpp"

namespace ostrel::mms {

// ISO 9506 error classes (the errorClass choice of ServiceError).
enum ErrorClass : uint8_t {
  ErrorClassVMDState = 0,
  ErrorClassApplicationReference = 1,
  ErrorClassDefinition = 2,
  ErrorClassResource = 3,
  ErrorClassService = 4,
  ErrorClassServicePreempt = 5,
  ErrorClassTimeResolution = 6,
  ErrorClassAccess = 7,
  ErrorClassInitiate = 8,
  ErrorClassConclude = 9,
  ErrorClassCancel = 10,
  ErrorClassFile = 11,
  ErrorClassOthers = 12,
};

// Reject categories (the tag numbers of the rejectReason choice).
inline constexpr uint8_t RejectConfirmedRequestPDU = 1;
inline constexpr uint8_t RejectConfirmedResponsePDU = 2;
inline constexpr uint8_t RejectConfirmedErrorPDU = 3;
inline constexpr uint8_t RejectUnconfirmedPDU = 4;
inline constexpr uint8_t RejectPDUError = 5;
// Codes of category 1 (confirmed-requestPDU) used by the server.
inline constexpr uint8_t RejectUnrecognizedService = 1;
// Code of category 5 (pdu-error): a PDU that is not valid.
inline constexpr uint8_t RejectInvalidPDU = 1;
// Codes of ErrorClassResource: memory-unavailable, and capability-unavailable
// (a capability the request needs is not there).
inline constexpr uint8_t ResourceMemoryUnavailable = 1;
inline constexpr uint8_t ResourceCapabilityUnavailable = 4;

struct ServiceError {
  // The error class, or for a reject the reject category.
  uint8_t cls = 0;
  // The error or reject-reason code, truncated to 8 bits.
  uint8_t code = 0;
  // The peer rejected the PDU instead of answering with an error.
  bool rejected = false;
  // Free text; for a received reject, the reason's name.
  std::string detail{};

  // "mms: service error: access(2)", "mms: service reject: resource(1): rejectPDU".
  std::string Text() const;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// "vmd-state" ... "others" for 0 to 12, "unknown" for any other number.
std::string_view ErrorClassName(uint8_t cls);
// The name of a reject reason: for category 1 (confirmed-requestPDU) the
// ISO 9506 names of codes 0-6, 8 and 9 ("other", "unrecognized-service",
// ..., "value-out-of-range"); every other category and code (also one that
// does not fit 8 bits): "reject category <n> code <n>".
std::string RejectReasonName(int64_t category, int64_t code);

// An Error whose text is e.Text() and whose payload is e.
Error ToError(const ServiceError& e);

// ---- confirmed-ErrorPDU ----

// confirmed-ErrorPDU [2] { invokeID [0], serviceError [2] { errorClass [0] {
// [cls] code } } }: class and code of e (its rejected flag and detail are
// not sent).
[[nodiscard]] asn1::Element EncodeErrorPDU(uint32_t invokeID, const ServiceError& e);

// The ServiceError of a confirmed-ErrorPDU's content after the invoke
// identifier (not rejected, no detail). The elements are walked in order:
// non-context elements are skipped; the first context-specific primitive
// element found gives the class (its tag number) and the code (its content
// as a signed integer, truncated to 8 bits); a context-specific constructed
// element is searched the same way one level deeper. Nine levels are
// searched. Nothing found: class and code 0. For a normal error this is the
// errorClass choice inside serviceError [2]; a modifierPosition [1] in
// front of it is found first.
[[nodiscard]] ServiceError DecodeServiceError(std::span<const uint8_t> content);

// ---- rejectPDU ----

// rejectPDU [4] { originalInvokeID [0], rejectReason: [cls] code }.
[[nodiscard]] asn1::Element EncodeRejectPDU(uint32_t invokeID, const ServiceError& e);

// A decoded rejectPDU.
struct Reject {
  // The invoke identifier of the rejected PDU; 0 when the reject names none.
  uint32_t invokeID = 0;
  // Always rejected; class, code and detail 0/empty when the reason is
  // missing or unreadable, else the reason's name as detail.
  ServiceError error;
};

// Reads the content of a rejectPDU: the optional originalInvokeID [0]
// (unsigned; a malformed one fails with the decoder's error), then the
// rejectReason, whose tag number is the category and whose content, read as
// a signed integer, is the code.
[[nodiscard]] Result<Reject> DecodeReject(std::span<const uint8_t> content);

}  // namespace ostrel::mms
