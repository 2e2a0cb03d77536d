// Decodes arbitrary input as MMS Data. A decoded value must encode again,
// and decoding that encoding must give the same value and re-encode to the
// same octets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ostrel::asn1::Decoder d(std::span<const uint8_t>(data, size));
  auto v = mms::DecodeData(d);
  if (!v) return 0;
  (void)v->String();

  auto e = mms::DataElement(*v);
  ostrel::fuzz::Check(e.has_value());
  auto wire = e->Encode();
  ostrel::fuzz::Check(wire.size() == e->Size());

  asn1::Decoder d2(wire);
  auto back = mms::DecodeData(d2);
  ostrel::fuzz::Check(back.has_value() && !d2.More());
  ostrel::fuzz::Check(*back == *v);
  ostrel::fuzz::Check(back->Type() == v->Type());

  auto e2 = mms::DataElement(*back);
  ostrel::fuzz::Check(e2.has_value());
  ostrel::fuzz::Check(e2->Encode() == wire);

  // Built in place inside a list, the same octets.
  asn1::Element list = asn1::ConsEmpty(asn1::Tag::Context(1));
  mms::AddData(list, *v);
  auto listWire = list.Encode();
  ostrel::fuzz::Check(listWire.size() >= wire.size() &&
        std::equal(wire.begin(), wire.end(), listWire.end() - static_cast<std::ptrdiff_t>(wire.size())));
  return 0;
}
