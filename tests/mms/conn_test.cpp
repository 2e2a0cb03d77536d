// The calling side of an association over loopback TCP: set-up with its
// failures and time-outs, invoke identifiers, correlation of responses in
// any order, errors and rejects, information reports, close and a peer that
// goes away, context expiry, many threads at once, TLS, and the services as
// thin wrappers. The peer is either written by hand from the OSI pieces
// (so that it can misbehave) or the called side of this library
// (AcceptConn and a Handler).
#include "mms/conn.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "base/text.hpp"
#include "caller.hpp"
#include "mms/server_conn.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "support/blocked.hpp"
#include "support/hex.hpp"
#include "support/test_cert.hpp"

namespace ostrel::mms {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::FromHex;
using ostrel::testing::ToHex;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Helpers

// Records log lines as "LEVEL msg key=value ...".
class LogCapture final : public log::Handler {
 public:
  // The default minimum keeps debug lines too; the tests that look for PDU dumps and unhandled
  // tags need them.
  explicit LogCapture(log::Level min = log::Level::Debug) : min_(min) {}
  bool Enabled(log::Level l) const override { return l >= min_; }
  void Handle(const log::Record& r) override {
    std::string line = fmt::format("{} {}", log::LevelName(r.level), r.msg);
    // Attributes are appended in the order they were logged, so a needle such as "id=99" or
    // "tag=... len=10" depends on both the names and their order at the logging call.
    for (const auto& a : r.attrs) {
      line += " " + a.key + "=";
      std::visit(
          [&](const auto& v) {
            // Strings go in as they are, without quotes; other attribute types go through fmt. An
            // attribute err holding "x" therefore reads "err=x".
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) line += v;
            else line += fmt::format("{}", v);
          },
          a.value);
    }
    // The line is complete before the lock is taken, so logging threads hold mu_ only for the
    // append.
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // True once a line containing needle was logged (within 5 s).
  bool WaitFor(std::string_view needle) {
    std::unique_lock lk(mu_);
    // The predicate is tested before the first sleep, so a line logged before this call counts as
    // well and the caller needs no particular timing.
    return cv_.wait_for(lk, 5s, [&] { return countLocked(needle) > 0; });
  }
  int Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    return countLocked(needle);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // The caller must hold mu_. Lines are counted, not occurrences: a needle found twice in one line
  // adds one.
  int countLocked(std::string_view needle) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  log::Level min_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The confirmed-ResponsePDU for invokeID carrying the response element body.
std::vector<uint8_t> responsePDU(uint32_t invokeID, std::string_view bodyHex) {
  auto body = FromHex(bodyHex);
  // For example invokeID 1 with the body "A2 03 80 01 56" gives A1 08 02 01 01 A2 03 80 01 56; the
  // outer length covers the identifier's three octets and the body's five. The body is inserted
  // unchecked, so a test may pass octets that make no sense.
  return asn1::Cons(TagConfirmedResponsePDU, asn1::UintElem(asn1::TagInteger, invokeID), asn1::Verbatim(body))
      .Encode();
}

// The invoke identifier of a confirmed-RequestPDU.
uint32_t invokeOf(std::span<const uint8_t> pdu) {
  // For A0 05 02 01 7F 82 00 this steps into the outer element, reads the INTEGER and returns 127.
  // A PDU of another shape fails the test and yields 0, which no request here carries because
  // identifiers start at 1.
  asn1::Decoder d(pdu);
  auto outer = d.Expect(TagConfirmedRequestPDU);
  EXPECT_TRUE(outer);
  if (!outer) return 0;
  asn1::Decoder in(*outer);
  auto id = in.Expect(asn1::TagInteger);
  EXPECT_TRUE(id);
  if (!id) return 0;
  return static_cast<uint32_t>(*asn1::DecodeUint(*id));
}

// The called side of one association, written by hand from the OSI pieces.
class RawPeer {
 public:
  RawPeer() {
    // Port 0 lets the system pick a free port, which is read back for addr_. The socket listens
    // from the constructor on, so a dialler can connect before AcceptTCP runs.
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    addr_ = fmt::format("127.0.0.1:{}", ln_->Port());
  }
  ~RawPeer() {
    (void)ln_->Close();
    // s_ stays null when no connection was ever accepted.
    if (s_) (void)s_->Close();
  }
  const std::string& Addr() const { return addr_; }

  Status AcceptTCP() {
    auto s = ln_->Accept();
    if (!s) return Fail(s.error());
    s_ = std::move(*s);
    // The deadline is one point in time set at accept, not a limit for each read, so the whole
    // exchange on this stream has to finish within 20 s.
    s_->SetDeadline(Clock::now() + 20s);  // a broken test fails instead of hanging
    return {};
  }
  // COTP accept and the session CONNECT; the AARQ it carries is kept.
  Status AcceptConnect() {
    if (auto st = AcceptTCP(); !st) return st;
    auto c = osi::cotp::Accept(*s_);
    if (!c) return Fail(c.error());
    cotp_.emplace(std::move(*c));
    auto connect = osi::session::AcceptServer(*cotp_);
    if (!connect) return Fail(connect.error());
    // The octets move into a member before they are parsed, so they outlive this call along with
    // anything that still points into them.
    cpBuf_ = std::move(connect->userData);
    auto cp = osi::presentation::ParseCPUserData(cpBuf_);
    if (!cp) return Fail(cp.error());
    auto aarq = osi::acse::ParseAARQ(*cp);
    if (!aarq) return Fail(aarq.error());
    // The password is copied out of the AARQ; when none was presented it comes out as an empty
    // string.
    password.assign(aarq->password.begin(), aarq->password.end());
    auto init = ParseInitiateRequest(aarq->userInfo);
    if (!init) return Fail(init.error());
    proposed = std::move(*init);
    return {};
  }
  // Answers the CONNECT with a CPA carrying aare.
  Status Reply(std::span<const uint8_t> aare) {
    // Needs AcceptConnect first, since it writes through cotp_. After Associate the COTP
    // connection belongs to fr_, so this is for the set-up only.
    return osi::session::Reply(*cotp_, osi::presentation::BuildCPA(osi::presentation::DefaultSelector, aare));
  }
  // The whole set-up, accepted with answer (the proposal mirrored when absent).
  Status Associate(std::optional<InitiateRequest> answer = std::nullopt) {
    if (auto st = AcceptConnect(); !st) return st;
    // Mirroring the proposal means the negotiated values equal what the dialler offered, which
    // tests without an answer of their own rely on.
    auto resp = EncodeInitiateResponse(answer ? *answer : proposed);
    if (auto st = Reply(osi::acse::AARE(resp)); !st) return st;
    // The framing takes over the COTP connection only after the reply has gone out. From here on
    // Recv and Send work, while Reply and COTP() must not be used any more.
    fr_.emplace(std::move(*cotp_));
    return {};
  }

