/*
 * Walks received BER with a single moving offset. The inline fast paths of Peek and ReadTLV handle
 * low tag numbers and short lengths, and what they cannot settle lands in readTag and readTLV
 * here. Expect and Optional sit on top of ReadTLV and differ in when they look at the tag: Expect
 * after consuming the element, Optional before.
 */
#include "asn1/decoder.hpp"

namespace ostrel::asn1 {

namespace {

// Errors are rare; keep their construction out of the reading paths.
[[gnu::cold, gnu::noinline]] Error failAt(const char* context, size_t off, const Error& cause) {
  return Wrapf(cause, "{} at offset {}", context, off);
}

// In-band marker for the 0x80 length octet. With a 64-bit size_t no four-octet length can equal
// it.
constexpr size_t kIndefinite = ~size_t{0};

}  // namespace

Result<Tag> Decoder::readTag() {
  const size_t n = data_.size();
  if (off_ >= n) return Fail(failAt("reading tag", off_, ErrTruncated));
  uint8_t b = data_[off_++];
  Tag t{static_cast<Class>(b >> 6), (b & 0x20) != 0, static_cast<uint32_t>(b & 0x1F)};
  if (t.number != 0x1F) return t;
  // High tag number: base-128 groups, most significant first. A 32-bit
  // number needs at most five.
  uint64_t num = 0;
  // For example BF 81 00 gives class 2, constructed, number 1 << 7 | 0 = 128.
  for (int i = 0;; ++i) {
    if (i == 5) return Fail(failAt("tag number too large", off_, ErrMalformedTag));
    if (off_ >= n) return Fail(failAt("reading tag", off_, ErrTruncated));
    b = data_[off_++];
    num = num << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  // Five groups carry 35 bits; a number beyond 32 bits would alias a
  // smaller tag if it were cut down.
  if (num > 0xFFFFFFFFu) return Fail(failAt("tag number too large", off_, ErrMalformedTag));
  t.number = static_cast<uint32_t>(num);
  return t;
}

Result<TLV> Decoder::readTLV(int depth) {
  // Depth grows by one for each enclosing indefinite element, so this bounds the recursion that
  // received data can cause.
  if (depth > kMaxIndefiniteDepth) return Fail(failAt("reading element", off_, ErrNestingTooDeep));
  auto tag = readTag();
  if (!tag) return Fail(std::move(tag).error());

  const size_t n = data_.size();
  if (off_ >= n) return Fail(failAt("reading length", off_, ErrTruncated));
  size_t len = data_[off_++];
  if (len == 0x80) {
    len = kIndefinite;
  } else if (len > 0x80) {
    size_t k = len & 0x7F;
    if (k > 4) return Fail(failAt("reading length", off_, ErrLengthOverflow));
    // off_ never passes n, so the subtraction cannot wrap; off_ + k is avoided here for the same
    // reason. Octets 82 01 00 give k = 2 and a length of 256.
    if (n - off_ < k) return Fail(failAt("reading length", off_, ErrTruncated));
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | data_[off_++];
  }

  if (len == kIndefinite) {
    if (!tag->constructed) return Fail(failAt("indefinite length on primitive", off_, ErrMalformedLength));
    size_t start = off_;
    for (;;) {
      // Tested between inner elements, so zero octets inside a definite content do not end the
      // walk. The window stops before the two zeros, which are consumed but not returned.
      if (n - off_ >= 2 && data_[off_] == 0 && data_[off_ + 1] == 0) {
        TLV r{*tag, data_.subspan(start, off_ - start)};
        off_ += 2;
        return r;
      }
      // The inner result is dropped; the call serves to move off_ past the element. It consumes at
      // least two octets or fails, so the loop ends.
      auto inner = readTLV(depth + 1);
      if (!inner) return Fail(std::move(inner).error());
    }
  }

  if (n - off_ < len) return Fail(failAt("reading content", off_, ErrTruncated));
  TLV r{*tag, data_.subspan(off_, len)};
  off_ += len;
  return r;
}

Result<Tag> Decoder::peekSlow() const {
  // Copies the span and offset, not the octets, so the probe can advance while this decoder stays
  // put.
  Decoder probe = *this;
  return probe.readTag();
}

bool Decoder::PeekIs(Tag tag) const {
  auto t = Peek();
  return t && *t == tag;
}

Result<std::span<const uint8_t>> Decoder::Expect(Tag tag) {
  auto r = ReadTLV();
  if (!r) return Fail(std::move(r).error());
  if (r->tag != tag) {
    return Fail(Wrapf(ErrUnexpected, "expected {}, got {}", tag.String(), r->tag.String()));
  }
  return r->content;
}

Result<std::optional<std::span<const uint8_t>>> Decoder::Optional(Tag tag) {
  if (!More()) return std::optional<std::span<const uint8_t>>();
  auto t = Peek();
  if (!t) return Fail(std::move(t).error());
  if (*t != tag) return std::optional<std::span<const uint8_t>>();
  auto r = ReadTLV();
  if (!r) return Fail(std::move(r).error());
  return std::optional<std::span<const uint8_t>>(r->content);
}

}  // namespace ostrel::asn1
