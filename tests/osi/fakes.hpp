// Test doubles for the OSI layer: an in-memory byte stream that delivers a
// script whole, halved or one byte at a time, a message transport for the
// session layer, and a connected loopback TCP pair.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/net.hpp"
#include "support/hex.hpp"

namespace ostrel::osi::testing {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;

enum class Delivery { Whole, Halves, Bytewise };

inline std::string DeliveryName(const ::testing::TestParamInfo<Delivery>& p) {
  switch (p.param) {
    case Delivery::Whole: return "Whole";
    case Delivery::Halves: return "Halves";
    default: return "Bytewise";
  }
}

// Reads return the fed bytes in pieces chosen by the delivery mode, then
// `end` (ErrEOF unless set otherwise). Writes are recorded one by one.
class FakeStream final : public net::Stream {
 public:
  explicit FakeStream(Delivery d = Delivery::Whole) : mode_(d) {}

  void Feed(const std::vector<uint8_t>& b) { in_.insert(in_.end(), b.begin(), b.end()); }
  void Feed(std::string_view hex) { Feed(FromHex(hex)); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return Fail(net::ErrClosed);
    if (buf.empty()) return size_t{0};
    size_t left = in_.size() - pos_;
    if (left == 0) return Fail(end);
    size_t n = left;
    if (mode_ == Delivery::Halves) n = (left + 1) / 2;
    if (mode_ == Delivery::Bytewise) n = 1;
    n = std::min(n, buf.size());
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    ++reads;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    if (closed_) return Fail(net::ErrClosed);
    if (writeErr) return Fail(*writeErr);
    writes.emplace_back(data.begin(), data.end());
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
  std::string LocalAddr() const override { return "192.0.2.2:40000"; }

  // Everything written, as hex, writes concatenated.
  std::string Written() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return ToHex(all);
  }
  // Everything written, cut into TPKT packets by their length fields
  // (however many packets each write carried).
  std::vector<std::vector<uint8_t>> Packets() const {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    std::vector<std::vector<uint8_t>> out;
    size_t off = 0;
    while (off + 4 <= all.size()) {
      size_t len = size_t(all[off + 2]) << 8 | all[off + 3];
      if (len < 4 || off + len > all.size()) break;
      out.emplace_back(all.begin() + long(off), all.begin() + long(off + len));
      off += len;
    }
    return out;
  }
  bool Closed() const { return closed_; }
  size_t Unread() const { return in_.size() - pos_; }

  std::vector<std::vector<uint8_t>> writes;
  Error end = net::ErrEOF;
  std::optional<Error> writeErr;
  int reads = 0;

 private:
  Delivery mode_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Whole messages in and out, for the session layer.
struct FakeTransport {
  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> sent;
  Error end = net::ErrEOF;
  std::optional<Error> sendErr;

  Status Send(std::span<const uint8_t> m) {
    if (sendErr) return Fail(*sendErr);
    sent.emplace_back(m.begin(), m.end());
    return {};
  }
  Result<std::vector<uint8_t>> Receive() {
    if (incoming.empty()) return Fail(end);
    auto m = std::move(incoming.front());
    incoming.pop_front();
    return m;
  }
};

// Two connected TCP streams over 127.0.0.1.
struct LoopbackPair {
  std::unique_ptr<net::Stream> client;
  std::unique_ptr<net::Stream> server;

  LoopbackPair() {
    using namespace std::chrono_literals;
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
    auto c = net::Dial(Context(), fmt::format("127.0.0.1:{}", (*ln)->Port()), 5s);
    EXPECT_TRUE(c) << c.error().Text();
    auto s = acc.get();
    EXPECT_TRUE(s) << s.error().Text();
    client = std::move(*c);
    server = std::move(*s);
    (void)(*ln)->Close();
  }
};

}  // namespace ostrel::osi::testing
