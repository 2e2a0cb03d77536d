// The IEC 61850 client against a scripted server over loopback: the called
// side of this library with a handler that answers name lists, variable
// attributes, reads and writes from hand-built data. Dial options, reads and
// writes by reference, and model discovery.
#include "client/client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "mms/server_conn.hpp"
#include "mms/services.hpp"
#include "net/net.hpp"
#include "value/value_codec.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using asn1::Cons;
using asn1::Tag;
using mms::Type;
using mms::TypeSpec;
using mms::Value;
using model::FC;

// ---------------------------------------------------------------------------
// A scripted server

// Answers GetNameList (paged), GetVariableAccessAttributes, Read and Write
// from its tables; counts the requests.
class FakeIED final : public mms::Handler {
 public:
  std::vector<std::string> domains;
  std::map<std::string, std::vector<std::string>> variables;  // domain → named variables, in server order
  std::map<std::string, TypeSpec> types;                      // "domain/item" → type
  std::map<std::string, Value> values;                        // "domain/item" → value or data-access error
  std::map<std::string, mms::DataAccessError> writeRefusals;  // "domain/item" → error
  size_t pageSize = 0;                                        // names per page; 0 for all at once
  // Makes read answer with a result list that has no entry, whatever values holds.
  bool emptyReadAnswer = false;
  std::string refuseNameListOf;  // a domain, or "*" for the list of domains
  // "domain/item" of an attributes request that ends the association / is
  // answered only once Release is called (after 20 s at the latest).
  std::string hangUpAt, stallAt;

