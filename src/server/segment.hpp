// Report segmentation (IEC 61850-8-1): a report whose unconfirmed PDU would
// exceed an association's negotiated maximum PDU size leaves as several
// information reports, each with the report's header, the OptFlds
// segmentation bit, SubSeqNum (0, 1, ...) and MoreSegmentsFollow (true but
// on the last), and a run of the report's entries (the inclusion bit string
// of each segment marks only its own).
//
// Internal to the server. Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace ostrel::server {

// The unconfirmed PDU's size (octets) that carries the encoded
// informationReport element report.
[[nodiscard]] size_t reportPDUSize(std::span<const uint8_t> report);

// Splits the encoded informationReport element of one report, as the
// reporting builds it (header fields as its OptFlds says, inclusion bit
// string, data references, values, reason codes), into the elements of its
// segments, none of whose unconfirmed PDUs exceeds maxPDU octets. Errors:
// "server: report does not decode: <cause>", and "server: report entry of
// <n> octets does not fit a PDU of <m>" when one entry with the header is
// already too large.
[[nodiscard]] Result<std::vector<std::vector<uint8_t>>> segmentReport(std::span<const uint8_t> report,
                                                                      size_t maxPDU);

}  // namespace ostrel::server
