// Cost of logging on the update path: one Update that changes one member
// of a dataset that a log control block logs (100 members, data-object
// level, triggered by mag.f), with the block disabled (the baseline),
// logging into a journal in memory and logging into a journal on disk.
//
// BM_UpdateLogged times the Update alone: the entry is queued there and
// stored by the store's writer thread. BM_UpdateLoggedStored also waits for
// every 1 000 entries to be stored (a Flush, timed), so it gives the whole
// cost of a logged change, the database's included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "server/journal.hpp"
#include "server/server.hpp"
#include "support/model_build.hpp"

namespace {

using namespace ostrel;
using model::FC;
using mms::Value;

constexpr int kMembers = 100;

enum mode : int64_t { kDisabled = 0, kMemory = 1, kDisk = 2 };

std::shared_ptr<model::Model> buildModel(bool logEna) {
  auto m = std::make_shared<model::Model>();
  m->name = "IED1";
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = "IED1LD0";
  auto lln0 = std::make_unique<model::LogicalNode>();
  lln0->name = "LLN0";
  model::DataSet ds;
  ds.name = "DS1";
  for (int i = 1; i <= kMembers; ++i) {
    ds.entries.push_back({model::ObjectReference(fmt::format("IED1LD0/GGIO1.AnIn{}", i)), FC::MX});
  }
  lln0->dataSets.push_back(std::move(ds));
  model::LogControl lc;
  lc.name = "Log1";
  lc.dataSet = "DS1";
  lc.logName = "EventLog";
  lc.trgOps = model::TrgOps(model::TrgOps::kDchg);
  lc.logEna = logEna;
  lln0->logControls.push_back(lc);
  ld->nodes.push_back(std::move(lln0));
  auto ln = std::make_unique<model::LogicalNode>();
  ln->name = "GGIO1";
  for (int i = 1; i <= kMembers; ++i) ln->objects.push_back(testing::measuredValue(fmt::format("AnIn{}", i)));
  ld->nodes.push_back(std::move(ln));
  m->devices.push_back(std::move(ld));
  return m;
}

struct setup {
  std::string dir;
  std::shared_ptr<server::JournalStore> store;
  std::unique_ptr<server::Server> srv;

  explicit setup(int64_t mode) {
    if (mode == kDisk) {
      dir = (std::filesystem::temp_directory_path() / "ostrel-journal-bench").string();
      std::filesystem::remove_all(dir);
    }
    auto s = server::JournalStore::Open(dir);
    if (s) store = *s;
    srv = server::New(buildModel(mode != kDisabled),
                      {.log = log::Logger(log::Discard()), .journals = store});
  }
  ~setup() {
    srv.reset();
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  void change(int n) {
    const model::ObjectReference ref(fmt::format("IED1LD0/GGIO1.AnIn{}.mag.f", n % kMembers + 1));
    srv->Update([&](server::Tx& tx) { tx.Set(ref, FC::MX, Value::NewFloat32(static_cast<float>(n))); });
  }
};

void BM_UpdateLogged(benchmark::State& state) {
  setup s(state.range(0));
  int n = 0;
  for (auto _ : state) s.change(n++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateLogged)->Arg(kDisabled)->Arg(kMemory)->Arg(kDisk)->Unit(benchmark::kMicrosecond);

void BM_UpdateLoggedStored(benchmark::State& state) {
  setup s(state.range(0));
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) s.change(n++);
    if (auto st = s.store->Flush(); !st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UpdateLoggedStored)->Arg(kDisabled)->Arg(kMemory)->Arg(kDisk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