  // The flag changes under mu, so a handler that has just checked it and is about to sleep cannot
  // miss the notification. It stays set, so a wait that starts later returns at once.
  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    releasedCv.notify_all();
  }

  // Guards released and the three request logs, which the serving thread writes while a test may
  // read them. The handler reads the tables above without it, so change those before the server
  // starts or while no request is in flight.
  std::mutex mu;
  std::condition_variable releasedCv;
  bool released = false;
  std::vector<std::string> attributeRequests;  // "domain/item", in order
  std::vector<std::string> reads;
  std::vector<std::pair<std::string, Value>> writes;

  // Picks the method by MMS service number; the same number is the context tag of the reply that
  // the method encodes, such as 4 for read. Only attributes gets the whole request, because it may
  // have to close the connection. Any other service is answered with a reject.
  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override {
    switch (r.service) {
      case 1: return nameList(r.content);
      case 6: return attributes(r);
      case 4: return read(r.content);
      case 5: return write(r.content);
      default: return Fail(mms::ToError(mms::ServiceError{mms::RejectConfirmedRequestPDU, 1, true, ""}));
    }
  }

 private:
  // Gives the form used as key in the tables and logs, such as "LD/LLN0$ST$Mod".
  static std::string key(const mms::VarRef& v) { return v.domain + "/" + v.item; }

  // Answers one page of names. The request holds the object class in [0], the scope in [1] and,
  // from the second page on, the last name received in [2]. With pageSize 1 and the domains
  // IED1LD0 and IED1LD1, the first reply is IED1LD0 with more to follow; the next request names
  // IED1LD0 and gets IED1LD1 as the last page.
  Result<std::vector<uint8_t>> nameList(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto cls = d.Expect(Tag::Context(0, true));
    if (!cls) return Fail(cls.error());
    asn1::Decoder cd(*cls);
    auto basic = cd.Expect(Tag::Context(0));
    if (!basic) return Fail(basic.error());
    int64_t objectClass = *asn1::DecodeInt(*basic);
    auto scope = d.Expect(Tag::Context(1, true));
    if (!scope) return Fail(scope.error());
    asn1::Decoder sd(*scope);
    // Any kind of scope is accepted and its content taken as the domain name. For the list of
    // domains that content plays no part, since the choices below go by the object class.
    auto s = sd.ReadTLV();
    if (!s) return Fail(s.error());
    std::string domain(reinterpret_cast<const char*>(s->content.data()), s->content.size());
    std::string after;
    // An absent field leaves after empty, which stands for the first page.
    auto ca = d.Optional(Tag::Context(2));
    if (ca && *ca) after.assign(reinterpret_cast<const char*>((*ca)->data()), (*ca)->size());

    if (refuseNameListOf == (objectClass == mms::kObjectClassDomain ? "*" : domain)) {
      return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    }
    const std::vector<std::string>* all = nullptr;
    // An unknown domain, or an object class other than domains and 0, gets an empty list and not
    // an error. The vector is static so that all can point to it like to the other tables.
    static const std::vector<std::string> none;
    if (objectClass == mms::kObjectClassDomain) all = &domains;
    else if (auto it = variables.find(domain); objectClass == 0 && it != variables.end()) all = &it->second;
    else all = &none;

    size_t start = 0;
    if (!after.empty()) {
      auto it = std::find(all->begin(), all->end(), after);
      // The page starts behind the named entry. A name that is not in the list puts start at the
      // end, which gives an empty last page and so stops the client from asking on.
      start = it == all->end() ? all->size() : static_cast<size_t>(it - all->begin()) + 1;
    }
    // With eight names and pages of two, end runs 2, 4, 6, 8, and the flag for more names turns
    // false at 8.
    size_t end = pageSize == 0 ? all->size() : std::min(all->size(), start + pageSize);
    asn1::Element list = asn1::ConsEmpty(Tag::Context(0, true));
    for (size_t i = start; i < end; ++i) list.Add(asn1::Prim(Tag::Universal(26), (*all)[i]));
    // The flag in [1] is sent even when false: MMS takes a missing one as true, and the client
    // would ask for another page.
    return Cons(Tag::Context(1, true), std::move(list), asn1::BoolElem(Tag::Context(1), end < all->size()))
        .Encode();
  }

  // Answers with the type stored for the variable, or object-non-existent when there is none. A
  // test can make one chosen variable end the connection or wait, to break discovery in the
  // middle.
  Result<std::vector<uint8_t>> attributes(const mms::Request& r) {
    asn1::Decoder d(r.content);
    auto name = d.Expect(Tag::Context(0, true));
    if (!name) return Fail(name.error());
    asn1::Decoder nd(*name);
    auto ref = mms::DecodeObjectName(nd);
    if (!ref) return Fail(ref.error());
    const std::string k = key(mms::VarRef::Of(*ref));
    {
      std::lock_guard lk(mu);
      // Logged ahead of the lookup and the scripted failures, so the log also counts requests that
      // are refused.
      attributeRequests.push_back(k);
    }
    if (k == hangUpAt) {
      (void)r.conn->Close();
      // The connection is closed by now, so this error merely ends the handler.
      return Fail(Error("test: hung up"));
    }
    if (k == stallAt) {
      std::unique_lock lk(mu);
      // The wait gives up mu while it sleeps, which lets Release take it. The predicate covers a
      // Release that came earlier, and the time limit keeps a forgotten one from blocking the
      // thread for good. Either way the normal answer follows.
      releasedCv.wait_for(lk, 20s, [&] { return released; });
    }
    auto it = types.find(k);
    if (it == types.end()) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    auto ts = it->second.BER();
    // The reply says in [0] that the variable cannot be deleted and carries the type description
    // inside [2].
    return Cons(Tag::Context(6, true), asn1::BoolElem(Tag::Context(0), false),
                Cons(Tag::Context(2, true), std::move(*ts)))
        .Encode();
  }

  // The ObjectName of the first variable of a listOfVariable [0].
  static Result<mms::VarRef> firstVariable(asn1::Decoder& d) {
    // Goes down through the list, its first SEQUENCE and the name inside it; further variables are
    // ignored. The caller's decoder is moved past the whole list, which write relies on to find
    // its data next.
    auto list = d.Expect(Tag::Context(0, true));
    if (!list) return Fail(list.error());
    asn1::Decoder ld(*list);
    auto seq = ld.Expect(Tag::Universal(16, true));
    if (!seq) return Fail(seq.error());
    asn1::Decoder sd(*seq);
    auto name = sd.Expect(Tag::Context(0, true));
    if (!name) return Fail(name.error());
    asn1::Decoder nd(*name);
    auto ref = mms::DecodeObjectName(nd);
    if (!ref) return Fail(ref.error());
    return mms::VarRef::Of(*ref);
  }

  // Answers a read of one variable from values. The reply has one entry: the data itself, or a [0]
  // with the error code when the table holds an error or has no such key.
  Result<std::vector<uint8_t>> read(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto vars = d.Expect(Tag::Context(1, true));
    if (!vars) return Fail(vars.error());
    asn1::Decoder sd(*vars);
    auto ref = firstVariable(sd);
    if (!ref) return Fail(ref.error());
    const std::string k = key(*ref);
    {
      std::lock_guard lk(mu);
      reads.push_back(k);
    }
    asn1::Element results = asn1::ConsEmpty(Tag::Context(1, true));
    Value v;
    // The request is logged by this point, so a read with an empty answer still takes a place in
    // reads.
    if (!emptyReadAnswer) {
      auto it = values.find(k);
      v = it == values.end() ? Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent) : it->second;
      if (auto code = v.AccessError()) {
        results.Add(asn1::UintElem(Tag::Context(0), static_cast<uint8_t>(*code)));
      } else {
        mms::AddData(results, v);
      }
    }
    return Cons(Tag::Context(4, true), std::move(results)).Encode();
  }

  // Here the variable list is not wrapped in [1] as it is in a read, so firstVariable works on d
  // directly and the values follow in [0]. The first value is decoded and logged.
  Result<std::vector<uint8_t>> write(std::span<const uint8_t> content) {
    asn1::Decoder d(content);
    auto ref = firstVariable(d);
    if (!ref) return Fail(ref.error());
    auto data = d.Expect(Tag::Context(0, true));
    if (!data) return Fail(data.error());
    asn1::Decoder dd(*data);
    auto v = mms::DecodeData(dd);
    if (!v) return Fail(v.error());
    const std::string k = key(*ref);
    {
      std::lock_guard lk(mu);
      // Refused writes are logged as well. The value does not go into values, so a later read
      // still gives what the test put there.
      writes.emplace_back(k, *v);
    }
    // Success is an empty [1]; a refusal replaces it with [0] and the error code.
    asn1::Element result = asn1::Prim(Tag::Context(1), std::span<const uint8_t>());
    if (auto it = writeRefusals.find(k); it != writeRefusals.end()) {
      result = asn1::UintElem(Tag::Context(0), static_cast<uint8_t>(it->second));
    }
    return Cons(Tag::Context(5, true), std::move(result)).Encode();
  }
};

