// A minimal ISO 8327 session layer: kernel and duplex functional units, as
// IEC 61850-8-1 uses them. One CONNECT/ACCEPT exchange opens the session,
// then every data message travels behind an empty GIVE TOKENS and an empty
// DATA TRANSFER SPDU. No tokens, synchronisation, release or abort: the
// session ends when the transport connection is closed. The layer keeps no
// state; it is a set of functions over a message transport.
//
// Errors (transport errors pass through unchanged):
//   "session: short SPDU", "session: short long-form LI",
//   "session: SPDU LI <n> exceeds buffer", "session: parameter length <n> overflows",
//   "session: truncated parameter header"                         parsing CONNECT/ACCEPT
//   "session: expected ACCEPT, got SI 0x%02x"                     ConnectClient
//   "session: expected CONNECT, got SI 0x%02x"                    AcceptServer
//   "session: bad SPDU LI <n>"                                     ReceiveData
//   "session: parameter of <n> octets too long"                    building (over 65535)
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ostrel::osi::session {

// What the session layer needs below it: whole messages in and out. The
// COTP connection (cotp::Conn) is one.
template <class T>
concept Transport = requires(T& t, std::span<const uint8_t> m) {
  { t.Send(m) } -> std::same_as<Status>;
  { t.Receive() } -> std::same_as<Result<std::vector<uint8_t>>>;
};

// SPDU identifiers.
inline constexpr uint8_t SIConnect = 13;
inline constexpr uint8_t SIAccept = 14;
inline constexpr uint8_t SIRefuse = 12;
inline constexpr uint8_t SIGiveTokens = 1;  // also DATA TRANSFER
// Parameter (group) identifiers.
inline constexpr uint8_t PGIConnectAcceptItem = 5;
inline constexpr uint8_t PIProtocolOptions = 19;
inline constexpr uint8_t PIVersionNumber = 22;
inline constexpr uint8_t PISessionUserRequirements = 20;
inline constexpr uint8_t PICallingSSEL = 51;
inline constexpr uint8_t PICalledSSEL = 52;
inline constexpr uint8_t PGIUserData = 193;

// The called side's view of a received CONNECT.
struct AcceptResult {
  std::vector<uint8_t> userData;     // the user data of the CONNECT
  std::vector<uint8_t> callingSSEL;  // not filled: no session selectors are used
  std::vector<uint8_t> calledSSEL;   // not filled
};

// A parsed CONNECT or ACCEPT (or any SPDU of that shape).
struct SPDU {
  uint8_t si = 0;
  std::vector<uint8_t> userData;  // the first User Data parameter; empty if none
};

// Builds a CONNECT (SI 13) or ACCEPT (SI 14): Connect/Accept Item (protocol
// options 0, version 2), session user requirements (duplex), the selectors
// when not empty, and the user data (always present).
[[nodiscard]] Result<std::vector<uint8_t>> EncodeConnectAccept(uint8_t si, std::span<const uint8_t> calling,
                                                               std::span<const uint8_t> called,
                                                               std::span<const uint8_t> userData);
// Parses a CONNECT or ACCEPT: its SI and user data; everything else is
// ignored.
[[nodiscard]] Result<SPDU> ParseConnectAccept(std::span<const uint8_t> spdu);
// Drops up to two leading empty GIVE TOKENS / DATA TRANSFER SPDUs from a
// received data message and returns the user data that follows.
[[nodiscard]] Result<std::vector<uint8_t>> StripData(std::vector<uint8_t> message);

// Calling side: sends a CONNECT with userData, waits for the ACCEPT and
// returns its user data.
template <Transport T>
[[nodiscard]] Result<std::vector<uint8_t>> ConnectClient(T& t, std::span<const uint8_t> calling,
                                                         std::span<const uint8_t> called,
                                                         std::span<const uint8_t> userData) {
  auto spdu = EncodeConnectAccept(SIConnect, calling, called, userData);
  if (!spdu) return Fail(spdu.error());
  if (auto st = t.Send(*spdu); !st) return Fail(st.error());
  auto msg = t.Receive();
  if (!msg) return Fail(msg.error());
  auto p = ParseConnectAccept(*msg);
  if (!p) return Fail(p.error());
  if (p->si != SIAccept) return Fail(Errorf("session: expected ACCEPT, got SI 0x{:02x}", p->si));
  return std::move(p->userData);
}

// Called side: waits for a CONNECT and returns its user data.
template <Transport T>
[[nodiscard]] Result<AcceptResult> AcceptServer(T& t) {
  auto msg = t.Receive();
  if (!msg) return Fail(msg.error());
  auto p = ParseConnectAccept(*msg);
  if (!p) return Fail(p.error());
  if (p->si != SIConnect) return Fail(Errorf("session: expected CONNECT, got SI 0x{:02x}", p->si));
  AcceptResult r;
  r.userData = std::move(p->userData);
  return r;
}

// Called side: sends the ACCEPT (no selectors) carrying userData.
template <Transport T>
[[nodiscard]] Status Reply(T& t, std::span<const uint8_t> userData) {
  auto spdu = EncodeConnectAccept(SIAccept, {}, {}, userData);
  if (!spdu) return Fail(spdu.error());
  return t.Send(*spdu);
}

// Sends 01 00 01 00 followed by data as one transport message.
template <Transport T>
[[nodiscard]] Status SendData(T& t, std::span<const uint8_t> data) {
  std::vector<uint8_t> msg;
  msg.reserve(4 + data.size());
  msg.insert(msg.end(), {SIGiveTokens, 0x00, SIGiveTokens, 0x00});
  msg.insert(msg.end(), data.begin(), data.end());
  return t.Send(msg);
}

// Receives one transport message and returns its user data.
template <Transport T>
[[nodiscard]] Result<std::vector<uint8_t>> ReceiveData(T& t) {
  auto msg = t.Receive();
  if (!msg) return Fail(msg.error());
  return StripData(std::move(*msg));
}

}  // namespace ostrel::osi::session
