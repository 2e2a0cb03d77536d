// ISO 8823 presentation in normal mode, as IEC 61850-8-1 profiles it: two
// presentation contexts (1 for ACSE, 3 for MMS), both with the basic
// encoding rules. The connect exchange carries one ACSE PDU in the user data
// of the CP and CPA; afterwards every MMS PDU travels as the single PDV of a
// fully-encoded-data value of context 3.
//
// Readers pick out only the user data and skip everything else unchecked
// (mode selector, selectors, context lists, results, provider reasons).
//
// Errors (decoder errors pass through unchanged unless noted):
//   "presentation: CP not a SET: <cause>"                       ParseCPUserData
//   "presentation: no user data in CP"                     ParseCPUserData (also for a CPA)
//   "presentation: expected fully-encoded-data, got <value>"    UnwrapData
//   "presentation: no data values in PDV-list"             ParseCPUserData, UnwrapData
//
// Everything here is stateless and may be called from any thread. Parsed
// results are views into the given buffer: copy what you keep.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"

namespace ostrel::osi::presentation {

// Presentation context identifiers.
inline constexpr int64_t ContextACSE = 1;
inline constexpr int64_t ContextMMS = 3;

// The presentation selector both sides use: 00 00 00 01.
inline constexpr uint8_t DefaultSelector[] = {0x00, 0x00, 0x00, 0x01};

// Tags.
inline constexpr asn1::Tag TagModeSelector = asn1::Tag::Context(0, true);
inline constexpr asn1::Tag TagModeValue = asn1::Tag::Context(0);
inline constexpr asn1::Tag TagNormalModeParameters = asn1::Tag::Context(2, true);
inline constexpr asn1::Tag TagCallingSelector = asn1::Tag::Context(1);
inline constexpr asn1::Tag TagCalledSelector = asn1::Tag::Context(2);
inline constexpr asn1::Tag TagRespondingSelector = asn1::Tag::Context(3);
inline constexpr asn1::Tag TagContextDefinitionList = asn1::Tag::Context(4, true);
inline constexpr asn1::Tag TagContextDefinitionResultList = asn1::Tag::Context(5, true);
inline constexpr asn1::Tag TagFullyEncodedData = asn1::Tag::Application(1, true);
inline constexpr asn1::Tag TagSingleASN1Type = asn1::Tag::Context(0, true);
inline constexpr asn1::Tag TagOctetAligned = asn1::Tag::Context(1);

// The encoded CP (calling side): normal mode, the selectors when not empty,
// the ACSE and MMS contexts with BER, and aarq as the PDV of context 1.
[[nodiscard]] std::vector<uint8_t> BuildCP(std::span<const uint8_t> calling, std::span<const uint8_t> called,
                                           std::span<const uint8_t> aarq);
// The encoded CPA (called side): normal mode, the responding selector when
// not empty, two acceptances with BER, and aare as the PDV of context 1.
[[nodiscard]] std::vector<uint8_t> BuildCPA(std::span<const uint8_t> responding, std::span<const uint8_t> aare);
// The octets of the first PDV of a CP or CPA (the encoded AARQ or AARE): a
// view into cp.
[[nodiscard]] Result<std::span<const uint8_t>> ParseCPUserData(std::span<const uint8_t> cp);

// The data PDU carrying one MMS PDU in context 3.
[[nodiscard]] std::vector<uint8_t> WrapData(std::span<const uint8_t> pdu);
// The same as an element whose innermost content is pdu itself, written
// when the element is encoded (not copied before). pdu must stay alive and
// unchanged until then. For framing code that encodes the whole data PDU
// straight into its send buffer.
[[nodiscard]] asn1::Element WrapElement(const asn1::Element& pdu);

// One presentation data value as received.
struct PDV {
  int64_t context = 0;              // presentation context identifier (0 when absent)
  std::span<const uint8_t> data;    // the PDV's octets, a view into the input
};
// Reads a data PDU: fully-encoded-data and its first PDV. Octets after the
// fully-encoded-data element are ignored; the context identifier is not
// checked.
[[nodiscard]] Result<PDV> UnwrapData(std::span<const uint8_t> data);

// The results look into the input: a temporary buffer would leave them dangling.
Result<std::span<const uint8_t>> ParseCPUserData(std::vector<uint8_t>&&) = delete;
Result<PDV> UnwrapData(std::vector<uint8_t>&&) = delete;

}  // namespace ostrel::osi::presentation
