// The called side over loopback TCP: association set-up with its failures,
// passwords and time-out, request handling with the error mapping,
// unconfirmed PDUs and their queue, conclude and close, and peers that
// misbehave.
#include "mms/server_conn.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "caller.hpp"
#include "support/blocked.hpp"
#include "value/value.hpp"

namespace ostrel::mms {
namespace {

using namespace testing;
using asn1::Tag;

const char* const crHex = "03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01";

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TPKT/DT carrying a session CONNECT with the CP built around aarq.
std::vector<uint8_t> connectPacket(std::span<const uint8_t> aarq) {
  auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector, aarq);
  auto spdu = osi::session::EncodeConnectAccept(osi::session::SIConnect, {}, {}, cp);
  EXPECT_TRUE(spdu);
  return Caller::DT(*spdu, true);
}
std::vector<uint8_t> dtHex(std::string_view hex, bool last = true) { return Caller::DT(FromHex(hex), last); }

// The tests that hold for both ways of serving: AcceptConn and Serve on
// threads of their own, and the event loop (ServeOnLoop).
using Mode = Loopback::Mode;
class AcceptConnBoth : public ::testing::TestWithParam<Mode> {};
class ServerConnBoth : public ::testing::TestWithParam<Mode> {};
std::string modeName(const ::testing::TestParamInfo<Mode>& i) { return i.param == Mode::Loop ? "Loop" : "Blocking"; }
INSTANTIATE_TEST_SUITE_P(Modes, AcceptConnBoth, ::testing::Values(Mode::Blocking, Mode::Loop), modeName);
INSTANTIATE_TEST_SUITE_P(Modes, ServerConnBoth, ::testing::Values(Mode::Blocking, Mode::Loop), modeName);

// ---------------------------------------------------------------------------
// Association set-up

TEST_P(AcceptConnBoth, AnswersWithTheServicesServed) {
  Loopback lb(GetParam());
  lb.StartAccept();
  ASSERT_TRUE(lb.caller->Connect());
  auto a = lb.caller->Associate("");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a->accepted);
  EXPECT_EQ(a->diagnostic, 0);
  // The client proposes many more services (EE 1F B0 ... ED 00) than are served.
  const std::string response =
      "A9 26 80 03 00 FD E8 81 01 0A 82 01 0A 83 01 05 A4 16 80 01 01 81 03 05 3E 00"
      " 82 0C 03 6E 1C 00 00 00 00 00 00 00 01 10";
  EXPECT_EQ(ToHex(a->initiateResponse), response);
  // CPA with responding selector 00 00 00 01, two acceptances, and the accepting AARE.
  EXPECT_EQ(ToHex(a->cpa),
            "31 72 A0 03 80 01 01 A2 6B 83 04 00 00 00 01 A5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01"
            " 61 4F 30 4D 02 01 01 A0 48 61 46 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 00 A3 05 A1 03 02 01 00"
            " BE 2F 28 2D 02 01 03 A0 28 " +
                response);
  auto st = lb.FinishAccept();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(lb.conn->Password(), "");
  EXPECT_EQ(lb.conn->Peer(), lb.caller->Stream().LocalAddr());
  EXPECT_EQ(lb.conn->MaxPDUSize(), 65000);
}

// A proposal inside the bounds is kept; outside them it is brought inside,
// never echoed; the services are always the served ones.
TEST_P(AcceptConnBoth, BoundsTheProposal) {
  struct Case {
    std::string name;
    int32_t localDetail;
    int64_t outstanding, nesting;
    int32_t wantLocalDetail;
    int64_t wantOutstanding, wantNesting;
  };
  const Case cases[] = {
      {"inside the bounds", 1234, 3, 2, 1234, 3, 2},
      {"tiny PDU size raised", 16, 3, 2, 1024, 3, 2},
      {"negative PDU size raised", -5, 1, 1, 1024, 1, 1},
      {"large values lowered", 1000000, 50, 99, 65000, 10, 10},
      {"negative nesting gets ours", 4000, 1, -3, 4000, 1, 10},
  };
  AcceptOptions opt;
  opt.services = ServicesOf({1, 4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(GetParam());
    lb.StartAccept("", opt);
    ASSERT_TRUE(lb.caller->Connect());
    InitiateRequest p;
    p.localDetail = c.localDetail;
    p.maxServOutstanding = c.outstanding;
    p.nestingLevel = c.nesting;
    p.services.bits = asn1::NewBitString(2);
    p.services.bits.SetBit(0);
    auto a = lb.caller->Associate("", p);
    ASSERT_TRUE(a) << a.error().Text();
    auto r = ParseInitiateResponse(a->initiateResponse);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->localDetail, c.wantLocalDetail);
    EXPECT_EQ(r->maxServOutstanding, c.wantOutstanding);
    EXPECT_EQ(r->nestingLevel, c.wantNesting);
    EXPECT_EQ(ServiceNames(r->services), (std::vector<std::string_view>{"getNameList", "read"}));
    ASSERT_TRUE(lb.FinishAccept());
    EXPECT_EQ(lb.conn->MaxPDUSize(), c.wantLocalDetail);
  }
}