// AcceptConn and Serve with a handler for one association on 127.0.0.1.
class Server {
 public:
  // Port 0 lets the system choose a free port, and listening starts before the thread does, so a
  // client may dial as soon as the constructor returns. The thread uses h by reference, so the
  // handler must outlive the server: declare it first.
  explicit Server(mms::Handler& h, std::string password = "") : password_(std::move(password)) {
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
    thread_ = std::jthread([this, &h] {
      auto s = ln_->Accept();
      if (!s) return;
      auto sc = mms::AcceptConn(std::move(*s), password_);
      if (!sc) return;
      {
        // The destructor looks at conn_ from another thread, hence the lock. It is released before
        // Serve, which runs as long as the association; holding it there would block the
        // destructor before it could close the connection.
        std::lock_guard lk(mu_);
        conn_ = std::move(*sc);
      }
      (void)conn_->Serve(h);
    });
  }
  // The thread may be sitting in Accept or in Serve, so both the listener and the connection are
  // closed before the join that waits for it.
  ~Server() {
    (void)ln_->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_) (void)conn_->Close();
    }
    thread_.join();
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", ln_->Port()); }

 private:
  std::string password_;
  std::unique_ptr<net::TCPListener> ln_;
  std::mutex mu_;
  std::unique_ptr<mms::ServerConn> conn_;
  std::jthread thread_;
};

// Records a failed dial and returns null, so callers must check the pointer with ASSERT_TRUE
// before they use it.
std::unique_ptr<Client> dial(Server& s) {
  auto c = Dial(Context(), s.Addr(), {.connectTimeout = 10s, .logger = log::Logger(log::Discard())});
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// Makes a new context on every call, so the 20 s apply to one client call and not to the whole
// test.
Context deadline() { return Context::WithTimeout(Context(), 20s); }

// Keeps the members in the given order, which is the order the discovery tests expect of the
// attributes. The list is taken by value so that the types can be moved out of it.
TypeSpec structOf(std::vector<std::pair<std::string, TypeSpec>> members) {
  std::vector<mms::Component> cs;
  for (auto& [n, t] : members) cs.emplace_back(n, std::move(t));
  return TypeSpec::StructOf(std::move(cs));
}

// ---------------------------------------------------------------------------
// Options and Dial

TEST(Dial, PasswordReachesTheServer) {
  FakeIED ied;
  ied.domains = {"LD"};
  {
    Server s(ied, "pw");
    auto c = Dial(Context(), s.Addr(), {.password = "pw", .connectTimeout = 10s, .logger = log::Logger(log::Discard())});
    ASSERT_TRUE(c) << c.error().Text();
    auto lds = (*c)->LogicalDevices(deadline());
    ASSERT_TRUE(lds) << lds.error().Text();
    EXPECT_EQ(*lds, std::vector<std::string>{"LD"});
    EXPECT_TRUE((*c)->Close());
  }
  {
    // The first server has used up its one association, so the wrong password needs a new one.
    Server s(ied, "pw");
    auto c = Dial(Context(), s.Addr(), {.password = "nope", .connectTimeout = 10s, .logger = log::Logger(log::Discard())});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "mms: association rejected (diagnostic 13)");
  }
}

