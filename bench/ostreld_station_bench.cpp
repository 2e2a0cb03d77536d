// A station in one ostreld: the generated SCD of 100 IEDs of about 2,000
// data attributes each (bench/tools/scl_gen.hpp, as `scl_gen -ieds 100`
// writes it), served with -ied all.
//
//   StationServing  ostreld -ied all started on loopback ports of the
//                   system's choice; the time from the spawn until every
//                   IED has answered a read of its LLN0.Mod.stVal (each
//                   dialled in turn once the table of addresses is out),
//                   and the program's peak resident set (VmHWM), thread
//                   count and CPU time at that moment. Its IEDs hold report
//                   control blocks: the threads are one listener per IED
//                   and a fixed few (timer, simulator, signals, main).
//   Read/station    one read of IED050's LLN0.Mod.stVal against the station
//   Read/single     the same read against an ostreld serving IED050 alone
//                   (-ied IED050) from the same file
//
//   nice build/bench/ostreld_station_bench --benchmark_repetitions=3
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/client.hpp"
#include "procstat.hpp"
#include "support/process.hpp"
#include "tools/scl_gen.hpp"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;

constexpr int kIEDs = 100;
constexpr size_t kPerIED = 2000;

std::string gPath;  // the generated SCD
sclgen::Stats gStats;

Context ctx() { return Context::WithTimeout(Context(), 5s); }

std::string iedName(int i) { return fmt::format("IED{:03}", i); }

model::ObjectReference modRef(const std::string& ied) { return model::ObjectReference(ied + "CTRL/LLN0.Mod.stVal"); }

// The table ostreld prints at start: IED to address; empty until complete.
std::map<std::string, std::string> servedTable(const std::string& log, size_t want) {
  std::map<std::string, std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("IED", 0) != 0 || line.rfind("IED ", 0) == 0) continue;
    std::istringstream cols(line);
    std::string name, addr;
    if (cols >> name >> addr) out[name] = addr;
  }
  if (out.size() < want) out.clear();
  return out;
}

// A running ostreld and the addresses of its IEDs.
struct served {
  std::unique_ptr<testing::ChildProcess> proc;
  std::map<std::string, std::string> addrs;
};

// Starts ostreld with args and waits (polling its output) for the table
// of want IEDs; for a single IED, addr is where it listens.
served start(const std::vector<std::string>& args, size_t want, const std::string& addr = "") {
  served s;
  s.proc = std::make_unique<testing::ChildProcess>(bench::ostreldPath(), args);
  if (!addr.empty()) {
    s.addrs[""] = addr;
    return s;
  }
  testing::PollUntil(
      [&] {
        s.addrs = servedTable(s.proc->Log(), want);
        return !s.addrs.empty() || !s.proc->Running();
      },
      30s, 1ms);
  return s;
}

bool readOnce(client::Client& c, const std::string& ied) {
  return c.Read(ctx(), modRef(ied), model::FC::ST).has_value();
}

void BM_StationServing(benchmark::State& state) {
  const std::string program = bench::ostreldPath();
  if (!std::filesystem::exists(program)) {
    state.SkipWithError(("no " + program + " (set OSTRELD)").c_str());
    return;
  }
  double peakKB = 0, cpu = 0, threads = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    served s = start({"-scl", gPath, "-ied", "all", "-addr", "127.0.0.1:0"}, kIEDs);
    if (s.addrs.size() != kIEDs) {
      state.SkipWithError(("the station did not start: " + s.proc->Log().substr(0, 2000)).c_str());
      return;
    }
    for (const auto& [ied, addr] : s.addrs) {
      auto c = client::Dial(ctx(), addr);
      if (!c || !readOnce(**c, ied)) {
        state.SkipWithError(("no answer from " + ied).c_str());
        return;
      }
      (void)(*c)->Close();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    peakKB += static_cast<double>(bench::statusField(s.proc->Pid(), "VmHWM"));
    threads += static_cast<double>(bench::statusField(s.proc->Pid(), "Threads"));
    cpu += bench::cpuMs(s.proc->Pid());
    s.proc->Signal(SIGTERM);
    s.proc->Wait(10s);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ieds"] = kIEDs;
  state.counters["attrs"] = static_cast<double>(gStats.attributes);
  state.counters["peak_rss_MB"] = peakKB / 1024.0 / n;
  state.counters["threads"] = threads / n;
  state.counters["server_cpu_ms"] = cpu / n;
}

// The station (or the single IED) for the read benchmarks, started once.
served& readTarget(bool station) {
  static served st = start({"-scl", gPath, "-ied", "all", "-addr", "127.0.0.1:0"}, kIEDs);
  static const std::string singleAddr = fmt::format("127.0.0.1:{}", testing::FreePort());
  static served one = start({"-scl", gPath, "-ied", iedName(50), "-addr", singleAddr}, 1, singleAddr);
  return station ? st : one;
}

void BM_Read(benchmark::State& state) {
  const bool station = state.range(0) == 1;
  served& s = readTarget(station);
  const std::string ied = iedName(50);
  const std::string addr = station ? (s.addrs.count(ied) ? s.addrs.at(ied) : "") : s.addrs.at("");
  std::unique_ptr<client::Client> c;
  testing::PollUntil(
      [&] {
        auto d = client::Dial(ctx(), addr);
        if (d) c = std::move(*d);
        return c != nullptr;
      },
      30s, 1ms);
  if (!c) {
    state.SkipWithError(("cannot dial " + addr).c_str());
    return;
  }
  for (auto _ : state) {
    if (!readOnce(*c, ied)) {
      state.SkipWithError("read failed");
      return;
    }
  }
  (void)c->Close();
  state.SetLabel(station ? "station" : "single");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string text = sclgen::Generate(kIEDs * kPerIED, kIEDs, &gStats);
  const char* tmp = std::getenv("TMPDIR");
  gPath = fmt::format("{}/ostreld_station_bench_{}.scd", tmp != nullptr && *tmp != 0 ? tmp : "/tmp", getpid());
  std::ofstream(gPath, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));

  benchmark::RegisterBenchmark("BM_StationServing", BM_StationServing)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_Read", BM_Read)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The processes of the read benchmarks end with the program's statics.
  std::remove(gPath.c_str());
  return 0;
}