TEST_P(AcceptConnBoth, Passwords) {
  struct Case {
    std::string name, required, presented;
    bool accepted;
  };
  const Case cases[] = {
      {"none required, none given", "", "", true},
      {"none required, any given", "", "whatever", true},
      {"required and given", "s3cret", "s3cret", true},
      {"required, none given", "s3cret", "", false},
      {"required, other given", "s3cret", "s3creT", false},
      {"required, longer given", "s3cret", "s3cret!", false},
      {"required, prefix given", "s3cret", "s3cre", false},
  };
  // The CPA holding the refusing AARE (rejected-permanent, authentication-failure).
  const std::string refusal =
      "31 41 A0 03 80 01 01 A2 3A 83 04 00 00 00 01 A5 12 30 07 80 01 00 81 02 51 01 30 07 80 01 00 81 02 51 01"
      " 61 1E 30 1C 02 01 01 A0 17 61 15 A1 07 06 05 28 CA 22 02 03 A2 03 02 01 01 A3 05 A1 03 02 01 0D";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(GetParam());
    lb.StartAccept(c.required, AcceptOptions{.authFailDelay = Duration::zero()});
    ASSERT_TRUE(lb.caller->Connect());
    auto a = lb.caller->Associate(c.presented);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->accepted, c.accepted);
    auto st = lb.FinishAccept();
    if (c.accepted) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(lb.conn->Password(), c.presented);
      continue;
    }
    EXPECT_EQ(a->diagnostic, 13);
    EXPECT_TRUE(a->initiateResponse.empty());
    EXPECT_EQ(ToHex(a->cpa), refusal);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrAuthenticationFailed));
    EXPECT_EQ(st.error().Text(), "mms: association refused: authentication failed");
    // Nothing else is sent, and the connection is closed.
    uint8_t b;
    auto r = lb.caller->Stream().Read(std::span(&b, 1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), net::ErrEOF)) << r.error().Text();
  }
}

// A wrong password is answered only after the delay; the right one is not
// made to wait for it.
TEST_P(AcceptConnBoth, AWrongPasswordWaitsForItsRefusal) {
  constexpr auto delay = 300ms;
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    Loopback lb(GetParam());
    lb.StartAccept("s3cret", AcceptOptions{.authFailDelay = delay});
    ASSERT_TRUE(lb.caller->Connect());
    const auto start = std::chrono::steady_clock::now();
    auto a = lb.caller->Associate(right ? "s3cret" : "guess");
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->accepted, right);
    if (!right) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
    }
    EXPECT_EQ(static_cast<bool>(lb.FinishAccept()), right);
  }
}

// An association the admission refuses gets a transient refusal.
TEST_P(AcceptConnBoth, RefusedByAdmission) {
  Loopback lb(GetParam());
  int asked = 0;
  lb.StartAccept("", AcceptOptions{.admit = [&] {
                                     ++asked;
                                     return false;
                                   }});
  ASSERT_TRUE(lb.caller->Connect());
  auto a = lb.caller->Associate("");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_FALSE(a->accepted);
  EXPECT_EQ(a->diagnostic, 1);
  EXPECT_TRUE(a->initiateResponse.empty());
  auto st = lb.FinishAccept();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAssociationLimit)) << st.error().Text();
  EXPECT_EQ(asked, 1);
}

