// Raw Ethernet I/O for GOOSE: where frames leave (FrameSink) and where they
// arrive (FrameSource), and RawSocket, both on a Linux packet socket bound to
// one interface.
//
// Receiving: a classic BPF filter in the kernel passes only frames of
// EtherType 0x88B8, untagged or behind one 802.1Q tag, so nothing else is
// copied to this process. Many drivers (and veth) take the 802.1Q tag off
// before a packet socket sees the frame; the tag then comes with the
// packet's auxiliary data, and Receive puts it back in place, so that a
// received frame always reads as it was on the wire.
//
// Opening needs CAP_NET_RAW in the network namespace of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "goose/frame.hpp"

namespace ostrel::goose {

// Attached (for Is) to the error of an Open without CAP_NET_RAW.
inline const Error ErrNoPrivilege{"goose: operation not permitted"};
// Receive after Close.
inline const Error ErrClosed{"goose: socket closed"};

// Where a publisher's frames go. Send may be called from several threads,
// one frame at a time each.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Sends one whole frame (from the destination address on). Never blocks
  // for long: a full transmit queue is an error, not a wait.
  [[nodiscard]] virtual Status Send(std::span<const uint8_t> frame) = 0;
  // The station's own address, the source address of its frames.
  virtual MAC Address() const = 0;
};

// What Receive knows about a frame besides its octets.
struct RxMeta {
  // The frame was sent by this host (a packet socket also sees those).
  bool outgoing = false;
};

// Where a subscriber's frames come from. One thread receives; Close may be
// called from any thread.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The largest frame Receive delivers, and the room it needs in buf.
  static constexpr size_t kBufferSize = 65536 + 32;
  // Blocks until a frame arrives and returns it: a view into buf, which
  // should hold kBufferSize octets. Errors: ErrClosed once Close was called;
  // "goose: frame of <n> octets truncated" for one larger than buf (the next
  // Receive goes on); other failures of the system.
  [[nodiscard]] virtual Result<std::span<const uint8_t>> Receive(std::span<uint8_t> buf, RxMeta& meta) = 0;
  // Wakes a blocked Receive and makes every later one fail with ErrClosed.
  virtual void Close() = 0;
};

struct RawOptions {
  // False: a socket that only sends (a publisher's), which the kernel gives
  // no frames at all.
  bool receive = true;
  // Receive every multicast frame of the interface, not only the groups
  // this host joined (what a monitor wants).
  bool allMulticast = true;
};

class RawSocket final : public FrameSink, public FrameSource {
 public:
  // Opens a packet socket on the named interface. Errors: "goose: no
  // interface "<name>""; "GOOSE needs CAP_NET_RAW on <text>: run as root or grant it
  // with setcap" (wrapping ErrNoPrivilege); "goose: <call> on <text>: <reason>"
  // for other failures of the system.
  [[nodiscard]] static Result<std::unique_ptr<RawSocket>> Open(std::string_view iface, RawOptions opts = {});
  ~RawSocket() override;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Errors: "goose: send on <text>: <reason>" (a full queue reads "Resource
  // temporarily unavailable", a frame beyond the MTU "Message too long").
  [[nodiscard]] Status Send(std::span<const uint8_t> frame) override;
  MAC Address() const override { return mac_; }
  [[nodiscard]] Result<std::span<const uint8_t>> Receive(std::span<uint8_t> buf, RxMeta& meta) override;
  void Close() override;

  const std::string& Interface() const { return iface_; }

 private:
  RawSocket() = default;

  std::string iface_;
  int ifindex_ = 0;
  MAC mac_{};
  int fd_ = -1;
  // Signalled by Close; Receive waits on it beside the socket. Both
  // descriptors live until the destructor, so no number is reused under a
  // running Receive.
  int wake_ = -1;
};

}  // namespace ostrel::goose