  Result<std::vector<uint8_t>> Recv() {
    auto p = fr_->recvMMS();
    if (!p) return Fail(p.error());
    // The PDU is copied into a vector of its own, so callers can hold several requests at once, as
    // the tests that answer out of order do.
    return std::vector<uint8_t>(p->PDU().begin(), p->PDU().end());
  }
  std::string RecvHex() {
    auto p = Recv();
    // A failure becomes text instead of a crash, so a comparison with the expected hex fails and
    // prints the reason.
    return p ? ToHex(*p) : "error: " + p.error().Text();
  }
  Status Send(std::span<const uint8_t> pdu) {
    // Serialises senders on the same framing. Receiving takes no part in this lock, so one thread
    // may block in Recv while another sends.
    std::lock_guard lk(sendMu_);
    return fr_->sendMMS(pdu);
  }
  Status Send(std::string_view hex) { return Send(FromHex(hex)); }
  net::Stream& Stream() { return *s_; }
  osi::cotp::Conn& COTP() { return *cotp_; }
  // Reads raw bytes until the stream ends; the error that ended it.
  Error DrainUntilEnd() {
    // The data itself is thrown away; only the way the stream ends matters. A dialler that closed
    // its side gives EOF, while one that left the connection open runs into the deadline set in
    // AcceptTCP and gives a different error.
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = s_->Read(buf);
      if (!n) return n.error();
    }
  }

  std::string password;
  InitiateRequest proposed;

 private:
  std::unique_ptr<net::TCPListener> ln_;
  std::string addr_;
  std::unique_ptr<net::Stream> s_;
  std::optional<osi::cotp::Conn> cotp_;
  std::vector<uint8_t> cpBuf_;
  std::optional<Framing> fr_;
  std::mutex sendMu_;
};

// A fixture with a hand-written peer and a Conn dialled to it.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = std::make_shared<LogCapture>(); }
  void TearDown() override {
    // conn is null in a test that never got an association. Closing again after a test has closed
    // it already is allowed.
    if (conn) (void)conn->Close();
  }

  Options opts() {
    Options o;
    o.logger = log::Logger(logs);
    o.connectTimeout = 10s;
    return o;
  }
  void Open(Options o) {
    // Both ends have to run at the same time: Dial waits for the peer's answer and Associate waits
    // for the dialler's CONNECT, so doing one after the other on this thread would block.
    auto acc = std::async(std::launch::async, [&] { return peer.Associate(); });
    auto c = Dial(Context(), peer.Addr(), o);
    // The peer's result is collected and checked first, because a failure there usually explains
    // the one in Dial.
    auto st = acc.get();
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(c) << c.error().Text();
    conn = std::move(*c);
  }
  void Open() { Open(opts()); }

  // A request running on its own thread.
  std::future<Result<Response>> Start(Context ctx = Context()) {
    // The context is captured by value so the call keeps its own copy after Start has returned.
    // The future comes from std::async, so its destructor waits for the call to end; a test that
    // drops it early still blocks until the request completes.
    return std::async(std::launch::async, [this, ctx] { return conn->Call(ctx, Encode(IdentifyRequest{})); });
  }
  static std::string HexOf(std::future<Result<Response>>& f) {
    // Bounded, so a lost response shows up as a text that cannot match any expected hex.
    if (f.wait_for(10s) != std::future_status::ready) return "test: no result";
    auto r = f.get();
    return r ? ToHex(r->Bytes()) : "error: " + r.error().Text();
  }

  RawPeer peer;
  std::shared_ptr<LogCapture> logs;
  // Declared last and therefore destroyed first: its reader thread is gone before the log capture
  // and the peer are.
  std::unique_ptr<Conn> conn;
};

// ---------------------------------------------------------------------------
// Set-up

TEST_F(ConnTest, DialPresentsPasswordAndProposalAndKeepsTheAnswer) {
  InitiateRequest mine;
  // These values differ from the defaults, so a proposal built from the defaults by mistake would
  // be noticed at the peer.
  mine.localDetail = 1234;
  mine.maxServOutstanding = 7;
  mine.nestingLevel = 4;
  mine.services.bits = asn1::NewBitString(16);
  // Bit 0 is the high bit of the first octet, so bit 4 is 0x80 >> 4 = 0x08 and the 16-bit string
  // reads "08 00" at the peer.
  mine.services.bits.SetBit(4);
  Options o = opts();
  o.password = "s3cret";
  o.initiate = mine;

  InitiateRequest answer = DefaultInitiate();
  // Neither the proposed 7 nor the default 10, so the value read back from the connection can only
  // have come from the answer.
  answer.maxServOutstanding = 3;
  auto acc = std::async(std::launch::async, [&] { return peer.Associate(answer); });
  auto c = Dial(Context(), peer.Addr(), o);
  ASSERT_TRUE(acc.get());
  ASSERT_TRUE(c) << c.error().Text();
  conn = std::move(*c);

  EXPECT_EQ(peer.password, "s3cret");
  EXPECT_EQ(peer.proposed.localDetail, 1234);
  EXPECT_EQ(peer.proposed.maxServOutstanding, 7);
  EXPECT_EQ(peer.proposed.nestingLevel, 4);
  EXPECT_EQ(ToHex(peer.proposed.services.bits.Bits()), "08 00");
  EXPECT_EQ(conn->MaxServOutstanding(), 3);
  // The proposal said 1234; 65000 is what the peer's answer carried, which shows that Negotiated
  // returns the answer and not the offer.
  EXPECT_EQ(conn->Negotiated().localDetail, 65000);
}

TEST_F(ConnTest, DialWithoutOptionsProposesTheDefaults) {
  Options o = opts();
  Open(o);
  EXPECT_EQ(peer.password, "");
  auto want = DefaultInitiate();
  EXPECT_EQ(peer.proposed.localDetail, want.localDetail);
  EXPECT_EQ(peer.proposed.maxServOutstanding, 10);
  EXPECT_EQ(ToHex(peer.proposed.services.bits.Bits()), "EE 1F B0 00 00 00 00 00 00 ED 00");
  // The peer mirrors the proposal here, so the offered 10 is also the negotiated limit.
  EXPECT_EQ(conn->MaxServOutstanding(), 10);
}

// aare with its result element [2] replaced by the element in hex (none
// when empty), everything else as it was.
std::vector<uint8_t> withResult(const std::vector<uint8_t>& aare, const std::string& result) {
  // Walks the elements inside the AARE and rebuilds it around the replacement, so exactly one
  // element differs from a reply that Dial would accept.
  asn1::Decoder top(aare);
  auto body = top.Expect(osi::acse::TagAARE);
  EXPECT_TRUE(body);
  if (!body) return {};
  std::vector<uint8_t> content;
  asn1::Decoder d(*body);
  while (d.More()) {
    // The offsets before and after ReadTLV bracket the element with its tag and length, so the
    // others are copied octet for octet rather than encoded again.
    const size_t from = d.Offset();
    auto e = d.ReadTLV();
    EXPECT_TRUE(e);
    if (!e) return {};
    if (e->tag == osi::acse::TagResult) {
      // An empty string inserts nothing and so drops the element, while "A2 00" keeps it with
      // empty content. Both variants are used below.
      auto r = FromHex(result);
      content.insert(content.end(), r.begin(), r.end());
      continue;
    }
    content.insert(content.end(), body->begin() + static_cast<std::ptrdiff_t>(from),
                   body->begin() + static_cast<std::ptrdiff_t>(d.Offset()));
  }
  // The outer length is computed anew from the changed content; keeping the old header would make
  // the AARE fail one step earlier than intended.
  return asn1::PrimCopy(osi::acse::TagAARE, content).Encode();
}