TEST_P(AcceptConnBoth, SetUpFailures) {
  auto aare = osi::acse::AARE(FromHex("A9 00"));
  auto aarqOfResponse = osi::acse::AARQ(FromHex("A9 00"), "");
  struct Case {
    std::string name;
    std::vector<uint8_t> wire;
    bool closeAfter;
    std::string err;
  };
  const Case cases[] = {
      {"not TPKT", FromHex("47 45 54 20 2F 20"), false, "mms: COTP accept: tpkt: bad version 71"},
      {"DT instead of CR", dtHex("0D 00"), false, "mms: COTP accept: cotp: expected CR, got type 0xf0"},
      {"ACCEPT instead of CONNECT", concat({FromHex(crHex), dtHex("0E 00")}), false,
       "mms: session accept: session: expected CONNECT, got SI 0x0e"},
      {"session data before CONNECT", concat({FromHex(crHex), dtHex("01 00 01 00 61 00")}), false,
       "mms: session accept: session: expected CONNECT, got SI 0x01"},
      {"CP not a SET", concat({FromHex(crHex), dtHex("0D 04 C1 02 30 00")}), false,
       "mms: presentation CP: presentation: CP not a SET: expected [UNIVERSAL 17 constructed], got [UNIVERSAL 16 "
       "constructed]: asn1: unexpected element"},
      {"AARE instead of AARQ", concat({FromHex(crHex), connectPacket(aare)}), false,
       "mms: ACSE AARQ: acse: not an AARQ: expected [APPLICATION 0 constructed], got [APPLICATION 1 constructed]: "
       "asn1: unexpected element"},
      {"Initiate response instead of request", concat({FromHex(crHex), connectPacket(aarqOfResponse)}), false,
       "mms: initiate request: expected [CONTEXT 8 constructed], got [CONTEXT 9 constructed]: asn1: unexpected "
       "element"},
      {"AARQ without user information",
       concat({FromHex(crHex), connectPacket(FromHex("60 09 A1 07 06 05 28 CA 22 02 03"))}), false,
       "mms: initiate request: reading tag at offset 0: asn1: truncated element"},
      {"closed after the CR", FromHex(crHex), true, "mms: session accept: EOF"},
      {"closed inside the CR", FromHex("03 00 00 16 11 E0 00"), true, "mms: COTP accept: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(GetParam());
    lb.StartAccept();
    ASSERT_TRUE(lb.caller->WriteRaw(c.wire));
    if (c.closeAfter) {
      ASSERT_TRUE(lb.caller->Stream().Close());
    }
    auto st = lb.FinishAccept();
    ASSERT_FALSE(st);
    const std::string got = st.error().Text();
    // A CC that reaches the caller after it closed draws a reset, which
    // may overtake its end of stream.
    const bool reset = c.closeAfter && got.starts_with(c.err.substr(0, c.err.rfind(':') + 2)) &&
                       got.ends_with("connection reset by peer");
    if (!reset) {
      EXPECT_EQ(got, c.err);
    }
    if (c.closeAfter) continue;
    // The called side closed the connection: only its CC (if any) arrives, then the end.
    std::vector<uint8_t> buf(256);
    Result<size_t> r = size_t{0};
    while ((r = lb.caller->Stream().Read(buf))) {
    }
    EXPECT_TRUE(Is(r.error(), net::ErrEOF)) << r.error().Text();
  }
}

TEST_P(AcceptConnBoth, SetUpTimeOut) {
  struct Case {
    std::string name;
    std::string wire;
    std::string err;
  };
  const Case cases[] = {
      {"silent peer", "", "mms: COTP accept: i/o timeout"},
      {"stops inside the CR", "03 00 00 16 11 E0", "mms: COTP accept: i/o timeout"},
      {"stops after the CR", crHex, "mms: session accept: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(GetParam());
    auto start = std::chrono::steady_clock::now();
    lb.StartAccept("", AcceptOptions{.setupTimeout = 200ms});
    if (!c.wire.empty()) {
      ASSERT_TRUE(lb.caller->WriteRaw(c.wire));
    }
    auto st = lb.FinishAccept();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_TRUE(Is(st.error(), net::ErrTimeout));
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 10s);
  }
}

TEST_P(AcceptConnBoth, DeadlineClearedOnceAssociated) {
  Loopback lb(GetParam());
  lb.handler.fn = [](const Request&) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>{}; };
  lb.StartAccept("", AcceptOptions{.setupTimeout = 100ms});
  ASSERT_TRUE(lb.caller->Connect());
  ASSERT_TRUE(lb.caller->Associate(""));
  ASSERT_TRUE(lb.FinishAccept());
  std::this_thread::sleep_for(300ms);  // well past the set-up bound
  ASSERT_TRUE(lb.caller->Send("A0 05 02 01 01 82 00"));
  EXPECT_EQ(lb.caller->RecvHex(), "A1 03 02 01 01");
  EXPECT_FALSE(lb.ServeEnded(0ms));
}

// ---------------------------------------------------------------------------
// Requests

