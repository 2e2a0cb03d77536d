// How MMS PDUs ride on the OSI stack after association (IEC 61850-8-1):
// each PDU is the single PDV of a presentation data PDU of context 3, behind
// an empty session GIVE TOKENS and DATA TRANSFER (01 00 01 00), sent as one
// transport message that COTP cuts into data TPDUs. Used by both roles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "osi/cotp.hpp"

namespace ostrel::mms {

// One received MMS PDU together with the buffer it lives in. Moving keeps
// the view valid (the buffer moves with it).
class ReceivedPDU {
 public:
  ReceivedPDU() = default;
  ReceivedPDU(std::vector<uint8_t> buf, std::span<const uint8_t> pdu)
      : buf_(std::move(buf)), off_(static_cast<size_t>(pdu.data() - buf_.data())), len_(pdu.size()) {}

  // The PDU's octets: the complete MMSpdu element (a view into this object).
  std::span<const uint8_t> PDU() const { return std::span<const uint8_t>(buf_).subspan(off_, len_); }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// The MMS PDU transfer of one association, over its COTP connection.
//
// Threads: sendMMS and sendFrame may run while recvMMS runs on another
// thread; senders must be serialised by the caller (the connection's write
// lock), since one PDU may be several writes and the send buffer is shared;
// recvMMS is for one reader thread.
class Framing {
 public:
  explicit Framing(osi::cotp::Conn conn) : conn_(std::move(conn)) {}

  // The complete session message that carries pdu, encoded in one pass
  // straight into one buffer: the session prefix, the presentation data
  // PDU and the PDU itself.
  [[nodiscard]] static std::vector<uint8_t> frame(const asn1::Element& pdu);

  // Sends one MMS PDU (the complete MMSpdu element), encoded straight into
  // the send buffer: no copy of the PDU is made before the transport cuts
  // it into data TPDUs. Errors: those of the transport.
  [[nodiscard]] Status sendMMS(const asn1::Element& pdu);
  // Sends one already encoded MMS PDU.
  [[nodiscard]] Status sendMMS(std::span<const uint8_t> pdu);
  // The octets on the wire for pdu (its session message cut into DTs), for
  // a caller that writes them itself. Touches no state: needs no lock.
  [[nodiscard]] std::vector<uint8_t> wire(const asn1::Element& pdu) const;
  // Appends the same octets to out.
  void appendWire(std::vector<uint8_t>& out, const asn1::Element& pdu) const;
  // True when the next recvMMS can return without reading from the stream.
  bool MessageBuffered() const { return conn_.MessageBuffered(); }
  // Sends a session message made by frame.
  [[nodiscard]] Status sendFrame(std::span<const uint8_t> message) { return conn_.Send(message); }

  // Receives the next MMS PDU (the PDV of the data PDU; its context
  // identifier is not checked). Errors: transport, session
  // ("session: bad SPDU LI <n>") and presentation errors.
  [[nodiscard]] Result<ReceivedPDU> recvMMS();

  osi::cotp::Conn& Transport() { return conn_; }

 private:
  osi::cotp::Conn conn_;
  std::vector<uint8_t> sendBuf_;  // one outgoing session message; guarded by the caller's write lock
};

}  // namespace ostrel::mms
