#include "net/tls.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/blocked.hpp"
#include "support/test_cert.hpp"

namespace ostrel::tls {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The run-time PKI of tests/support/test_cert.hpp.
const testing::TestPKI& Certs() { return testing::PKI(); }

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A TLS listener on 127.0.0.1 whose first accepted stream is handed out.
class TLSServer {
 public:
  explicit TLSServer(ServerConfig cfg) {
    auto ln = Listen("127.0.0.1:0", cfg);
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    addr_ = fmt::format("127.0.0.1:{}", ln_->Port());
  }
  ~TLSServer() { (void)ln_->Close(); }
  const std::string& Addr() const { return addr_; }
  Listener& L() { return *ln_; }
  std::unique_ptr<net::Stream> AcceptOne() {
    auto s = ln_->Accept();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

 private:
  std::unique_ptr<Listener> ln_;
  std::string addr_;
};

ServerConfig ServerPEM() { return ServerConfig{.certPEM = Certs().server.certPEM, .keyPEM = Certs().server.keyPEM}; }

ClientConfig TrustingClient(std::string name = "localhost") {
  return ClientConfig{.serverName = std::move(name), .caPEM = Certs().ca.certPEM};
}

TEST(TLS, RoundTripWithVerifiedServer) {
  TLSServer srv(ServerPEM());
  // The server echoes whatever it reads until the end of the stream.
  auto echo = std::async(std::launch::async, [&]() -> Status {
    auto s = srv.AcceptOne();
    if (!s) return Fail(Error("no stream"));
    std::vector<uint8_t> buf(70000);
    for (;;) {
      auto n = s->Read(buf);
      if (!n) return Fail(n.error());
      if (auto st = s->Write(std::span(buf).first(*n)); !st) return st;
    }
  });
  auto c = Dial(Context(), srv.Addr(), 5s, TrustingClient());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Version(), "TLSv1.3");
  EXPECT_EQ((*c)->RemoteAddr(), srv.Addr());

  ASSERT_TRUE((*c)->Write(Bytes("ping")));
  std::vector<uint8_t> got(4);
  ASSERT_TRUE(net::ReadFull(**c, got));
  EXPECT_EQ(got, Bytes("ping"));

  // Several megabytes through records of at most 16 KiB, while the echo
  // writes back: exercises the waits of both directions.
  std::vector<uint8_t> big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  auto w = std::async(std::launch::async, [&] { return (*c)->Write(big); });
  std::vector<uint8_t> back(big.size());
  ASSERT_TRUE(net::ReadFull(**c, back));
  ASSERT_TRUE(w.get());
  EXPECT_EQ(back, big);

  ASSERT_TRUE((*c)->Close());
  auto end = echo.get();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), net::ErrEOF)) << end.error().Text();
}

TEST(TLS, ServerNameDefaultsToTheAddressHost) {
  TLSServer srv(ServerPEM());
  auto acc = std::async(std::launch::async, [&] {
    auto s = srv.AcceptOne();
    std::vector<uint8_t> b(1);
    if (s) (void)s->Read(b);  // runs the server handshake
    return s;
  });
  ClientConfig cfg{.caPEM = Certs().ca.certPEM};
  auto c = Dial(Context(), srv.Addr(), 5s, cfg);  // verified against IP 127.0.0.1
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Close());
  acc.get();
}

TEST(TLS, RefusedCertificates) {
  struct Case {
    std::string name;
    ServerConfig server;
    ClientConfig client;
    std::string want;
  };
  const Case cases[] = {
      {"host name mismatch", ServerPEM(), TrustingClient("other.example"),
       "tls: failed to verify certificate: hostname mismatch"},
      {"IP mismatch", ServerPEM(), TrustingClient("127.0.0.2"),
       "tls: failed to verify certificate: IP address mismatch"},
      {"untrusted issuer", ServerConfig{.certPEM = Certs().otherServer.certPEM, .keyPEM = Certs().otherServer.keyPEM},
       TrustingClient(), "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"self-signed, default store", ServerConfig{.certPEM = Certs().ca.certPEM, .keyPEM = Certs().ca.keyPEM},
       ClientConfig{.serverName = "localhost"}, "tls: failed to verify certificate: self-signed certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TLSServer srv(tc.server);
    auto acc = std::async(std::launch::async, [&]() -> Result<size_t> {
      auto s = srv.AcceptOne();
      std::vector<uint8_t> b(1);
      return s->Read(b);
    });
    auto t0 = Clock::now();
    auto c = Dial(Context(), srv.Addr(), 5s, tc.client);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
    EXPECT_LT(Clock::now() - t0, 3s);
    // The server's handshake fails as well (the client sent an alert).
    auto r = acc.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("tls: handshake failure: ")) << r.error().Text();
  }
}

