// The server over loopback TCP: association set-up and its log records,
// passwords, rejects, conclude, Close; controls from several associations
// (selections, command termination, release when an association ends);
// and the bundled SCL model served end to end. The calling side is the
// byte-level Caller of the MMS tests, so answers are checked byte by byte.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "mms/caller.hpp"
#include "wire.hpp"
#include "scl/model.hpp"
#include "support/test_cert.hpp"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using mms::testing::Caller;
using testing::FromHex;
using testing::hexOr;
using testing::kServiceRead;
using testing::namePage;
using testing::readValues;
using testing::Services;
using testing::oper;
using testing::eventually;
using testing::Served;
using testing::ToHex;
using testing::Value;
using model::FC;

// The confirmed-ResponsePDU that answers Identify, invoke ID 1, on the test
// model: the server's default identity.
const std::string kIdentifyResponse = [] {
  const Identity id = DefaultIdentity(*testing::testModel());
  return ToHex(asn1::Cons(mms::TagConfirmedResponsePDU, asn1::IntElem(asn1::TagInteger, 1),
                          mms::Encode(mms::IdentifyResponse{id.vendor, id.model, id.revision}))
                   .Encode());
}();

// ---------------------------------------------------------------------------
// Associations

TEST(Serve, AnAssociationIsEstablishedServedAndEnded) {
  Served s;
  Client c = connect(s);
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  auto est = s.logs->With("server: association established");
  ASSERT_EQ(est.size(), 1u);
  EXPECT_EQ(est[0].level, log::Level::Info);
  EXPECT_EQ(est[0].Attr("peer"), c.caller->Stream().LocalAddr());

  // The peer goes away: logged at debug level with the error.
  (void)c.caller->Stream().Close();
  ASSERT_TRUE(eventually([&] { return s.Count("server: association ended") == 1; }));
  auto ended = s.logs->With("server: association ended");
  EXPECT_EQ(ended[0].level, log::Level::Debug);
  EXPECT_EQ(ended[0].Attr("peer"), est[0].Attr("peer"));
  EXPECT_EQ(ended[0].Attr("err"), "EOF");
}

TEST(Serve, RequestsAreLoggedAtDebugLevel) {
  Served s;
  Client c = connect(s);
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  auto lines = s.logs->With("server: request");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attr("service"), "2");
  EXPECT_EQ(lines[0].Attr("bytes"), "0");
}