// Each failing step of the set-up is named, and the connection is closed
// before Dial returns.
TEST(Dial, FailingStepsCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> peer;
    std::string want;                    // the error text, or its start when it ends with "..."
    // Set when the peer closes its own stream, which leaves nothing to drain for the check that
    // Dial closed its side.
    bool peerHangsUp = false;
  };
  auto acceptConnect = [](RawPeer& p) { ASSERT_TRUE(p.AcceptConnect()); };
  const std::vector<Case> cases = {
      {"COTP refused",
       [](RawPeer& p) {
         ASSERT_TRUE(p.AcceptTCP());
         // The connect request is taken in full before the refusal goes out. The answer is a TPKT
         // of 11 octets (00 0B) holding a COTP header of length 6 whose code 80 is a disconnect
         // request.
         std::vector<uint8_t> cr(22);
         ASSERT_TRUE(net::ReadFull(p.Stream(), cr));
         ASSERT_TRUE(p.Stream().Write(FromHex("03 00 00 0B 06 80 00 01 00 01 00")));
       },
       "mms: COTP connect: cotp: connection refused (DR)"},
      {"session refused",
       [&](RawPeer& p) {
         acceptConnect(p);
         // Sent straight over COTP, below the session layer, as an SPDU with identifier 0x0C and
         // no content; the identifier comes back in the error text.
         ASSERT_TRUE(p.COTP().Send(FromHex("0C 00")));
       },
       "mms: session connect: session: expected ACCEPT, got SI 0x0c"},
      {"peer hangs up after CONNECT",
       [&](RawPeer& p) {
         acceptConnect(p);
         ASSERT_TRUE(p.Stream().Close());
       },
       "mms: session connect: EOF", true},
      {"CPA not a SET",
       [&](RawPeer& p) {
         acceptConnect(p);
         // The session reply is valid but BuildCPA is bypassed, so the presentation layer finds a
         // SEQUENCE (30) where it needs a SET (31).
         ASSERT_TRUE(osi::session::Reply(p.COTP(), FromHex("30 00")));
       },
       "mms: presentation CPA: presentation: CP not a SET: ..."},
      {"not an AARE",
       [&](RawPeer& p) {
         acceptConnect(p);
         // Session and presentation are in order and the payload is a well-formed request instead
         // of a response, so the set-up gets as far as ACSE before it fails.
         ASSERT_TRUE(p.Reply(osi::acse::AARQ(EncodeInitiateRequest(DefaultInitiate()), "")));
       },
       "mms: ACSE AARE: acse: not an AARE: ..."},
      {"AARE refused",
       [&](RawPeer& p) {
         acceptConnect(p);
         ASSERT_TRUE(p.Reply(osi::acse::RejectAARE()));
       },
       "mms: association rejected (diagnostic 13)"},
      {"AARE without a result",
       [&](RawPeer& p) {
         acceptConnect(p);
         ASSERT_TRUE(p.Reply(withResult(osi::acse::AARE(EncodeInitiateResponse(DefaultInitiate())), "")));
       },
       "mms: association rejected (the AARE has no readable result)"},
      {"AARE whose result does not decode",
       [&](RawPeer& p) {
         acceptConnect(p);
         // The element is there but its content is empty. The outcome is the same as for a missing
         // one: an unreadable result must not pass for an acceptance.
         ASSERT_TRUE(p.Reply(withResult(osi::acse::AARE(EncodeInitiateResponse(DefaultInitiate())), "A2 00")));
       },
       "mms: association rejected (the AARE has no readable result)"},
      {"initiate error",
       [&](RawPeer& p) {
         acceptConnect(p);
         // The AARE itself accepts; the refusal sits in the user information as an initiate error,
         // so it only shows when the MMS response is decoded.
         ASSERT_TRUE(p.Reply(osi::acse::AARE(FromHex("AA 03 80 01 00"))));
       },
       "mms: initiate response: mms: association rejected (InitiateError)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto acc = std::async(std::launch::async, [&] { c.peer(peer); });
    auto r = Dial(Context(), peer.Addr(), Options{.connectTimeout = 10s, .logger = log::Logger(log::Discard())});
    // The peer's thread uses peer and c by reference, so it has to be finished before the checks
    // below may leave the loop body.
    acc.get();
    ASSERT_FALSE(r);
    const std::string& text = r.error().Text();
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    if (!c.peerHangsUp) {
      // EOF proves that the dialler's end was closed. Had Dial returned its error with the socket
      // still open, the read would end at the peer's deadline with a time-out instead.
      Error end = peer.DrainUntilEnd();
      EXPECT_TRUE(Is(end, net::ErrEOF)) << end.Text();
    }
  }
}

// The called side of this library refuses a wrong password with diagnostic 13.
TEST(Dial, WrongPasswordAgainstAcceptConn) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The return type is spelled out because the branches return different types, an empty Status
  // and the result of Fail.
  auto acc = std::async(std::launch::async, [&]() -> Status {
    auto s = (*ln)->Accept();
    if (!s) return Fail(s.error());
    auto sc = AcceptConn(std::move(*s), "right");
    if (sc) return {};
    return Fail(sc.error());
  });
  auto r = Dial(Context(), fmt::format("127.0.0.1:{}", (*ln)->Port()),
                Options{.password = "wrong", .connectTimeout = 10s, .logger = log::Logger(log::Discard())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mms: association rejected (diagnostic 13)");
  // Both ends are checked: the dialler learns only the diagnostic number, while the called side
  // gets an error it can tell apart from a network failure.
  auto st = acc.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAuthenticationFailed));
}

// A peer that takes the TCP connection and never answers: the connect
// time-out, the context's deadline and its cancellation each end the set-up.
TEST(Dial, StalledSetUpEndsWithTimeoutOrContext) {
  struct Case {
    const char* name;
    Duration connectTimeout;
    // A function and not a ready context, so a deadline starts to run when its case does and not
    // when the table is built.
    std::function<Context()> ctx;
    bool cancelLater;  // once the connect request has arrived
    // Set to 150 ms for the waits of 200 ms, which proves that Dial really waited while leaving
    // some room for timer granularity.
    Duration atLeast;
    std::string want;
    const Error* is;
  };
  const std::vector<Case> cases = {
      {"connect time-out", 200ms, [] { return Context(); }, false, 150ms, "mms: COTP connect: i/o timeout",
       &net::ErrTimeout},
      {"context deadline", Duration::zero(), [] { return Context::WithTimeout(Context(), 200ms); }, false, 150ms,
       "mms: COTP connect: context deadline exceeded", &ErrDeadlineExceeded},
      {"context canceled", 10s, [] { return Context::WithCancel(Context()); }, true, Duration::zero(),
       "mms: COTP connect: context canceled", &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;  // the listen backlog completes the TCP connect; nobody answers
    Context ctx = c.ctx();
    // Declared after peer and ctx, so it is joined before they are destroyed.
    std::jthread canceller;
    if (c.cancelLater) {
      // The dialler waits for the COTP answer once its request is here.
      canceller = std::jthread([&peer, ctx] {
        std::vector<uint8_t> cr(1);
        // One octet of the connect request shows that Dial is past the TCP connect. The cancel
        // follows even if accepting failed, so the dialler does not sit out its full 10 s. The
        // captured ctx is a copy, yet cancelling it ends the Dial that was given the original.
        if (peer.AcceptTCP()) (void)peer.Stream().Read(cr);
        ctx.Cancel();
      });
    }
    auto start = Clock::now();
    // A connectTimeout of zero sets no limit of its own; in that case the context's deadline alone
    // ends the set-up.
    auto r = Dial(ctx, peer.Addr(), Options{.connectTimeout = c.connectTimeout, .logger = log::Logger(log::Discard())});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(Is(r.error(), *c.is));
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, 5s);
  }
}