TEST_P(ServerConnBoth, RequestsAndTheErrorMapping) {
  struct Seen {
    uint32_t invokeID, service;
    std::string content;
  };
  using Fn = std::function<Result<std::vector<uint8_t>>()>;
  auto answer = [](std::string hex) -> Fn { return [hex] { return FromHex(hex); }; };
  auto failWith = [](Error e) -> Fn { return [e]() -> Result<std::vector<uint8_t>> { return Fail(e); }; };
  auto dae = [&](DataAccessError c) { return failWith(ToError(c)); };
  auto svc = [&](ServiceError se) { return failWith(ToError(se)); };
  struct Case {
    std::string name, request;
    Fn fn;
    std::string response;
    Seen seen;
  };
  const Case cases[] = {
      {"empty service content, no response element", "A0 05 02 01 07 A1 00", answer(""), "A1 03 02 01 07", {7, 1, ""}},
      {"response element for invoke 200", "A0 06 02 02 00 C8 82 00", answer("A2 06 80 01 61 81 01 62"),
       "A1 0C 02 02 00 C8 A2 06 80 01 61 81 01 62", {200, 2, ""}},
      {"service content handed on", "A0 0A 02 01 03 A4 05 A1 03 80 01 09", answer("A4 05 A1 03 85 01 01"),
       "A1 0A 02 01 03 A4 05 A1 03 85 01 01", {3, 4, "A1 03 80 01 09"}},
      {"DataAccessError 10", "A0 05 02 01 07 A4 00", dae(DataAccessError::ObjectNonExistent),
       "A2 0A 80 01 07 A2 05 A0 03 87 01 02", {7, 4, ""}},
      {"DataAccessError 3", "A0 05 02 01 07 A4 00", dae(DataAccessError::ObjectAccessDenied),
       "A2 0A 80 01 07 A2 05 A0 03 87 01 03", {7, 4, ""}},
      {"DataAccessError 9", "A0 05 02 01 07 A4 00", dae(DataAccessError::ObjectAccessUnsupported),
       "A2 0A 80 01 07 A2 05 A0 03 87 01 01", {7, 4, ""}},
      {"DataAccessError 0", "A0 05 02 01 07 A4 00", dae(DataAccessError::ObjectInvalidated),
       "A2 0A 80 01 07 A2 05 A0 03 87 01 02", {7, 4, ""}},
      {"wrapped DataAccessError", "A0 05 02 01 07 A5 00",
       failWith(Wrapf(ToError(DataAccessError::ObjectAccessDenied), "server: write {}", "x")),
       "A2 0A 80 01 07 A2 05 A0 03 87 01 03", {7, 5, ""}},
      {"plain error", "A0 05 02 01 07 A1 00", failWith(Error("server: boom")), "A2 0A 80 01 07 A2 05 A0 03 84 01 00",
       {7, 1, ""}},
      {"ServiceError of class 0", "A0 05 02 01 07 A1 00", svc({0, 5, false, ""}),
       "A2 0A 80 01 07 A2 05 A0 03 84 01 00", {7, 1, ""}},
      {"ServiceError file(7), wrapped", "A0 06 02 01 07 BF 48 00",
       failWith(Wrapf(ToError(ServiceError{ErrorClassFile, 7, false, ""}), "server: open {}", "a.txt")),
       "A2 0A 80 01 07 A2 05 A0 03 8B 01 07", {7, 72, ""}},
      {"ServiceError code 200", "A0 05 02 01 07 A1 00", svc({2, 200, false, ""}),
       "A2 0B 80 01 07 A2 06 A0 04 82 02 00 C8", {7, 1, ""}},
      {"ServiceError before DataAccessError", "A0 05 02 01 07 A1 00",
       failWith(Error::WithPayload("server: both", ServiceError{3, 1, false, ""},
                                   ToError(DataAccessError::ObjectAccessDenied))),
       "A2 0A 80 01 07 A2 05 A0 03 83 01 01", {7, 1, ""}},
      {"reject", "A0 05 02 01 05 83 00", svc({1, 2, true, ""}), "A4 06 80 01 05 81 01 02", {5, 3, ""}},
      {"reject of an unrecognized service", "A0 06 02 01 06 9F 3F 00", svc({1, 1, true, ""}),
       "A4 06 80 01 06 81 01 01", {6, 63, ""}},
      {"invoke ID with the top bit set", "A0 08 02 04 80 00 00 00 A1 00", answer(""), "A1 07 02 05 00 80 00 00 00",
       {0x80000000u, 1, ""}},
      {"invoke ID beyond 32 bits keeps the low 32", "A0 09 02 05 01 00 00 00 07 A1 00", answer(""),
       "A1 03 02 01 07", {7, 1, ""}},
      {"undecodable invoke ID counts as 0", "A0 04 02 00 A1 00", answer(""), "A1 03 02 01 00", {0, 1, ""}},
      {"service of another class", "A0 06 02 01 01 64 01 AA", answer(""), "A1 03 02 01 01", {1, 4, "AA"}},
  };

  Loopback lb(GetParam());
  std::mutex mu;
  const Case* current = nullptr;
  std::optional<Seen> seen;
  lb.handler.fn = [&](const Request& r) -> Result<std::vector<uint8_t>> {
    std::lock_guard lk(mu);
    EXPECT_EQ(r.conn, lb.conn);
    seen = Seen{r.invokeID, r.service, ToHex(r.content)};
    return current->fn();
  };
  lb.Associate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      current = &c;
      seen.reset();
    }
    ASSERT_TRUE(lb.caller->Send(c.request));
    EXPECT_EQ(lb.caller->RecvHex(), ToHex(FromHex(c.response)));
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->invokeID, c.seen.invokeID);
    EXPECT_EQ(seen->service, c.seen.service);
    EXPECT_EQ(seen->content, c.seen.content);
  }
  EXPECT_FALSE(lb.ServeEnded(0ms));
}

TEST_P(ServerConnBoth, MalformedPDUsAreIgnored) {
  Loopback lb(GetParam());
  std::atomic<int> calls{0};
  lb.handler.fn = [&](const Request&) -> Result<std::vector<uint8_t>> {
    ++calls;
    return std::vector<uint8_t>{};
  };
  lb.Associate();
  const char* ignored[] = {
      "30 00",                 // a universal SEQUENCE
      "",                      // nothing at all
      "FF",                    // unreadable outer element
      "A0 05 02",              // outer element cut short
      "A0 00",                 // no invoke ID
      "A0 03 80 01 07",        // invoke ID not a universal INTEGER
      "A0 03 02 01 07",        // no service element
      "A0 05 02 01 07 A1 05",  // service element cut short
      "80 03 02 01 07",        // primitive [0]
      "A3 02 A0 00",           // unconfirmed PDU from the peer
      "A1 03 02 01 01",        // a response
      "A2 00", "A4 00",        // an error and a reject
      "AB 00",                 // constructed [11] is no conclude
      "8C 00",                 // conclude response
      "A8 00",                 // a second Initiate
  };
  for (const char* p : ignored) ASSERT_TRUE(lb.caller->Send(p)) << p;
  ASSERT_TRUE(lb.caller->Send("A0 05 02 01 09 A1 00"));
  EXPECT_EQ(lb.caller->RecvHex(), "A1 03 02 01 09");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(lb.ServeEnded(0ms));
}

