// Decodes arbitrary input as an MMS TypeSpecification. A decoded type must
// encode again and decode to an equal type, and its default value (bounded
// in size by the decoder) must be buildable and encodable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "asn1/decoder.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  auto t = mms::DecodeTypeSpec(std::span<const uint8_t>(data, size));
  if (!t) return 0;

  auto e = t->BER();
  ostrel::fuzz::Check(e.has_value());
  auto wire = e->Encode();
  auto back = mms::DecodeTypeSpec(wire);
  ostrel::fuzz::Check(back.has_value() && *back == *t);

  mms::Value v = t->DefaultValue();
  ostrel::fuzz::Check(v.Present() && v.Type() == t->kind);
  auto de = mms::DataElement(v);
  ostrel::fuzz::Check(de.has_value());
  auto dw = de->Encode();
  asn1::Decoder d(dw);
  auto dv = mms::DecodeData(d);
  ostrel::fuzz::Check(dv.has_value() && *dv == v);
  return 0;
}
