// RFC 1006 packets (TPKT): a 4-octet header (version 3, a reserved octet,
// the total length big-endian) in front of each ISO transport TPDU on a TCP
// or TLS byte stream.
//
// Errors: "tpkt: packet of <n> bytes exceeds max 65535" (nothing is written),
// "tpkt: bad version <n>", "tpkt: bad length <n>"; stream errors pass through
// unchanged. A stream that ends exactly between packets gives net::ErrEOF;
// one that ends inside a packet gives net::ErrUnexpectedEOF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "net/net.hpp"

namespace ostrel::osi::tpkt {

inline constexpr uint8_t Version = 3;
inline constexpr size_t HeaderLen = 4;
// The largest packet, header included.
inline constexpr size_t MaxPacket = 65535;

// Writes the header for a packet carrying payloadLen octets into out[0..3].
// payloadLen + HeaderLen must not exceed MaxPacket.
void PutHeader(uint8_t* out, size_t payloadLen);

// Writes one packet. Header and payload go out in one write on the stream
// (with TCP_NODELAY two writes would cost two TCP segments).
[[nodiscard]] Status WritePacket(net::Stream& w, std::span<const uint8_t> payload);

// Reads exactly one packet and returns its payload.
[[nodiscard]] Result<std::vector<uint8_t>> ReadPacket(net::Stream& r);

// Reads packets through a read-ahead buffer, so that a burst of packets
// costs one system call rather than two per packet. Used by one thread at a
// time. The stream is not owned and must outlive the Reader.
class Reader {
 public:
  explicit Reader(net::Stream& s) : s_(&s) {}

  // The payload of the next packet: a view into the Reader's buffer, valid
  // until the next call. Errors as ReadPacket.
  [[nodiscard]] Result<std::span<const uint8_t>> Next();
  // The octets read from the stream and not yet returned by Next.
  std::span<const uint8_t> Buffered() const {
    return {buf_.get() + start_, end_ - start_};
  }

 private:
  // Reads until at least n octets are buffered from start_ on.
  [[nodiscard]] Status fill(size_t n);

  net::Stream* s_;
  std::unique_ptr<uint8_t[]> buf_;  // allocated on first use
  size_t start_ = 0;  // first unread octet
  size_t end_ = 0;    // one past the last buffered octet
};

}  // namespace ostrel::osi::tpkt
