// Server tests: a small model builder, a log recorder, and a handler-level
// fixture that hands one association's dispatcher requests built by the MMS
// encoders (or by hand) and returns the encoded response.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "mms/conn.hpp"
#include "mms/dispatch.hpp"
#include "mms/errors.hpp"
#include "mms/services_file.hpp"
#include "mms/services_var.hpp"
#include "mms/wire.hpp"
#include "model/nodes.hpp"
#include "net/net.hpp"
#include "scl/model.hpp"
#include "server/association.hpp"
#include "server/server.hpp"
#include "support/fake_clock.hpp"
#include "support/hex.hpp"
#include "support/model_build.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server::testing {

using ostrel::testing::FromHex;
using ostrel::testing::ToHex;
using model::FC;
using mms::Type;
using mms::Value;

// ---- model building ----

using ostrel::testing::leaf;
using ostrel::testing::object;
using ostrel::testing::structure;

inline std::vector<std::unique_ptr<model::DataObject>> objects(std::unique_ptr<model::DataObject> a) {
  std::vector<std::unique_ptr<model::DataObject>> v;
  v.push_back(std::move(a));
  return v;
}

inline model::LogicalNode& addNode(model::LogicalDevice& ld, std::string name) {
  auto ln = std::make_unique<model::LogicalNode>();
  ln->name = std::move(name);
  ln->lnClass = ln->name.substr(0, 4);
  ld.nodes.push_back(std::move(ln));
  return *ld.nodes.back();
}

inline model::LogicalDevice& addDevice(model::Model& m, std::string name) {
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = std::move(name);
  m.devices.push_back(std::move(ld));
  return *m.devices.back();
}

inline Value utcZero() { return Value::NewUTCTime(Time::Unix(0), 0); }
inline Value quality() { return Value::NewBitString(13); }

