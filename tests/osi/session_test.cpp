/*
 * Checks the session layer's connect, accept and data SPDUs, first as plain octets and then as
 * exchanges. Most exchanges run over FakeTransport: a test queues the peer's messages in
 * `incoming` before the call, then inspects `sent` or the returned error. Replies must be queued
 * first because nothing answers while a call is running. The last test runs both sides at once
 * over COTP on a loopback socket, with the called side on its own thread.
 */
#include "osi/session.hpp"

#include "fakes.hpp"
#include "osi/cotp.hpp"

namespace ostrel::osi::session {
namespace {

using namespace ostrel::osi::testing;

// Checked at compile time for the real connection and for the fake, so a change to the Transport
// requirements that either one no longer meets stops the build here.
static_assert(Transport<cotp::Conn>);
static_assert(Transport<FakeTransport>);

// Octets count up and wrap after 255, so index 256 holds 0 again. Unlike a constant fill, this
// exposes octets that were shifted or swapped.
std::vector<uint8_t> Seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// The second octet counts everything after it: 8 for the 05 group, 4 for parameter 14 and 2 for an
// empty C1 make 14 (0E). C1 is written even without user data, whereas selectors 33 (calling) and
// 34 (called) appear only when given.
TEST(Session, ConnectSPDUBytes) {
  struct Case {
    std::string name;
    std::string calling, called, userData;  // hex
    std::string spdu;                       // hex
  };
  const Case cases[] = {
      {"no user data", "", "", "", "0D 0E 05 06 13 01 00 16 01 02 14 02 00 02 C1 00"},
      {"user data", "", "", "AA BB CC", "0D 11 05 06 13 01 00 16 01 02 14 02 00 02 C1 03 AA BB CC"},
      {"selectors", "00 01", "00 02", "AA",
       "0D 17 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 02 C1 01 AA"},
      {"called selector only", "", "00 02", "",
       "0D 12 05 06 13 01 00 16 01 02 14 02 00 02 34 02 00 02 C1 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    // The smallest ACCEPT, queued so that ConnectClient can finish; with an empty queue it would
    // return the transport's end error.
    t.incoming.push_back(FromHex("0E 00"));
    auto r = ConnectClient(t, FromHex(c.calling), FromHex(c.called), FromHex(c.userData));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(ToHex(t.sent[0]), c.spdu);
  }
}

// With no selectors a CONNECT with n octets of user data (n ≤ 240) is
// 0D, 14+n, 05 06 13 01 00 16 01 02, 14 02 00 02, C1 n, data.
TEST(Session, ConnectShapeUpToOneOctetLengths) {
  // 240 is the largest size that fits: 14 + 240 = 254, and the next value, FF, introduces the long
  // form.
  for (size_t n : {0, 1, 100, 240}) {
    auto data = Seq(n);
    auto spdu = EncodeConnectAccept(SIConnect, {}, {}, data);
    ASSERT_TRUE(spdu);
    std::vector<uint8_t> want = {0x0D, static_cast<uint8_t>(14 + n), 0x05, 0x06, 0x13, 0x01, 0x00, 0x16, 0x01,
                                 0x02, 0x14, 0x02, 0x00, 0x02, 0xC1, static_cast<uint8_t>(n)};
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(*spdu, want) << n;
  }
}

TEST(Session, LongFormLengths) {
  auto data = Seq(300);
  auto spdu = EncodeConnectAccept(SIConnect, {}, {}, data);
  ASSERT_TRUE(spdu);
  EXPECT_EQ(ToHex(std::span(*spdu).first(4)), "0D FF 01 3C");
  // Offset 16 is the 4-octet SPDU header plus the 12 octets of fixed parameters. The area is then
  // 12 + 4 + 300 = 316 octets, which is the 01 3C above.
  EXPECT_EQ(ToHex(std::span(*spdu).subspan(16, 4)), "C1 FF 01 2C");
  EXPECT_EQ(spdu->size(), 4u + 316);
  auto p = ParseConnectAccept(*spdu);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->si, SIConnect);
  EXPECT_EQ(p->userData, data);

  // The largest user data whose SPDU length still fits two octets.
  auto max = EncodeConnectAccept(SIAccept, {}, {}, std::vector<uint8_t>(65535 - 16));
  ASSERT_TRUE(max);
  EXPECT_EQ(ToHex(std::span(*max).first(4)), "0E FF FF FF");
  auto over = EncodeConnectAccept(SIAccept, {}, {}, std::vector<uint8_t>(65535 - 15));
  ASSERT_FALSE(over);
  // The figure is the whole parameter area, not the user data: 65520 octets of data plus 16 of
  // parameters and headers.
  EXPECT_EQ(over.error().Text(), "session: parameter of 65536 octets too long");
}

// Parameters are walked in order and only a top-level C1 yields user data; a C1 inside the 05
// group is skipped with the group. Lengths are checked even for skipped parameters: in 0D 04 14 03
// 00 02, parameter 14 claims 3 octets where 2 remain.
TEST(Session, ParseConnectAccept) {
  struct Case {
    std::string name;
    std::string spdu;
    std::string userData;  // when parsed
    std::string err;
  };
  const Case cases[] = {
      {"ACCEPT with LI 0", "0E 00", "", ""},
      {"user data found", "0E 11 05 06 13 01 00 16 01 02 14 02 00 02 C1 03 01 02 03", "01 02 03", ""},
      {"PGI contents are not entered", "0E 06 05 04 C1 02 AA BB", "", ""},
      {"first user data wins", "0E 08 C1 01 AA C1 01 BB 00 00", "AA", ""},
      {"long-form parameter length", "0E 06 C1 FF 00 02 AA BB", "AA BB", ""},
      {"octets after the area ignored", "0E 03 C1 01 AA FF FF", "AA", ""},
      {"empty", "", "", "session: short SPDU"},
      {"one octet", "0D", "", "session: short SPDU"},
      {"long-form LI cut short", "0D FF 00", "", "session: short long-form LI"},
      {"LI past the end", "0D 05 01 02", "", "session: SPDU LI 5 exceeds buffer"},
      {"long LI past the end", "0D FF 01 00 C1 00", "", "session: SPDU LI 256 exceeds buffer"},
      {"parameter past the area", "0D 04 C1 05 01 02", "", "session: parameter length 5 overflows"},
      {"skipped parameter past the area", "0D 04 14 03 00 02", "", "session: parameter length 3 overflows"},
      {"long parameter past the area", "0D 06 C1 FF 01 00 AA BB", "", "session: parameter length 256 overflows"},
      {"parameter without length", "0D 01 C1", "", "session: truncated parameter header"},
      {"long length cut short", "0D 03 C1 FF 01", "", "session: truncated parameter header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is a temporary that is gone after this statement, so the parsed result has to own
    // its user data.
    auto p = ParseConnectAccept(FromHex(c.spdu));
    if (c.err.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(ToHex(p->userData), c.userData);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.err);
    }
  }
}

TEST(Session, ConnectClientOutcomes) {
  struct Case {
    std::string name;
    std::string reply;
    std::string userData;
    std::string err;
  };
  const Case cases[] = {
      {"ACCEPT", "0E 05 C1 03 31 32 33", "31 32 33", ""},
      {"REFUSE", "0C 00", "", "session: expected ACCEPT, got SI 0x0c"},
      {"CONNECT echoed back", "0D 00", "", "session: expected ACCEPT, got SI 0x0d"},
      {"garbage", "0E", "", "session: short SPDU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    t.incoming.push_back(FromHex(c.reply));
    auto r = ConnectClient(t, {}, {}, FromHex("01"));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ToHex(*r), c.userData);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // Transport errors come back unchanged, from sending and from receiving.
  FakeTransport t;
  // The queue is empty, so Receive returns `end`. It is set to something other than the default to
  // show that this very error is passed on.
  t.end = net::ErrUnexpectedEOF;
  auto r = ConnectClient(t, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(net::ErrUnexpectedEOF));
  FakeTransport u;
  // An empty queue would give ErrEOF, so getting ErrClosed shows that the failed send decides the
  // outcome.
  u.sendErr = net::ErrClosed;
  auto s = ConnectClient(u, {}, {}, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(net::ErrClosed));
}

TEST(Session, AcceptServerAndReply) {
  FakeTransport t;
  t.incoming.push_back(FromHex("0D 17 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 02 C1 01 AA"));
  auto a = AcceptServer(t);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(ToHex(a->userData), "AA");
  // The CONNECT above carries selectors 00 01 and 00 02, but AcceptServer does not report them:
  // both fields stay empty.
  EXPECT_TRUE(a->callingSSEL.empty());
  EXPECT_TRUE(a->calledSSEL.empty());

  ASSERT_TRUE(Reply(t, FromHex("BB CC")));
  ASSERT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(ToHex(t.sent[0]), "0E 10 05 06 13 01 00 16 01 02 14 02 00 02 C1 02 BB CC");

  FakeTransport w;
  w.incoming.push_back(FromHex("0E 00"));
  // The rejected message has still been taken off the queue, so the second call finds nothing
  // left.
  auto b = AcceptServer(w);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "session: expected CONNECT, got SI 0x0e");
  auto c = AcceptServer(w);  // nothing more: the transport's end
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().SameAs(net::ErrEOF));
}

// Data goes out behind two empty SPDU headers, 01 00 twice, and empty data still sends those four
// octets.
TEST(Session, SendData) {
  FakeTransport t;
  ASSERT_TRUE(SendData(t, FromHex("A0 03 02 01 07")));
  ASSERT_TRUE(SendData(t, {}));
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(ToHex(t.sent[0]), "01 00 01 00 A0 03 02 01 07");
  EXPECT_EQ(ToHex(t.sent[1]), "01 00 01 00");
}

// Strips up to two leading SI 1 headers with their parameters: 01 02 FF FF and 01 01 EE are
// dropped, leaving 30 00. The limit of two matches what SendData writes, so data that itself
// begins with 01 00 survives. A message that does not start with a complete header is returned
// whole.
TEST(Session, ReceiveData) {
  struct Case {
    std::string name;
    std::string msg;
    std::string data;
    std::string err;
  };
  const Case cases[] = {
      {"give tokens and data transfer", "01 00 01 00 A1 05 02 01 01 80 00", "A1 05 02 01 01 80 00", ""},
      {"one SPDU header only", "01 00 61 02 03 04", "61 02 03 04", ""},
      {"at most two headers dropped", "01 00 01 00 01 00 AA", "01 00 AA", ""},
      {"headers with parameters", "01 02 FF FF 01 01 EE 30 00", "30 00", ""},
      {"nothing after the headers", "01 00 01 00", "", ""},
      {"not SI 1: returned whole", "61 03 01 02 03", "61 03 01 02 03", ""},
      {"single octet 01 returned whole", "01", "01", ""},
      {"empty message", "", "", ""},
      {"LI past the end", "01 05 00", "", "session: bad SPDU LI 5"},
      {"second LI past the end", "01 00 01 03 AA", "", "session: bad SPDU LI 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    t.incoming.push_back(FromHex(c.msg));
    auto r = ReceiveData(t);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ToHex(*r), c.data);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// The calling and the called side over COTP on a loopback socket.
TEST(Session, OverCOTPOnLoopback) {
  // Declared before the future, whose destructor waits for the thread; the streams therefore
  // outlive the thread that uses them, even when an ASSERT leaves the test early.
  LoopbackPair p;
  // The called side needs its own thread because each side waits for the other's messages. Errors
  // are returned, since ASSERT macros cannot be used in a function that returns a value.
  auto server = std::async(std::launch::async, [&]() -> Result<std::vector<uint8_t>> {
    auto c = cotp::Accept(*p.server);
    if (!c) return Fail(c.error());
    auto a = AcceptServer(*c);
    if (!a) return Fail(a.error());
    if (auto st = Reply(*c, a->userData); !st) return Fail(st.error());  // echo the connect data
    auto d = ReceiveData(*c);
    if (!d) return Fail(d.error());
    if (auto st = SendData(*c, *d); !st) return Fail(st.error());
    return std::move(*d);
  });
  auto c = cotp::Connect(*p.client);
  ASSERT_TRUE(c) << c.error().Text();
  // More than 254 octets, so the CONNECT and the echoing ACCEPT both use long-form lengths.
  auto cp = Seq(300);
  auto accepted = ConnectClient(*c, {}, {}, cp);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(*accepted, cp);
  std::vector<uint8_t> pdu(5000, 0xA0);
  ASSERT_TRUE(SendData(*c, pdu));
  auto back = ReceiveData(*c);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, pdu);
  // Comparing the server's own copy too tells damage on the way there from damage on the way back.
  auto seen = server.get();
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_EQ(*seen, pdu);
}

}  // namespace
}  // namespace ostrel::osi::session
