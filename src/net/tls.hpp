// TLS streams (IEC 62351-3 transport security) over TCP, on OpenSSL.
//
// A tls::Stream is a net::Stream, so the layers above run unchanged on it.
// The calling side runs the handshake at once, bound to a Context
// (cancellation and deadline abort it); the called side gets streams from a
// tls::Listener and runs the handshake lazily, inside the first Read or
// Write of the stream (or an explicit Handshake), so a client that stalls in
// the handshake holds up only its own connection, never the accept loop.
//
// Certificates and keys are given as PEM files or as PEM text. TLS 1.2 is
// the lowest version offered or accepted; renegotiation is refused.
//
// Errors: handshake failures read "tls: handshake failure: <reason>", a
// refused peer certificate "tls: failed to verify certificate: <reason>"
// (for example "hostname mismatch" or "unable to get local issuer
// certificate"); configuration errors name the file or item that failed. A
// peer that ends the connection gives net::ErrEOF, with or without a
// close_notify alert. Closed, timeout and socket errors are those of net.
//
// Threads: as for every net::Stream (one reader, serialised writers, Close
// and the deadline setters from anywhere). Internally a mutex serialises
// the OpenSSL calls; it is never held while waiting for the network.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/net.hpp"

namespace ostrel::tls {

// Calling side.
struct ClientConfig {
  // The name the server certificate must carry (DNS name, or IP address
  // text). Dial fills it from the address when it is empty; Client needs it
  // unless insecureSkipVerify is set. A DNS name is also sent as SNI.
  std::string serverName{};
  // Trust anchors: a PEM file and/or PEM text of CA certificates. When both
  // are empty the system's default store is used.
  std::string caFile{};
  std::string caPEM{};
  // Optional client certificate (chain, leaf first) and its private key.
  std::string certFile{};
  std::string keyFile{};
  std::string certPEM{};
  std::string keyPEM{};
  // Accepts any server certificate and name. For tests and lab use only.
  bool insecureSkipVerify = false;
};

// Called side.
struct ServerConfig {
  // Server certificate (chain, leaf first) and private key, as files or PEM
  // text (text wins when both are given).
  std::string certFile{};
  std::string keyFile{};
  std::string certPEM{};
  std::string keyPEM{};
  // When set, clients must present a certificate issued by one of these CAs.
  std::string clientCAFile{};
  std::string clientCAPEM{};
};

class Stream final : public net::Stream {
 public:
  ~Stream() override;

  // Runs the handshake now if it has not run yet; bounded by the stream's
  // deadlines and by ctx. A failed handshake fails every later call with the
  // same error. Safe to call more than once and concurrently with Read/Write.
  [[nodiscard]] Status Handshake(const Context& ctx);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Write(std::span<const uint8_t> data) override;
  // Sends a close_notify alert when it can do so without waiting, then
  // closes the socket.
  Status Close() override;
  void SetReadDeadline(net::Deadline t) override;
  void SetWriteDeadline(net::Deadline t) override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  int PollFD() const override;
  Result<size_t> TryRead(std::span<uint8_t> buf) override;
  Result<size_t> TryWrite(std::span<const uint8_t> data) override;

  // The negotiated protocol version ("TLSv1.3"); empty before the handshake.
  std::string Version() const;

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  friend struct Factory;
  std::unique_ptr<Impl> impl_;
};

// Runs the client handshake over a connected TCP stream, bound to ctx. The
// TCP stream is consumed: on failure it has been closed.
[[nodiscard]] Result<std::unique_ptr<Stream>> Client(const Context& ctx, std::unique_ptr<net::TCPStream> tcp,
                                                     const ClientConfig& config);

// net::Dial, then Client; serverName defaults to the host of address.
[[nodiscard]] Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view address,
                                                   Duration connectTimeout, ClientConfig config);

// A listener whose Accept returns tls::Stream objects (handshake pending).
class Listener final : public net::Listener {
 public:
  ~Listener() override;
  Result<std::unique_ptr<net::Stream>> Accept() override;
  Status Close() override;
  std::string Addr() const override;
  uint16_t Port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend struct Factory;
  std::unique_ptr<Impl> impl_;
};

// Wraps a TCP listener; fails when the certificate or key cannot be loaded
// or do not match (the TCP listener is then closed).
[[nodiscard]] Result<std::unique_ptr<Listener>> NewListener(std::unique_ptr<net::TCPListener> tcp,
                                                            const ServerConfig& config);
// net::Listen, then NewListener.
[[nodiscard]] Result<std::unique_ptr<Listener>> Listen(std::string_view address, const ServerConfig& config);

}  // namespace ostrel::tls
