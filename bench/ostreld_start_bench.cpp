// Start-up of ostreld with a large model: the generated single-IED SCD of
// about 170,000 data attributes (bench/tools/scl_gen.hpp, as
// `scl_gen 170000 1` writes it), phase by phase in this process, then the
// whole program from its start until it answers a first read.
//
//   Parse       the file text to SCL records
//   Build       the model of the IED from the records
//   Server      server::New: report blocks and setting groups materialised,
//               the name and node indexes built (as ostreld does it)
//   Index       the indexes alone, on a model the server has completed,
//               the name list of every domain included (the server builds
//               those on a domain's first GetNameList)
//   SimPoints   the simulator's point table
//   FirstRead   ostreld -scl FILE started, a client dials (retrying every
//               millisecond) and reads LLN0.Mod.stVal of the CTRL device;
//               the time from the spawn to the answer, and the program's
//               peak resident set (VmHWM) and CPU time (all its threads)
//               at that moment. On a loaded machine the time exceeds the
//               CPU time by the waits for a core.
//
// The program run is build/ostreld next to build/bench, or $OSTRELD.
//
//   nice build/bench/ostreld_start_bench --benchmark_repetitions=5
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/client.hpp"
#include "procstat.hpp"
#include "ostreld/simulator.hpp"
#include "scl/document.hpp"
#include "scl/model.hpp"
#include "server/access.hpp"
#include "server/server.hpp"
#include "support/process.hpp"
#include "tools/scl_gen.hpp"

namespace {

using namespace ostrel;

constexpr size_t kAttributes = 170'000;

std::string gPath;  // the generated SCD
std::string gText;  // its text
sclgen::Stats gStats;

void setCounters(benchmark::State& state) {
  state.counters["attrs"] = static_cast<double>(gStats.attributes);
  state.counters["ns_per_attr"] = benchmark::Counter(
      static_cast<double>(gStats.attributes),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::unique_ptr<model::Model> buildModel(benchmark::State& state) {
  auto doc = scl::Parse(gText, gPath);
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return nullptr;
  }
  auto m = scl::BuildModel(*doc);
  if (!m) {
    state.SkipWithError(m.error().Text().c_str());
    return nullptr;
  }
  return std::move(*m);
}

// The options ostreld gives the server for this model: as many setting
// groups as the largest SettingControl declares.
server::Options serverOptions(const model::Model& m) {
  server::Options o;
  for (const auto& ld : m.devices) {
    for (const auto& ln : ld->nodes) {
      if (ln->settingControl) o.numOfSG = std::max(o.numOfSG, ln->settingControl->numOfSGs);
    }
  }
  return o;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = scl::Parse(gText, gPath);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc->ieds.data());
  }
  setCounters(state);
}

void BM_Build(benchmark::State& state) {
  auto doc = scl::Parse(gText, gPath);
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto m = scl::BuildModel(*doc);
    if (!m) state.SkipWithError(m.error().Text().c_str());
    state.PauseTiming();
    m->reset();
    state.ResumeTiming();
  }
  setCounters(state);
}

void BM_Server(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<model::Model> m = buildModel(state);
    if (!m) return;
    auto opts = serverOptions(*m);
    state.ResumeTiming();
    auto srv = server::New(m, std::move(opts));
    benchmark::DoNotOptimize(srv.get());
    state.PauseTiming();
    srv.reset();
    m.reset();
    state.ResumeTiming();
  }
  setCounters(state);
}

void BM_Index(benchmark::State& state) {
  std::shared_ptr<model::Model> m = buildModel(state);
  if (!m) return;
  auto srv = server::New(m, serverOptions(*m));  // completes the model
  size_t names = 0;
  for (auto _ : state) {
    auto ix = server::detail::buildIndex(*m);
    names = 0;
    for (const auto& [_, d] : ix->domains) names += d.Names()->Size();
    state.PauseTiming();
    ix.reset();
    state.ResumeTiming();
  }
  state.counters["names"] = static_cast<double>(names);
  setCounters(state);
}

void BM_SimPoints(benchmark::State& state) {
  std::shared_ptr<model::Model> m = buildModel(state);
  if (!m) return;
  auto srv = server::New(m, serverOptions(*m));
  size_t points = 0;
  for (auto _ : state) {
    auto p = ostreld::collectPoints(*m);
    points = p.size();
    state.PauseTiming();
    p = {};
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(points);
  setCounters(state);
}

void BM_FirstRead(benchmark::State& state) {
  const std::string program = bench::ostreldPath();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError(("no " + program + " (set OSTRELD)").c_str());
    return;
  }
  const model::ObjectReference ref("IED001CTRL/LLN0.Mod.stVal");
  double peakKB = 0, cpu = 0;
  for (auto _ : state) {
    const std::string addr = fmt::format("127.0.0.1:{}", testing::FreePort());
    const auto start = std::chrono::steady_clock::now();
    testing::ChildProcess proc(program, {"-scl", gPath, "-addr", addr});
    if (!proc.Started()) {
      state.SkipWithError("spawn failed");
      return;
    }
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      if (!proc.Running()) break;
      auto c = client::Dial(Context::WithTimeout(Context(), std::chrono::seconds(5)), addr);
      if (c) {
        served = (*c)->Read(Context::WithTimeout(Context(), std::chrono::seconds(5)), ref, model::FC::ST).has_value();
        (void)(*c)->Close();
        if (served) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!served) {
      state.SkipWithError(("ostreld did not answer: " + proc.Log()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    peakKB += static_cast<double>(bench::statusField(proc.Pid(), "VmHWM"));
    cpu += bench::cpuMs(proc.Pid());
    proc.Signal(SIGTERM);
    proc.Wait(std::chrono::seconds(10));
  }
  state.counters["peak_rss_MB"] = peakKB / 1024.0 / static_cast<double>(state.iterations());
  state.counters["server_cpu_ms"] = cpu / static_cast<double>(state.iterations());
  setCounters(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  gText = sclgen::Generate(kAttributes, 1, &gStats);
  const char* tmp = std::getenv("TMPDIR");
  gPath = fmt::format("{}/ostreld_start_bench_{}.scd", tmp != nullptr && *tmp != 0 ? tmp : "/tmp", getpid());
  std::ofstream(gPath, std::ios::binary).write(gText.data(), static_cast<std::streamsize>(gText.size()));

  benchmark::RegisterBenchmark("BM_Parse", BM_Parse)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Build", BM_Build)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Server", BM_Server)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("BM_Index", BM_Index)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SimPoints", BM_SimPoints)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_FirstRead", BM_FirstRead)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(gPath.c_str());
  return 0;
}
