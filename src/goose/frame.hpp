// GOOSE frames (IEC 61850-8-1 clause 18 and Annex A): the Ethernet header
// with its optional IEEE 802.1Q tag, the GOOSE header (APPID, Length,
// Reserved 1 and 2) and the goosePdu, whose allData holds MMS Data.
//
//   dst(6) src(6) [0x8100 TCI(2)] 0x88B8 APPID(2) Length(2) Reserved1(2) Reserved2(2) APDU
//
// Length counts the octets from APPID to the end of the APDU (8 + the APDU);
// octets after that (Ethernet padding of short frames) are not part of the
// GOOSE message. The APDU is one goosePdu:
//
//   goosePdu [APPLICATION 1] IMPLICIT SEQUENCE {
//     gocbRef [0] VisibleString, timeAllowedtoLive [1] INTEGER,
//     datSet [2] VisibleString, goID [3] VisibleString OPTIONAL,
//     t [4] UtcTime, stNum [5] INTEGER, sqNum [6] INTEGER,
//     simulation [7] BOOLEAN DEFAULT FALSE, confRev [8] INTEGER,
//     ndsCom [9] BOOLEAN DEFAULT FALSE, numDatSetEntries [10] INTEGER,
//     allData [11] SEQUENCE OF Data, security [12] ANY OPTIONAL }
//
// (all tags context-specific and implicit). Everything here is stateless
// and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "value/value.hpp"

namespace ostrel::goose {

inline constexpr uint16_t kEtherType = 0x88B8;
inline constexpr uint16_t kVLANType = 0x8100;
// Reserved 1, bit 15: the frame was sent by a simulating device
// (IEC 61850-8-1 Ed.2); the publisher sets it together with the PDU's
// simulation field.
inline constexpr uint16_t kReserved1Simulation = 0x8000;
// The longest gocbRef, datSet and goID accepted (VisibleString129 of
// IEC 61850-7-2).
inline constexpr size_t kMaxNameLength = 129;
// The most allData entries a frame may carry. A full-size Ethernet frame has
// room for about 750; jumbo frames for a few thousand.
inline constexpr size_t kMaxEntries = 4096;

using MAC = std::array<uint8_t, 6>;

// The stNum or sqNum that follows n: after 2^32-1 the count goes on at 1 (0
// is left for the first frame of a new state).
constexpr uint32_t NextCount(uint32_t n) { return n == UINT32_MAX ? 1 : n + 1; }

// "01-0C-CD-01-00-01".
std::string FormatMAC(const MAC& m);

// The IEEE 802.1Q tag: priority code point (0-7), drop-eligible bit and
// VLAN identifier (0-4095).
struct VLAN {
  uint8_t priority = 0;
  bool dei = false;
  uint16_t id = 0;

  friend bool operator==(const VLAN&, const VLAN&) = default;
};

// The fields of a goosePdu. Decoded names are the peer's octets as sent
// (at most 129): quote them before they reach a terminal, a log or a file.
struct Pdu {
  std::string gocbRef;
  uint32_t timeAllowedToLive = 0;  // ms
  std::string datSet;
  std::string goID;  // optional on the wire: empty is not sent, absent reads as empty
  mms::Value t;      // UtcTime of the last change of state
  uint32_t stNum = 0;
  uint32_t sqNum = 0;
  bool simulation = false;  // "test" in the first edition
  uint32_t confRev = 0;
  bool ndsCom = false;
  uint32_t numDatSetEntries = 0;  // as sent; need not match allData
  std::vector<mms::Value> allData;

  friend bool operator==(const Pdu&, const Pdu&) = default;
};

// A whole GOOSE frame.
struct Frame {
  MAC dst{};
  MAC src{};
  std::optional<VLAN> vlan;
  uint16_t appID = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  Pdu pdu;

  // The PDU's simulation field or the simulation bit of Reserved 1.
  bool Simulated() const { return pdu.simulation || (reserved1 & kReserved1Simulation) != 0; }

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The Ethernet and GOOSE headers of a received frame, with a view of its APDU.
struct Header {
  Frame frame;  // all but the PDU, which is left empty
  uint16_t length = 0;
  // Octets 8 to Length of the GOOSE message: a view into the frame.
  std::span<const uint8_t> apdu;
};

// Why v cannot be a member of allData: "has no value" (absent, or of kind
// none, at any depth), "holds a data-access error" (at any depth); nullopt
// when it can.
std::optional<std::string_view> NotData(const mms::Value& v);

// Appends the encoding of f to out: the headers, then the goosePdu with
// every field (simulation and ndsCom included although they default to
// false; goID only when not empty) and numDatSetEntries as given.
// Errors: "goose: allData member <n> <NotData>", "goose: VLAN priority <n> out of
// range", "goose: VLAN identifier <n> out of range", "goose: <text> of <n> octets
// exceeds 129" (gocbRef, datSet, goID), "goose: t is not a UtcTime",
// "goose: APDU of <n> octets exceeds the length field"; out is then unchanged.
[[nodiscard]] Status AppendFrame(std::vector<uint8_t>& out, const Frame& f);
// The encoding of f in one allocation.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeFrame(const Frame& f);

// Reads the headers of a frame as received (from the destination address on,
// without the frame check sequence). Errors: "goose: frame of <n> octets is
// shorter than its headers", "goose: EtherType 0x%04x is not GOOSE",
// "goose: length field <n> is below the 8-octet header", "goose: length field
// <n> exceeds the <n> octets received".
[[nodiscard]] Result<Header> DecodeHeader(std::span<const uint8_t> frame);

// Reads the goosePdu at the start of an APDU; octets after it (a security
// extension) are ignored. Strings and values are copied out. Errors begin
// with "goose: " and name the field: "goose: not a goosePdu: <tag>",
// "goose: goosePdu: <decoder error>", "goose: datSet: <decoder error>",
// "goose: stNum <n> out of range", "goose: allData: <Data error>", "goose:
// allData of more than 4096 entries", "goose: unexpected <tag> after
// allData", and those of the name checks above.
[[nodiscard]] Result<Pdu> DecodePdu(std::span<const uint8_t> apdu);

// DecodeHeader, then DecodePdu of its APDU.
[[nodiscard]] Result<Frame> DecodeFrame(std::span<const uint8_t> frame);

}  // namespace ostrel::goose