TEST(Dial, TimeoutBoundsAStalledSetUp) {
  auto ln = net::Listen("127.0.0.1:0");  // the backlog takes the connection; nobody answers
  ASSERT_TRUE(ln);
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(Context(), fmt::format("127.0.0.1:{}", (*ln)->Port()),
                {.connectTimeout = 200ms, .logger = log::Logger(log::Discard())});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "mms: COTP connect: i/o timeout");
  // The bound is far above the 200 ms so that a slow machine passes, yet low enough to show that
  // the option ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// ---------------------------------------------------------------------------
// Read and Write

TEST(ReadWrite, ByReferenceAndFC) {
  FakeIED ied;
  // The client puts the functional constraint behind the logical node and turns dots into dollar
  // signs: IED1LD0/XCBR1.Pos.stVal with ST is asked for as IED1LD0/XCBR1$ST$Pos$stVal. The octet
  // 0x80 cut to two bits is the bit string 10.
  ied.values["IED1LD0/XCBR1$ST$Pos$stVal"] = Value::NewBitStringBits(std::vector<uint8_t>{0x80}, 2);
  ied.values["IED1LD0/XCBR1$CF$Pos$ctlModel"] = Value::NewDataAccessError(mms::DataAccessError::ObjectAccessDenied);
  ied.writeRefusals["IED1LD0/XCBR1$CF$Pos$ctlModel"] = mms::DataAccessError::ObjectAccessDenied;
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  const model::ObjectReference stVal("IED1LD0/XCBR1.Pos.stVal");
  const model::ObjectReference ctlModel("IED1LD0/XCBR1.Pos.ctlModel");

  auto v = c->Read(deadline(), stVal, FC::ST);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, ied.values["IED1LD0/XCBR1$ST$Pos$stVal"]);

  // Data-access failures come back as errors carrying the code.
  struct Case {
    model::ObjectReference ref;
    FC fc;
    mms::DataAccessError want;
  };
  // The first case reads an error stored in the table. The second asks for a known attribute under
  // MX, a key the table lacks, so the same reference fails once its constraint is wrong.
  for (const Case& k : {Case{ctlModel, FC::CF, mms::DataAccessError::ObjectAccessDenied},
                        Case{stVal, FC::MX, mms::DataAccessError::ObjectNonExistent}}) {
    auto r = c->Read(deadline(), k.ref, k.fc);
    ASSERT_FALSE(r);
    const auto* code = As<mms::DataAccessError>(r.error());
    ASSERT_NE(code, nullptr) << r.error().Text();
    EXPECT_EQ(*code, k.want);
  }
  // No request is in flight here, so the switch may be set. An answer without any result must come
  // back as an error and not as a missing value.
  ied.emptyReadAnswer = true;
  auto empty = c->Read(deadline(), stVal, FC::ST);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "mms: object-non-existent");

  EXPECT_TRUE(c->Write(deadline(), stVal, FC::ST, Value::NewBool(true)));
  auto refused = c->Write(deadline(), ctlModel, FC::CF, Value::NewInt32(1));
  ASSERT_FALSE(refused);
  const auto* code = As<mms::DataAccessError>(refused.error());
  ASSERT_NE(code, nullptr) << refused.error().Text();
  EXPECT_EQ(*code, mms::DataAccessError::ObjectAccessDenied);

  std::lock_guard lk(ied.mu);
  // Both writes reached the server, the refused one included.
  ASSERT_EQ(ied.writes.size(), 2u);
  EXPECT_EQ(ied.writes[0].first, "IED1LD0/XCBR1$ST$Pos$stVal");
  EXPECT_EQ(ied.writes[0].second, Value::NewBool(true));
  EXPECT_EQ(ied.writes[1].first, "IED1LD0/XCBR1$CF$Pos$ctlModel");
  // The reads so far were ST, CF, MX and ST again, so index 2 is the one made with the wrong
  // constraint.
  EXPECT_EQ(ied.reads[2], "IED1LD0/XCBR1$MX$Pos$stVal");
}