TEST(TLS, ConfigurationFromFilesAndClientCertificates) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(::testing::TempDir()) / "ostrel_tls_test";
  fs::create_directories(dir);
  auto put = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  ServerConfig scfg{.certFile = put("server.pem", Certs().server.certPEM),
                    .keyFile = put("server.key", Certs().server.keyPEM),
                    .clientCAFile = put("ca.pem", Certs().ca.certPEM)};
  TLSServer srv(scfg);

  // Without a client certificate the server refuses the client.
  {
    auto acc = std::async(std::launch::async, [&]() -> Result<size_t> {
      auto s = srv.AcceptOne();
      std::vector<uint8_t> b(1);
      return s->Read(b);
    });
    ClientConfig cc{.serverName = "localhost", .caFile = (dir / "ca.pem").string()};
    auto c = Dial(Context(), srv.Addr(), 5s, cc);
    // In TLS 1.3 the client may finish its side before the server's verdict
    // arrives; then its first read reports the refusal.
    if (c) {
      std::vector<uint8_t> b(1);
      auto r = (*c)->Read(b);
      EXPECT_FALSE(r);
    }
    auto r = acc.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("tls: handshake failure: ")) << r.error().Text();
  }
  // With one, data flows.
  {
    auto acc = std::async(std::launch::async, [&]() -> Result<std::vector<uint8_t>> {
      auto s = srv.AcceptOne();
      std::vector<uint8_t> b(3);
      if (auto st = net::ReadFull(*s, b); !st) return Fail(st.error());
      return b;
    });
    ClientConfig cc{.serverName = "localhost",
                    .caFile = (dir / "ca.pem").string(),
                    .certPEM = Certs().client.certPEM,
                    .keyPEM = Certs().client.keyPEM};
    auto c = Dial(Context(), srv.Addr(), 5s, cc);
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE((*c)->Write(Bytes("abc")));
    auto r = acc.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, Bytes("abc"));
  }
  fs::remove_all(dir);
}

TEST(TLS, BadServerConfigurations) {
  struct Case {
    std::string name;
    ServerConfig cfg;
    std::string prefix;
  };
  const Case cases[] = {
      {"nothing", ServerConfig{}, "tls: no certificate given"},
      {"no key", ServerConfig{.certPEM = Certs().server.certPEM}, "tls: no private key given"},
      {"key of another certificate", ServerConfig{.certPEM = Certs().server.certPEM, .keyPEM = Certs().client.keyPEM},
       "tls: private key PEM: key values mismatch"},
      {"missing file", ServerConfig{.certFile = "/nonexistent/ostrel.pem", .keyFile = "/nonexistent/ostrel.key"},
       "tls: certificate file \"/nonexistent/ostrel.pem\": "},
      {"garbage PEM", ServerConfig{.certPEM = "not a certificate", .keyPEM = "x"}, "tls: certificate PEM: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ln = Listen("127.0.0.1:0", tc.cfg);
    ASSERT_FALSE(ln);
    EXPECT_TRUE(ln.error().Text().starts_with(tc.prefix)) << ln.error().Text();
  }
}

// A server that accepts TCP and then says nothing: the client handshake
// ends with the context.
TEST(TLS, ContextEndsAStalledClientHandshake) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string addr = fmt::format("127.0.0.1:{}", (*ln)->Port());
  std::vector<std::unique_ptr<net::Stream>> held;
  // Holds every connection until the listener closes: a slow machine may
  // end the second Dial's 30 ms before its TCP connect even happens.
  auto holder = std::async(std::launch::async, [&] {
    while (auto s = (*ln)->Accept()) held.push_back(std::move(*s));
  });
  // Closing the listener at every exit ends the holder, which its future joins.
  struct closer {
    net::Listener& l;
    ~closer() { (void)l.Close(); }
  } closeAtExit{**ln};

  Context ctx = Context::WithCancel(Context());
  // Cancelled once the dial waits for the handshake.
  auto canceller = std::async(std::launch::async, [&, dialer = testing::ThisThread()] {
    EXPECT_TRUE(testing::WaitBlocked(dialer));
    ctx.Cancel();
  });
  auto t0 = Clock::now();
  auto c = Dial(ctx, addr, 5s, TrustingClient());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().Text();
  EXPECT_LT(Clock::now() - t0, 3s);

  auto d = Dial(Context::WithTimeout(Context(), 30ms), addr, 5s, TrustingClient());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrDeadlineExceeded)) << d.error().Text();
}

