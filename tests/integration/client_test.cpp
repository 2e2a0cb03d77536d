// The client core against our server: model discovery of the bundled file,
// reads and writes racing on many threads, and an association over TLS.
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/live.hpp"
#include "net/net.hpp"
#include "support/test_cert.hpp"

namespace ostrel::integration {
namespace {

// One line per attribute, at every depth, with its FC, kind and array size:
// "LD/LN.DO.sub.attr [FC] kind*count". Sub data objects are written like
// structured attributes, since that is how MMS shows them to a client.
void flattenAttribute(const std::string& path, const model::DataAttribute& a, std::set<std::string>& out) {
  const std::string here = path + "." + a.name;
  out.insert(fmt::format("{} [{}] {}*{}", here, model::String(a.fc), mms::String(a.kind), a.count));
  for (const auto& c : a.children) flattenAttribute(here, c, out);
}

void flattenObject(const std::string& path, const model::DataObject& o, std::set<std::string>& out) {
  const std::string here = path + "." + o.name;
  for (const auto& a : o.attributes) flattenAttribute(here, a, out);
  for (const auto& sub : o.objects) {
    // A sub data object is one structured attribute per FC it carries.
    for (model::FC fc : sub->FCs()) {
      out.insert(fmt::format("{}.{} [{}] {}*0", here, sub->name, model::String(fc), mms::String(mms::Type::Structure)));
    }
    flattenObject(here, *sub, out);
  }
}

std::set<std::string> flatten(const model::Model& m) {
  std::set<std::string> out;
  for (const auto& ld : m.devices) {
    for (const auto& ln : ld->nodes) {
      for (const auto& o : ln->objects) flattenObject(ld->name + "/" + ln->name, *o, out);
    }
  }
  return out;
}

std::vector<std::string> names(const model::Model& m) {
  std::vector<std::string> out;
  for (const auto& ld : m.devices) {
    out.push_back(ld->name);
    for (const auto& ln : ld->nodes) {
      out.push_back(ld->name + "/" + ln->name);
      for (const auto& o : ln->objects) out.push_back(ld->name + "/" + ln->name + "." + o->name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ClientCore, DiscoveredModelIsTheServedOne) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto m = c->RetrieveModel(deadline());
  ASSERT_TRUE(m) << m.error().Text();
  const model::Model& served = *live.srv->Model();

  EXPECT_EQ((*m)->name, served.devices.at(0)->name);
  ASSERT_EQ((*m)->devices.size(), served.devices.size());
  for (size_t i = 0; i < served.devices.size(); ++i) EXPECT_EQ((*m)->devices[i]->name, served.devices[i]->name);
  EXPECT_EQ(names(**m), names(served));

  const auto got = flatten(**m), want = flatten(served);
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "first missing: " << (missing.empty() ? "" : missing.front());
  EXPECT_TRUE(extra.empty()) << "first extra: " << (extra.empty() ? "" : extra.front());
  EXPECT_GT(want.size(), 200u);

  auto lds = c->LogicalDevices(deadline());
  ASSERT_TRUE(lds) << lds.error().Text();
  EXPECT_EQ(*lds, (std::vector<std::string>{"IED1LD0", "IED1PROT"}));
}

// Many threads on one association, each reading and writing its own
// attribute: every answer reaches the request it belongs to.
TEST(ClientCore, RequestsRacingOnManyThreads) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  const std::vector<std::string> strings = {"IED1LD0/LLN0.NamPlt.vendor", "IED1LD0/LLN0.NamPlt.d",
                                            "IED1LD0/LLN0.NamPlt.swRev", "IED1LD0/LLN0.NamPlt.configRev"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      const ObjectReference ref(strings[t % strings.size()]);
      const bool writer = t < 4;
      for (int i = 0; i < 100; ++i) {
        if (writer) {
          auto w = c->Write(deadline(), ref, FC::DC, Value::NewVisibleString(fmt::format("w{}-{}", t, i)));
          if (!w) ++wrong;
        }
        auto r = c->Read(deadline(), ref, FC::DC);
        if (!r || r->Type() != mms::Type::VisibleString) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each attribute holds the last value its writer wrote.
  for (int t = 0; t < 4; ++t) {
    auto r = c->Read(deadline(), ObjectReference(strings[t]), FC::DC);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Text(), fmt::format("w{}-99", t));
  }
  // Reads of different types interleaved on the same connection.
  auto f = c->Read(deadline(), ObjectReference("IED1LD0/GGIO1.AnIn1.mag.f"), FC::MX);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Type(), mms::Type::Float32);
  auto missing = c->Read(deadline(), ObjectReference("IED1LD0/GGIO1.Nope.stVal"), FC::ST);
  ASSERT_FALSE(missing);
  ASSERT_NE(As<mms::DataAccessError>(missing.error()), nullptr);
  EXPECT_EQ(*As<mms::DataAccessError>(missing.error()), mms::DataAccessError::ObjectNonExistent);
}

TEST(ClientCore, AssociationOverTLSVerifiesTheServer) {
  auto probe = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string address = fmt::format("127.0.0.1:{}", (*probe)->Port());
  (void)(*probe)->Close();
  auto srv = server::New(cidModel(), {.log = log::Logger(log::Discard()),
                                     .tls = tls::ServerConfig{.certPEM = ostrel::testing::kCertPEM,
                                                              .keyPEM = ostrel::testing::kKeyPEM}});
  auto serving = std::async(std::launch::async, [&] { return srv->ListenAndServe(address); });

  // Options of an association over TLS with this client configuration.
  auto over = [](std::optional<tls::ClientConfig> tc, Duration timeout = 10s) {
    return client::Options{.tls = std::move(tc), .connectTimeout = timeout, .logger = log::Logger(log::Discard())};
  };
  const tls::ClientConfig trusted{.serverName = "127.0.0.1", .caPEM = ostrel::testing::kCertPEM};
  std::unique_ptr<client::Client> c;
  ASSERT_TRUE(eventually([&] {
    auto d = client::Dial(deadline(), address, over(trusted));
    if (d) c = std::move(*d);
    return d.has_value();
  }));
  auto v = c->Read(deadline(), ObjectReference("IED1LD0/LLN0.NamPlt.vendor"), FC::DC);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Text(), "ACME");
  (void)c->Close();

  // Without the CA the certificate does not verify, and nothing is read.
  auto untrusted = client::Dial(deadline(), address, over(tls::ClientConfig{.serverName = "127.0.0.1"}));
  EXPECT_FALSE(untrusted);
  // Nor does a certificate for another name.
  auto wrongName = client::Dial(deadline(), address,
                                over(tls::ClientConfig{.serverName = "ied.example", .caPEM = ostrel::testing::kCertPEM}));
  EXPECT_FALSE(wrongName);
  // A plain association to a TLS server fails too, within its time-out.
  auto plain = client::Dial(deadline(), address, over(std::nullopt, 2s));
  EXPECT_FALSE(plain);

  (void)srv->Close();
  ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace ostrel::integration