// An answer leaves when it is ready, also when the PDU after its request
// is one that answers nothing.
TEST_P(ServerConnBoth, AnswerLeavesWhenTheNextPDUIsIgnored) {
  Loopback lb(GetParam());
  lb.handler.fn = [](const Request& r) -> Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(r.content.begin(), r.content.end());
  };
  lb.Associate();
  for (const char* next : {"A3 02 A0 00", "FF", "A4 00"}) {
    SCOPED_TRACE(next);
    auto burst = Caller::DT(Caller::SessionMessage(FromHex("A0 08 02 01 05 A4 03 80 01 07")), true);
    auto ignored = Caller::DT(Caller::SessionMessage(FromHex(next)), true);
    burst.insert(burst.end(), ignored.begin(), ignored.end());
    ASSERT_TRUE(lb.caller->WriteRaw(burst));
    EXPECT_EQ(lb.caller->RecvHex(), "A1 06 02 01 05 80 01 07");
  }
}

// Resource exhaustion while handling a request ends that association with
// an error, and nothing else.
TEST_P(ServerConnBoth, AnExceptionInTheHandlerEndsTheAssociation) {
  Loopback lb(GetParam());
  lb.handler.fn = [](const Request&) -> Result<std::vector<uint8_t>> { throw std::bad_alloc(); };
  lb.Associate();
  ASSERT_TRUE(lb.caller->Send("A0 05 02 01 09 A1 00"));
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAssociationFailed)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "mms: association failed: std::bad_alloc");
}

// A peer that stops reading while unconfirmed PDUs flow is cut off after
// the write time-out; the queue stays bounded meanwhile.
TEST_P(ServerConnBoth, APeerThatStopsReadingIsClosed) {
  Loopback lb(GetParam());
  lb.StartAccept("", AcceptOptions{.writeTimeout = 200ms});
  ASSERT_TRUE(lb.caller->Connect());
  auto a = lb.caller->Associate("");
  ASSERT_TRUE(a && a->accepted);
  ASSERT_TRUE(lb.FinishAccept());
  std::vector<uint8_t> chunk(60000, 0x77);
  for (int i = 0; i < 2000 && !lb.ServeEnded(0ms); ++i) lb.conn->SendUnconfirmed(asn1::Prim(Tag::Context(1), chunk));
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrTimeout)) << st.error().Text();
}

TEST_P(ServerConnBoth, Conclude) {
  Loopback lb(GetParam());
  lb.Associate();
  ASSERT_TRUE(lb.caller->Send("8B 00"));
  EXPECT_EQ(lb.caller->RecvHex(), "8C 00");
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrClosed)) << st.error().Text();
  // Serve closes nothing, Close does (the loop closes an ended association
  // itself, right after its end is reported).
  if (GetParam() == Mode::Blocking) {
    EXPECT_TRUE(lb.conn->Close());
  }
}