// ---------------------------------------------------------------------------
// Invoke identifiers and correlation

TEST_F(ConnTest, InvokeIDsCountFromOneAndGrowALeadingZero) {
  Open();
  // Each request is answered before the next one starts, so the identifiers come strictly in order
  // and one wrong step fails at once.
  for (uint32_t want = 1; want <= 128; ++want) {
    auto f = Start();
    auto pdu = peer.Recv();
    ASSERT_TRUE(pdu) << pdu.error().Text();
    ASSERT_EQ(invokeOf(*pdu), want);
    if (want == 1) {
      EXPECT_EQ(ToHex(*pdu), "A0 05 02 01 01 82 00");
    }
    if (want == 127) {
      EXPECT_EQ(ToHex(*pdu), "A0 05 02 01 7F 82 00");
    }
    // An INTEGER is signed: 0x80 alone would read as -128. A zero octet goes in front, the content
    // becomes 00 80 with length 2, and the outer length grows from 5 to 6.
    if (want == 128) {
      EXPECT_EQ(ToHex(*pdu), "A0 06 02 02 00 80 82 00");
    }
    ASSERT_TRUE(peer.Send(responsePDU(want, "A2 00")));
    ASSERT_EQ(HexOf(f), "A2 00");
  }
}

TEST_F(ConnTest, ResponsesInReverseOrderReachTheirOwnRequests) {
  Open();
  // The first request is received before the second starts. Without that the two threads could
  // send in either order, and p1 might belong to the second.
  auto first = Start();
  auto p1 = peer.Recv();
  auto second = Start();
  auto p2 = peer.Recv();
  ASSERT_TRUE(p1 && p2);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p2), "A2 03 80 01 32")));
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p1), "A2 03 80 01 31")));
  EXPECT_EQ(HexOf(first), "A2 03 80 01 31");
  EXPECT_EQ(HexOf(second), "A2 03 80 01 32");
}

TEST_F(ConnTest, ResponseForUnknownInvokeIDIsLoggedAndDropped) {
  Open();
  // No request is outstanding yet, so 99 cannot match one.
  ASSERT_TRUE(peer.Send(responsePDU(99, "A2 00")));
  EXPECT_TRUE(logs->WaitFor("WARN mms: response for unknown invoke id id=99"));
  // A normal round trip afterwards shows that the stray response neither ended the reader nor
  // disturbed the table of waiting requests.
  auto f = Start();
  auto p = peer.Recv();
  ASSERT_TRUE(p);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p), "A2 00")));
  EXPECT_EQ(HexOf(f), "A2 00");
}

// Malformed PDUs are logged at warn level and dropped; the connection stays up.
TEST_F(ConnTest, MalformedPDUsAreLoggedAndDropped) {
  Open();
  ASSERT_TRUE(peer.Send("A1"));                 // outer element cut short
  ASSERT_TRUE(peer.Send("A1 03 30 01 00"));     // a SEQUENCE where the invoke identifier belongs
  ASSERT_TRUE(peer.Send("A4 02 80 09"));        // reject whose invoke identifier is cut short
  ASSERT_TRUE(peer.Send("A0 05 02 01 01 82 00"));  // a request from the peer: not answered
  // The lines are awaited in the order the PDUs were sent; each kind of damage has its own
  // message, so it is clear which check caught it.
  EXPECT_TRUE(logs->WaitFor("WARN mms: bad PDU err="));
  EXPECT_TRUE(logs->WaitFor(
      "WARN mms: bad confirmed PDU err=mms: unexpected invokeID tag [UNIVERSAL 16 constructed]: asn1: unexpected element"));
  EXPECT_TRUE(logs->WaitFor("WARN mms: bad reject PDU err="));
  EXPECT_TRUE(logs->WaitFor("DEBUG mms: unhandled PDU tag tag=[CONTEXT 0 constructed]"));
  // This request uses identifier 1, the same number the peer's own request carried; the two
  // directions do not mix.
  auto f = Start();
  auto p = peer.Recv();
  ASSERT_TRUE(p);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p), "A2 00")));
  EXPECT_EQ(HexOf(f), "A2 00");
}

TEST_F(ConnTest, RejectsAndErrorsBecomeServiceErrors) {
  struct Case {
    const char* name;
    std::string pduHex;  // %02x stands for the invoke identifier
    ServiceError want;
    std::string text;
  };
  // Each want lists two numbers, the reject flag and the text. In "82 01 03" the reject's tag 82
  // gives category 2 and its value gives code 3; in "87 01 03" the error's tag 87 gives class 7,
  // printed as access, and code 3. With the reason left out both numbers are 0.
  const std::vector<Case> cases = {
      {"reject unrecognized-service", "A4 06 80 01 {:02x} 81 01 01", {1, 1, true, "unrecognized-service"},
       "mms: service reject: application-reference(1): unrecognized-service"},
      {"reject of another category", "A4 06 80 01 {:02x} 82 01 03", {2, 3, true, "reject category 2 code 3"},
       "mms: service reject: definition(3): reject category 2 code 3"},
      {"reject without reason", "A4 03 80 01 {:02x}", {0, 0, true, ""}, "mms: service reject: vmd-state(0)"},
      {"error access(3)", "A2 0A 80 01 {:02x} A2 05 A0 03 87 01 03", {7, 3, false, ""},
       "mms: service error: access(3)"},
      {"error without class", "A2 03 80 01 {:02x}", {0, 0, false, ""}, "mms: service error: vmd-state(0)"},
  };
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Start();
    auto p = peer.Recv();
    ASSERT_TRUE(p);
    uint32_t id = invokeOf(*p);
    // The templates have room for one octet of identifier and fixed lengths around it, so an
    // identifier of 128 or more would need a second octet and break them.
    ASSERT_LT(id, 128u);
    ASSERT_TRUE(peer.Send(fmt::format(fmt::runtime(c.pduHex), id)));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    // The pointer leads into the error held by r, so r has to stay alive while se is used.
    const ServiceError* se = As<ServiceError>(r.error());
    ASSERT_NE(se, nullptr) << r.error().Text();
    EXPECT_EQ(*se, c.want);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A reject that names no request reaches nobody.
  ASSERT_TRUE(peer.Send("A4 03 81 01 01"));
  EXPECT_TRUE(logs->WaitFor("WARN mms: response for unknown invoke id id=0"));
}

// ---------------------------------------------------------------------------
// Information reports

