// GOOSE codec speed on a frame of 20 dataset members, the size of a typical
// protection dataset: five each of stVal (boolean), q (13-bit quality), t
// (UtcTime) and mag.f (float), tagged, 236 octets.
//
//   DecodeFrame    the whole frame into a kept Frame (target: 1 M frames/s
//                  on one core)
//   DecodeHeader   only the Ethernet and GOOSE headers (a subscriber's
//                  test before it decodes what it may not want)
//   EncodeFrame    a publisher's retransmission into a reused buffer
//   SubscriberPath decoding plus the stream tracking of one frame
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "goose/fakes.hpp"
#include "goose/frame.hpp"
#include "goose/tracker.hpp"
#include "value/value.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::goose;

constexpr size_t kMembers = 20;

// The tests' sample stream, with a dataset of 20 members.
Frame sampleFrame() {
  Frame f = goose::testing::SampleFrame(17, 4);
  f.vlan = VLAN{4, false, 5};
  Time t = Time::Unix(1709284960, 250000000);
  f.pdu.allData.clear();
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

void frameCounters(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeFrame(benchmark::State& state) {
  const Frame want = sampleFrame();
  const std::vector<uint8_t> wire = *EncodeFrame(want);
  if (auto f = DecodeFrame(wire); !f || !(*f == want)) {
    state.SkipWithError("the frame does not read back");
    return;
  }
  for (auto _ : state) {
    auto f = DecodeFrame(wire);
    benchmark::DoNotOptimize(f);
  }
  frameCounters(state, wire.size());
}
BENCHMARK(BM_DecodeFrame);

void BM_DecodeHeader(benchmark::State& state) {
  const std::vector<uint8_t> wire = *EncodeFrame(sampleFrame());
  for (auto _ : state) {
    auto h = DecodeHeader(wire);
    benchmark::DoNotOptimize(h);
  }
  frameCounters(state, wire.size());
}
BENCHMARK(BM_DecodeHeader);

void BM_EncodeFrame(benchmark::State& state) {
  Frame f = sampleFrame();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    ++f.pdu.sqNum;
    out.clear();
    if (!AppendFrame(out, f)) {
      state.SkipWithError("encoding failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  frameCounters(state, out.size());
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
  size_t i = 0;
  for (auto _ : state) {
    auto h = DecodeHeader(wires[i % wires.size()]);
    auto p = DecodePdu(h->apdu);
    auto frame = std::make_shared<Frame>(std::move(h->frame));
    frame->pdu = std::move(*p);
    auto ev = tracker.OnFrame(std::move(frame), now);
    benchmark::DoNotOptimize(ev);
    ++i;
  }
  frameCounters(state, wires[0].size());
}
BENCHMARK(BM_SubscriberPath);

}  // namespace

BENCHMARK_MAIN();
