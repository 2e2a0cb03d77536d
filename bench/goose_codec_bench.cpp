// GOOSE codec speed on a frame of 20 dataset members, the size of a typical
// protection dataset: five each of stVal (boolean), q (13-bit quality), t
// (UtcTime) and mag.f (float), tagged, about 300 octets.
//
//   DecodeFrame    the whole frame into a kept Frame (target: 1 M frames/s
//                  on one core)
//   DecodeHeader   only the Ethernet and GOOSE headers (a subscriber's
//                  test before it decodes what it may not want)
//   EncodeFrame    a publisher's retransmission into a reused buffer
//   SubscriberPath decoding plus the stream tracking of one frame
//
// Heap allocations are counted by replacing the global operator new in this
// program and reported per frame (allocs).
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "goose/frame.hpp"
#include "goose/tracker.hpp"
#include "value/value.hpp"

namespace {

size_t gAllocs = 0;

void* countedAlloc(size_t n) {
  ++gAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace ostrel;
using namespace ostrel::goose;

constexpr size_t kMembers = 20;

Frame sampleFrame() {
  Frame f;
  f.dst = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  f.src = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  f.vlan = VLAN{4, false, 5};
  f.appID = 0x3001;
  f.pdu.gocbRef = "IED1PROT/LLN0$GO$TripGCB";
  f.pdu.timeAllowedToLive = 2000;
  f.pdu.datSet = "IED1PROT/LLN0$TripDS";
  f.pdu.goID = "IED1_TRIP";
  Time t = Time::Unix(1709284960, 250000000);
  f.pdu.t = mms::Value::NewUTCTime(t, 0x8A);
  f.pdu.stNum = 17;
  f.pdu.sqNum = 4;
  f.pdu.confRev = 3;
  for (size_t i = 0; i < kMembers; ++i) {
    auto n = static_cast<int>(i);
    switch (i % 4) {
      case 0:
        f.pdu.allData.push_back(mms::Value::NewBool(i % 8 == 0));
        break;
      case 1: {
        mms::Value q = mms::Value::NewBitString(13);
        if (i % 3 == 0) q.SetBit(1, true);
        f.pdu.allData.push_back(q);
        break;
      }
      case 2:
        f.pdu.allData.push_back(mms::Value::NewUTCTime(t.Add(std::chrono::milliseconds(n)), 0x8A));
        break;
      default:
        f.pdu.allData.push_back(mms::Value::NewFloat32(230.0f + 0.5f * static_cast<float>(n)));
        break;
    }
  }
  f.pdu.numDatSetEntries = kMembers;
  return f;
}

void frameCounters(benchmark::State& state, size_t bytes, size_t allocs) {
  const double it = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  state.counters["allocs"] = static_cast<double>(allocs) / it;
}

void BM_DecodeFrame(benchmark::State& state) {
  const Frame want = sampleFrame();
  const std::vector<uint8_t> wire = *EncodeFrame(want);
  if (auto f = DecodeFrame(wire); !f || !(*f == want)) {
    state.SkipWithError("the frame does not read back");
    return;
  }
  size_t allocs = 0;
  for (auto _ : state) {
    size_t a0 = gAllocs;
    auto f = DecodeFrame(wire);
    allocs += gAllocs - a0;
    benchmark::DoNotOptimize(f);
  }
  frameCounters(state, wire.size(), allocs);
}
BENCHMARK(BM_DecodeFrame);

void BM_DecodeHeader(benchmark::State& state) {
  const std::vector<uint8_t> wire = *EncodeFrame(sampleFrame());
  size_t allocs = 0;
  for (auto _ : state) {
    size_t a0 = gAllocs;
    auto h = DecodeHeader(wire);
    allocs += gAllocs - a0;
    benchmark::DoNotOptimize(h);
  }
  frameCounters(state, wire.size(), allocs);
}
BENCHMARK(BM_DecodeHeader);

void BM_EncodeFrame(benchmark::State& state) {
  Frame f = sampleFrame();
  std::vector<uint8_t> out;
  size_t allocs = 0;
  for (auto _ : state) {
    ++f.pdu.sqNum;
    out.clear();
    size_t a0 = gAllocs;
    if (!AppendFrame(out, f)) {
      state.SkipWithError("encoding failed");
      break;
    }
    allocs += gAllocs - a0;
    benchmark::DoNotOptimize(out.data());
  }
  frameCounters(state, out.size(), allocs);
}
BENCHMARK(BM_EncodeFrame);

void BM_SubscriberPath(benchmark::State& state) {
  Frame f = sampleFrame();
  std::vector<std::vector<uint8_t>> wires;
  for (uint32_t sq = 0; sq < 64; ++sq) {
    f.pdu.sqNum = sq;
    wires.push_back(*EncodeFrame(f));
  }
  Tracker tracker;
  Time now = Time::Unix(1'700'000'000);
  size_t i = 0, allocs = 0;
  for (auto _ : state) {
    size_t a0 = gAllocs;
    auto h = DecodeHeader(wires[i % wires.size()]);
    auto p = DecodePdu(h->apdu);
    auto frame = std::make_shared<const Frame>(Frame{h->dst, h->src, h->vlan, h->appID, h->reserved1, h->reserved2,
                                                     std::move(*p)});
    auto ev = tracker.OnFrame(std::move(frame), now);
    allocs += gAllocs - a0;
    benchmark::DoNotOptimize(ev);
    ++i;
  }
  frameCounters(state, wires[0].size(), allocs);
}
BENCHMARK(BM_SubscriberPath);

}  // namespace

BENCHMARK_MAIN();