TEST_F(ConnTest, InformationReportsReachTheHandler) {
  Open();
  // The handler runs on the connection's reader thread while the test thread reads the results, so
  // got is shared and guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  // The values of each report (the report itself looks into the received PDU).
  std::vector<std::vector<Value>> got;
  conn->OnInformationReport([&](const InformationReport& r) {
    std::vector<Value> values;
    EXPECT_TRUE(r.listOfAccessResult.DecodeTo(values));
    std::lock_guard lk(mu);
    got.push_back(std::move(values));
    cv.notify_all();
  });
  auto waitFor = [&](size_t n) {
    // The count is compared with >= and checked before sleeping, so a report that arrived before
    // the call is not missed.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
  };
  // Without the list of access results: delivered with no values.
  ASSERT_TRUE(peer.Send("A3 09 A0 07 A1 05 80 03 52 50 54"));
  ASSERT_TRUE(waitFor(1));
  // With a visible string and a boolean.
  ASSERT_TRUE(peer.Send("A3 12 A0 10 A1 05 80 03 52 50 54 A0 07 8A 02 68 69 83 01 FF"));
  ASSERT_TRUE(waitFor(2));
  // Other unconfirmed services are ignored.
  ASSERT_TRUE(peer.Send("A3 02 A1 00"));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(got[0].empty());
    ASSERT_EQ(got[1].size(), 2u);
    EXPECT_EQ(got[1][0], Value::NewVisibleString("hi"));
    EXPECT_EQ(got[1][1], Value::NewBool(true));
  }
  // An empty handler switches delivery off; a round trip afterwards proves
  // that the report before it has been dispatched.
  conn->OnInformationReport(nullptr);
  ASSERT_TRUE(peer.Send("A3 09 A0 07 A1 05 80 03 52 50 54"));
  auto f = Start();
  auto p = peer.Recv();
  ASSERT_TRUE(p);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p), "A2 00")));
  EXPECT_EQ(HexOf(f), "A2 00");
  std::lock_guard lk(mu);
  EXPECT_EQ(got.size(), 2u);
}

// ---------------------------------------------------------------------------
// Ending

TEST_F(ConnTest, CloseConcludesFailsWaitersAndLaterRequests) {
  Open();
  auto waiting = Start();
  // Receiving the request first makes sure that it is outstanding when Close runs, and not still
  // on its way to the connection.
  ASSERT_TRUE(peer.Recv());
  ASSERT_TRUE(conn->Close());
  // The conclude is written before the socket closes. The peer reads it on this same thread after
  // Close has returned, so Close cannot be waiting for the peer's answer to it.
  EXPECT_EQ(peer.RecvHex(), "8B 00");
  auto end = peer.Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), net::ErrEOF)) << end.error().Text();

  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  // The local close reports ErrClosed, while a peer that goes away reports EOF in the next test;
  // callers can tell the two apart.
  EXPECT_TRUE(Is(w.error(), net::ErrClosed)) << w.error().Text();

  auto start = Clock::now();
  auto later = conn->Call(Context(), Encode(IdentifyRequest{}));
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), net::ErrClosed));
  // A request on a closed connection must fail right away, without waiting for any response.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(conn->Close());  // the second Close: no error
}

TEST_F(ConnTest, PeerClosingFailsWaiterAndLaterRequestsWithEOF) {
  Open();
  auto waiting = Start();
  ASSERT_TRUE(peer.Recv());
  ASSERT_TRUE(peer.Stream().Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), net::ErrEOF)) << w.error().Text();
  auto later = conn->Call(Context(), Encode(IdentifyRequest{}));
  ASSERT_FALSE(later);
  // The reason that ended the connection is kept, so later requests report the same EOF as the one
  // that was waiting.
  EXPECT_TRUE(Is(later.error(), net::ErrEOF)) << later.error().Text();
  EXPECT_TRUE(conn->Close());  // closed by the reader already: no error
}

// A report handler may close the connection it runs on without waiting for
// its own thread.
TEST_F(ConnTest, CloseFromTheReportHandler) {
  Open();
  std::promise<Status> closed;
  // A promise takes one value only, so this handler relies on the single report sent below.
  conn->OnInformationReport([&](const InformationReport&) { closed.set_value(conn->Close()); });
  ASSERT_TRUE(peer.Send("A3 09 A0 07 A1 05 80 03 52 50 54"));
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(peer.RecvHex(), "8B 00");
  auto later = conn->Call(Context(), Encode(IdentifyRequest{}));
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), net::ErrClosed));
  conn.reset();  // joins the reader from this thread
}

TEST_F(ConnTest, ContextEndsTheWaitAndALateResponseIsDropped) {
  Open();
  auto f = Start(Context::WithTimeout(Context(), 100ms));
  // The peer has the request in hand but holds its answer back until the 100 ms are over.
  auto p = peer.Recv();
  ASSERT_TRUE(p);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();

  uint32_t late = invokeOf(*p);
  // The waiting entry went away with the caller, so the response that comes too late is handled
  // like one for an identifier never used.
  ASSERT_TRUE(peer.Send(responsePDU(late, "A2 00")));
  EXPECT_TRUE(logs->WaitFor(fmt::format("WARN mms: response for unknown invoke id id={}", late)));

  // A context that has already ended sends nothing; the next request goes through.
  Context dead = Context::WithCancel(Context());
  dead.Cancel();
  auto none = conn->Call(dead, Encode(IdentifyRequest{}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
  auto g = Start();
  auto q = peer.Recv();
  ASSERT_TRUE(q);
  // The number directly after the late one: the call with the ended context did not use up an
  // identifier either.
  EXPECT_EQ(invokeOf(*q), late + 1);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*q), "A2 00")));
  EXPECT_EQ(HexOf(g), "A2 00");
}

// A request that finds another one writing leaves with it; when that write
// stalls and its caller gives up, the association ends and the request
// waiting behind it fails too, though it has no deadline of its own.
TEST_F(ConnTest, ARequestBehindAStalledWriteFailsWithIt) {
  Open();
  // The peer reads one octet, to know the write began, and then nothing:
  // 16 MiB do not fit in the socket buffers.
  std::vector<uint8_t> filler(16 << 20, 0x55);
  Context bigCtx = Context::WithCancel(Context());
  auto big = std::async(std::launch::async,
                        [&] { return conn->Call(bigCtx, asn1::Prim(asn1::Tag::Context(9), filler)); });
  std::vector<uint8_t> first(1);
  // Returns as soon as the first octet is there, which means the big request is the one writing
  // before the second is started.
  ASSERT_TRUE(peer.Stream().Read(first));
  // Once its thread sleeps, behind has handed its octets to the big request's write.
  auto behind = ostrel::testing::AsyncBlocked([&] { return conn->Call(Context(), Encode(IdentifyRequest{})); });
  // The write has been cut off in the middle of a PDU, so nothing after it could be framed
  // correctly on this connection; that is why the association ends.
  bigCtx.Cancel();
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  auto b = big.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrCanceled)) << b.error().Text();
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready) << "the queued request hangs";
  auto r = behind.get();
  ASSERT_FALSE(r);
  // The second caller's own context was never cancelled, so it gets a time-out and not the
  // ErrCanceled of the request in front of it.
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout)) << r.error().Text();
  auto later = conn->Call(Context(), Encode(IdentifyRequest{}));
  ASSERT_FALSE(later);
}

TEST_F(ConnTest, DebugLoggingShowsEveryPDU) {
  Open();
  auto f = Start();
  auto p = peer.Recv();
  ASSERT_TRUE(p);
  ASSERT_TRUE(peer.Send(responsePDU(invokeOf(*p), "A2 03 80 01 56")));
  EXPECT_EQ(HexOf(f), "A2 03 80 01 56");
  // Exactly one line for each direction. The dump is lower-case hex without spaces, and len=10
  // counts the whole PDU, header included: a1 08 plus eight octets.
  EXPECT_EQ(logs->Count("DEBUG mms: tx PDU hex=a0050201018200"), 1);
  EXPECT_EQ(logs->Count("DEBUG mms: rx PDU tag=[CONTEXT 1 constructed] len=10 hex=a108020101a203800156"), 1);
}