TEST(Serve, AFailedSetUpIsLoggedWithThePeer) {
  Served s;
  auto c = dial(s);
  const std::string local = c->Stream().LocalAddr();
  ASSERT_TRUE(c->WriteRaw("03 00 00 07 02 F0 80"));  // a data TPDU before any connect
  ASSERT_TRUE(eventually([&] { return s.Count("server: association setup failed") == 1; }));
  auto l = s.logs->With("server: association setup failed")[0];
  EXPECT_EQ(l.level, log::Level::Warn);
  EXPECT_EQ(l.Attr("peer"), local);
  EXPECT_NE(l.Attr("err"), "<missing>");
  EXPECT_EQ(s.Count("server: association established"), 0u);
  // The server closed the connection; others are still served.
  uint8_t b[16];
  EXPECT_FALSE(c->Stream().Read(b));
  Client ok = connect(s);
  EXPECT_EQ(ok.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
}

TEST(Serve, APasswordIsRequiredWhenSet) {
  Served s(testing::testModel(), {.password = "secret"});
  {
    Client c{dial(s)};
    ASSERT_TRUE(c.caller->Connect());
    auto a = c.caller->Associate("wrong");
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_FALSE(a->accepted);
    ASSERT_TRUE(eventually([&] { return s.Count("server: association setup failed") == 1; }));
    EXPECT_EQ(s.logs->With("server: association setup failed")[0].Attr("err"),
              "mms: association refused: authentication failed");
  }
  Client c = connect(s, "secret");
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
}

TEST(Serve, UnsupportedServicesAreRejectedAndServingGoesOn) {
  Served s;
  Client c = connect(s);
  ASSERT_TRUE(c.caller->Send("A0 05 02 01 07 83 00"));  // service 3
  EXPECT_EQ(c.caller->RecvHex(), "A4 06 80 01 07 81 01 01");
  ASSERT_TRUE(c.caller->Send("A0 05 02 01 08 A8 00"));  // FileOpen, no file store
  EXPECT_EQ(c.caller->RecvHex(), "A4 06 80 01 08 81 01 01");
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  // An access failure of GetVariableAccessAttributes is a confirmed error.
  EXPECT_EQ(c.Ask(mms::Encode(mms::GetVariableAccessAttributesRequest{{"Nope", "X"}})), "A2 0A 80 01 02 A2 05 A0 03 87 01 02");
}

TEST(Serve, AConcludeEndsTheAssociationQuietly) {
  Served s;
  Client c = connect(s);
  ASSERT_TRUE(c.caller->Send("8B 00"));
  EXPECT_EQ(c.caller->RecvHex(), "8C 00");
  EXPECT_FALSE(c.caller->Recv());  // the server closed the connection
  Client other = connect(s);
  EXPECT_EQ(other.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  EXPECT_EQ(s.Count("server: association ended"), 0u);
}

// One association more than the limit is refused at the ACSE level and
// logged; the others go on, and a slot frees when an association ends.
TEST(Serve, AssociationsBeyondTheLimitAreRefused) {
  Served s(testing::testModel(), {.maxAssociations = 2});
  Client a = connect(s);
  Client b = connect(s);
  {
    Client c{dial(s)};
    ASSERT_TRUE(c.caller->Connect());
    auto r = c.caller->Associate("");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->accepted);
    EXPECT_EQ(r->diagnostic, 1);  // rejected-transient, no reason given
    ASSERT_TRUE(eventually([&] { return s.Count("server: association refused") == 1; }));
  }
  EXPECT_EQ(b.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  ASSERT_TRUE(a.caller->Send("8B 00"));
  EXPECT_EQ(a.caller->RecvHex(), "8C 00");
  EXPECT_FALSE(a.caller->Recv());  // closed once its slot is free
  Client c = connect(s);
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  EXPECT_EQ(s.Count("server: association refused"), 1u);
}

TEST(Serve, CloseEndsServingAndEveryAssociation) {
  Served s;
  Client a = connect(s);
  Client b = connect(s);
  EXPECT_EQ(a.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  auto idle = dial(s);  // connected, no association yet
  ASSERT_TRUE(idle->Connect());
  ASSERT_TRUE(s.srv->Close());
  ASSERT_EQ(s.serving.wait_for(10s), std::future_status::ready);
  auto st = s.serving.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), net::ErrClosed)) << st.error().Text();
  EXPECT_FALSE(a.caller->Recv());
  EXPECT_FALSE(b.caller->Recv());
  EXPECT_FALSE(idle->Recv());
  // Associations closed by the server itself are not logged as ended.
  EXPECT_EQ(s.Count("server: association ended"), 0u);
  // Serving again after Close ends at once.
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto again = s.srv->Serve(**l);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), net::ErrClosed));
}

TEST(Serve, ListenAndServeReportsListenErrors) {
  auto srv = New(testing::testModel(), {.log = log::Logger(log::Discard())});
  auto st = srv->ListenAndServe("no-port");
  ASSERT_FALSE(st);
  auto taken = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto st2 = srv->ListenAndServe(fmt::format("127.0.0.1:{}", (*taken)->Port()));
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().Text().starts_with("listen tcp")) << st2.error().Text();
}

TEST(Serve, ListenAndServeServesUntilClosed) {
  // Find a free port, then serve on it.
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string address = fmt::format("127.0.0.1:{}", (*probe)->Port());
  (void)(*probe)->Close();
  std::future<Status> serving;
  auto srv = New(testing::testModel(), {.log = log::Logger(log::Discard())});
  serving = std::async(std::launch::async, [&] { return srv->ListenAndServe(address); });
  std::unique_ptr<net::TCPStream> s;
  ASSERT_TRUE(eventually([&] {
    auto d = net::Dial(Context(), address, 1s);
    if (d) s = std::move(*d);
    return d.has_value();
  }));
  Client c{std::make_unique<Caller>(std::move(s))};
  ASSERT_TRUE(c.caller->Connect());
  ASSERT_TRUE(c.caller->Associate(""));
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  (void)srv->Close();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(serving.get().error(), net::ErrClosed));
}


