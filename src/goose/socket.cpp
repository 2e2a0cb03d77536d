/*
 * Opens, reads and writes the packet socket that carries GOOSE frames, and lets another thread end
 * a blocked read. Open does the whole set-up and hands out an object only when every step worked;
 * after that no member changes, so Send, Receive and Close share them without a lock. Receive
 * waits on two descriptors, the socket and an eventfd, and Close touches the eventfd alone.
 * Sending therefore still works after Close, and the descriptors are released in the destructor.
 */
#include "goose/socket.hpp"

#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::goose {

namespace {

constexpr uint16_t kAllProtocols = 0x0003;  // ETH_P_ALL

// The error number comes in as a parameter, so the caller reads errno right after the failed call,
// before formatting can change it.
Error sysError(std::string_view call, const std::string& iface, int err) {
  return Errorf("goose: {} on {}: {}", call, iface, std::strerror(err));
}

// Passes frames of EtherType 0x88B8, untagged or behind one 802.1Q tag (a
// tag the driver took off is not in the packet any more, so those frames
// read as untagged here).
//
//   ldh [12]; jeq #0x88b8 accept; jeq #0x8100 inner, drop
//   inner: ldh [16]; jeq #0x88b8 accept, drop
//   accept: ret #0x40000; drop: ret #0
constexpr sock_filter kFilter[] = {
    {BPF_LD | BPF_H | BPF_ABS, 0, 0, 12},
    {BPF_JMP | BPF_JEQ | BPF_K, 4, 0, kEtherType},
    {BPF_JMP | BPF_JEQ | BPF_K, 0, 4, kVLANType},
    {BPF_LD | BPF_H | BPF_ABS, 0, 0, 16},
    {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kEtherType},
    {BPF_RET | BPF_K, 0, 0, 0},
    {BPF_RET | BPF_K, 0, 0, 0x40000},
    {BPF_RET | BPF_K, 0, 0, 0},
};

}  // namespace

