// Server-side cost of the variable services at handler level (no network):
// decoding the request, taking the model lock, resolving and encoding the
// answer. Targets on the 2-core build machine: one Read of a leaf attribute
// under 2 µs CPU; one GetNameList page of a domain of 100 000 names under
// 1 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "base/log.hpp"
#include "mms/services_var.hpp"
#include "server/access.hpp"
#include "mms/dispatch.hpp"
#include "server/association.hpp"
#include "server/server.hpp"
#include "support/model_build.hpp"

namespace {

using namespace ostrel;
using model::FC;
using mms::Value;

// One device of `nodes` logical nodes GGIO1..., each with ten status points
// (Ind1..Ind10: 4 names each) and five measured values (AnIn1..AnIn5: 5
// names each): 68 names per node; GGIO3.AnIn2 also has a CF attribute db
// (3 names more).
std::shared_ptr<model::Model> model(int nodes) {
  auto m = std::make_shared<model::Model>();
  m->name = "IED1";
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = "IED1LD0";
  for (int n = 1; n <= nodes; ++n) {
    auto ln = std::make_unique<model::LogicalNode>();
    ln->name = fmt::format("GGIO{}", n);
    for (int i = 1; i <= 10; ++i) ln->objects.push_back(testing::statusPoint(fmt::format("Ind{}", i)));
    for (int i = 1; i <= 5; ++i) ln->objects.push_back(testing::measuredValue(fmt::format("AnIn{}", i)));
    if (n == 3) {
      // A configuration value that clients may write (measured values may not be).
      ln->objects[11]->attributes.push_back(testing::leaf("db", FC::CF, Value::NewUint32(500)));
    }
    ld->nodes.push_back(std::move(ln));
  }
  m->devices.push_back(std::move(ld));
  return m;
}

std::vector<uint8_t> contentOf(const asn1::Element& e) {
  auto enc = e.Encode();
  asn1::Decoder d(enc);
  auto tlv = d.ReadTLV();
  return {tlv->content.begin(), tlv->content.end()};
}

struct Served {
  explicit Served(int nodes)
      : srv(server::New(model(nodes), {.log = log::Logger(log::Discard())})), services(*srv), h(services) {}
  std::unique_ptr<server::Server> srv;
  server::AssociationHandler services;
  mms::ServiceDispatcher h;
};

void run(benchmark::State& state, Served& s, mms::Service service, const std::vector<uint8_t>& content) {
  mms::Request r{1, static_cast<uint32_t>(service), content, nullptr};
  for (auto _ : state) {
    auto out = s.h.Handle(r);
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
}

// A leaf attribute (a boolean stVal), in a small device (4 nodes) and in
// the device of 100 000 names (1471 nodes).
void BM_ReadLeaf(benchmark::State& state) {
  Served s(static_cast<int>(state.range(0)));
  std::vector<std::string> items{fmt::format("GGIO{}$ST$Ind7$stVal", state.range(0) / 2 + 1)};
  run(state, s, mms::Service::Read, contentOf(mms::Encode(*mms::ReadItems("IED1LD0", items))));
}
BENCHMARK(BM_ReadLeaf)->Arg(4)->Arg(1471);

// A measured value's MX data object (a structure of three members).
void BM_ReadDataObject(benchmark::State& state) {
  Served s(4);
  std::vector<std::string> items{"GGIO3$MX$AnIn2"};
  run(state, s, mms::Service::Read, contentOf(mms::Encode(*mms::ReadItems("IED1LD0", items))));
}
BENCHMARK(BM_ReadDataObject);

// One Write of a leaf attribute (exclusive lock, resolve, check, store).
void BM_WriteLeaf(benchmark::State& state) {
  Served s(4);
  std::vector<std::string> items{"GGIO3$CF$AnIn2$db"};
  std::vector<Value> values{Value::NewUint32(250)};
  auto req = mms::WriteItems("IED1LD0", items, values);
  run(state, s, mms::Service::Write, contentOf(mms::Encode(*req)));
}
BENCHMARK(BM_WriteLeaf);

// One page of the 100 031 names of 1471 nodes: the first page, and the page
// after a name half-way down the list.
void BM_GetNameListPage(benchmark::State& state) {
  Served s(1471);
  std::optional<std::string> after;
  if (state.range(0) != 0) after = server::namesForDomain(*s.srv->Model()->devices[0])[50'000];
  auto req = mms::GetNameListRequest{0, "IED1LD0", after ? std::optional<std::string_view>(*after) : std::nullopt};
  run(state, s, mms::Service::GetNameList, contentOf(mms::Encode(req)));
}
BENCHMARK(BM_GetNameListPage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Building the name list and index of the 100 000-name device (done once, by New).
void BM_BuildIndex(benchmark::State& state) {
  auto m = model(1471);
  for (auto _ : state) {
    auto srv = server::New(m, {.log = log::Logger(log::Discard())});
    benchmark::DoNotOptimize(srv);
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