TEST(Serve, ListenAndServeSpeaksTLSWhenConfigured) {
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string address = fmt::format("127.0.0.1:{}", (*probe)->Port());
  (void)(*probe)->Close();
  std::future<Status> serving;
  auto srv = New(testing::testModel(),
                 {.log = log::Logger(log::Discard()),
                  .tls = tls::ServerConfig{.certPEM = ostrel::testing::kCertPEM, .keyPEM = ostrel::testing::kKeyPEM}});
  serving = std::async(std::launch::async, [&] { return srv->ListenAndServe(address); });
  std::unique_ptr<tls::Stream> s;
  ASSERT_TRUE(eventually([&] {
    auto d = tls::Dial(Context(), address, 1s, tls::ClientConfig{.serverName = "127.0.0.1", .caPEM = ostrel::testing::kCertPEM});
    if (d) s = std::move(*d);
    return d.has_value();
  }));
  EXPECT_FALSE(s->Version().empty());
  Client c{std::make_unique<Caller>(std::move(s))};
  ASSERT_TRUE(c.caller->Connect());
  ASSERT_TRUE(c.caller->Associate(""));
  EXPECT_EQ(c.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  (void)srv->Close();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
}

TEST(Serve, DestroyingTheServerClosesAndJoinsEverything) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::future<Status> serving;
  auto srv = New(testing::testModel(), {.log = log::Logger(log::Discard())});
  serving = std::async(std::launch::async, [&] { return srv->Serve(**l); });
  auto c = net::Dial(Context(), fmt::format("127.0.0.1:{}", (*l)->Port()), 5s);
  ASSERT_TRUE(c);
  Client a{std::make_unique<Caller>(std::move(*c))};
  ASSERT_TRUE(a.caller->Connect());
  ASSERT_TRUE(a.caller->Associate(""));
  // A second peer that stalls half-way through the set-up (the default
  // set-up bound is 10 s).
  auto stalled = net::Dial(Context(), fmt::format("127.0.0.1:{}", (*l)->Port()), 5s);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->Write(FromHex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01")));
  uint8_t cc[64];
  ASSERT_TRUE((*stalled)->Read(cc));  // the CC: the set-up is under way
  auto start = std::chrono::steady_clock::now();
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a.caller->Recv());
  uint8_t b;
  EXPECT_FALSE((*stalled)->Read(std::span(&b, 1)));
}

// ---------------------------------------------------------------------------
// Controls from several associations

constexpr const char* kOK = "A5 02 81 00";
constexpr const char* kDenied = "A5 03 80 01 03";
constexpr const char* kUnavailable = "A5 03 80 01 02";

Value StVal(Served& s, std::string_view object) { return s.Get("IED1LD0/CTRL1." + std::string(object) + ".stVal", FC::ST); }

TEST(ServeControls, ASelectionBelongsToOneAssociationFor30Seconds) {
  Served s;
  Client a = connect(s);
  Client b = connect(s);
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(b.Select("SPCSO2"), "");
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), kUnavailable);
  // B may not cancel A's selection.
  EXPECT_EQ(b.Write("CTRL1$CO$SPCSO2$Cancel", oper(Value::NewBool(true))), kUnavailable);
  s.clock.Advance(29s);
  EXPECT_EQ(b.Select("SPCSO2"), "");
  s.clock.Advance(1s);
  // Expired: B wins, and now A is the one refused.
  EXPECT_EQ(b.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(a.Select("SPCSO2"), "");
  EXPECT_EQ(a.Oper("SPCSO2", oper(Value::NewBool(true))), kUnavailable);
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(StVal(s, "SPCSO2"), Value::NewBool(true));
  // Operated: free for A again.
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
}

