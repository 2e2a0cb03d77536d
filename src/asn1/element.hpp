// Encoding trees.
//
// Every PDU above the session layer is built as a tree of Element values and
// serialised once, with definite lengths in the shortest form, into one
// buffer of exactly the final size.
//
// Ownership: an element is built by one owner, encoded once and then
// dropped. Content handed to Prim, RawContent, Verbatim and BitStringElem is
// referenced, not copied: the caller keeps it alive and unchanged until the
// element has been encoded (mind short strings, whose characters live inside
// the string object). Small computed contents (integers, booleans, floating
// point, object identifiers, the unused-bits octet of a bit string) are held
// inside the element without a heap allocation. Elements are move-only, so
// that a tree is never deep-copied by accident.
//
// Sizes are kept up to date as the tree is built (each node's content size
// is computed once, from its children's sizes when they are added), so Size
// costs nothing and Encode writes straight through.
#pragma once

#include <cstddef>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "asn1/ber.hpp"
#include "asn1/primitives.hpp"

namespace ostrel::asn1 {

class Element {
 public:
  // The identifier. Whether the content is primitive octets or children is
  // fixed by the constructor that built the element (Cons forces the
  // constructed flag on); a verbatim element ignores it.
  Tag tag;

  // An empty primitive [UNIVERSAL 0].
  Element() noexcept : tag{}, kind_(Kind::Prim), owned_(false), prefixLen_(0), prefix_{}, ext_(nullptr), len_(0) {}
  Element(Element&& o) noexcept
      : tag(o.tag),
        kind_(o.kind_),
        owned_(o.owned_),
        prefixLen_(o.prefixLen_),
        ext_(o.ext_),
        len_(o.len_),
        children_(std::move(o.children_)) {
    std::memcpy(prefix_, o.prefix_, sizeof prefix_);
    o.owned_ = false;
    o.ext_ = nullptr;
  }
  Element& operator=(Element&& o) noexcept;
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  ~Element() {
    if (owned_) release();
  }

  // Appends child to the children of this constructed element and returns
  // this element. An absent child is skipped.
  Element& Add(Element&& child) {
    assert(kind_ == Kind::Cons && "Add on an element that is not constructed");
    len_ += child.Size();
    children_.push_back(std::move(child));
    return *this;
  }
  Element& Add(std::optional<Element>&& child) {
    if (child) Add(std::move(*child));
    return *this;
  }
  // Appends the element that make() returns, built in place among the
  // children rather than moved there (make() returns an Element by value).
  // For loops that add many small children.
  template <class F>
  Element& AddWith(F&& make) {
    assert(kind_ == Kind::Cons && "Add on an element that is not constructed");
    // The conversion yields a prvalue, which initialises the new slot itself.
    struct InPlace {
      F& f;
      operator Element() const { return f(); }
    };
    const Element& e = children_.emplace_back(InPlace{make});
    len_ += e.Size();
    return *this;
  }
  // Reserves room for n children, so that adding them costs no further
  // allocation.
  Element& Reserve(size_t n) {
    children_.reserve(children_.size() + n);
    return *this;
  }

  // Octets of the content: the raw content, the primitive content, or the
  // sum of the children's sizes. For a verbatim element, the whole encoding.
  size_t ContentSize() const { return kind_ == Kind::Prim ? prefixLen_ + len_ : len_; }
  // Octets of the whole element: identifier, length and content.
  size_t Size() const {
    if (kind_ == Kind::Verbatim) return len_;
    size_t c = ContentSize();
    return TagSize(tag.number) + LengthSize(c) + c;
  }
  // Appends the encoding to dst.
  void Append(std::vector<uint8_t>& dst) const;
  // The encoding, in one allocation of exactly Size() octets.
  [[nodiscard]] std::vector<uint8_t> Encode() const;

  // The children of a constructed element (empty otherwise, also for a
  // generated one).
  std::span<const Element> Children() const { return children_; }
  bool IsRaw() const { return kind_ == Kind::Raw; }
  bool IsVerbatim() const { return kind_ == Kind::Verbatim; }
  bool IsGenerated() const { return kind_ == Kind::Generated; }

  // Writes exactly Size() octets at p and returns p + Size().
  uint8_t* Write(uint8_t* p) const;

 private:
  enum class Kind : uint8_t { Prim, Cons, Raw, Verbatim, Generated };
  static constexpr size_t kInline = 13;

  friend Element Prim(Tag, std::span<const uint8_t>);
  friend Element PrimCopy(Tag, std::span<const uint8_t>);
  friend Element ConsEmpty(Tag);
  friend Element RawContent(Tag, std::span<const uint8_t>);
  friend Element Verbatim(std::span<const uint8_t>);
  friend Element IntElem(Tag, int64_t);
  friend Element UintElem(Tag, uint64_t);
  friend Element BoolElem(Tag, bool);
  friend Element BitStringElem(Tag, const BitString&);
  friend Element Float32Elem(Tag, float);
  friend Element Float64Elem(Tag, double);
  friend Element OIDElem(std::span<const uint32_t>);
  friend Element Generated(Tag, size_t, const void*, void (*)(const void*, std::span<uint8_t>));

