// Cost of reporting's data-change evaluation: what one Update adds after its
// function returned, when it changed 1 000 references, with 50 report
// control blocks on datasets of 100 members (data-object level, triggered by
// mag.f). Target on the 2-core build machine: under 1 ms.
//
// The time is measured from the end of the Update's function to the return
// of Update (manual time), so it covers exactly the evaluation: matching the
// changed references, building, encoding and queueing (or buffering) the
// reports, and the lock release. Enabled blocks send to a real association
// over loopback whose client reads everything; the benchmark waits for the
// reports to arrive between iterations (not timed).
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "mms/conn.hpp"
#include "net/net.hpp"
#include "server/server.hpp"
#include "support/model_build.hpp"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using model::FC;
using mms::Value;

constexpr int kMembers = 100;
constexpr int kOthers = 100;  // objects of each node outside every dataset

// IED1LD0 with LLN0 holding datasets DS1..DSn and one control block per
// dataset, and nodes GGIO1..GGIOn: GGIOk has AnIn1..AnIn100, the members of
// DSk (at data-object level, FC MX), and Other1..Other100, in no dataset.
std::shared_ptr<model::Model> buildModel(int blocks, bool buffered) {
  auto m = std::make_shared<model::Model>();
  m->name = "IED1";
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = "IED1LD0";
  auto lln0 = std::make_unique<model::LogicalNode>();
  lln0->name = "LLN0";
  for (int k = 1; k <= blocks; ++k) {
    model::DataSet ds;
    ds.name = fmt::format("DS{}", k);
    for (int i = 1; i <= kMembers; ++i) {
      ds.entries.push_back({model::ObjectReference(fmt::format("IED1LD0/GGIO{}.AnIn{}", k, i)), FC::MX});
    }
    lln0->dataSets.push_back(std::move(ds));
    model::ReportControl rc;
    rc.name = fmt::format("rcb{}_", k);
    rc.dataSet = fmt::format("DS{}", k);
    rc.buffered = buffered;
    rc.confRev = 1;
    lln0->reportControls.push_back(std::move(rc));
  }
  ld->nodes.push_back(std::move(lln0));
  for (int k = 1; k <= blocks; ++k) {
    auto ln = std::make_unique<model::LogicalNode>();
    ln->name = fmt::format("GGIO{}", k);
    for (int i = 1; i <= kMembers; ++i) ln->objects.push_back(testing::measuredValue(fmt::format("AnIn{}", i)));
    for (int i = 1; i <= kOthers; ++i) ln->objects.push_back(testing::measuredValue(fmt::format("Other{}", i)));
    ld->nodes.push_back(std::move(ln));
  }
  m->devices.push_back(std::move(ld));
  return m;
}

// The mag.f references one Update changes: `perBlock` members of each of
// the first blocks (hits), or objects outside every dataset (misses), 1 000
// in all.
std::vector<model::ObjectReference> changes(int blocks, bool hits) {
  std::vector<model::ObjectReference> out;
  for (int n = 0; static_cast<int>(out.size()) < 1000; ++n) {
    int k = n % blocks + 1;
    int i = n / blocks + 1;
    std::string obj = hits ? fmt::format("AnIn{}", (i - 1) % kMembers + 1) : fmt::format("Other{}", (i - 1) % kOthers + 1);
    out.emplace_back(fmt::format("IED1LD0/GGIO{}.{}.mag.f", k, obj));
  }
  return out;
}

// A server on loopback, optionally with a client that enabled every block
// and counts the reports it receives.
struct Bench {
  Bench(int blocks, bool buffered, bool enable) : nBlocks(blocks) {
    srv = server::New(buildModel(blocks, buffered), {.log = log::Logger(log::Discard())});
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    ln = std::move(*l);
    serving = std::async(std::launch::async, [this] { return srv->Serve(*ln); });
    if (!enable) return;
    mms::Options o;
    o.logger = log::Logger(log::Discard());
    auto c = mms::Dial(Context::WithTimeout(Context(), 10s), fmt::format("127.0.0.1:{}", ln->Port()), o);
    if (!c) return;
    conn = std::move(*c);
    conn->OnInformationReport([this](const mms::InformationReport&) { received.fetch_add(1); });
    std::vector<std::string> items;
    std::vector<Value> values;
    for (int k = 1; k <= blocks; ++k) {
      items.push_back(fmt::format("LLN0${}$rcb{}_01$RptEna", buffered ? "BR" : "RP", k));
      values.push_back(Value::NewBool(true));
    }
    ready = static_cast<bool>(conn->Write(Context::WithTimeout(Context(), 10s), "IED1LD0", items, values));
  }
  ~Bench() {
    conn.reset();
    (void)srv->Close();
    if (serving.valid()) serving.wait();
  }