TEST(ServeControls, AnSBOwAgainstAnotherSelectionIsDenied) {
  Served s;
  int calls = 0;
  s.srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO4"), [&](const ControlCtx&) {
    ++calls;
    return model::AddCause::None;
  });
  Client a = connect(s);
  Client b = connect(s);
  EXPECT_EQ(a.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(b.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), kUnavailable);
  // Refused before the handler is asked; nothing was recorded for B and
  // A's selection stands.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b.Oper("SPCSO4", oper(Value::NewBool(true))), kUnavailable);
  EXPECT_EQ(StVal(s, "SPCSO4"), Value::NewBool(false));
  EXPECT_EQ(a.Oper("SPCSO4", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(StVal(s, "SPCSO4"), Value::NewBool(true));
}

// The CommandTermination of an operate of CTRL1$CO$<object>$Oper with value v.
std::string termination(std::string_view object, const Value& v) {
  std::string item = "CTRL1$CO$" + std::string(object) + "$Oper";
  auto data = mms::DataElement(v);
  return hexOf(asn1::Cons(
      asn1::Tag::Context(3, true),
      asn1::Cons(asn1::Tag::Context(0, true),
                 asn1::Cons(asn1::Tag::Context(0, true),
                            asn1::Cons(asn1::TagSequence,
                                       asn1::Cons(asn1::Tag::Context(0, true),
                                                  asn1::Cons(asn1::Tag::Context(1, true),
                                                             asn1::Prim(asn1::Tag::Universal(26), "IED1LD0"),
                                                             asn1::Prim(asn1::Tag::Universal(26), item))))),
                 asn1::Cons(asn1::Tag::Context(0, true), std::move(data)))));
}

// The termination follows the write response on the wire, every time.
TEST(ServeControls, EnhancedSecurityOperatesEndWithACommandTermination) {
  Served s;
  Client c = connect(s);
  for (int round = 0; round < 50; ++round) {
    for (std::string object : {"SPCSO3", "SPCSO4"}) {
      const bool on = round % 2 == 0;
      const uint64_t ctlNum = static_cast<uint64_t>(round % 256);
      if (object == "SPCSO4") {
        EXPECT_EQ(c.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(on), 3, "me", ctlNum, true)), kOK);
      }
      Value v = oper(Value::NewBool(on), 3, "me", ctlNum, true);
      std::vector<std::string> items{"CTRL1$CO$" + object + "$Oper"};
      std::vector<Value> values{v};
      uint32_t id = c.nextID++;
      ASSERT_TRUE(c.caller->Send(confirmed(id, mms::Encode(*mms::WriteItems("IED1LD0", items, values)))));
      ASSERT_EQ(c.caller->RecvHex(), hexOf(asn1::Cons(mms::TagConfirmedResponsePDU, asn1::UintElem(asn1::TagInteger, id),
                                                      asn1::Verbatim(FromHex(kOK)))))
          << object;
      // The written structure, unchanged.
      const std::string t = c.caller->RecvHex();
      EXPECT_EQ(t, termination(object, v)) << object;
      EXPECT_EQ(t.substr(0, 35), "A3 4D A0 4B A0 25 30 23 A0 21 A1 1F");  // the envelope of this size
    }
  }
}

