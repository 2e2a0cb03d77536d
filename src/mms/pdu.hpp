// The outer MMS PDU choice (ISO 9506-2 MMSpdu) and the Initiate exchange
// that opens an association: parameters with their defaults, the encoders
// and parsers of Initiate-RequestPDU and Initiate-ResponsePDU.
//
// Errors: the decoder's errors, and "mms: association rejected
// (InitiateError)" from ParseInitiateResponse of an initiate-ErrorPDU.
// Everything here is stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "asn1/ber.hpp"
#include "asn1/primitives.hpp"
#include "base/error.hpp"

namespace ostrel::mms {

// MMSpdu choice tags (context-specific).
inline constexpr asn1::Tag TagConfirmedRequestPDU = asn1::Tag::Context(0, true);
inline constexpr asn1::Tag TagConfirmedResponsePDU = asn1::Tag::Context(1, true);
inline constexpr asn1::Tag TagConfirmedErrorPDU = asn1::Tag::Context(2, true);
inline constexpr asn1::Tag TagUnconfirmedPDU = asn1::Tag::Context(3, true);
inline constexpr asn1::Tag TagRejectPDU = asn1::Tag::Context(4, true);
inline constexpr asn1::Tag TagInitiateRequestPDU = asn1::Tag::Context(8, true);
inline constexpr asn1::Tag TagInitiateResponsePDU = asn1::Tag::Context(9, true);
inline constexpr asn1::Tag TagInitiateErrorPDU = asn1::Tag::Context(10, true);
inline constexpr asn1::Tag TagConcludeRequestPDU = asn1::Tag::Context(11);
inline constexpr asn1::Tag TagConcludeResponsePDU = asn1::Tag::Context(12);

// Inside a confirmed-ErrorPDU: [0] invokeID, [2] serviceError { [0] errorClass }.
inline constexpr asn1::Tag TagErrorInvokeID = asn1::Tag::Context(0);
inline constexpr asn1::Tag TagServiceError = asn1::Tag::Context(2, true);
inline constexpr asn1::Tag TagErrorClass = asn1::Tag::Context(0, true);
// Inside a rejectPDU: [0] originalInvokeID, then the rejectReason choice.
inline constexpr asn1::Tag TagOriginalInvokeID = asn1::Tag::Context(0);

// The services an end supports (ISO 9506 ServiceSupportOptions), bit 0 the
// most significant bit of the first octet.
struct ServiceSupport {
  asn1::BitString bits;
};

// The ISO 9506 names of the services whose bits are set ("status",
// "getNameList", ...), in bit order; bits beyond the 85 named ones are left
// out.
[[nodiscard]] std::vector<std::string_view> ServiceNames(const ServiceSupport& s);

// Initiate parameters: a proposal (request) or the negotiated values
// (response). A parsed one owns its service bits.
struct InitiateRequest {
  int32_t localDetail = 0;
  int64_t maxServOutstanding = 0;  // sent as both calling and called
  int64_t nestingLevel = 0;
  ServiceSupport services;
};

// LocalDetail 65000, MaxServOutstanding 10, NestingLevel 5 and the client's
// services: status, getNameList, identify, read, write,
// getVariableAccessAttributes, the named-variable-list and named-type
// services, output, takeControl, fileOpen, fileRead, fileClose, fileDelete,
// fileDirectory and informationReport (85 bits, EE 1F B0 00 00 00 00 00 00 ED 00).
[[nodiscard]] InitiateRequest DefaultInitiate();

// Parameter CBB sent in both directions: vnam, valt, vadr, vsca, tpy (11 bits, 3E 00).
inline constexpr uint8_t ParameterCBB[] = {0x3E, 0x00};
inline constexpr size_t ParameterCBBBits = 11;

// Encoded Initiate-RequestPDU [8] / Initiate-ResponsePDU [9] of p.
[[nodiscard]] std::vector<uint8_t> EncodeInitiateRequest(const InitiateRequest& p);
[[nodiscard]] std::vector<uint8_t> EncodeInitiateResponse(const InitiateRequest& p);

// Parses an Initiate-RequestPDU (called side) / Initiate-ResponsePDU
// (calling side). Missing or undecodable integers count as 0; then
// LocalDetail 0 becomes 65000 and MaxServOutstanding 0 becomes 1; the
// smaller non-zero of the calling and called MaxServOutstanding is kept.
[[nodiscard]] Result<InitiateRequest> ParseInitiateRequest(std::span<const uint8_t> pdu);
[[nodiscard]] Result<InitiateRequest> ParseInitiateResponse(std::span<const uint8_t> pdu);

// What the called side agrees to. A proposal outside these bounds is
// brought inside them, never echoed: a peer that proposes a maximum PDU
// size of a few octets (or a negative one) would otherwise have every
// answer refused or cut into nothing.
inline constexpr int32_t MinLocalDetail = 1024;
inline constexpr int32_t MaxLocalDetail = 65000;
inline constexpr int64_t MaxServOutstandingAgreed = 10;
inline constexpr int64_t MaxNestingAgreed = 10;

// The Initiate response parameters for a proposal: LocalDetail within
// [MinLocalDetail, MaxLocalDetail], MaxServOutstanding within
// [1, MaxServOutstandingAgreed], NestingLevel within [1, MaxNestingAgreed]
// (zero or negative, that is absent or meaningless, gets MaxNestingAgreed),
// and the services this end serves, whatever the caller proposed.
[[nodiscard]] InitiateRequest NegotiateInitiate(const InitiateRequest& proposed, const ServiceSupport& served);

// A service support bit string (85 bits, ISO 9506 ServiceSupportOptions)
// with the given bits set.
[[nodiscard]] ServiceSupport ServicesOf(std::initializer_list<size_t> bits);

}  // namespace ostrel::mms