  // One Update setting every reference; returns the seconds from the end
  // of the function to the return of Update, and adds the CPU time this
  // thread spent in them to cpu (the machine may be shared: wall time then
  // includes waiting for a core).
  double Update(const std::vector<model::ObjectReference>& refs, float v) {
    std::chrono::steady_clock::time_point mid;
    double cpuMid = 0;
    srv->Update([&](server::Tx& tx) {
      for (const auto& r : refs) tx.SetFloat32(r, FC::MX, v);
      cpuMid = threadCPU();
      mid = std::chrono::steady_clock::now();
    });
    auto end = std::chrono::steady_clock::now();
    cpu += threadCPU() - cpuMid;
    return std::chrono::duration<double>(end - mid).count();
  }
  static double threadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  // The evaluation's CPU time per iteration, in microseconds.
  void Report(benchmark::State& state) const {
    state.counters["eval_cpu_us"] = benchmark::Counter(cpu * 1e6, benchmark::Counter::kAvgIterations);
  }
  void WaitFor(int64_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (received.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  int nBlocks;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<net::TCPListener> ln;
  std::future<Status> serving;
  std::unique_ptr<mms::Conn> conn;
  std::atomic<int64_t> received{0};
  bool ready = false;
  double cpu = 0;
};

// 50 enabled unbuffered blocks; 20 members of each change: 50 reports of
// 20 values each.
void BM_DataChange_EnabledHits(benchmark::State& state) {
  Bench b(50, false, true);
  if (!b.ready) return state.SkipWithError("no association");
  auto refs = changes(50, true);
  int64_t expect = 0;
  float v = 0;
  for (auto _ : state) {
    state.SetIterationTime(b.Update(refs, v += 1));
    expect += 50;
    b.WaitFor(expect);
  }
  if (b.received.load() != expect) state.SkipWithError("reports missing");
  b.Report(state);
}
BENCHMARK(BM_DataChange_EnabledHits)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 50 enabled blocks; the 1 000 changes touch no member: matching alone.
void BM_DataChange_EnabledMisses(benchmark::State& state) {
  Bench b(50, false, true);
  if (!b.ready) return state.SkipWithError("no association");
  auto refs = changes(50, false);
  float v = 0;
  for (auto _ : state) state.SetIterationTime(b.Update(refs, v += 1));
  if (b.received.load() != 0) state.SkipWithError("unexpected reports");
  b.Report(state);
}
BENCHMARK(BM_DataChange_EnabledMisses)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 50 buffered blocks nobody enabled: every report is built and buffered
// (the buffers fill and then drop their oldest entry).
void BM_DataChange_BufferedHits(benchmark::State& state) {
  Bench b(50, true, false);
  auto refs = changes(50, true);
  float v = 0;
  for (auto _ : state) state.SetIterationTime(b.Update(refs, v += 1));
  b.Report(state);
}
BENCHMARK(BM_DataChange_BufferedHits)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The cost of matching does not grow with blocks × members: 1 000 changes
// touching no member, with 10, 50 and 200 blocks of 100 members.
void BM_DataChange_MissesByBlocks(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  Bench b(blocks, false, false);
  auto refs = changes(blocks, false);
  float v = 0;
  for (auto _ : state) state.SetIterationTime(b.Update(refs, v += 1));
  b.Report(state);
}
BENCHMARK(BM_DataChange_MissesByBlocks)->Arg(10)->Arg(50)->Arg(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The first evaluation after DataSetsChanged rebuilds the index of 50
// blocks × 100 members: with the datasets of the blocks unchanged (a
// dataset was defined or deleted elsewhere), or with one of them changed
// (its last member replaced). One change, which hits one buffered block.
void BM_DataChange_IndexRebuild(benchmark::State& state) {
  const bool oneChanged = state.range(0) != 0;
  Bench b(50, true, false);
  model::DataSet* ds1 = b.srv->Model()->devices[0]->nodes[0]->DataSet("DS1");
  const model::FCDA members[2] = {ds1->entries.back(), {model::ObjectReference("IED1LD0/GGIO1.Other1"), FC::MX}};
  model::ObjectReference one("IED1LD0/GGIO1.AnIn1.mag.f");
  float v = 0;
  int n = 0;
  for (auto _ : state) {
    std::chrono::steady_clock::time_point mid;
    b.srv->Update([&](server::Tx& tx) {
      if (oneChanged) ds1->entries.back() = members[++n % 2];
      b.srv->DataSetsChanged();
      tx.SetFloat32(one, FC::MX, v += 1);
      mid = std::chrono::steady_clock::now();
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - mid).count());
  }
}
BENCHMARK(BM_DataChange_IndexRebuild)->ArgName("oneChanged")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