// ---------------------------------------------------------------------------
// Many threads

// A peer that collects whatever requests arrive within a millisecond and
// answers them in a random order, each with the item name it asked for.
class ShufflingResponder {
 public:
  explicit ShufflingResponder(RawPeer& p) : peer_(p) {
    recv_ = std::jthread([this] { receive(); });
    send_ = std::jthread([this](std::stop_token st) { respond(st); });
  }
  ~ShufflingResponder() {
    // Two things have to end: the stop request wakes the sender and closing the stream fails the
    // receiver's read. The jthread members then join when they are destroyed, so the class needs
    // no join here.
    send_.request_stop();
    (void)peer_.Stream().Close();  // ends the receiving thread
  }

 private:
  void receive() {
    for (;;) {
      auto p = peer_.Recv();
      if (!p) break;
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(*p));
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    // Set under the lock and followed by a notify, so the sender cannot sleep on for requests that
    // will never come.
    ended_ = true;
    cv_.notify_all();
  }
  void respond(std::stop_token st) {
    // The fixed seed repeats the random numbers from run to run, though the batches still depend
    // on timing.
    std::mt19937 rng(42);
    for (;;) {
      std::vector<std::vector<uint8_t>> batch;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, st, [&] { return !queue_.empty() || ended_; });
        if (st.stop_requested() || (queue_.empty() && ended_)) return;
        // The predicate never holds, so this waits the full millisecond unless a stop is
        // requested. The lock is released meanwhile and the receiver can add more requests to the
        // batch, which is what makes shuffling worthwhile.
        cv_.wait_for(lk, st, 1ms, [] { return false; });
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        // The queue is emptied while the lock is held; the answers are then built and sent without
        // it, so receiving goes on in parallel.
        queue_.clear();
      }
      std::shuffle(batch.begin(), batch.end(), rng);
      for (const auto& req : batch) {
        // read [4] { [1] { [0] { SEQUENCE { [0] { [1] { domain, item } } } } } }: echo the item.
        asn1::Decoder d(req);
        auto outer = d.Expect(TagConfirmedRequestPDU);
        if (!outer) continue;  // the conclude
        asn1::Decoder in(*outer);
        auto id = in.Expect(asn1::TagInteger);
        auto service = in.ReadTLV();
        // The item is cut from the last 8 octets of the service element, so anything shorter would
        // put the substr below out of range.
        if (!id || !service || service->content.size() < 8) {
          ADD_FAILURE() << "unexpected request " << ToHex(req);
          continue;
        }
        std::string_view raw(reinterpret_cast<const char*>(service->content.data()), service->content.size());
        std::string item(raw.substr(raw.size() - 8));  // items are 8 characters long
        auto body = asn1::Cons(asn1::Tag::Context(4, true),
                               asn1::Cons(asn1::Tag::Context(1, true), asn1::Prim(asn1::Tag::Context(10), item)));
        // The identifier is echoed as received: skip the outer tag and its one length octet, then
        // take the INTEGER's tag, length and content. For an identifier of two octets that is
        // subspan(2, 4). It holds because these requests are shorter than 128 octets, where the
        // length takes a single octet.
        auto pdu = asn1::Cons(TagConfirmedResponsePDU, asn1::Verbatim(std::span(req).subspan(2, 2 + id->size())),
                              std::move(body))
                       .Encode();
        if (!peer_.Send(pdu)) return;
      }
    }
  }

  RawPeer& peer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool ended_ = false;
  std::jthread recv_;
  // The threads come last among the members, so on destruction they are joined before the queue,
  // the mutex and the condition variable go away.
  std::jthread send_;
};

TEST_F(ConnTest, ManyThreadsWithResponsesInAnyOrder) {
  // Logging is off, so the threads do not meet at the log's mutex, which would space their
  // requests out.
  Open(Options{.logger = log::Logger(log::Discard())});
  ShufflingResponder responder(peer);
  // 8 times 150 makes 1200 requests, so the identifiers also go through the step from one octet to
  // two.
  constexpr int kThreads = 8, kRequests = 150;
  std::atomic<int> wrong{0}, failed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          // The text names thread and round and is always 8 characters, for example "T3R00042", as
          // the responder expects. A response given to the wrong request shows up as a different
          // text.
          std::vector<std::string> items{fmt::format("T{}R{:05d}", t, i)};
          auto r = conn->Read(Context::WithTimeout(Context(), 20s), "LD", items);
          if (!r) {
            ++failed;
            continue;
          }
          if (r->size() != 1 || (*r)[0] != Value::NewVisibleString(items[0])) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(conn->Close());
}

// Requests racing with Close all end, each with a response or the closed error.
TEST_F(ConnTest, CloseWhileManyThreadsRequest) {
  Open(Options{.logger = log::Logger(log::Discard())});
  ShufflingResponder responder(peer);
  std::atomic<int> ok{0}, closed{0}, other{0}, answered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // No bound on purpose: only an error ends the loop, so each thread is certain to run into
        // the close.
        for (int i = 0;; ++i) {
          // The remainder keeps the number at five digits however long the loop runs; a sixth
          // would break the 8-character item.
          std::vector<std::string> items{fmt::format("T{}R{:05d}", t, i % 100000)};
          auto r = conn->Read(Context(), "LD", items);
          if (r) {
            ++ok;
            // Counted once for each thread, on its first response, so that 6 means every thread
            // has got through at least once.
            if (i == 0) ++answered;
          } else if (Is(r.error(), net::ErrClosed)) {
            ++closed;
            return;
          } else {
            ++other;
            return;
          }
        }
      });
    }
    // Close while every thread is in its stream of requests.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Gives up early when a thread ended with another error, since that thread may never count as
    // answered, and after 10 s in any case.
    while (answered.load() < 6 && other.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(conn->Close());
  }
  EXPECT_GT(ok.load(), 0);
  // Each thread leaves through exactly one error, so 6 here means that none hung and none saw a
  // different failure from the close.
  EXPECT_EQ(closed.load(), 6);
  EXPECT_EQ(other.load(), 0);
}