TEST(ReadWrite, ServiceAndContextErrorsPassUnchanged) {
  FakeIED ied;
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // The context is cancelled before the call. The server has no values, so a request that went out
  // and was answered would give object-non-existent instead of ErrCanceled.
  Context dead = Context::WithCancel(Context());
  dead.Cancel();
  auto r = c->Read(dead, model::ObjectReference("LD/LLN0.Mod.stVal"), FC::ST);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  ASSERT_TRUE(c->Close());
  // This context has no limit, so the error has to come from the closed connection.
  auto w = c->Write(Context(), model::ObjectReference("LD/LLN0.Mod.stVal"), FC::ST, Value::NewBool(true));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), net::ErrClosed));
}

// ---------------------------------------------------------------------------
// Discovery

TEST(RetrieveModel, DevicesInServerOrderNamedAfterTheFirst) {
  FakeIED ied;
  ied.domains = {"IED1LD0", "IED1LD1"};
  ied.pageSize = 1;  // the domain list comes in pages
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  // The model takes the whole name of the first domain; no shorter common part such as IED1 is
  // worked out.
  EXPECT_EQ((*m)->name, "IED1LD0");
  ASSERT_EQ((*m)->devices.size(), 2u);
  EXPECT_EQ((*m)->devices[0]->name, "IED1LD0");
  EXPECT_EQ((*m)->devices[1]->name, "IED1LD1");
  EXPECT_EQ((*m)->devices[0]->inst, "");
  auto lds = c->LogicalDevices(deadline());
  ASSERT_TRUE(lds);
  EXPECT_EQ(*lds, ied.domains);
}

TEST(RetrieveModel, NoDomainsGiveAnEmptyModel) {
  FakeIED ied;
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->name, "");
  EXPECT_TRUE((*m)->devices.empty());
}

TEST(RetrieveModel, OneAttributesRequestPerNodeFCAndDataObject) {
  FakeIED ied;
  ied.domains = {"LD"};
  ied.pageSize = 2;
  // Eight names in pages of two take four requests, and the page borders fall between names that
  // belong together.
  ied.variables["LD"] = {"LLN0", "LLN0$ST", "LLN0$ST$Mod", "LLN0$ST$Mod$stVal", "LLN0$ST$Mod$q",
                         "LLN0$CF", "LLN0$CF$Mod", "LLN0$CF$Mod$ctlModel"};
  ied.types["LD/LLN0$ST$Mod"] =
      structOf({{"stVal", TypeSpec::Of(Type::Integer, 8)}, {"q", TypeSpec::Of(Type::BitString, 13)}});
  ied.types["LD/LLN0$CF$Mod"] = structOf({{"ctlModel", TypeSpec::Of(Type::Integer, 8)}});
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  {
    std::lock_guard lk(ied.mu);
    // Of the eight names, the two with exactly three parts lead to a request. The type in the
    // answer describes what lies below, so the four-part names cost no round trip.
    EXPECT_EQ(ied.attributeRequests, (std::vector<std::string>{"LD/LLN0$ST$Mod", "LD/LLN0$CF$Mod"}));
  }
  const auto& ld = *(*m)->devices.at(0);
  ASSERT_EQ(ld.nodes.size(), 1u);
  const auto& lln0 = *ld.nodes[0];
  EXPECT_EQ(lln0.name, "LLN0");
  EXPECT_EQ(lln0.lnClass, "LLN0");
  ASSERT_EQ(lln0.objects.size(), 1u);
  const auto& mod = *lln0.objects[0];
  EXPECT_EQ(mod.name, "Mod");
  // Mod appears under ST and under CF but becomes one data object: stVal and q come from the first
  // type, ctlModel from the second, and each attribute remembers its own constraint.
  ASSERT_EQ(mod.attributes.size(), 3u);
  EXPECT_EQ(mod.attributes[0].name, "stVal");
  EXPECT_EQ(mod.attributes[0].fc, FC::ST);
  EXPECT_EQ(mod.attributes[0].kind, Type::Integer);
  // The server sent types and no values, so attributes start with the zero of their type: the
  // integer 0 here, 13 clear bits for q.
  EXPECT_EQ(mod.attributes[0].value, Value::NewInt64(0));
  EXPECT_EQ(mod.attributes[1].name, "q");
  EXPECT_EQ(mod.attributes[1].value, Value::NewBitString(13));
  EXPECT_EQ(mod.attributes[2].name, "ctlModel");
  EXPECT_EQ(mod.attributes[2].fc, FC::CF);
  EXPECT_EQ(mod.attributes[2].bType, "");
  // The model answers lookups by reference.
  EXPECT_NE((*m)->Attribute(model::ObjectReference("LD/LLN0.Mod.ctlModel"), FC::CF), nullptr);
}

