#include "mms/transport.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "osi/presentation.hpp"
#include "osi/session.hpp"

namespace ostrel::mms {

namespace {

// An empty GIVE TOKENS and an empty DATA TRANSFER SPDU (ISO 8327), as
// session::SendData puts them in front of the user data.
constexpr uint8_t sessionDataPrefix[] = {osi::session::SIGiveTokens, 0x00, osi::session::SIGiveTokens, 0x00};

// Writes the session message carrying pdu into buf (resized to fit).
void encodeFrame(std::vector<uint8_t>& buf, const asn1::Element& pdu) {
  asn1::Element data = osi::presentation::WrapElement(pdu);
  buf.resize(sizeof sessionDataPrefix + data.Size());
  std::copy(std::begin(sessionDataPrefix), std::end(sessionDataPrefix), buf.begin());
  [[maybe_unused]] uint8_t* end = data.Write(buf.data() + sizeof sessionDataPrefix);
  assert(end == buf.data() + buf.size());
}

}  // namespace

std::vector<uint8_t> Framing::frame(const asn1::Element& pdu) {
  std::vector<uint8_t> buf;
  encodeFrame(buf, pdu);
  return buf;
}

std::vector<uint8_t> Framing::wire(const asn1::Element& pdu) const {
  std::vector<uint8_t> out;
  appendWire(out, pdu);
  return out;
}

void Framing::appendWire(std::vector<uint8_t>& out, const asn1::Element& pdu) const {
  asn1::Element data = osi::presentation::WrapElement(pdu);
  const size_t message = sizeof sessionDataPrefix + data.Size();
  if (message > conn_.MaxDTData()) {
    conn_.AppendDTs(out, frame(pdu));
    return;
  }
  // One DT: the message is encoded straight behind its TPKT and DT headers.
  const size_t at = out.size();
  out.resize(at + osi::cotp::DTHeaderLen + message);
  uint8_t* p = out.data() + at;
  osi::cotp::PutDTHeader(p, message, true);
  p = std::copy(std::begin(sessionDataPrefix), std::end(sessionDataPrefix), p + osi::cotp::DTHeaderLen);
  [[maybe_unused]] uint8_t* end = data.Write(p);
  assert(end == out.data() + out.size());
}

Status Framing::sendMMS(const asn1::Element& pdu) {
  encodeFrame(sendBuf_, pdu);
  return conn_.Send(sendBuf_);
}

Status Framing::sendMMS(std::span<const uint8_t> pdu) { return sendMMS(asn1::Verbatim(pdu)); }

Result<ReceivedPDU> Framing::recvMMS() {
  auto msg = osi::session::ReceiveData(conn_);
  if (!msg) return Fail(msg.error());
  auto pdv = osi::presentation::UnwrapData(*msg);
  if (!pdv) return Fail(pdv.error());
  return ReceivedPDU(std::move(*msg), pdv->data);
}

}  // namespace ostrel::mms