  Element(Tag t, Kind k) noexcept : tag(t), kind_(k), owned_(false), prefixLen_(0), ext_(nullptr), len_(0) {}
  void release() noexcept;

  Kind kind_;
  // ext_ is a new[] buffer owned by this element (a large PrimCopy).
  bool owned_;
  // A primitive's content is prefix_[0..prefixLen_) followed by ext_[0..len_).
  // A generated element keeps its writer in prefix_ and its source in ext_.
  uint8_t prefixLen_;
  uint8_t prefix_[kInline];
  const uint8_t* ext_;
  // Prim: octets at ext_; Raw: the raw content; Verbatim: the whole
  // encoding; Cons: the sum of the children's sizes; Generated: the
  // content size.
  size_t len_;
  std::vector<Element> children_;
};

// A primitive element whose content is referenced, not copied.
[[nodiscard]] inline Element Prim(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Prim);
  e.ext_ = content.data();
  e.len_ = content.size();
  return e;
}
[[nodiscard]] inline Element Prim(Tag tag, std::string_view content) {
  return Prim(tag, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}
// A primitive element holding a copy of a computed content (inline when it
// is small, else in one allocation of its own).
[[nodiscard]] Element PrimCopy(Tag tag, std::span<const uint8_t> content);

// A constructed element without children yet (the constructed flag forced on).
[[nodiscard]] inline Element ConsEmpty(Tag tag) {
  tag.constructed = true;
  return Element(tag, Element::Kind::Cons);
}

// A constructed element (the constructed flag forced on) of the given
// children, each an Element or a std::optional<Element>; absent ones are
// skipped. Children are moved in.
template <class... C>
  requires((std::is_same_v<std::remove_cvref_t<C>, Element> ||
            std::is_same_v<std::remove_cvref_t<C>, std::optional<Element>>) && ...)
[[nodiscard]] Element Cons(Tag tag, C&&... children) {
  Element e = ConsEmpty(tag);
  if constexpr (sizeof...(C) > 0) {
    e.Reserve(sizeof...(C));
    (e.Add(std::forward<C>(children)), ...);
  }
  return e;
}

// An element whose content octets are given already encoded (referenced).
// The tag is used as given.
[[nodiscard]] Element RawContent(Tag tag, std::span<const uint8_t> content);
// A complete pre-encoded element (identifier, length and content), emitted
// unchanged (referenced).
[[nodiscard]] Element Verbatim(std::span<const uint8_t> encoded);

// Writes the content of a generated element into dst: exactly dst.size()
// octets.
using ContentWriter = void (*)(const void* source, std::span<uint8_t> dst);
// An element whose content, contentSize octets, is written at encoding time
// by write(source, dst). For encoders that compute sizes and octets
// straight from their own data structures instead of building one element
// per node. source must stay alive and unchanged until encoded, and write
// must produce exactly contentSize octets.
[[nodiscard]] Element Generated(Tag tag, size_t contentSize, const void* source, ContentWriter write);

// Primitive elements with computed content, held inline.
[[nodiscard]] inline Element IntElem(Tag tag, int64_t v) {
  Element e(tag, Element::Kind::Prim);
  size_t n = IntSize(v);
  detail::PutInt(e.prefix_, v, n);
  e.prefixLen_ = static_cast<uint8_t>(n);
  return e;
}
[[nodiscard]] inline Element UintElem(Tag tag, uint64_t v) {
  Element e(tag, Element::Kind::Prim);
  size_t n = UintSize(v);
  detail::PutUint(e.prefix_, v, n);
  e.prefixLen_ = static_cast<uint8_t>(n);
  return e;
}
// One octet, 0xFF for true and 0x00 for false.
[[nodiscard]] inline Element BoolElem(Tag tag, bool b) {
  Element e(tag, Element::Kind::Prim);
  e.prefix_[0] = b ? 0xFF : 0x00;
  e.prefixLen_ = 1;
  return e;
}
// The unused-bits octet inline, the octets of bits referenced.
[[nodiscard]] inline Element BitStringElem(Tag tag, const BitString& bits) {
  Element e(tag, Element::Kind::Prim);
  auto b = bits.Bits();
  e.prefix_[0] = static_cast<uint8_t>(8 * b.size() - bits.Length());
  e.prefixLen_ = 1;
  e.ext_ = b.data();
  e.len_ = b.size();
  return e;
}
// MMS FloatingPoint contents (5 and 9 octets).
[[nodiscard]] inline Element Float32Elem(Tag tag, float f) {
  Element e(tag, Element::Kind::Prim);
  detail::PutFloat32(e.prefix_, f);
  e.prefixLen_ = 5;
  return e;
}
[[nodiscard]] inline Element Float64Elem(Tag tag, double f) {
  Element e(tag, Element::Kind::Prim);
  detail::PutFloat64(e.prefix_, f);
  e.prefixLen_ = 9;
  return e;
}
// [UNIVERSAL 6] with the object-identifier content of the arcs.
[[nodiscard]] Element OIDElem(std::span<const uint32_t> oid);
[[nodiscard]] inline Element OIDElem(std::initializer_list<uint32_t> oid) {
  return OIDElem(std::span<const uint32_t>(oid.begin(), oid.size()));
}

}  // namespace ostrel::asn1