TEST(RetrieveModel, NodesFromNamesSortedAndClassified) {
  FakeIED ied;
  ied.domains = {"LD"};
  ied.variables["LD"] = {"XCBR1", "LPHD1", "Q0XCBR1", "AB1", "MMXU12", "LLN0", "GGIO1",
                         // an unknown FC: ignored entirely, no node, no request
                         "ZZZZ1$XX$Ind", "ZZZZ1$XX$Ind$stVal",
                         // two components: no node on their own
                         "YYYY1$ST"};
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  std::vector<std::string> got;
  for (const auto& n : (*m)->devices.at(0)->nodes) got.push_back(n->name + ":" + n->lnClass);
  // Nodes are sorted by name, unlike devices. The class is what remains without the trailing
  // number and the prefix: Q0XCBR1 gives XCBR, and AB1, too short for four letters, gives AB. LLN0
  // keeps its digit.
  EXPECT_EQ(got, (std::vector<std::string>{"AB1:AB", "GGIO1:GGIO", "LLN0:LLN0", "LPHD1:LPHD", "MMXU12:MMXU",
                                           "Q0XCBR1:XCBR", "XCBR1:XCBR"}));
  for (const auto& n : (*m)->devices.at(0)->nodes) EXPECT_TRUE(n->objects.empty()) << n->name;
  std::lock_guard lk(ied.mu);
  // No name here has three parts with a known constraint, so discovery ends with the name lists.
  EXPECT_TRUE(ied.attributeRequests.empty());
}

TEST(RetrieveModel, TypeShapesBecomeAttributes) {
  FakeIED ied;
  ied.domains = {"LD"};
  ied.variables["LD"] = {"MMXU1$MX$TotW", "MMXU1$CF$Health", "MMXU1$DC$NamPlt", "MMXU1$MX$Missing",
                         "MMXU1$ST$Beh"};
  ied.types["LD/MMXU1$MX$TotW"] = structOf(
      {{"mag", structOf({{"f", TypeSpec::Of(Type::Float32)}})},
       {"arr", TypeSpec::ArrayOf(3, TypeSpec::Of(Type::Boolean))}});
  // A plain integer has no members to become attributes, so the object gets one attribute that
  // bears its own name, as checked below.
  ied.types["LD/MMXU1$CF$Health"] = TypeSpec::Of(Type::Integer, 8);  // not a structure
  ied.types["LD/MMXU1$ST$Beh"] = structOf({{"stVal", TypeSpec::Of(Type::Integer, 8)}});
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  // The bare name MMXU1 is not in the list; the node comes from the longer names.
  const auto& node = *(*m)->devices.at(0)->nodes.at(0);
  EXPECT_EQ(node.lnClass, "MMXU");
  // NamPlt and Missing are refused by the server: those objects are left out.
  std::vector<std::string> objects;
  for (const auto& o : node.objects) objects.push_back(o->name);
  // Data objects keep the order in which the server named them. Beh comes after both refused
  // objects, so a refusal does not stop the ones behind it.
  EXPECT_EQ(objects, (std::vector<std::string>{"TotW", "Health", "Beh"}));

  const auto& totW = *node.Object("TotW");
  ASSERT_EQ(totW.attributes.size(), 2u);
  const auto& mag = totW.attributes[0];
  EXPECT_EQ(mag.kind, Type::Structure);
  // A structure holds no value of its own; the values sit in its children, which take over the
  // constraint MX.
  EXPECT_FALSE(mag.value.Present());
  ASSERT_EQ(mag.children.size(), 1u);
  EXPECT_EQ(mag.children[0].name, "f");
  EXPECT_EQ(mag.children[0].fc, FC::MX);
  EXPECT_EQ(mag.children[0].value, Value::NewFloat32(0));
  const auto& arr = totW.attributes[1];
  EXPECT_EQ(arr.kind, Type::Array);
  EXPECT_EQ(arr.count, 3u);
  // An array does have a value, with one element for each of its 3 entries.
  EXPECT_EQ(arr.value.Len(), 3u);

  const auto& health = *node.Object("Health");
  ASSERT_EQ(health.attributes.size(), 1u);
  EXPECT_EQ(health.attributes[0].name, "Health");
  EXPECT_EQ(health.attributes[0].fc, FC::CF);
  EXPECT_EQ(health.attributes[0].kind, Type::Integer);
  std::lock_guard lk(ied.mu);
  // Five names, five requests: the two refused ones are counted and not repeated.
  EXPECT_EQ(ied.attributeRequests.size(), 5u);
}