// A 1-octet-per-DT request and, over 128-octet TPDUs, a long request and
// a long response, each one message of many DTs.
TEST_P(ServerConnBoth, SegmentationAcrossManyDTs) {
  Loopback lb(GetParam());
  std::vector<uint8_t> bigContent(3000);
  for (size_t i = 0; i < bigContent.size(); ++i) bigContent[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> bigResponse = concat({FromHex("A4 82 13 88 A1 82 13 84 89 82 13 80"), std::vector<uint8_t>(4992, 0xC3)});
  std::mutex mu;
  std::vector<std::vector<uint8_t>> contents;
  lb.handler.fn = [&](const Request& r) -> Result<std::vector<uint8_t>> {
    std::lock_guard lk(mu);
    contents.emplace_back(r.content.begin(), r.content.end());
    return r.invokeID == 2 ? bigResponse : std::vector<uint8_t>{};
  };
  lb.Associate("", "", 7);  // 128-octet TPDUs
  EXPECT_EQ(lb.caller->Transport().MaxTPDU(), 128u);

  // One octet per DT.
  ASSERT_TRUE(lb.caller->SendCut(FromHex("A0 0A 02 01 01 A4 05 A1 03 80 01 09"), 1));
  EXPECT_EQ(lb.caller->RecvHex(), "A1 03 02 01 01");

  // A request of about 3000 octets, cut by COTP into 125-octet DTs.
  auto big = asn1::Cons(TagConfirmedRequestPDU, asn1::IntElem(asn1::TagInteger, 2),
                        asn1::Prim(Tag::Context(5), bigContent))
                 .Encode();
  ASSERT_TRUE(lb.caller->Send(big));

  // The response, read packet by packet: 125 octets of user data per DT.
  auto want = Caller::SessionMessage(concat({FromHex("A1 82 13 8F 02 01 02"), bigResponse}));
  std::vector<uint8_t> got;
  size_t packets = 0;
  for (;;) {
    auto p = osi::tpkt::ReadPacket(lb.caller->Stream());
    ASSERT_TRUE(p) << p.error().Text();
    ++packets;
    ASSERT_GE(p->size(), 3u);
    ASSERT_LE(p->size(), 128u);
    EXPECT_EQ(ToHex(std::span(*p).first(2)), "02 F0");
    got.insert(got.end(), p->begin() + 3, p->end());
    if ((*p)[2] == 0x80) break;
    EXPECT_EQ(p->size(), 128u);
    EXPECT_EQ((*p)[2], 0x00);
  }
  EXPECT_EQ(packets, (want.size() + 124) / 125);
  EXPECT_EQ(got, want);

  std::lock_guard lk(mu);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(ToHex(contents[0]), "A1 03 80 01 09");
  EXPECT_EQ(contents[1], bigContent);
}

// A peer that misbehaves ends its own association, with an error, and no
// other.
TEST_P(ServerConnBoth, BadTrafficEndsOnlyThatAssociation) {
  struct Case {
    std::string name;
    std::vector<uint8_t> wire;
    bool closeAfter;
    std::string err;
  };
  std::vector<uint8_t> huge;
  for (int i = 0; i < 17; ++i) {
    auto dt = Caller::DT(std::vector<uint8_t>(65000, 0x01), false);
    huge.insert(huge.end(), dt.begin(), dt.end());
  }
  const Case cases[] = {
      {"ER in the middle of a message", concat({dtHex("01 00 01 00 61", false), FromHex("03 00 00 09 04 70 00 01 00")}),
       false, "cotp: received ER TPDU"},
      {"DR", FromHex("03 00 00 0B 06 80 00 01 00 01 00"), false, "EOF"},
      {"garbage", FromHex("47 45 54 20 2F 20 48 54"), false, "tpkt: bad version 71"},
      {"unexpected TPDU", FromHex("03 00 00 0B 06 D0 00 01 00 01 00"), false, "cotp: unexpected TPDU type 0xd0"},
      {"bad session header", dtHex("01 05 00"), false, "session: bad SPDU LI 5"},
      {"not a presentation data PDU", dtHex("01 00 01 00 30 00"), false,
       "presentation: expected fully-encoded-data, got [UNIVERSAL 16 constructed]"},
      {"message beyond 1 MiB", huge, false, "cotp: message exceeds 1048576 bytes"},
      {"stops inside a packet", FromHex("03 00 00 20 02 F0"), true, "unexpected EOF"},
      {"stops between the DTs of a message", dtHex("01 00 01 00", false), true, "EOF"},
      {"closes", {}, true, "EOF"},
  };

  Loopback bystander(GetParam());
  bystander.handler.fn = [](const Request&) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>{}; };
  bystander.Associate();
  uint8_t invoke = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb(GetParam());
    lb.Associate();
    if (!c.wire.empty()) {
      ASSERT_TRUE(lb.caller->WriteRaw(c.wire));
    }
    if (c.closeAfter) {
      ASSERT_TRUE(lb.caller->Stream().Close());
    }
    auto st = lb.ServeResult();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);

    ++invoke;
    ASSERT_TRUE(bystander.caller->Send(std::vector<uint8_t>{0xA0, 0x05, 0x02, 0x01, invoke, 0xA1, 0x00}));
    EXPECT_EQ(bystander.caller->RecvHex(), ToHex(std::vector<uint8_t>{0xA1, 0x03, 0x02, 0x01, invoke}));
  }
}

// ---------------------------------------------------------------------------
// Unconfirmed PDUs

TEST_P(ServerConnBoth, SendUnconfirmedEncodesAtOnce) {
  Loopback lb(GetParam());
  lb.Associate();
  std::vector<uint8_t> name = {'R', 'P', 'T'};
  {
    auto report = asn1::Cons(Tag::Context(0, true),
                             asn1::Cons(Tag::Context(1, true), asn1::Prim(Tag::Context(0), name)),
                             asn1::Cons(Tag::Context(0, true), asn1::IntElem(Tag::Context(5), 1)));
    lb.conn->SendUnconfirmed(report);
  }
  name.assign(3, 'X');  // the element referenced it; the queued PDU must not
  EXPECT_EQ(lb.caller->RecvHex(), "A3 0E A0 0C A1 05 80 03 52 50 54 A0 03 85 01 01");
}

// The unconfirmed PDU carrying the number i.
asn1::Element numbered(uint32_t i) { return asn1::UintElem(Tag::Context(6), i); }
uint32_t numberOf(const std::vector<uint8_t>& pdu) {
  // A3 len 86 len <number>
  EXPECT_GE(pdu.size(), 5u);
  EXPECT_EQ(pdu[0], 0xA3);
  uint32_t v = 0;
  for (size_t i = 4; i < pdu.size(); ++i) v = v << 8 | pdu[i];
  return v;
}

