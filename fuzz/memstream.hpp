// An in-memory net::Stream for the fuzz targets that drive a whole protocol
// stack: reads hand out a fixed input in pieces of a chosen size (so that
// packets arrive whole, split or one octet at a time), then end with
// net::ErrEOF; writes are counted and dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "net/net.hpp"

namespace ostrel::fuzz {

class MemStream final : public net::Stream {
 public:
  // piece 0 hands out everything left at once.
  MemStream(std::span<const uint8_t> in, size_t piece) : in_(in), piece_(piece) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return Fail(net::ErrClosed);
    if (buf.empty()) return size_t{0};
    size_t left = in_.size() - pos_;
    if (left == 0) return Fail(net::ErrEOF);
    size_t n = std::min(left, buf.size());
    if (piece_ != 0) n = std::min(n, piece_);
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    if (closed_) return Fail(net::ErrClosed);
    written_ += data.size();
    return {};
  }
  Status Close() override {
    if (closed_) return Fail(net::ErrClosed);
    closed_ = true;
    return {};
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "192.0.2.1:102"; }
  std::string LocalAddr() const override { return "192.0.2.2:102"; }

  size_t Consumed() const { return pos_; }
  size_t Written() const { return written_; }

 private:
  std::span<const uint8_t> in_;
  size_t piece_;
  size_t pos_ = 0;
  size_t written_ = 0;
  bool closed_ = false;
};

// The read piece size selected by two bits of a fuzz input's first octet.
inline size_t PieceFor(uint8_t bits) {
  static constexpr size_t pieces[] = {0, 1, 7, 300};
  return pieces[bits & 3];
}

}  // namespace ostrel::fuzz