// A client that connects and never speaks TLS holds up neither Accept nor
// other clients; its stream can be bounded by a deadline or closed.
TEST(TLS, StalledClientDoesNotBlockTheListener) {
  TLSServer srv(ServerPEM());
  auto silent = net::Dial(Context(), srv.Addr(), 5s);
  ASSERT_TRUE(silent);
  auto first = srv.AcceptOne();  // returns at once: the handshake is lazy
  ASSERT_TRUE(first);

  auto acc = std::async(std::launch::async, [&] {
    auto s = srv.AcceptOne();
    std::vector<uint8_t> b(2);
    if (s) {
      EXPECT_TRUE(net::ReadFull(*s, b));
    }
    return b;
  });
  auto c = Dial(Context(), srv.Addr(), 5s, TrustingClient());
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_TRUE((*c)->Write(Bytes("ok")));
  EXPECT_EQ(acc.get(), Bytes("ok"));

  // The stalled one: a deadline ends its handshake, a Close wakes it.
  first->SetReadDeadline(Clock::now() + 30ms);
  std::vector<uint8_t> b(1);
  auto r = first->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout)) << r.error().Text();
  first->SetReadDeadline(std::nullopt);
  auto blocked = testing::AsyncBlocked([&] { return first->Read(b); });
  ASSERT_TRUE(first->Close());
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r2 = blocked.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), net::ErrClosed)) << r2.error().Text();
}

// OpenSSL's own socket BIO writes with write(2); a reset peer would then
// raise SIGPIPE and end the process.
TEST(TLS, WriteToVanishedPeerIsAnErrorNotASignal) {
  TLSServer srv(ServerPEM());
  auto acc = std::async(std::launch::async, [&] {
    auto s = srv.AcceptOne();
    if (s) {
      EXPECT_TRUE(dynamic_cast<Stream&>(*s).Handshake(Context()));
    }
    return s;
  });
  auto c = Dial(Context(), srv.Addr(), 5s, TrustingClient());
  ASSERT_TRUE(c) << c.error().Text();
  auto s = acc.get();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  std::vector<uint8_t> chunk(64 << 10, 1);
  Status st;
  for (int i = 0; i < 200 && st; ++i) st = (*c)->Write(chunk);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("write tcp ")) << st.error().Text();
  // A failed write leaves the stream unable to write.
  auto again = (*c)->Write(chunk);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), st.error().Text());
}

TEST(TLS, PlainClientOnATLSPortFailsTheHandshake) {
  TLSServer srv(ServerPEM());
  auto plain = net::Dial(Context(), srv.Addr(), 5s);
  ASSERT_TRUE(plain);
  auto s = srv.AcceptOne();
  ASSERT_TRUE(s);
  // An RFC 1006 connection request where a ClientHello belongs.
  std::vector<uint8_t> cr = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                             0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x00, 0x01, 0xC2, 0x02, 0x00, 0x01};
  ASSERT_TRUE((*plain)->Write(cr));
  std::vector<uint8_t> b(1);
  auto r = s->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("tls: handshake failure: ")) << r.error().Text();
  // The failure sticks.
  auto w = s->Write(b);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), r.error().Text());
}

TEST(TLS, CloseWakesABlockedReaderAfterTheHandshake) {
  TLSServer srv(ServerPEM());
  auto acc = std::async(std::launch::async, [&] {
    auto s = srv.AcceptOne();
    // Accepted streams are tls::Stream; an explicit handshake is allowed.
    if (s) {
      EXPECT_TRUE(dynamic_cast<Stream&>(*s).Handshake(Context()));
    }
    return s;
  });
  auto c = Dial(Context(), srv.Addr(), 5s, TrustingClient());
  ASSERT_TRUE(c) << c.error().Text();
  auto s = acc.get();
  ASSERT_TRUE(s);
  auto r = testing::AsyncBlocked([&] {
    std::vector<uint8_t> b(1);
    return (*c)->Read(b);
  });
  ASSERT_TRUE((*c)->Close());
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(r.get().error(), net::ErrClosed));
  EXPECT_TRUE(Is((*c)->Close().error(), net::ErrClosed));
  // The peer sees a clean end (close_notify).
  std::vector<uint8_t> b(1);
  auto e = s->Read(b);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), net::ErrEOF)) << e.error().Text();
}

}  // namespace
}  // namespace ostrel::tls