// Requests started without a thread each: every one completes exactly once,
// with its own answer (here answered in reverse order) or, still waiting
// when the connection closes, with the close; after the close at once.
TEST_F(ConnTest, StartedRequestsCompleteOnceEach) {
  Open();
  constexpr int kRequests = 32;
  std::mutex mu;
  std::vector<std::vector<std::string>> got(kRequests);
  // answered counts successes only and tells when the first half is through; all counts every
  // completion, failures included.
  std::latch all(kRequests), answered(kRequests / 2);
  for (int i = 0; i < kRequests; ++i) {
    conn->Start(Context(), Encode(IdentifyRequest{}), [&, i](Result<Response> r) {
      {
        std::lock_guard lk(mu);
        // Results are appended rather than assigned, so a callback that ran twice for one request
        // would leave two entries and fail the size check.
        got[static_cast<size_t>(i)].push_back(r ? ToHex(r->Bytes()) : "error: " + r.error().Text());
      }
      // Counted down after the result is stored, so whoever returns from wait sees the entry in
      // got.
      if (r) answered.count_down();
      all.count_down();
    });
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    auto p = peer.Recv();
    ASSERT_TRUE(p) << p.error().Text();
    // The requests were started one after another from this thread, so the i-th one received is
    // request i and ids[i] is its identifier.
    ids.push_back(invokeOf(*p));
  }
  // The first half answered, last first; the rest wait for the close.
  for (int i = kRequests / 2 - 1; i >= 0; --i) {
    ASSERT_TRUE(peer.Send(responsePDU(ids[static_cast<size_t>(i)], fmt::format("A2 03 80 01 {:02X}", i))));
  }
  // Closing before these responses have been delivered could fail requests of the first half that
  // the peer has already answered.
  answered.wait();
  ASSERT_TRUE(conn->Close());
  all.wait();
  for (int i = 0; i < kRequests; ++i) {
    const auto& g = got[static_cast<size_t>(i)];
    ASSERT_EQ(g.size(), 1u) << "request " << i;
    if (i < kRequests / 2) {
      EXPECT_EQ(g[0], fmt::format("A2 03 80 01 {:02X}", i)) << "request " << i;
    } else {
      EXPECT_TRUE(g[0].starts_with("error: ")) << "request " << i << ": " << g[0];
    }
  }

  std::optional<Result<Response>> late;
  // Plain assignment without a lock works because the callback runs inside Start, on this thread.
  conn->Start(Context(), Encode(IdentifyRequest{}), [&](Result<Response> r) { late = std::move(r); });
  ASSERT_TRUE(late.has_value()) << "a request on a closed connection completes before Start returns";
  ASSERT_FALSE(*late);
  EXPECT_TRUE(Is(late->error(), net::ErrClosed)) << late->error().Text();
}

// ---------------------------------------------------------------------------
// Services against the called side of this library

// AcceptConn and Serve with a handler on a loopback listener, plain or TLS.
class ServedPeer {
 public:
  explicit ServedPeer(std::unique_ptr<net::Listener> ln, std::string password = "")
      : ln_(std::move(ln)), password_(std::move(password)) {
    // Started in the constructor's body, when the members it uses exist. It serves one association
    // and then ends.
    thread_ = std::jthread([this] {
      auto s = ln_->Accept();
      if (!s) return;
      auto sc = AcceptConn(std::move(*s), password_);
      if (!sc) {
        acceptErr = sc.error();
        return;
      }
      {
        // conn_ is handed over under the lock because Stop may look at it from another thread at
        // the same moment.
        std::lock_guard lk(mu_);
        conn_ = std::move(*sc);
      }
      (void)conn_->Serve(handler);
    });
  }
  static std::unique_ptr<net::Listener> TCP() {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    return std::move(*ln);
  }
  ~ServedPeer() { Stop(); }
  // Closing the listener ends a pending Accept and closing the connection ends Serve; only then
  // can the join return. A second call finds the thread joined already, so a test may call this
  // before the destructor does.
  void Stop() {
    (void)ln_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return ln_->Addr(); }

  // Used only once an association has been accepted, so a test must set it up after constructing
  // the peer and before dialling.
  testing::FnHandler handler;
  std::optional<Error> acceptErr;

 private:
  std::unique_ptr<net::Listener> ln_;
  std::string password_;
  std::mutex mu_;
  std::unique_ptr<ServerConn> conn_;
  std::jthread thread_;
};

// A handler answering each service number with canned responses, in turn,
// and recording the requests' contents.
struct Script {
  std::mutex mu;
  std::map<uint32_t, std::deque<std::string>> answers;  // service → response element hex
  std::vector<std::string> requests;                    // "service: content hex"

  void Install(testing::FnHandler& h) {
    h.fn = [this](const Request& r) -> Result<std::vector<uint8_t>> {
      std::lock_guard lk(mu);
      // Every request is recorded in order of arrival, across all services and including those
      // answered with an error; the indexes in the tests count on that.
      requests.push_back(fmt::format("{}: {}", r.service, ToHex(r.content)));
      auto& q = answers[r.service];
      // Both a service without a script and one whose answers are used up end here, and the caller
      // sees "access(2)". Tests use this to provoke a failure by calling once more than they
      // scripted.
      if (q.empty()) return Fail(ToError(DataAccessError::ObjectNonExistent));
      auto hex = q.front();
      q.pop_front();
      return FromHex(hex);
    };
  }
};

std::unique_ptr<Conn> dialServed(ServedPeer& peer, Options o = {}) {
  // A logger set by the test is kept, while the connect time-out is replaced in any case.
  if (!o.logger) o.logger = log::Logger(log::Discard());
  o.connectTimeout = 10s;
  auto c = Dial(Context(), peer.Addr(), o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(ConnServices, VariableServices) {
  ServedPeer peer(ServedPeer::TCP());
  Script s;
  s.Install(peer.handler);
  s.answers[2] = {"A2 0C 80 03 41 43 4D 81 02 4D 31 82 01 31"};
  // Two pages: the first carries "a" and "b" with more-follows true (81 01 FF), the second "c"
  // with false (81 01 00). GetNameList has to ask twice and join them.
  s.answers[1] = {"A1 0B A0 06 1A 01 61 1A 01 62 81 01 FF", "A1 08 A0 03 1A 01 63 81 01 00"};
  // Answers are taken in turn, so the first serves Read and the second ReadNamedVariableList,
  // which uses the same service number. Changing the order of the calls below means changing these
  // too.
  s.answers[4] = {"A4 08 A1 06 83 01 FF 80 01 0A", "A4 05 A1 03 85 01 07"};
  // 80 01 03 is a failure with code 3, object-access-denied; 81 00 is a success, here for one item
  // although two will be written.
  s.answers[5] = {"A5 03 80 01 03", "A5 02 81 00"};
  s.answers[6] = {"A6 07 80 01 00 A2 02 83 00"};
  s.answers[12] = {"AC 0E 80 01 00 A1 09 30 07 A0 05 80 03 52 50 54"};
  auto conn = dialServed(peer);
  ASSERT_TRUE(conn);
  Context ctx = Context::WithTimeout(Context(), 20s);

  auto id = conn->Identify(ctx);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->vendor, "ACM");
  EXPECT_EQ(id->model, "M1");
  EXPECT_EQ(id->revision, "1");

  auto names = conn->GetNameList(ctx, kObjectClassNamedVariable, "LD");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> items{"X$ST$a", "X$ST$b"};
  auto vals = conn->Read(ctx, "LD", items);
  ASSERT_TRUE(vals) << vals.error().Text();
  ASSERT_EQ(vals->size(), 2u);
  EXPECT_EQ((*vals)[0], Value::NewBool(true));
  EXPECT_EQ((*vals)[1].AccessError(), DataAccessError::ObjectNonExistent);
  // Refused before anything is sent. Had it reached the peer, it would have used up the answer
  // meant for ReadNamedVariableList further down.
  auto none = conn->Read(ctx, "LD", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "mms: Read requires at least one item");

  std::vector<Value> one{Value::NewBool(false)};
  auto w1 = conn->Write(ctx, "LD", std::span(items).first(1), one);
  ASSERT_TRUE(w1) << w1.error().Text();
  EXPECT_EQ(*w1, (std::vector<WriteResult>{DataAccessError::ObjectAccessDenied}));
  // A response with fewer results than items: the missing ones are errors.
  std::vector<Value> two{Value::NewBool(false), Value::NewBool(true)};
  auto w2 = conn->Write(ctx, "LD", items, two);
  ASSERT_TRUE(w2) << w2.error().Text();
  // The only result, a success, belongs to the first item; the second has none and is reported as
  // temporarily unavailable, so the list is as long as the items.
  EXPECT_EQ(*w2, (std::vector<WriteResult>{std::nullopt, DataAccessError::TemporarilyUnavailable}));
  auto mismatch = conn->Write(ctx, "LD", items, one);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "mms: Write items/values length mismatch");

  auto ts = conn->GetVariableAccessAttributes(ctx, "LD", "X$ST");
  ASSERT_TRUE(ts) << ts.error().Text();
  EXPECT_EQ(ts->kind, Type::Boolean);

  auto list = conn->ReadNamedVariableList(ctx, "LD", "LLN0$DS");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(*list, (std::vector<Value>{Value::NewInt64(7)}));

  auto members = conn->GetNamedVariableListAttributes(ctx, "LD", "LLN0$DS");
  ASSERT_TRUE(members) << members.error().Text();
  // The scripted name 80 03 52 50 54 has no domain, which comes back as an empty first part next
  // to "RPT".
  EXPECT_EQ(*members, (std::vector<VarRef>{{"", "RPT"}}));

  // The handler's error reaches the caller as a ServiceError.
  auto missing = conn->Identify(ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "mms: service error: access(2)");

  std::lock_guard lk(s.mu);
  // Index 0 is the Identify before it, so the two pages of GetNameList are requests 1 and 2.
  EXPECT_EQ(s.requests[1], "1: A0 03 80 01 00 A1 04 81 02 4C 44");
  EXPECT_EQ(s.requests[2], "1: A0 03 80 01 00 A1 04 81 02 4C 44 82 01 62");  // continueAfter "b"
}