TEST(ServeControls, NormalSecurityOperatesSendNoTermination) {
  Served s;
  Client c = connect(s);
  EXPECT_EQ(c.Oper("SPCSO1", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(c.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(c.Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_TRUE(c.unconfirmed.empty());
  // A refused enhanced operate sends its LastApplError before the answer, and no termination.
  EXPECT_EQ(c.Oper("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(c.unconfirmed.size(), 1u);
  // The next PDU is the answer to the next request, not a termination.
  const std::string next = c.caller->Send(confirmed(c.nextID++, mms::Encode(mms::IdentifyRequest{}))) ? c.caller->RecvHex() : "";
  EXPECT_EQ(next.substr(0, 3), "A1 ") << next;             // a confirmed response,
  EXPECT_EQ(next.substr(6, 8), "02 01 05") << next;        // to invoke ID 5
}

// Resource exhaustion in a control handler ends the association that sent
// the command, logged; the server and its other associations go on.
TEST(ServeControls, AHandlerThatThrowsEndsOnlyItsAssociation) {
  Served s;
  s.srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"),
                   [](const ControlCtx&) -> ControlDecision { throw std::bad_alloc(); });
  Client victim = connect(s);
  Client other = connect(s);
  std::vector<std::string> items{"CTRL1$CO$SPCSO1$Oper"};
  std::vector<Value> values{oper(Value::NewBool(true))};
  ASSERT_TRUE(victim.caller->Send(confirmed(victim.nextID++, mms::Encode(*mms::WriteItems("IED1LD0", items, values)))));
  EXPECT_FALSE(victim.caller->Recv());  // closed without an answer
  ASSERT_TRUE(eventually([&] { return s.Count("server: association failed") == 1; }));
  EXPECT_EQ(s.logs->With("server: association failed")[0].Attr("err"), "mms: association failed: std::bad_alloc");
  EXPECT_EQ(other.Ask(mms::Encode(mms::IdentifyRequest{})), kIdentifyResponse);
  // The model lock was given back: a control still goes through.
  EXPECT_EQ(other.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(other.Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
}

TEST(ServeControls, SelectionsAreReleasedWhenTheirAssociationEnds) {
  Served s;
  Client a = connect(s);
  Client b = connect(s);
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(a.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), kOK);
  (void)a.caller->Stream().Close();
  // B still has to select before it operates ...
  EXPECT_NE(b.Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  // ... and its selection is granted as soon as A's clean-up ran, with the
  // clock standing still.
  EXPECT_TRUE(eventually([&] { return b.Select("SPCSO2") == "IED1LD0/CTRL1.SPCSO2"; }));
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(b.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), kOK);
}

TEST(ServeControls, CloseReleasesEverySelection) {
  Served s;
  Client a = connect(s);
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  ASSERT_TRUE(s.srv->Close());
  // A handler without a connection stands for another association.
  Services h(*s.srv);
  std::vector<std::string> items{"CTRL1$CO$SPCSO2$SBO"};
  auto content = testing::contentOf(mms::Encode(*mms::ReadItems("IED1LD0", items)).Encode());
  EXPECT_TRUE(eventually([&] {
    auto r = h.Handle(mms::Request{1, kServiceRead, content, nullptr});
    return r && ToHex(*r) == "A4 18 A1 16 8A 14 49 45 44 31 4C 44 30 2F 43 54 52 4C 31 2E 53 50 43 53 4F 32";
  }));
}

// ---------------------------------------------------------------------------
// The bundled model

TEST(ServeSCL, ServesTheBundledModel) {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
  ASSERT_TRUE(m) << m.error().Text();
  Served s(std::shared_ptr<model::Model>(std::move(*m)));
  std::vector<std::string> operated;
  for (std::string ref : {"IED1LD0/GGIO1.SPCSO1", "IED1LD0/GGIO1.SPCSO4"}) {
    s.srv->OnControl(model::ObjectReference(ref), [&](const ControlCtx& c) {
      operated.push_back(fmt::format("{} {} {}", c.ref.String(), c.select ? "select" : "operate", c.orIdent));
      return model::AddCause::None;
    });
  }
  Client c = connect(s);
  auto domains = c.Call(mms::Encode(mms::GetNameListRequest{9, "", std::nullopt}));
  ASSERT_TRUE(domains);
  EXPECT_EQ(namePage(*domains)->items, (std::vector<std::string>{"IED1LD0", "IED1PROT"}));

  // Every name of every domain, page by page; each one reads.
  for (std::string domain : {"IED1LD0", "IED1PROT"}) {
    auto names = mms::CollectNameList([&](std::optional<std::string_view> after) -> Result<mms::Page<std::string>> {
      auto r = c.Call(mms::Encode(mms::GetNameListRequest{0, domain, after}));
      if (!r) return Fail(r.error());
      return namePage(*r);
    });
    ASSERT_TRUE(names) << names.error().Text();
    // IED1LD0 takes several pages.
    EXPECT_GT(names->size(), domain == "IED1LD0" ? 200u : 50u) << domain;
    EXPECT_EQ(names->front(), "LLN0");
    for (size_t i = 0; i < names->size(); i += 40) {
      std::vector<std::string> batch(names->begin() + i, names->begin() + std::min(names->size(), i + 40));
      // Items that are logical nodes alone do not read.
      std::erase_if(batch, [](const std::string& n) { return n.find('$') == std::string::npos; });
      auto r = c.Call(mms::Encode(*mms::ReadItems(domain, batch)));
      ASSERT_TRUE(r);
      auto v = readValues(*r);
      ASSERT_TRUE(v);
      ASSERT_EQ(v->size(), batch.size());
      for (size_t k = 0; k < batch.size(); ++k) {
        // SBO items answer the selection text; the other control items
        // (Oper, SBOw, Cancel and their members) are written, never read;
        // everything else answers its value.
        const std::string& n = batch[k];
        const bool control = n.find("$CO$") != std::string::npos && !n.ends_with("$SBO") &&
                             (n.find("$Oper") != std::string::npos || n.find("$SBOw") != std::string::npos ||
                              n.find("$Cancel") != std::string::npos);
        if (control) {
          EXPECT_EQ((*v)[k].AccessError(), mms::DataAccessError::ObjectAccessDenied) << n;
        } else {
          EXPECT_NE((*v)[k].Type(), mms::Type::DataAccessError) << n;
        }
      }
    }
  }

  std::vector<std::string> items = {"GGIO1$ST$Ind2$stVal", "GGIO1$MX$AnIn2$mag$f", "LLN0$DC$NamPlt$vendor"};
  auto r = c.Call(mms::Encode(*mms::ReadItems("IED1LD0", items)));
  ASSERT_TRUE(r);
  auto v = readValues(*r);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], Value::NewBool(true));
  EXPECT_EQ((*v)[1], Value::NewFloat32(-0.25f));
  EXPECT_EQ((*v)[2], Value::NewVisibleString("ACME"));

  // A direct operate, and an enhanced select-before-operate with its termination.
  EXPECT_EQ(c.Write("GGIO1$CO$SPCSO1$Oper", oper(Value::NewBool(true), 3, "scada")), kOK);
  EXPECT_EQ(c.Write("GGIO1$CO$SPCSO4$SBOw", oper(Value::NewBool(true), 3, "scada")), kOK);
  ASSERT_TRUE(c.caller->Send(confirmed(c.nextID++, mms::Encode(*mms::WriteItems("IED1LD0", std::vector<std::string>{"GGIO1$CO$SPCSO4$Oper"},
                                                                          std::vector<Value>{oper(Value::NewBool(true), 3, "scada")})))));
  const std::string response = c.caller->RecvHex(), after = c.caller->RecvHex();
  EXPECT_TRUE(response.ends_with("A5 02 81 00")) << response;
  EXPECT_TRUE(after.starts_with("A3")) << after;
  EXPECT_EQ(operated, (std::vector<std::string>{"IED1LD0/GGIO1.SPCSO1 operate scada",
                                                "IED1LD0/GGIO1.SPCSO4 select scada",
                                                "IED1LD0/GGIO1.SPCSO4 operate scada"}));
  auto st = c.Call(mms::Encode(*mms::ReadItems("IED1LD0", std::vector<std::string>{"GGIO1$ST$SPCSO1$stVal", "GGIO1$ST$SPCSO4$stVal"})));
  ASSERT_TRUE(st);
  EXPECT_EQ(ToHex(*st), "A4 08 A1 06 83 01 FF 83 01 FF");
  // The datasets of the model, and one read by its name.
  auto lists = c.Call(mms::Encode(mms::GetNameListRequest{2, "IED1LD0", std::nullopt}));
  ASSERT_TRUE(lists);
  EXPECT_EQ(namePage(*lists)->items,
            (std::vector<std::string>{"LLN0$Measurements", "LLN0$Events", "LLN0$DeviceState", "LLN0$GooseEvents",
                                      "LLN0$SvMeas"}));
  auto ds = c.Call(mms::Encode(mms::ReadList("IED1LD0", "LLN0$Events")));
  ASSERT_TRUE(ds);
  auto dv = readValues(*ds);
  ASSERT_TRUE(dv);
  EXPECT_FALSE(dv->empty());
  for (const auto& x : *dv) EXPECT_NE(x.Type(), mms::Type::DataAccessError);
}

}  // namespace
}  // namespace ostrel::server
