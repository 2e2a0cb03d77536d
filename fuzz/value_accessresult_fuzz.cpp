// Decodes arbitrary input as a list of MMS AccessResults, one by one and as
// a whole; every decoded result must survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "asn1/decoder.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::span<const uint8_t> in(data, size);

  std::vector<mms::Value> one;
  asn1::Decoder d(in);
  while (d.More()) {
    size_t before = d.Offset();
    auto v = mms::DecodeAccessResult(d);
    if (!v) break;
    ostrel::fuzz::Check(d.Offset() > before);
    one.push_back(std::move(*v));
  }

  std::vector<mms::Value> all;
  asn1::Decoder d2(in);
  auto st = mms::DecodeAccessResults(d2, all);
  ostrel::fuzz::Check(all.size() == one.size());
  for (size_t i = 0; i < all.size(); ++i) ostrel::fuzz::Check(all[i] == one[i]);
  if (st) ostrel::fuzz::Check(!d2.More());

  for (const mms::Value& v : one) {
    (void)v.String();
    auto e = mms::DataElement(v);
    ostrel::fuzz::Check(e.has_value());
    auto wire = e->Encode();
    asn1::Decoder d3(wire);
    auto back = mms::DecodeAccessResult(d3);
    ostrel::fuzz::Check(back.has_value() && !d3.More() && *back == v);
  }
  return 0;
}
