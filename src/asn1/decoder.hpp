// A forward-only, non-copying BER reader.
//
// A Decoder reads the elements of one level of a received buffer. It never
// copies: every content it returns is a window into the buffer, which the
// caller keeps alive and unchanged while it uses them (copy what you keep).
// The usual pattern: Expect the outer tag, make a new Decoder over the
// returned content, then Expect/Optional/PeekIs the members in order.
//
// Errors from reading an identifier, a length or a content read
// "<context> at offset <n>: <fixed error>", where n is the position reached
// when the failure was found, and wrap one of the fixed errors of ber.hpp.
// Peek, PeekIs and a non-matching Optional leave the position unchanged;
// any other failing operation leaves it where the failure was found, and the
// decoder should be abandoned.
//
// Lengths: definite (up to 2^32-1) and indefinite. Indefinite-length
// contents are walked to find their end-of-contents octets, at most 64
// levels deep; definite-length contents are not examined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "asn1/ber.hpp"
#include "base/error.hpp"

namespace ostrel::asn1 {

// One element as read: its tag and a window onto its content octets.
struct TLV {
  Tag tag;
  std::span<const uint8_t> content;
};

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  // True while unread octets remain.
  bool More() const { return off_ < data_.size(); }
  // Position of the next unread octet.
  size_t Offset() const { return off_; }
  // The unread octets.
  std::span<const uint8_t> Rest() const { return data_.subspan(off_); }

  // The next tag, consuming nothing.
  [[nodiscard]] Result<Tag> Peek() const {
    if (off_ < data_.size() && (data_[off_] & 0x1F) != 0x1F) {
      const uint8_t id = data_[off_];
      return Tag{static_cast<Class>(id >> 6), (id & 0x20) != 0, static_cast<uint32_t>(id & 0x1F)};
    }
    return peekSlow();
  }
  // True when Peek succeeds and gives exactly tag.
  bool PeekIs(Tag tag) const;
  // Tag and content of the next element, consumed.
  [[nodiscard]] Result<TLV> ReadTLV() {
    // Most elements have a low tag number and a short definite length.
    const size_t left = data_.size() - off_;
    if (left >= 2) {
      const uint8_t id = data_[off_], len = data_[off_ + 1];
      if ((id & 0x1F) != 0x1F && len < 0x80 && left - 2 >= len) {
        TLV r{Tag{static_cast<Class>(id >> 6), (id & 0x20) != 0, static_cast<uint32_t>(id & 0x1F)},
              data_.subspan(off_ + 2, len)};
        off_ += 2 + size_t{len};
        return r;
      }
    }
    return readTLV(0);
  }
  // Content of the next element, which must carry exactly tag; otherwise
  // "expected <tag>, got <tag>: asn1: unexpected element" (the element is
  // consumed all the same).
  [[nodiscard]] Result<std::span<const uint8_t>> Expect(Tag tag);
  // When the next element carries tag: its content, consumed. Otherwise,
  // also at the end of the data, nullopt with nothing consumed. An
  // unreadable next element is an error.
  [[nodiscard]] Result<std::optional<std::span<const uint8_t>>> Optional(Tag tag);
  // Consumes the next element.
  [[nodiscard]] Status Skip() {
    auto r = ReadTLV();
    if (!r) return Fail(std::move(r).error());
    return {};
  }

 private:
  Result<Tag> peekSlow() const;
  Result<TLV> readTLV(int depth);
  Result<Tag> readTag();

  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

// A decoder at offset 0 of data.
inline Decoder NewDecoder(std::span<const uint8_t> data) { return Decoder(data); }

// The deepest indefinite-length nesting that ReadTLV walks.
inline constexpr int kMaxIndefiniteDepth = 64;

}  // namespace ostrel::asn1