TEST(ConnServices, FileAndJournalServices) {
  ServedPeer peer(ServedPeer::TCP());
  Script s;
  s.Install(peer.handler);
  // Service numbers above 30 do not fit in the first tag octet: BF announces a second one, and 48
  // hex is 72. The content holds only the file identifier, so the size read back below is 0.
  s.answers[72] = {"BF 48 03 80 01 01"};
  s.answers[73] = {"BF 49 05 80 03 61 62 63"};
  s.answers[74] = {"9F 4A 00"};
  // Two pages again: "a.txt" with more-follows true, then "b.txt" with false.
  s.answers[77] = {"BF 4D 12 A0 0D 30 0B 30 09 A0 07 19 05 61 2E 74 78 74 81 01 FF",
                   "BF 4D 12 A0 0D 30 0B 30 09 A0 07 19 05 62 2E 74 78 74 81 01 00"};
  s.answers[65] = {"BF 41 07 A0 05 30 03 80 01 07"};
  auto conn = dialServed(peer);
  ASSERT_TRUE(conn);
  Context ctx = Context::WithTimeout(Context(), 20s);

  auto open = conn->FileOpen(ctx, "a.txt");
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(open->frsmID, 1);
  EXPECT_EQ(open->sizeOfFile, 0u);
  auto chunk = conn->FileRead(ctx, open->frsmID);
  ASSERT_TRUE(chunk) << chunk.error().Text();
  EXPECT_EQ(chunk->data, bytesOf("abc"));
  EXPECT_FALSE(chunk->moreFollows);  // left out: the last chunk
  EXPECT_TRUE(conn->FileClose(ctx, open->frsmID));
  // The close already used the only scripted answer, so this one fails at the peer and the error
  // has to come through.
  auto closeAgain = conn->FileClose(ctx, open->frsmID);
  ASSERT_FALSE(closeAgain);
  EXPECT_EQ(closeAgain.error().Text(), "mms: service error: access(2)");

  auto dir = conn->FileDirectory(ctx, "");
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_EQ(dir->size(), 2u);
  EXPECT_EQ((*dir)[0].name, "a.txt");
  EXPECT_EQ((*dir)[1].name, "b.txt");

  // The two times are 3600 s apart, a range of one hour.
  auto journal = conn->ReadJournalByTime(ctx, "LD", "Log", Time::Unix(1700000000), Time::Unix(1700003600));
  ASSERT_TRUE(journal) << journal.error().Text();
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].entryID, FromHex("07"));

  std::lock_guard lk(s.mu);
  // Open, read and two closes come first, so the directory's pages are requests 4 and 5. An empty
  // path leaves the first request without any content.
  EXPECT_EQ(s.requests[4], "77: ");
  EXPECT_EQ(s.requests[5], "77: A1 07 19 05 61 2E 74 78 74");  // continueAfter "a.txt"
}

// ---------------------------------------------------------------------------
// TLS

// The run-time PKI of tests/support/test_cert.hpp.
const ostrel::testing::TestPKI& pki() { return ostrel::testing::PKI(); }

std::unique_ptr<net::Listener> tlsListener() {
  auto ln = tls::Listen("127.0.0.1:0", tls::ServerConfig{.certPEM = pki().server.certPEM,
                                                          .keyPEM = pki().server.keyPEM});
  EXPECT_TRUE(ln) << ln.error().Text();
  return std::move(*ln);
}

TEST(ConnTLS, AssociationOverVerifiedTLS) {
  ServedPeer peer(tlsListener(), "pw");
  Script s;
  s.Install(peer.handler);
  // Only the vendor is present, "V"; the fields left out do not make the response invalid.
  s.answers[2] = {"A2 03 80 01 56"};
  Options o;
  o.tls = tls::ClientConfig{.caPEM = pki().ca.certPEM};  // the name comes from the address: 127.0.0.1
  o.password = "pw";
  auto conn = dialServed(peer, o);
  ASSERT_TRUE(conn);
  auto id = conn->Identify(Context::WithTimeout(Context(), 20s));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->vendor, "V");
  EXPECT_TRUE(conn->Close());
}

TEST(ConnTLS, RefusedCertificates) {
  struct Case {
    const char* name;
    tls::ClientConfig cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"untrusted issuer", tls::ClientConfig{.caPEM = pki().otherCA.certPEM},
       "mms: TLS handshake: tls: failed to verify certificate: unable to get local issuer certificate"},
      {"wrong name", tls::ClientConfig{.serverName = "ied.example", .caPEM = pki().ca.certPEM},
       "mms: TLS handshake: tls: failed to verify certificate: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedPeer peer(tlsListener());
    Options o;
    o.tls = c.cfg;
    o.connectTimeout = 10s;
    auto r = Dial(Context(), peer.Addr(), o);
    ASSERT_FALSE(r);
    // The full text is compared, so a refusal for another reason than the one the case sets up
    // fails the test.
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The handshake is bounded by the context: a server that never speaks TLS.
TEST(ConnTLS, StalledHandshakeEndsWithTheContext) {
  RawPeer peer;  // takes the TCP connection through the backlog and says nothing
  Options o;
  o.tls = tls::ClientConfig{.caPEM = pki().ca.certPEM};
  auto start = Clock::now();
  auto r = Dial(Context::WithTimeout(Context(), 200ms), peer.Addr(), o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("mms: TLS handshake: ")) << r.error().Text();
  // The deadline stays recognisable underneath the handshake prefix, so callers can test for it
  // without parsing the text.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace ostrel::mms