// An early return drops s, whose destructor closes what was opened so far; both descriptors start
// at -1, so a half-built socket can be destroyed too.
Result<std::unique_ptr<RawSocket>> RawSocket::Open(std::string_view iface, RawOptions opts) {
  std::unique_ptr<RawSocket> s(new RawSocket());
  s->iface_ = std::string(iface);
  // The name needs room for its terminating NUL: with IFNAMSIZ at 16, 15 octets pass and 16 do
  // not. An embedded NUL is refused because the lookup would stop there and find a shorter name.
  // Index 0 means that no such interface exists.
  if (iface.empty() || iface.size() >= IFNAMSIZ || iface.find('\0') != std::string_view::npos ||
      (s->ifindex_ = static_cast<int>(::if_nametoindex(s->iface_.c_str()))) == 0) {
    return Fail(Errorf("goose: no interface {}", Quote(iface)));
  }
  // Protocol 0 delivers nothing until the bind below, which comes after the
  // filter: no frame of another kind slips in between.
  s->fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (s->fd_ < 0) {
    if (errno == EPERM || errno == EACCES) {
      return Fail(Error(fmt::format("GOOSE needs CAP_NET_RAW on {}: run as root or grant it with setcap", s->iface_),
                        ErrNoPrivilege));
    }
    return Fail(sysError("socket", s->iface_, errno));
  }
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_ < 0) return Fail(sysError("eventfd", s->iface_, errno));

  ifreq ifr{};
  // ifr starts zeroed and the length check above leaves at least one octet spare, so the copied
  // name stays NUL-terminated.
  std::memcpy(ifr.ifr_name, s->iface_.c_str(), s->iface_.size());
  if (::ioctl(s->fd_, SIOCGIFHWADDR, &ifr) < 0) return Fail(sysError("SIOCGIFHWADDR", s->iface_, errno));
  std::memcpy(s->mac_.data(), ifr.ifr_hwaddr.sa_data, 6);

  // Stays 0 for a send-only socket, so the bind picks the interface without asking for frames;
  // Send names the protocol for each frame itself.
  uint16_t protocol = 0;
  if (opts.receive) {
    sock_fprog prog{static_cast<unsigned short>(std::size(kFilter)), const_cast<sock_filter*>(kFilter)};
    if (::setsockopt(s->fd_, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0) {
      return Fail(sysError("SO_ATTACH_FILTER", s->iface_, errno));
    }
    int on = 1;
    // Without this option recvmsg returns no auxiliary data, and Receive could not tell a frame
    // whose tag was taken off from one that never had a tag.
    if (::setsockopt(s->fd_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) < 0) {
      return Fail(sysError("PACKET_AUXDATA", s->iface_, errno));
    }
    // All protocols are taken and the filter does the selecting: the kernel shows frames sent by
    // this host only to ETH_P_ALL sockets, so binding to one EtherType would lose them.
    protocol = htons(kAllProtocols);
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = protocol;
  sll.sll_ifindex = s->ifindex_;
  if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) return Fail(sysError("bind", s->iface_, errno));
  if (opts.receive && opts.allMulticast) {
    packet_mreq mr{};
    mr.mr_ifindex = s->ifindex_;
    mr.mr_type = PACKET_MR_ALLMULTI;
    // The kernel ends this membership when the socket closes, so the destructor has nothing to
    // undo.
    if (::setsockopt(s->fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0) {
      return Fail(sysError("PACKET_ADD_MEMBERSHIP", s->iface_, errno));
    }
  }
  return s;
}

// No Send, Receive or Close may still be running here, since the descriptor numbers can be reused
// as soon as they are closed.
RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Status RawSocket::Send(std::span<const uint8_t> frame) {
  if (frame.size() < 6) return Fail(Errorf("goose: send on {}: frame of {} octets", iface_, frame.size()));
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(kEtherType);
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  // The destination is copied from the front of the frame, which is why fewer than six octets are
  // refused above.
  std::memcpy(to.sll_addr, frame.data(), 6);
  while (true) {
    ssize_t n = ::sendto(fd_, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) return {};
    if (errno != EINTR) return Fail(sysError("send", iface_, errno));
  }
}

Result<std::span<const uint8_t>> RawSocket::Receive(std::span<uint8_t> buf, RxMeta& meta) {
  // The frame lands four octets in, so that a tag the driver took off can
  // be put back in front of the EtherType without moving the rest.
  if (buf.size() < 64) return Fail(Errorf("goose: receive on {}: buffer of {} octets", iface_, buf.size()));
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("poll", iface_, errno));
    }
    // Tested before the socket, so Close wins over frames still waiting. The eventfd is never
    // read, so its count stays above zero and later calls end here as well.
    if (p[1].revents != 0) return Fail(ErrClosed);
    if (p[0].revents == 0) continue;

    uint8_t* data = buf.data() + 4;
    iovec iov{data, buf.size() - 4};
    sockaddr_ll from{};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes recvmsg return the frame's real length even when it does not fit, which the
    // size check below relies on.
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      // The frame that poll announced may be gone by now, so an empty socket means waiting again,
      // not failing.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(sysError("receive", iface_, errno));
    }
    meta.outgoing = from.sll_pkttype == PACKET_OUTGOING;
    if (static_cast<size_t>(n) > iov.iov_len) {
      return Fail(Errorf("goose: frame of {} octets truncated", n));
    }
    auto len = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      // The flag marks a tag even when its TCI is 0; a nonzero TCI counts as a tag without the
      // flag too.
      bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 || aux.tp_vlan_tci != 0;
      if (!tagged || len < 12) continue;
      uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : kVLANType;
      // Only the two addresses move, four octets forward, and the tag fills the gap before the
      // EtherType at buf + 16. A frame that arrives with 60 octets is returned as 64 from the
      // start of buf; TCI 0x8005 is written as 80 05.
      std::memmove(buf.data(), data, 12);
      uint8_t tag[4] = {static_cast<uint8_t>(tpid >> 8), static_cast<uint8_t>(tpid),
                        static_cast<uint8_t>(aux.tp_vlan_tci >> 8), static_cast<uint8_t>(aux.tp_vlan_tci)};
      std::memcpy(buf.data() + 12, tag, 4);
      return buf.subspan(0, len + 4);
    }
    return buf.subspan(4, len);
  }
}

void RawSocket::Close() {
  uint64_t one = 1;
  // The counter only grows, so a failed write (an overflow it cannot reach)
  // changes nothing.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

}  // namespace ostrel::goose
