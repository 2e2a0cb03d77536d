// Walks arbitrary input as BER: every element with ReadTLV, recursively into
// constructed contents, with the primitive decoders on primitive contents.
// Checks that contents stay inside the input, that every failure wraps one
// of the fixed errors, and that an element re-encoded with a definite
// length reads back with the same tag and content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "asn1/ber.hpp"
#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::asn1;

bool fixed(const Error& e) {
  return Is(e, ErrTruncated) || Is(e, ErrMalformedTag) || Is(e, ErrMalformedLength) || Is(e, ErrLengthOverflow) ||
         Is(e, ErrNestingTooDeep) || Is(e, ErrUnexpected) || Is(e, ErrMalformedValue);
}

void primitives(std::span<const uint8_t> c) {
  if (auto r = DecodeInt(c); !r) ostrel::fuzz::Check(Is(r.error(), ErrMalformedValue));
  if (auto r = DecodeUint(c); !r) ostrel::fuzz::Check(Is(r.error(), ErrMalformedValue));
  if (auto r = DecodeBool(c); !r) ostrel::fuzz::Check(Is(r.error(), ErrMalformedValue));
  if (auto r = DecodeFloat(c); !r) ostrel::fuzz::Check(Is(r.error(), ErrMalformedValue));
  if (auto r = DecodeBitString(c); r) {
    ostrel::fuzz::Check(r->Bits().size() + 1 == c.size());
    ostrel::fuzz::Check(r->Length() <= 8 * r->Bits().size());
    for (size_t i = 0; i < r->Length(); i += 7) (void)r->Bit(i);
  } else {
    ostrel::fuzz::Check(Is(r.error(), ErrMalformedValue));
  }
}

void walk(std::span<const uint8_t> data, int depth) {
  Decoder d(data);
  while (d.More()) {
    size_t before = d.Offset();
    auto peek = d.Peek();
    ostrel::fuzz::Check(d.Offset() == before);
    auto r = d.ReadTLV();
    if (!r) {
      ostrel::fuzz::Check(fixed(r.error()));
      ostrel::fuzz::Check(!peek || d.Offset() >= before);
      return;
    }
    ostrel::fuzz::Check(peek && *peek == r->tag);
    ostrel::fuzz::Check(d.Offset() > before && d.Offset() <= data.size());
    ostrel::fuzz::Check(r->content.empty() ||
          (r->content.data() >= data.data() && r->content.data() + r->content.size() <= data.data() + data.size()));

    // Re-encoded with a definite length, it reads back the same.
    auto enc = RawContent(r->tag, r->content).Encode();
    Decoder back(enc);
    auto again = back.ReadTLV();
    ostrel::fuzz::Check(again && again->tag == r->tag && again->content.size() == r->content.size() && !back.More());
    ostrel::fuzz::Check(r->content.empty() || std::memcmp(again->content.data(), r->content.data(), r->content.size()) == 0);

    if (r->tag.constructed) {
      if (depth < 200) walk(r->content, depth + 1);
    } else {
      primitives(r->content);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  walk(in, 0);

  // The reading operations on the same input.
  Decoder d(in);
  if (size > 0) {
    Tag want{static_cast<Class>(data[0] >> 6), (data[0] & 0x20) != 0, static_cast<uint32_t>(data[0] & 0x1F)};
    auto opt = d.Optional(want);
    if (!opt) ostrel::fuzz::Check(fixed(opt.error()));
    auto exp = d.Expect(Tag::Context(1, true));
    if (!exp) ostrel::fuzz::Check(fixed(exp.error()));
    auto skip = d.Skip();
    if (!skip) ostrel::fuzz::Check(fixed(skip.error()));
  }
  return 0;
}
