// ISO 8073 connection-oriented transport, class 0, over RFC 1006 packets:
// connection set-up on either side (CR/CC), then messages cut into data
// TPDUs (DT) of at most the negotiated TPDU size and reassembled on receipt.
// No expedited data, flow control or multiplexing; closing the transport
// connection is closing the stream.
//
// Errors (stream errors pass through unchanged):
//   "cotp: truncated TPDU", "cotp: bad LI <n> (len <n>)"      any received TPDU
//   "cotp: short CC", "cotp: connection refused (DR)",
//   "cotp: expected CC, got type 0x%02x"                     Connect
//   "cotp: expected CR, got type 0x%02x"                     Accept
//   "cotp: received ER TPDU", "cotp: unexpected TPDU type 0x%02x",
//   "cotp: short DT", "cotp: message exceeds 1048576 bytes"   Receive
//   net::ErrEOF                                              Receive of a DR
// A TPDU header that would not fit its one-octet length indicator fails with
// "cotp: TPDU header of <n> octets too long".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "net/net.hpp"
#include "osi/tpkt.hpp"

namespace ostrel::osi::cotp {

// TPDU codes (upper four bits of the second octet).
inline constexpr uint8_t CR = 0xE0;
inline constexpr uint8_t CC = 0xD0;
inline constexpr uint8_t DR = 0x80;
inline constexpr uint8_t ER = 0x70;
inline constexpr uint8_t DT = 0xF0;

// CR/CC parameter codes.
inline constexpr uint8_t ParamTPDUSize = 0xC0;
inline constexpr uint8_t ParamCallingTSAP = 0xC1;
inline constexpr uint8_t ParamCalledTSAP = 0xC2;

// TPDU size code proposed when the caller gives none: 2^10 = 1024 octets.
inline constexpr uint8_t DefaultSizeCode = 10;
// Smallest TPDU size code the called side agrees to: 2^7 = 128 octets. A
// smaller proposal is raised to it, so that a response never costs several
// wire octets per octet of data.
inline constexpr uint8_t MinSizeCode = 7;
// Transport selector used when the caller gives none.
inline constexpr uint8_t DefaultTSAP[] = {0x00, 0x01};

// Largest message Receive reassembles. A longer one fails the connection:
// the rest of it cannot be told apart from the next message.
inline constexpr size_t MaxMessage = 1 << 20;
// Largest TPDU that fits in one RFC 1006 packet (65535 − 4). A peer may
// negotiate more (size code 16 and up); outgoing DTs are capped here, which
// the peer accepts since it is below the negotiated size.
inline constexpr size_t MaxSendTPDU = tpkt::MaxPacket - tpkt::HeaderLen;

// The TPKT and DT headers in front of a DT's user data.
inline constexpr size_t DTHeaderLen = tpkt::HeaderLen + 3;
// Writes those headers at p for dataLen octets of user data, marked end of
// transport unit when last.
void PutDTHeader(uint8_t* p, size_t dataLen, bool last);

// An open transport connection. Send and Receive may run at the same time on
// different threads; Receive is for one thread, and concurrent Sends must be
// serialised by the caller (one message is several writes). The stream is
// not owned: it must outlive the Conn, and whoever owns it may also close it.
class Conn {
 public:
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  // Sends one message (possibly empty) as one or more DTs, the last one
  // marked end of transport unit. The first write error ends it.
  [[nodiscard]] Status Send(std::span<const uint8_t> message);
  // Appends to out the octets Send would write for message (TPKTs of DTs),
  // for a caller that writes them to the stream itself.
  void AppendDTs(std::vector<uint8_t>& out, std::span<const uint8_t> message) const;
  // The most user data one DT carries.
  size_t MaxDTData() const;
  // Returns the next complete message. After a failure the connection
  // receives nothing more: every later call returns the same error.
  [[nodiscard]] Result<std::vector<uint8_t>> Receive();
  // Closes the stream.
  [[nodiscard]] Status Close() { return rw_->Close(); }
  // True when the next Receive can return a message without reading from
  // the stream: a whole DT marked end of transport unit is buffered. For
  // the receiving thread.
  bool MessageBuffered() const;
  // True when Receive would not read beyond the buffered octets before it
  // returns a message or fails: a whole unit (a TPDU other than DT, or DTs
  // up to one marked end of transport unit, or an invalid TPKT header) is
  // buffered. For the receiving thread.
  bool UnitBuffered() const;

  // Negotiated TPDU size in octets (0 when the size code was 64 or more).
  uint64_t MaxTPDU() const { return maxTPDU_; }
  uint16_t SrcRef() const { return srcRef_; }
  uint16_t DstRef() const { return dstRef_; }
  const std::vector<uint8_t>& SrcTSAP() const { return srcTSAP_; }
  const std::vector<uint8_t>& DstTSAP() const { return dstTSAP_; }
  net::Stream& Stream() const { return *rw_; }

 private:
  friend Result<Conn> Connect(net::Stream&, std::span<const uint8_t>, std::span<const uint8_t>, uint8_t);
  friend Result<Conn> Accept(net::Stream&);
  explicit Conn(net::Stream& s) : rw_(&s), reader_(s) {}

  net::Stream* rw_;             // the TCP or TLS connection (not owned)
  uint64_t maxTPDU_ = 1024;     // negotiated TPDU size
  uint16_t srcRef_ = 1;         // own reference
  uint16_t dstRef_ = 0;         // peer's reference as received
  std::vector<uint8_t> srcTSAP_;  // own transport selector
  std::vector<uint8_t> dstTSAP_;  // peer's transport selector
  std::vector<uint8_t> readBuf_;  // reassembly of the message being received
  tpkt::Reader reader_;
  std::optional<Error> recvErr_;  // set once Receive failed
  std::vector<uint8_t> sendBuf_;  // one packet being sent
};

// Calling side: sends a CR (TPDU size code `sizeCode`, 0 meaning 10; empty
// selectors meaning 00 01), waits for the CC and returns the connection.
// The TPDU size only shrinks to what the CC offers.
[[nodiscard]] Result<Conn> Connect(net::Stream& s, std::span<const uint8_t> calling = {},
                                   std::span<const uint8_t> called = {}, uint8_t sizeCode = 0);

// Called side: waits for a CR, answers it with a CC and returns the
// connection. The TPDU size the caller proposes is accepted and echoed,
// raised to 128 octets (MinSizeCode) when it is smaller.
[[nodiscard]] Result<Conn> Accept(net::Stream& s);

}  // namespace ostrel::osi::cotp
