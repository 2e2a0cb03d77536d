// ISO 8650 association control (ACSE) as IEC 61850-8-1 uses it: the AARQ
// carries the MMS Initiate-RequestPDU and, optionally, a password
// (authentication mechanism password-1, 2.2.3.1); the AARE accepts with the
// Initiate-ResponsePDU or refuses.
//
// Builders write fixed PDUs: application context 1.0.9506.2.3, no AP
// titles, AE qualifiers or protocol version. Readers pick out the fields the
// system uses and skip everything else unchecked.
//
// Errors (decoder errors pass through unchanged unless noted):
//   "acse: not an AARE: <cause>"             ParseAARE
//   "acse: not an AARQ: <cause>"             ParseAARQ
//   "acse: user-info not EXTERNAL: <cause>"  both readers
//   "acse: EXTERNAL has no encoding"    both readers
//
// Everything here is stateless and may be called from any thread. Parsed
// results are views into the given buffer: copy what you keep.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "asn1/ber.hpp"
#include "base/error.hpp"

namespace ostrel::osi::acse {

// Tags.
inline constexpr asn1::Tag TagAARQ = asn1::Tag::Application(0, true);
inline constexpr asn1::Tag TagAARE = asn1::Tag::Application(1, true);
inline constexpr asn1::Tag TagApplicationContextName = asn1::Tag::Context(1, true);
inline constexpr asn1::Tag TagResult = asn1::Tag::Context(2, true);
inline constexpr asn1::Tag TagResultSourceDiagnostic = asn1::Tag::Context(3, true);
inline constexpr asn1::Tag TagSenderACSERequirements = asn1::Tag::Context(10);
inline constexpr asn1::Tag TagMechanismName = asn1::Tag::Context(11);
inline constexpr asn1::Tag TagCallingAuthenticationValue = asn1::Tag::Context(12, true);
inline constexpr asn1::Tag TagCharstring = asn1::Tag::Context(0);
inline constexpr asn1::Tag TagUserInformation = asn1::Tag::Context(30, true);
inline constexpr asn1::Tag TagACSEServiceUser = asn1::Tag::Context(1, true);

// AARE result values and the diagnostic the refusing AARE carries.
inline constexpr int64_t ResultAccepted = 0;
inline constexpr int64_t ResultRejectedPermanent = 1;
inline constexpr int64_t ResultRejectedTransient = 2;
inline constexpr int64_t DiagnosticNoReasonGiven = 1;
inline constexpr int64_t DiagnosticAuthenticationFailure = 13;

// The calling side's reading of an AARE. An AARE without a result, or
// with one that does not decode, is not accepted.
struct Result {
  bool accepted = true;
  bool resultRead = false;  // the AARE held a result that decoded
  int64_t diagnostic = 0;             // 0 when absent
  std::span<const uint8_t> userData;  // the encoded MMS PDU of the user information (view)
};

// The called side's reading of an AARQ.
struct AARQInfo {
  std::span<const uint8_t> userInfo;  // the encoded Initiate-RequestPDU; empty without user information
  std::span<const uint8_t> password;  // the presented password's octets; empty when none
};

// The encoded AARQ carrying initiateRequest; an empty password leaves out
// the authentication elements.
[[nodiscard]] std::vector<uint8_t> AARQ(std::span<const uint8_t> initiateRequest, std::string_view password);
// The encoded accepting AARE carrying initiateResponse.
[[nodiscard]] std::vector<uint8_t> AARE(std::span<const uint8_t> initiateResponse);
// The encoded refusing AARE: rejected-permanent, authentication-failure,
// no user information.
[[nodiscard]] std::vector<uint8_t> RejectAARE();
// The encoded refusing AARE of a called side that takes no more
// associations now: rejected-transient, no-reason-given, no user
// information.
[[nodiscard]] std::vector<uint8_t> BusyAARE();

// Reads an AARE.
[[nodiscard]] ::ostrel::Result<Result> ParseAARE(std::span<const uint8_t> aare);
// Reads an AARQ: its user information and password.
[[nodiscard]] ::ostrel::Result<AARQInfo> ParseAARQ(std::span<const uint8_t> aarq);
// The results look into the input: a temporary buffer would leave them dangling.
::ostrel::Result<Result> ParseAARE(std::vector<uint8_t>&&) = delete;
::ostrel::Result<AARQInfo> ParseAARQ(std::vector<uint8_t>&&) = delete;

}  // namespace ostrel::osi::acse