// What the handler of a request sends goes out around its answer in a fixed
// order, whatever the timing: SendUnconfirmed before the answer,
// SendAfterAnswer after it, each in call order, and what another thread
// sends during the handling (queued for the pump) after both.
TEST_P(ServerConnBoth, UnconfirmedPDUsOfARequestAroundItsAnswer) {
  Loopback lb(GetParam());
  lb.handler.fn = [](const Request& r) -> Result<std::vector<uint8_t>> {
    const uint32_t base = r.invokeID * 10;
    r.conn->SendAfterAnswer(numbered(base + 3));
    r.conn->SendUnconfirmed(numbered(base + 1));
    std::jthread other([&] { r.conn->SendUnconfirmed(numbered(base + 5)); });
    other.join();
    r.conn->SendAfterAnswer(numbered(base + 4));
    r.conn->SendUnconfirmed(numbered(base + 2));
    return std::vector<uint8_t>{0x80, 0x00};
  };
  lb.Associate();
  for (uint32_t k = 1; k <= 300; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(lb.caller->Send(asn1::Cons(TagConfirmedRequestPDU, asn1::IntElem(asn1::TagInteger, k),
                                           asn1::Prim(Tag::Context(1), std::span<const uint8_t>()))
                                    .Encode()));
    std::vector<std::string> got;
    while (got.size() < 6) {
      auto p = lb.caller->Recv();
      ASSERT_TRUE(p) << p.error().Text();
      if ((*p)[0] == 0xA3) {
        got.push_back(std::to_string(numberOf(*p) - k * 10));
        continue;
      }
      got.push_back(ToHex(*p) == ToHex(asn1::Cons(TagConfirmedResponsePDU, asn1::IntElem(asn1::TagInteger, k),
                                                  asn1::Prim(Tag::Context(0), std::span<const uint8_t>()))
                                           .Encode())
                        ? "answer"
                        : ToHex(*p));
    }
    ASSERT_EQ(got, (std::vector<std::string>{"1", "2", "answer", "3", "4", "5"}));
  }
}

// Outside a request's handling, SendAfterAnswer queues like SendUnconfirmed.
TEST_P(ServerConnBoth, SendAfterAnswerOutsideARequest) {
  Loopback lb(GetParam());
  lb.Associate();
  lb.conn->SendAfterAnswer(numbered(1));
  lb.conn->SendUnconfirmed(numbered(2));
  auto a = lb.caller->Recv();
  auto b = lb.caller->Recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(numberOf(*a), 1u);
  EXPECT_EQ(numberOf(*b), 2u);
}

// A Loopback wrap that puts a GatedStream around the called side's end and
// points gate at it.
auto gatedInto(GatedStream*& gate) {
  return [&gate](std::unique_ptr<net::Stream> s) -> std::unique_ptr<net::Stream> {
    auto g = std::make_unique<GatedStream>(std::move(s));
    gate = g.get();
    return g;
  };
}

TEST(ServerConn, FullQueueDropsWhilePumpStalls) {
  GatedStream* gate = nullptr;
  Loopback lb(gatedInto(gate));
  lb.Associate();
  gate->Hold();
  lb.conn->SendUnconfirmed(numbered(0));
  ASSERT_TRUE(gate->WaitHeldWrite());  // the pump holds PDU 0 at the gate
  for (uint32_t i = 1; i <= UnconfirmedQueueSize; ++i) lb.conn->SendUnconfirmed(numbered(i));  // fill the queue
  lb.conn->SendUnconfirmed(numbered(UnconfirmedQueueSize + 1));  // the 513th queued: dropped
  gate->Release();

  for (uint32_t i = 0; i <= UnconfirmedQueueSize; ++i) {
    auto p = lb.caller->Recv();
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ(numberOf(*p), i);
  }
  // The queue is FIFO: had the dropped PDU been queued, it would come before this one.
  lb.conn->SendUnconfirmed(numbered(9999));
  auto p = lb.caller->Recv();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(numberOf(*p), 9999u);
}

// Requests that arrive together are answered together, in order; an
// unconfirmed PDU made while answers wait goes out after them.
TEST(ServerConn, PipelinedRequestsAreAnsweredTogetherInOrder) {
  GatedStream* gate = nullptr;
  Loopback lb(gatedInto(gate));
  constexpr uint32_t requests = 20, unconfirmedAt = 10;
  lb.handler.fn = [&](const Request& r) -> Result<std::vector<uint8_t>> {
    if (r.invokeID == unconfirmedAt) r.conn->SendUnconfirmed(numbered(77));
    return std::vector<uint8_t>(r.content.begin(), r.content.end());
  };
  lb.Associate();
  const int writesBefore = gate->Writes();
  std::vector<uint8_t> burst;
  for (uint32_t k = 1; k <= requests; ++k) {
    auto req = asn1::Cons(TagConfirmedRequestPDU, asn1::IntElem(asn1::TagInteger, k),
                          asn1::Cons(Tag::Context(4, true), asn1::IntElem(Tag::Context(0), k)))
                   .Encode();
    auto dt = Caller::DT(Caller::SessionMessage(req), true);
    burst.insert(burst.end(), dt.begin(), dt.end());
  }
  ASSERT_TRUE(lb.caller->WriteRaw(burst));

  uint32_t next = 1;
  bool unconfirmed = false;
  while (next <= requests || !unconfirmed) {
    auto p = lb.caller->Recv();
    ASSERT_TRUE(p) << p.error().Text();
    if ((*p)[0] == 0xA3) {
      EXPECT_EQ(numberOf(*p), 77u);
      EXPECT_GE(next, unconfirmedAt) << "the unconfirmed PDU overtook answers made before it";
      unconfirmed = true;
      continue;
    }
    auto want = asn1::Cons(TagConfirmedResponsePDU, asn1::UintElem(asn1::TagInteger, next),
                           asn1::IntElem(Tag::Context(0), next))
                    .Encode();
    ASSERT_EQ(ToHex(*p), ToHex(want));
    ++next;
  }
  // One write for the answers before the unconfirmed PDU, one for it, one
  // for the rest; one more should the burst have been read in two parts.
  EXPECT_LE(gate->Writes() - writesBefore, 4);
}

