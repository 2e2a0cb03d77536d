#include "osi/tpkt.hpp"

#include <algorithm>
#include <cstring>

namespace ostrel::osi::tpkt {

namespace {

// Read-ahead size: a full-size packet fits with room to spare.
constexpr size_t readAhead = 64 * 1024;
static_assert(readAhead >= MaxPacket);

// A stream that ends inside a packet is a truncated packet, not a clean end.
Error midPacket(const Error& e) { return Is(e, net::ErrEOF) ? net::ErrUnexpectedEOF : e; }

Result<size_t> checkHeader(const uint8_t* h) {
  if (h[0] != Version) return Fail(Errorf("tpkt: bad version {}", h[0]));
  size_t length = static_cast<size_t>(h[2]) << 8 | h[3];
  if (length < HeaderLen) return Fail(Errorf("tpkt: bad length {}", length));
  return length;
}

}  // namespace

void PutHeader(uint8_t* out, size_t payloadLen) {
  size_t total = payloadLen + HeaderLen;
  out[0] = Version;
  out[1] = 0;
  out[2] = static_cast<uint8_t>(total >> 8);
  out[3] = static_cast<uint8_t>(total);
}

Status WritePacket(net::Stream& w, std::span<const uint8_t> payload) {
  size_t total = payload.size() + HeaderLen;
  if (total > MaxPacket) return Fail(Errorf("tpkt: packet of {} bytes exceeds max {}", total, MaxPacket));
  std::vector<uint8_t> pkt(total);
  PutHeader(pkt.data(), payload.size());
  if (!payload.empty()) std::memcpy(pkt.data() + HeaderLen, payload.data(), payload.size());
  return w.Write(pkt);
}

Result<std::vector<uint8_t>> ReadPacket(net::Stream& r) {
  uint8_t h[HeaderLen];
  if (auto st = net::ReadFull(r, h); !st) return Fail(st.error());
  auto length = checkHeader(h);
  if (!length) return Fail(length.error());
  std::vector<uint8_t> payload(*length - HeaderLen);
  if (auto st = net::ReadFull(r, payload); !st) return Fail(midPacket(st.error()));
  return payload;
}

Status Reader::fill(size_t n) {
  if (end_ - start_ >= n) return {};
  // Not zeroed: an idle connection keeps resident only the pages it used.
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(readAhead);
  if (readAhead - start_ < n) {
    // Move the partial packet to the front to make room behind it (a packet
    // is never longer than the buffer).
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto got = s_->Read(std::span(buf_.get() + end_, readAhead - end_));
    if (!got) {
      if (end_ > start_) return Fail(midPacket(got.error()));
      return Fail(got.error());
    }
    end_ += *got;
  }
  return {};
}

Result<std::span<const uint8_t>> Reader::Next() {
  if (start_ == end_) start_ = end_ = 0;
  if (auto st = fill(HeaderLen); !st) return Fail(st.error());
  auto length = checkHeader(buf_.get() + start_);
  if (!length) return Fail(length.error());
  if (auto st = fill(*length); !st) return Fail(midPacket(st.error()));
  std::span<const uint8_t> payload(buf_.get() + start_ + HeaderLen, *length - HeaderLen);
  start_ += *length;
  return payload;
}

}  // namespace ostrel::osi::tpkt
