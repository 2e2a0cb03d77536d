// Loading a large generated SCD: the XML parse alone, the SCL records,
// building the models, and the whole load as the server does it.
//
// Two documents of about 200,000 data attributes (members of structures
// included) come from the generator of bench/tools/scl_gen.hpp: one with 50
// IEDs sharing the templates (a substation SCD; "all IEDs" builds each of
// them) and one with a single IED holding them all (the server's case:
// LoadModel builds one model of 200,000 attributes).
//
// Memory is measured before the timed runs, in this fresh process: the peak
// growth of the heap (every operator new and every pugixml allocation is
// counted while a measurement runs) and of the resident set (VmHWM after a
// reset through /proc/self/clear_refs). Both are reported per data
// attribute built.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "scl/document.hpp"
#include "scl/model.hpp"
#include "tools/scl_gen.hpp"

namespace {

// ---- Heap accounting -------------------------------------------------------

std::atomic<bool> gCounting{false};
std::atomic<int64_t> gCur{0};
std::atomic<int64_t> gPeak{0};

void noteAlloc(void* p) {
  if (p == nullptr || !gCounting.load(std::memory_order_relaxed)) return;
  auto n = static_cast<int64_t>(malloc_usable_size(p));
  int64_t c = gCur.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t pk = gPeak.load(std::memory_order_relaxed);
  while (c > pk && !gPeak.compare_exchange_weak(pk, c, std::memory_order_relaxed)) {
  }
}

void noteFree(void* p) {
  if (p == nullptr || !gCounting.load(std::memory_order_relaxed)) return;
  gCur.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

void* countedMalloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  noteAlloc(p);
  return p;
}

void countedFree(void* p) {
  noteFree(p);
  std::free(p);
}

void* countedNew(size_t n) {
  void* p = countedMalloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* countedAlignedNew(size_t n, std::align_val_t al) {
  auto a = static_cast<size_t>(al);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}

}  // namespace

void* operator new(size_t n) { return countedNew(n); }
void* operator new[](size_t n) { return countedNew(n); }
void* operator new(size_t n, std::align_val_t al) { return countedAlignedNew(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return countedAlignedNew(n, al); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { countedFree(p); }

namespace {

using namespace ostrel;

constexpr size_t kAttributes = 200'000;

struct Doc {
  std::string path;
  sclgen::Stats stats;
  std::vector<std::string> ieds;
  // Measured once, before the timed runs.
  double heapPerAttr = 0;
  double rssPerAttr = 0;
  double modelPerAttr = 0;
};

Doc gSCD;    // 50 IEDs
Doc gOne;    // one IED

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// kB of a field of /proc/self/status.
int64_t statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  return -1;
}

size_t countAttrs(const model::DataAttribute& a) {
  size_t n = 1;
  for (const auto& c : a.children) n += countAttrs(c);
  return n;
}
size_t countAttrs(const model::DataObject& o) {
  size_t n = 0;
  for (const auto& a : o.attributes) n += countAttrs(a);
  for (const auto& s : o.objects) n += countAttrs(*s);
  return n;
}
size_t countAttrs(const model::Model& m) {
  size_t n = 0;
  for (const auto& d : m.devices) {
    for (const auto& ln : d->nodes) {
      for (const auto& o : ln->objects) n += countAttrs(*o);
    }
  }
  return n;
}

// Parses the file and builds every IED of it (or, for the one-IED
// document, LoadModel), as a loader would; the models are returned so that
// freeing them stays out of the time.
std::vector<std::unique_ptr<model::Model>> loadAll(const Doc& d) {
  std::vector<std::unique_ptr<model::Model>> out;
  if (d.ieds.size() == 1) {
    auto m = scl::LoadModel(d.path);
    if (!m) throw std::runtime_error(m.error().Text());
    out.push_back(std::move(*m));
    return out;
  }
  auto doc = scl::ParseFile(d.path);
  if (!doc) throw std::runtime_error(doc.error().Text());
  for (const std::string& name : d.ieds) {
    auto m = scl::BuildModel(*doc, {.ied = name});
    if (!m) throw std::runtime_error(m.error().Text());
    out.push_back(std::move(*m));
  }
  return out;
}

size_t countAttrs(const std::vector<std::unique_ptr<model::Model>>& models) {
  size_t n = 0;
  for (const auto& m : models) n += countAttrs(*m);
  return n;
}

// Peak growth of heap and resident set during one load, per attribute; the
// models are kept until the peak has been read, as a loader keeps them.
void measureMemory(Doc& d) {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    std::fputs("5", f);
    std::fclose(f);
  }
  int64_t rssBefore = statusKB("VmRSS");
  gCur = 0;
  gPeak = 0;
  gCounting = true;
  auto models = loadAll(d);
  // What stays is the models alone: the records and the DOM are gone.
  d.modelPerAttr = static_cast<double>(gCur.load());
  gCounting = false;
  int64_t hwm = statusKB("VmHWM");
  size_t attrs = countAttrs(models);
  if (attrs != d.stats.attributes) {
    std::fprintf(stderr, "scl_load_bench: built %zu attributes, the generator counted %zu\n", attrs,
                 d.stats.attributes);
  }
  d.heapPerAttr = static_cast<double>(gPeak.load()) / static_cast<double>(attrs);
  d.modelPerAttr /= static_cast<double>(attrs);
  d.rssPerAttr = f == nullptr || rssBefore < 0 || hwm < 0
                     ? -1
                     : static_cast<double>(hwm - rssBefore) * 1024.0 / static_cast<double>(attrs);
}

Doc makeDoc(int ieds, const char* name) {
  Doc d;
  std::string text = sclgen::Generate(kAttributes, ieds, &d.stats);
  for (size_t i = 0; i < d.stats.ieds; ++i) d.ieds.push_back(fmt::format("IED{:03}", i + 1));
  const char* tmp = std::getenv("TMPDIR");
  d.path = fmt::format("{}/scl_load_bench_{}_{}.scd", tmp != nullptr && *tmp != 0 ? tmp : "/tmp", name, getpid());
  std::ofstream(d.path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return d;
}

void setCounters(benchmark::State& state, const Doc& d, size_t attrs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.stats.bytes));
  state.counters["attrs"] = static_cast<double>(attrs);
  state.counters["ns_per_attr"] =
      benchmark::Counter(static_cast<double>(attrs), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// The XML parse alone: the DOM as the SCL reader builds it, from a copy of
// the file text.
void BM_XMLParse(benchmark::State& state, const Doc* d) {
  std::string text = readFile(d->path);
  for (auto _ : state) {
    std::string buf = text;
    pugi::xml_document doc;
    auto res = doc.load_buffer_inplace(buf.data(), buf.size() + 1, scl::detail::xmlParseOptions, pugi::encoding_utf8);
    if (!res) state.SkipWithError(res.description());
    benchmark::DoNotOptimize(doc.first_child());
  }
  setCounters(state, *d, d->stats.attributes);
}

// Parse: the text to SCL records.
void BM_Parse(benchmark::State& state, const Doc* d) {
  std::string text = readFile(d->path);
  for (auto _ : state) {
    auto doc = scl::Parse(text, d->path);
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc->ieds.data());
  }
  setCounters(state, *d, d->stats.attributes);
}

// BuildModel of every IED from parsed records.
void BM_Build(benchmark::State& state, const Doc* d) {
  auto doc = scl::ParseFile(d->path);
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  size_t attrs = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<model::Model>> models;
    for (const std::string& name : d->ieds) {
      auto m = scl::BuildModel(*doc, {.ied = name});
      if (!m) {
        state.SkipWithError(m.error().Text().c_str());
        return;
      }
      models.push_back(std::move(*m));
    }
    state.PauseTiming();
    attrs = countAttrs(models);
    models.clear();
    state.ResumeTiming();
  }
  setCounters(state, *d, attrs);
}

// The whole load from the file: ParseFile and BuildModel of every IED (for
// the one-IED document that is LoadModel).
void BM_Load(benchmark::State& state, const Doc* d) {
  size_t attrs = 0;
  for (auto _ : state) {
    auto models = loadAll(*d);
    state.PauseTiming();
    attrs = countAttrs(models);
    models.clear();
    state.ResumeTiming();
  }
  setCounters(state, *d, attrs);
  state.counters["peak_heap_B_per_attr"] = d->heapPerAttr;
  state.counters["peak_rss_B_per_attr"] = d->rssPerAttr;
  state.counters["model_B_per_attr"] = d->modelPerAttr;
  state.counters["file_MB"] = static_cast<double>(d->stats.bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pugi::set_memory_management_functions(countedMalloc, countedFree);
  gSCD = makeDoc(50, "scd");
  gOne = makeDoc(1, "ied");
  malloc_trim(0);
  measureMemory(gOne);
  malloc_trim(0);
  measureMemory(gSCD);
  malloc_trim(0);

  for (const auto& [name, d] : {std::pair{"50IEDs", &gSCD}, std::pair{"1IED", &gOne}}) {
    benchmark::RegisterBenchmark(fmt::format("BM_XMLParse/{}", name).c_str(), BM_XMLParse, d)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Parse/{}", name).c_str(), BM_Parse, d)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Build/{}", name).c_str(), BM_Build, d)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("BM_Load/{}", name).c_str(), BM_Load, d)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(gSCD.path.c_str());
  std::remove(gOne.path.c_str());
  return 0;
}