// The Oper structure a client writes (ctlVal, origin, ctlNum, T, Test,
// Check: bit 0 synchrocheck, bit 1 interlock-check).
inline Value oper(Value ctlVal, int64_t orCat = 2, std::string_view orIdent = "", uint64_t ctlNum = 1,
                  bool test = false, bool interlock = false, bool synchro = false) {
  Value check = Value::NewBitString(2);
  check.SetBit(0, synchro);
  check.SetBit(1, interlock);
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(orCat));
  origin.push_back(Value::NewOctetString(orIdent));
  std::vector<Value> v;
  v.push_back(std::move(ctlVal));
  v.push_back(Value::NewStructure(std::move(origin)));
  v.push_back(Value::NewUint64(ctlNum));
  v.push_back(Value::NewUTCTime(Time::Unix(1'700'000'000), 0x8A));
  v.push_back(Value::NewBool(test));
  v.push_back(std::move(check));
  return Value::NewStructure(std::move(v));
}

// A controllable single point with the CO structures of its control model.
inline std::unique_ptr<model::DataObject> controllable(std::string name, int ctlModel) {
  auto operStruct = [](std::string n) {
    return structure(std::move(n), FC::CO,
                     {leaf("ctlVal", FC::CO, Value::NewBool(false)),
                      structure("origin", FC::CO,
                                {leaf("orCat", FC::CO, Value::NewInt64(0)),
                                 leaf("orIdent", FC::CO, Value::NewOctetString(""))}),
                      leaf("ctlNum", FC::CO, Value::NewUint64(0)), leaf("T", FC::CO, utcZero()),
                      leaf("Test", FC::CO, Value::NewBool(false)), leaf("Check", FC::CO, Value::NewBitString(2))});
  };
  std::vector<model::DataAttribute> attrs;
  if (ctlModel == 2) attrs.push_back(leaf("SBO", FC::CO, Value::NewVisibleString("")));
  if (ctlModel == 4) attrs.push_back(operStruct("SBOw"));
  attrs.push_back(operStruct("Oper"));
  if (ctlModel == 2 || ctlModel == 4) attrs.push_back(operStruct("Cancel"));
  attrs.push_back(leaf("stVal", FC::ST, Value::NewBool(false)));
  attrs.push_back(leaf("q", FC::ST, quality()));
  attrs.push_back(leaf("ctlModel", FC::CF, Value::NewInt64(ctlModel)));
  return object(std::move(name), std::move(attrs));
}

// IED1 with device IED1LD0:
//   LLN0:  Mod (stVal ST, ctlModel CF), LastApplError (AddCause, Error ST);
//          datasets Events (GGIO1.Ind1.stVal ST, GGIO1.AnIn1 MX, GGIO1.Nope.stVal ST), Empty (no entries)
//   GGIO1: Mod (ctlModel CF, stVal ST), Ind1 (stVal, q, t ST), AnIn1 (mag.f, q MX; db CF),
//          NoVal (stVal ST without value), Arr (vals ST: array of 3 integers),
//          EmptyArr (vals ST: empty array), PhV (sub-objects phsA, phsB with cVal.mag.f MX)
//   CTRL1: SPCSO0 ... SPCSO4 with ctlModel 0 ... 4, NoModel (Oper, stVal, no ctlModel)
// and device IED1LD1 with an empty node LLN0.
inline std::shared_ptr<model::Model> testModel() {
  auto m = std::make_shared<model::Model>();
  m->name = "IED1";
  auto& ld = addDevice(*m, "IED1LD0");

  auto& lln0 = addNode(ld, "LLN0");
  lln0.objects.push_back(
      object("Mod", {leaf("stVal", FC::ST, Value::NewInt64(1)), leaf("ctlModel", FC::CF, Value::NewInt64(0))}));
  lln0.objects.push_back(object(
      "LastApplError", {leaf("AddCause", FC::ST, Value::NewInt64(0)), leaf("Error", FC::ST, Value::NewInt64(0))}));
  lln0.dataSets.push_back({"Events",
                           {{model::ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST},
                            {model::ObjectReference("IED1LD0/GGIO1.AnIn1"), FC::MX},
                            {model::ObjectReference("IED1LD0/GGIO1.Nope.stVal"), FC::ST}}});
  lln0.dataSets.push_back({"Empty", {}});

  auto& ggio = addNode(ld, "GGIO1");
  ggio.objects.push_back(
      object("Mod", {leaf("ctlModel", FC::CF, Value::NewInt64(1)), leaf("stVal", FC::ST, Value::NewInt64(1))}));
  ggio.objects.push_back(object("Ind1", {leaf("stVal", FC::ST, Value::NewBool(true)), leaf("q", FC::ST, quality()),
                                         leaf("t", FC::ST, utcZero())}));
  ggio.objects.push_back(object("AnIn1", {structure("mag", FC::MX, {leaf("f", FC::MX, Value::NewFloat32(0.5f))}),
                                          leaf("q", FC::MX, quality()), leaf("db", FC::CF, Value::NewUint32(500))}));
  ggio.objects.push_back(object("NoVal", {leaf("stVal", FC::ST, Value())}));
  std::vector<Value> arr;
  for (int i = 1; i <= 3; ++i) arr.push_back(Value::NewInt64(i));
  ggio.objects.push_back(object("Arr", {leaf("vals", FC::ST, Value::NewArray(std::move(arr)))}));
  ggio.objects.push_back(object("EmptyArr", {leaf("vals", FC::ST, Value::NewArray({}))}));
  auto cmv = [](std::string n, float f) {
    return object(std::move(n), {structure("cVal", FC::MX, {structure("mag", FC::MX, {leaf("f", FC::MX, Value::NewFloat32(f))})})});
  };
  std::vector<std::unique_ptr<model::DataObject>> phases;
  phases.push_back(cmv("phsA", 1.0f));
  phases.push_back(cmv("phsB", 2.0f));
  ggio.objects.push_back(object("PhV", {}, std::move(phases)));

  auto& ctrl = addNode(ld, "CTRL1");
  for (int cm = 0; cm <= 4; ++cm) ctrl.objects.push_back(controllable("SPCSO" + std::to_string(cm), cm));
  auto noModel = controllable("NoModel", 1);
  std::erase_if(noModel->attributes, [](const model::DataAttribute& a) { return a.name == "ctlModel"; });
  ctrl.objects.push_back(std::move(noModel));

  auto& ld1 = addDevice(*m, "IED1LD1");
  addNode(ld1, "LLN0");
  return m;
}

// The model of testdata/scl/controls.icd (device CTL1LD0): controls of
// every common data class and control model, and attributes of every kind
// of write access; the test model when it does not load (the test fails).
inline std::shared_ptr<model::Model> controlsModel() {
  auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/controls.icd");
  EXPECT_TRUE(m) << m.error().Text();
  return m ? std::shared_ptr<model::Model>(std::move(*m)) : testModel();
}

// ---- responses, copied out ----

// The response decoded from element (views into element, which must
// outlive it).
template <class T>
Result<T> decoded(std::span<const uint8_t> element) {
  T r;
  if (auto st = mms::DecodeResponse(element, r); !st) return Fail(st.error());
  return r;
}

inline Result<std::vector<Value>> readValues(std::span<const uint8_t> element) {
  auto r = decoded<mms::ReadResponse>(element);
  if (!r) return Fail(r.error());
  return r->listOfAccessResult.Values();
}

inline Result<mms::Page<std::string>> namePage(std::span<const uint8_t> element) {
  auto r = decoded<mms::GetNameListResponse>(element);
  if (!r) return Fail(r.error());
  return mms::Page<std::string>{{r->names.begin(), r->names.end()}, r->moreFollows};
}

inline Result<std::vector<mms::WriteResult>> writeResults(std::span<const uint8_t> element) {
  auto r = decoded<mms::WriteResponse>(element);
  if (!r) return Fail(r.error());
  return r->results;
}

inline Result<mms::TypeSpec> typeSpecOf(std::span<const uint8_t> element) {
  auto r = decoded<mms::GetVariableAccessAttributesResponse>(element);
  if (!r) return Fail(r.error());
  return r->typeSpecification;
}

inline Result<std::vector<mms::VarRef>> listMembers(std::span<const uint8_t> element) {
  auto r = decoded<mms::GetNamedVariableListAttributesResponse>(element);
  if (!r) return Fail(r.error());
  std::vector<mms::VarRef> out;
  for (mms::ObjectName n : r->listOfVariable) out.push_back(mms::VarRef::Of(n));
  return out;
}

inline Result<mms::FileChunk> fileChunk(std::span<const uint8_t> element) {
  auto r = decoded<mms::FileReadResponse>(element);
  if (!r) return Fail(r.error());
  return mms::FileChunk{{r->fileData.begin(), r->fileData.end()}, r->moreFollows};
}

inline Result<mms::Page<mms::FileEntry>> directoryPage(std::span<const uint8_t> element) {
  auto r = decoded<mms::FileDirectoryResponse>(element);
  if (!r) return Fail(r.error());
  return mms::Page<mms::FileEntry>{std::move(r->listOfDirectoryEntry), r->moreFollows};
}

// A listOfVariable entry naming (domain, item).
inline asn1::Element variableEntry(std::string_view domain, std::string_view item) {
  return mms::wire::variableEntry(mms::ObjectName{domain, item});
}

// ---- logs ----

struct LogLine {
  log::Level level;
  std::string msg;
  std::vector<std::pair<std::string, std::string>> attrs;

  std::string Attr(std::string_view key) const {
    for (const auto& [k, v] : attrs) {
      if (k == key) return v;
    }
    return "<missing>";
  }
};

class LogRecorder final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    LogLine l{r.level, std::string(r.msg), {}};
    for (const auto& a : r.attrs) {
      std::string v = std::visit(
          [](const auto& x) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) return x;
            else return fmt::format("{}", x);
          },
          a.value);
      l.attrs.emplace_back(a.key, std::move(v));
    }
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(l));
  }
  std::vector<LogLine> With(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<LogLine> out;
    for (const auto& l : lines_) {
      if (l.msg == msg) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

// ---- requests ----

// Confirmed-service numbers as Request carries them.
inline constexpr uint32_t kServiceGetNameList = static_cast<uint32_t>(mms::Service::GetNameList);
inline constexpr uint32_t kServiceIdentify = static_cast<uint32_t>(mms::Service::Identify);
inline constexpr uint32_t kServiceRead = static_cast<uint32_t>(mms::Service::Read);
inline constexpr uint32_t kServiceWrite = static_cast<uint32_t>(mms::Service::Write);
inline constexpr uint32_t kServiceGetVariableAccessAttributes =
    static_cast<uint32_t>(mms::Service::GetVariableAccessAttributes);
inline constexpr uint32_t kServiceDefineNamedVariableList =
    static_cast<uint32_t>(mms::Service::DefineNamedVariableList);
inline constexpr uint32_t kServiceGetNamedVariableListAttributes =
    static_cast<uint32_t>(mms::Service::GetNamedVariableListAttributes);
inline constexpr uint32_t kServiceDeleteNamedVariableList =
    static_cast<uint32_t>(mms::Service::DeleteNamedVariableList);
inline constexpr uint32_t kServiceFileOpen = static_cast<uint32_t>(mms::Service::FileOpen);
inline constexpr uint32_t kServiceFileRead = static_cast<uint32_t>(mms::Service::FileRead);
inline constexpr uint32_t kServiceFileClose = static_cast<uint32_t>(mms::Service::FileClose);
inline constexpr uint32_t kServiceFileDirectory = static_cast<uint32_t>(mms::Service::FileDirectory);

// One association's services as the MMS server connection drives them.
struct Services {
  explicit Services(Server& s) : services(s), dispatcher(services) {}
  Result<std::vector<uint8_t>> Handle(const mms::Request& r) { return dispatcher.Handle(r); }

  AssociationHandler services;
  mms::ServiceDispatcher dispatcher;
};


// The content of an encoded element (what Handle receives as Content).
inline std::vector<uint8_t> contentOf(std::span<const uint8_t> encoded) {
  asn1::Decoder d(encoded);
  auto tlv = d.ReadTLV();
  EXPECT_TRUE(tlv) << tlv.error().Text();
  if (!tlv) return {};
  return {tlv->content.begin(), tlv->content.end()};
}

// Whether err is, or wraps, one of the BER decoder's fixed errors.
inline bool isDecoderError(const Error& err) {
  for (const Error* e : {&asn1::ErrTruncated, &asn1::ErrMalformedTag, &asn1::ErrMalformedLength,
                         &asn1::ErrLengthOverflow, &asn1::ErrNestingTooDeep, &asn1::ErrUnexpected,
                         &asn1::ErrMalformedValue}) {
    if (Is(err, *e)) return true;
  }
  return false;
}

inline std::string hexOr(const Result<std::vector<uint8_t>>& r) {
  return r ? ToHex(*r) : "error: " + r.error().Text();
}

// One server over a model, with one handler standing for one association.
struct Fixture {
  // The server logs to logs and runs on clock unless opts gives another clock.
  explicit Fixture(std::shared_ptr<model::Model> m = testModel(), Options opts = {})
      : model(std::move(m)), logs(std::make_shared<LogRecorder>()) {
    opts.log = log::Logger(logs);
    if (opts.clock == nullptr) opts.clock = &clock;
    srv = New(model, std::move(opts));
    h = std::make_unique<Services>(*srv);
  }

  // Handle of a request element built by the encoders: its tag number is
  // the service, its content the request.
  Result<std::vector<uint8_t>> Call(const asn1::Element& request, mms::ServerConn* conn = nullptr) {
    auto enc = request.Encode();
    return Call(request.tag.number, contentOf(enc), conn);
  }
  // The same for a typed request.
  template <class R>
    requires requires(const R& r) { mms::Encode(r); }
  Result<std::vector<uint8_t>> Call(const R& request, mms::ServerConn* conn = nullptr) {
    return Call(mms::Encode(request), conn);
  }
  Result<std::vector<uint8_t>> Call(uint32_t service, std::span<const uint8_t> content,
                                    mms::ServerConn* conn = nullptr) {
    return h->Handle(mms::Request{7, service, content, conn});
  }
  std::string CallHex(uint32_t service, std::string_view contentHex) { return hexOr(Call(service, FromHex(contentHex))); }

  Result<std::vector<uint8_t>> Read(std::string_view domain, std::vector<std::string> items) {
    auto req = mms::ReadItems(domain, items);
    EXPECT_TRUE(req);
    return Call(*req);
  }
  Result<std::vector<uint8_t>> Write(std::string_view domain, std::vector<std::string> items,
                                     std::vector<Value> values, mms::ServerConn* conn = nullptr) {
    auto req = mms::WriteItems(domain, items, values);
    EXPECT_TRUE(req) << req.error().Text();
    return Call(*req, conn);
  }
  // The decoded results of a Read (one value per variable).
  std::vector<Value> ReadValues(std::string_view domain, std::vector<std::string> items) {
    auto r = Read(domain, std::move(items));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    auto resp = decoded<mms::ReadResponse>(*r);
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return {};
    auto v = resp->listOfAccessResult.Values();
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : std::vector<Value>{};
  }

  // A copy of a stored value, read inside a transaction.
  Value Get(std::string_view ref, FC fc) {
    Value out;
    bool found = false;
    srv->Update([&](Tx& tx) {
      if (const Value* v = tx.Get(model::ObjectReference(ref), fc)) {
        out = v->Clone();
        found = true;
      }
    });
    EXPECT_TRUE(found) << ref;
    return out;
  }

  ostrel::testing::FakeClock clock;
  std::shared_ptr<model::Model> model;
  std::shared_ptr<LogRecorder> logs;
  std::unique_ptr<Server> srv;
  std::unique_ptr<Services> h;
};

// ---- serving over loopback ----

// Waits (at most 10 s) until pred holds.
template <class P>
bool eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A server serving on 127.0.0.1 (a port of the system's choice) on its own
// thread until the fixture ends.
struct Served {
  // The server logs to logs, runs on clock unless opts gives another clock,
  // and allows 20 s for an association's set-up.
  explicit Served(std::shared_ptr<model::Model> m = testModel(), Options opts = {})
      : logs(std::make_shared<LogRecorder>()), model(std::move(m)) {
    opts.log = log::Logger(logs);
    if (opts.clock == nullptr) opts.clock = &clock;
    opts.setupTimeout = std::chrono::seconds(20);
    srv = New(model, std::move(opts));
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    ln = std::move(*l);
    address = fmt::format("127.0.0.1:{}", ln->Port());
    serving = std::async(std::launch::async, [this] { return srv->Serve(*ln); });
  }
  ~Served() {
    (void)srv->Close();
    if (serving.valid()) serving.wait();
  }

  // Log records with that message so far.
  size_t Count(std::string_view msg) const { return logs->With(msg).size(); }

  // A copy of a stored value, read inside a transaction (absent when the
  // reference names no attribute).
  Value Get(std::string_view ref, FC fc) {
    Value out;
    srv->Update([&](Tx& tx) {
      if (const Value* v = tx.Get(model::ObjectReference(ref), fc)) out = v->Clone();
    });
    return out;
  }

  ostrel::testing::FakeClock clock;
  std::shared_ptr<LogRecorder> logs;
  std::shared_ptr<model::Model> model;
  std::unique_ptr<Server> srv;
  std::unique_ptr<net::TCPListener> ln;
  std::string address;
  std::future<Status> serving;
};

// A deadline for one request of a test over loopback.
inline Context testCtx() { return Context::WithTimeout(Context(), std::chrono::seconds(10)); }

// An association of the MMS client connection to a served server; null
// (with the test failed) when Dial fails.
inline std::unique_ptr<mms::Conn> dial(const Served& s) {
  mms::Options o;
  o.connectTimeout = std::chrono::seconds(5);
  o.logger = log::Logger(log::Discard());
  auto c = mms::Dial(testCtx(), s.address, o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

}  // namespace ostrel::server::testing
