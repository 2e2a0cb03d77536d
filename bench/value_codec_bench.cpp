// MMS Data codec throughput on a read response of 1,000 mixed values, the
// shape a server sends for a large dataset:
//   confirmed-ResponsePDU [1] { invokeID INTEGER, read [4] { listOfAccessResult [1] { ... } } }
//
// Encode = building the Element tree from the Values + Encode.
// Decode = walking the PDU and decoding every AccessResult into a kept Value.
//
// Heap allocations are counted by replacing the global operator new in this
// program and reported as counters per iteration:
//   encode_allocs   allocations inside Element::Encode (should be 1)
//   build_allocs    allocations building the tree (one per constructed node)
//   decode_allocs   allocations while decoding
//   value_allocs    allocations that the kept Values need in any case (member
//                   lists, payloads beyond the small-string buffer, the result list)
//   extra_allocs    decode_allocs - value_allocs (should be 0)
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "base/time.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"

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
using asn1::Tag;

constexpr Tag kConfirmedResponse = Tag::Context(1, true);
constexpr Tag kReadResponse = Tag::Context(4, true);
constexpr Tag kVariableAccessSpec = Tag::Context(0, true);
constexpr Tag kListOfAccessResult = Tag::Context(1, true);
constexpr int64_t kInvokeID = 4711;
constexpr size_t kValues = 1000;

mms::Value quality(int i) {
  mms::Value q = mms::Value::NewBitString(13);
  if (i % 3 == 0) q.SetBit(1, true);
  if (i % 7 == 0) q.SetBit(12, true);
  return q;
}

// Booleans, floats, bit strings, UTC times and measured-value structures
// {mag {f}, q, t}, in turn.
std::vector<mms::Value> mixedValues() {
  std::vector<mms::Value> v;
  v.reserve(kValues);
  Time t0 = Time::Unix(1709280930, 250000000);
  for (size_t i = 0; i < kValues; ++i) {
    auto n = static_cast<int>(i);
    Time t = t0.Add(std::chrono::milliseconds(37 * n));
    switch (i % 5) {
      case 0:
        v.push_back(mms::Value::NewBool(i % 2 == 0));
        break;
      case 1:
        v.push_back(mms::Value::NewFloat32(230.0f + 0.01f * static_cast<float>(n)));
        break;
      case 2:
        v.push_back(quality(n));
        break;
      case 3:
        v.push_back(mms::Value::NewUTCTime(t, 0x8A));
        break;
      default: {
        std::vector<mms::Value> mag;
        mag.push_back(mms::Value::NewFloat32(50.0f - 0.001f * static_cast<float>(n)));
        std::vector<mms::Value> mv;
        mv.push_back(mms::Value::NewStructure(std::move(mag)));
        mv.push_back(quality(n));
        mv.push_back(mms::Value::NewUTCTime(t, 0x8A));
        v.push_back(mms::Value::NewStructure(std::move(mv)));
        break;
      }
    }
  }
  return v;
}

asn1::Element buildResponse(const std::vector<mms::Value>& values) {
  asn1::Element list = asn1::ConsEmpty(kListOfAccessResult);
  list.Reserve(values.size());
  for (const mms::Value& v : values) mms::AddData(list, v);
  return asn1::Cons(kConfirmedResponse, asn1::IntElem(asn1::TagInteger, kInvokeID),
                    asn1::Cons(kReadResponse, std::move(list)));
}

bool decodeResponse(std::span<const uint8_t> pdu, std::vector<mms::Value>& out) {
  asn1::Decoder top(pdu);
  auto rsp = top.Expect(kConfirmedResponse);
  if (!rsp) return false;
  asn1::Decoder r(*rsp);
  auto id = r.Expect(asn1::TagInteger);
  if (!id || asn1::DecodeInt(*id).value_or(-1) != kInvokeID) return false;
  auto read = r.Expect(kReadResponse);
  if (!read) return false;
  asn1::Decoder rd(*read);
  if (auto access = rd.Optional(kVariableAccessSpec); !access) return false;
  auto list = rd.Expect(kListOfAccessResult);
  if (!list) return false;
  asn1::Decoder ld(*list);
  return mms::DecodeAccessResults(ld, out).has_value();
}

// Allocations that a Value tree needs whoever builds it.
size_t inherentAllocs(const mms::Value& v) {
  static const size_t kSmallString = std::string().capacity();
  if (v.Type() == mms::Type::Array || v.Type() == mms::Type::Structure) {
    size_t n = v.Len() > 0 ? 1 : 0;
    for (const mms::Value& m : v.Children()) n += inherentAllocs(m);
    return n;
  }
  return v.Bytes().size() > kSmallString ? 1 : 0;
}

void BM_EncodeReadResponse(benchmark::State& state) {
  const auto values = mixedValues();
  size_t bytes = 0, encodeAllocs = 0, buildAllocs = 0;
  for (auto _ : state) {
    size_t a0 = gAllocs;
    asn1::Element pdu = buildResponse(values);
    size_t a1 = gAllocs;
    std::vector<uint8_t> out = pdu.Encode();
    size_t a2 = gAllocs;
    buildAllocs += a1 - a0;
    encodeAllocs += a2 - a1;
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double it = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["pdu_bytes"] = static_cast<double>(bytes) / it;
  state.counters["encode_allocs"] = static_cast<double>(encodeAllocs) / it;
  state.counters["build_allocs"] = static_cast<double>(buildAllocs) / it;
}
BENCHMARK(BM_EncodeReadResponse);

void BM_DecodeReadResponse(benchmark::State& state) {
  const auto values = mixedValues();
  const std::vector<uint8_t> pdu = buildResponse(values).Encode();
  size_t valueAllocs = 1;  // the result list
  for (const mms::Value& v : values) valueAllocs += inherentAllocs(v);

  size_t bytes = 0, decodeAllocs = 0;
  for (auto _ : state) {
    std::vector<mms::Value> out;
    size_t a0 = gAllocs;
    bool ok = decodeResponse(pdu, out);
    decodeAllocs += gAllocs - a0;
    if (!ok || out.size() != values.size()) {
      state.SkipWithError("decoding failed");
      break;
    }
    bytes += pdu.size();
    benchmark::DoNotOptimize(out.data());
  }
  const double it = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["pdu_bytes"] = static_cast<double>(pdu.size());
  state.counters["decode_allocs"] = static_cast<double>(decodeAllocs) / it;
  state.counters["value_allocs"] = static_cast<double>(valueAllocs);
  state.counters["extra_allocs"] = static_cast<double>(decodeAllocs) / it - static_cast<double>(valueAllocs);
}
BENCHMARK(BM_DecodeReadResponse);

// The codec's own round trip check, so that a benchmark never measures a
// broken encoder or decoder.
void BM_RoundTripCheck(benchmark::State& state) {
  const auto values = mixedValues();
  const std::vector<uint8_t> pdu = buildResponse(values).Encode();
  for (auto _ : state) {
    std::vector<mms::Value> out;
    if (!decodeResponse(pdu, out) || out != values) {
      state.SkipWithError("round trip changed the values");
      break;
    }
  }
}
BENCHMARK(BM_RoundTripCheck)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