// Discovery fails, without a model, when the name lists fail, the
// connection ends or the context ends; a refusal of one attributes request
// does not (above).
TEST(RetrieveModel, FailuresEndDiscovery) {
  struct Case {
    const char* name;
    std::function<void(FakeIED&)> script;
    // A function and not a ready context, so that the 150 ms start right before discovery and not
    // while the table is built or the client dials.
    std::function<Context()> ctx;
    // The hang-up case accepts any error but a ServiceError, since that would mean a refusal by
    // the server and not a lost connection.
    std::function<bool(const Error&)> check;
  };
  const std::vector<Case> cases = {
      {"connection ends", [](FakeIED& f) { f.hangUpAt = "LD/LLN0$ST$Mod"; }, [] { return deadline(); },
       [](const Error& e) { return As<mms::ServiceError>(e) == nullptr; }},
      {"context ends", [](FakeIED& f) { f.stallAt = "LD/LLN0$ST$Mod"; },
       [] { return Context::WithTimeout(Context(), 150ms); },
       [](const Error& e) { return Is(e, ErrDeadlineExceeded); }},
      {"domain list refused", [](FakeIED& f) { f.refuseNameListOf = "*"; }, [] { return deadline(); },
       [](const Error& e) { return e.Text() == "mms: service error: access(2)"; }},
      {"variable list refused", [](FakeIED& f) { f.refuseNameListOf = "LD"; }, [] { return deadline(); },
       [](const Error& e) { return e.Text() == "mms: service error: access(2)"; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeIED ied;
    ied.domains = {"LD"};
    ied.variables["LD"] = {"LLN0$ST$Mod", "LLN0$CF$Mod"};
    ied.types["LD/LLN0$ST$Mod"] = structOf({{"stVal", TypeSpec::Of(Type::Integer, 8)}});
    ied.types["LD/LLN0$CF$Mod"] = structOf({{"ctlModel", TypeSpec::Of(Type::Integer, 8)}});
    // Runs after the common data is in place and before the server starts, so the handler thread
    // sees a finished script.
    k.script(ied);
    Server s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto m = c->RetrieveModel(k.ctx());
    // Frees a handler that still waits at stallAt. Without this the join in the server's
    // destructor would last until the 20 s limit. In the other cases nobody waits and the call has
    // no effect.
    ied.Release();
    ASSERT_FALSE(m);
    EXPECT_TRUE(k.check(m.error())) << m.error().Text();
  }
}

// Requests from several threads share the connection.
TEST(Concurrency, ReadsFromManyThreads) {
  FakeIED ied;
  // Variable i holds the value i, so an answer handed to the wrong thread shows up as a wrong
  // number.
  for (int i = 0; i < 8; ++i) ied.values[fmt::format("LD/GGIO1$MX$AnIn{}$mag$f", i)] = Value::NewFloat32(float(i));
  Server s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  std::atomic<int> wrong{0};
  {
    // The threads are joined when this vector goes out of scope, which is why the block ends
    // before wrong is checked.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      // The number t is captured by value, because the loop goes on changing its own while the
      // thread runs.
      ts.emplace_back([&, t] {
        model::ObjectReference ref(fmt::format("LD/GGIO1.AnIn{}.mag.f", t));
        for (int i = 0; i < 50; ++i) {
          auto v = c->Read(deadline(), ref, FC::MX);
          if (!v || *v != Value::NewFloat32(float(t))) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ostrel::client
