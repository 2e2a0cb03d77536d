// The error of an MMS confirmed request that the peer answered with a
// confirmed-ErrorPDU or a rejectPDU (ISO 9506-2 ServiceError and
// RejectPDU), as a value that travels inside an Error.
//
// Both roles use it: a server handler returns ToError(ServiceError{...}) to
// have the request answered with that error or reject; the calling side
// fills it from a received error or reject. Found again with
// As<mms::ServiceError>(err) through any wrapping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

struct ServiceError {
  // The error class, or for a reject the reject category.
  uint8_t cls = 0;
  uint8_t code = 0;
  // The peer rejected the PDU instead of answering with an error.
  bool rejected = false;
  // Free text; for a reject, the reason's name.
  std::string detail;

  // "mms: service error: access(2)", "mms: service reject: resource(1): rejectPDU".
  std::string Text() const;
  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// "vmd-state" ... "others" for 0 to 12, "unknown" for any other number.
std::string_view ErrorClassName(uint8_t cls);
// The name of a reject reason: for category 1 the ISO 9506 names ("other",
// "unrecognized-service", ..., "value-out-of-range"); for codes without a
// name and for every other category "reject category %d code %d".
std::string RejectReasonName(uint8_t category, uint8_t code);

// An Error whose text is e.Text() and whose payload is e.
Error ToError(const ServiceError& e);

}  // namespace ostrel::mms