TEST(ServerConn, CloseWakesAPumpStalledOnThePeer) {
  Loopback lb;
  lb.Associate();
  // The caller reads nothing: once the socket buffers are full the pump blocks in a write.
  std::vector<uint8_t> chunk(60000, 0x77);
  for (int i = 0; i < 400; ++i) lb.conn->SendUnconfirmed(asn1::Prim(Tag::Context(1), chunk));
  // Stalled: the pump waits for room to write while Serve waits to read.
  ASSERT_TRUE(ostrel::testing::WaitThreadsBlockedIn({SYS_ppoll, SYS_poll}, 2)) << "the pump never stalled";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(lb.conn->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrClosed)) << st.error().Text();
}

TEST_P(ServerConnBoth, ConcurrentSendersAndRequests) {
  Loopback lb(GetParam());
  lb.handler.fn = [](const Request& r) -> Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>(r.content.begin(), r.content.end());
  };
  lb.Associate();
  constexpr uint32_t threads = 4, perThread = 150, requests = 60;
  std::vector<std::jthread> senders;
  for (uint32_t t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (uint32_t i = 0; i < perThread; ++i) lb.conn->SendUnconfirmed(numbered(t << 16 | i));
    });
  }
  std::vector<int64_t> last(threads, -1);
  size_t unconfirmed = 0;
  auto take = [&](const std::vector<uint8_t>& pdu) {
    uint32_t n = numberOf(pdu);
    if (n == 0xFFFFFF) return true;  // the final marker
    uint32_t t = n >> 16, i = n & 0xFFFF;
    EXPECT_LT(t, threads);
    if (t >= threads) return false;
    EXPECT_GT(int64_t{i}, last[t]) << "thread " << t;  // each sender's PDUs in order
    last[t] = i;
    ++unconfirmed;
    return false;
  };
  for (uint32_t k = 1; k <= requests; ++k) {
    auto req = asn1::Cons(TagConfirmedRequestPDU, asn1::IntElem(asn1::TagInteger, k),
                          asn1::Cons(Tag::Context(4, true), asn1::IntElem(Tag::Context(0), k)))
                   .Encode();
    ASSERT_TRUE(lb.caller->Send(req));
    for (;;) {
      auto p = lb.caller->Recv();
      ASSERT_TRUE(p) << p.error().Text();
      if ((*p)[0] == 0xA3) {
        take(*p);
        continue;
      }
      auto want = asn1::Cons(TagConfirmedResponsePDU, asn1::UintElem(asn1::TagInteger, k), asn1::IntElem(Tag::Context(0), k)).Encode();
      ASSERT_EQ(ToHex(*p), ToHex(want));
      break;
    }
  }
  senders.clear();  // joins
  // The marker is dropped if it finds the queue full, so first take enough PDUs
  // that it cannot be: whatever has reached us has left the queue, and at least
  // a full queue's worth is always delivered.
  while (unconfirmed < threads * perThread - UnconfirmedQueueSize + 1) {
    auto p = lb.caller->Recv();
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ((*p)[0], 0xA3);
    take(*p);
  }
  lb.conn->SendUnconfirmed(numbered(0xFFFFFF));
  for (;;) {
    auto p = lb.caller->Recv();
    ASSERT_TRUE(p) << p.error().Text();
    ASSERT_EQ((*p)[0], 0xA3);
    if (take(*p)) break;
  }
  EXPECT_LE(unconfirmed, threads * perThread);
  EXPECT_GT(unconfirmed, 0u);
}

// ---------------------------------------------------------------------------
// Close

TEST_P(ServerConnBoth, CloseTwice) {
  Loopback lb(GetParam());
  lb.Associate();
  auto first = lb.conn->Close();
  EXPECT_TRUE(first) << first.error().Text();
  auto second = lb.conn->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(net::ErrClosed));
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrClosed)) << st.error().Text();

  lb.conn->SendUnconfirmed(numbered(1));  // dropped: nothing reaches the peer but the end
  auto r = lb.caller->Recv();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrEOF)) << r.error().Text();
}

TEST_P(ServerConnBoth, CloseFromAnotherThreadWhileSendersRun) {
  Loopback lb(GetParam());
  lb.Associate();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      while (!stop) lb.conn->SendUnconfirmed(numbered(7));
    });
  }
  std::jthread closer([&] { (void)lb.conn->Close(); });
  std::jthread closer2([&] { (void)lb.conn->Close(); });
  closer.join();
  closer2.join();
  stop = true;
  senders.clear();
  auto st = lb.ServeResult();
  ASSERT_FALSE(st);
}

}  // namespace
}  // namespace ostrel::mms
