#include "asn1/element.hpp"

#include <cstring>

#include "asn1/oid.hpp"

namespace ostrel::asn1 {

static_assert(sizeof(Element) <= 64, "an Element should fit a cache line");

Element::Element(Element&& o) noexcept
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

Element& Element::operator=(Element&& o) noexcept {
  if (this != &o) {
    // o may live among our own children; take it over before releasing them.
    Element tmp(std::move(o));
    release();
    tag = tmp.tag;
    kind_ = tmp.kind_;
    owned_ = tmp.owned_;
    prefixLen_ = tmp.prefixLen_;
    std::memcpy(prefix_, tmp.prefix_, sizeof prefix_);
    ext_ = tmp.ext_;
    len_ = tmp.len_;
    children_ = std::move(tmp.children_);
    tmp.owned_ = false;
    tmp.ext_ = nullptr;
  }
  return *this;
}

Element::~Element() { release(); }

void Element::release() noexcept {
  if (owned_) delete[] ext_;
  owned_ = false;
  ext_ = nullptr;
}

Element& Element::Add(Element&& child) {
  assert(kind_ == Kind::Cons && "Add on an element that is not constructed");
  len_ += child.Size();
  children_.push_back(std::move(child));
  return *this;
}

Element& Element::Add(std::optional<Element>&& child) {
  if (child) Add(std::move(*child));
  return *this;
}

Element& Element::Reserve(size_t n) {
  children_.reserve(children_.size() + n);
  return *this;
}

uint8_t* Element::Write(uint8_t* p) const {
  switch (kind_) {
    case Kind::Verbatim:
      if (len_) std::memcpy(p, ext_, len_);
      return p + len_;
    case Kind::Raw:
      p = detail::PutTag(p, tag);
      p = detail::PutLength(p, len_);
      if (len_) std::memcpy(p, ext_, len_);
      return p + len_;
    case Kind::Prim:
      p = detail::PutTag(p, tag);
      p = detail::PutLength(p, prefixLen_ + len_);
      std::memcpy(p, prefix_, prefixLen_);
      p += prefixLen_;
      if (len_) std::memcpy(p, ext_, len_);
      return p + len_;
    case Kind::Cons:
      p = detail::PutTag(p, tag);
      p = detail::PutLength(p, len_);
      for (const Element& c : children_) p = c.Write(p);
      return p;
  }
  return p;
}

void Element::Append(std::vector<uint8_t>& dst) const {
  size_t old = dst.size();
  dst.resize(old + Size());
  [[maybe_unused]] uint8_t* end = Write(dst.data() + old);
  assert(end == dst.data() + dst.size());
}

std::vector<uint8_t> Element::Encode() const {
  std::vector<uint8_t> out(Size());
  [[maybe_unused]] uint8_t* end = Write(out.data());
  assert(end == out.data() + out.size());
  return out;
}

Element Prim(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Prim);
  e.ext_ = content.data();
  e.len_ = content.size();
  return e;
}

Element PrimCopy(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Prim);
  if (content.size() <= Element::kInline) {
    if (!content.empty()) std::memcpy(e.prefix_, content.data(), content.size());
    e.prefixLen_ = static_cast<uint8_t>(content.size());
    return e;
  }
  auto* buf = new uint8_t[content.size()];
  std::memcpy(buf, content.data(), content.size());
  e.ext_ = buf;
  e.len_ = content.size();
  e.owned_ = true;
  return e;
}

Element ConsEmpty(Tag tag) {
  tag.constructed = true;
  return Element(tag, Element::Kind::Cons);
}

Element RawContent(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Raw);
  e.ext_ = content.data();
  e.len_ = content.size();
  return e;
}

Element Verbatim(std::span<const uint8_t> encoded) {
  Element e(Tag{}, Element::Kind::Verbatim);
  e.ext_ = encoded.data();
  e.len_ = encoded.size();
  return e;
}

Element IntElem(Tag tag, int64_t v) {
  Element e(tag, Element::Kind::Prim);
  size_t n = IntSize(v);
  detail::PutInt(e.prefix_, v, n);
  e.prefixLen_ = static_cast<uint8_t>(n);
  return e;
}

Element UintElem(Tag tag, uint64_t v) {
  Element e(tag, Element::Kind::Prim);
  size_t n = UintSize(v);
  detail::PutUint(e.prefix_, v, n);
  e.prefixLen_ = static_cast<uint8_t>(n);
  return e;
}

Element BoolElem(Tag tag, bool b) {
  Element e(tag, Element::Kind::Prim);
  e.prefix_[0] = b ? 0xFF : 0x00;
  e.prefixLen_ = 1;
  return e;
}

Element BitStringElem(Tag tag, const BitString& bits) {
  Element e(tag, Element::Kind::Prim);
  auto b = bits.Bits();
  e.prefix_[0] = static_cast<uint8_t>(8 * b.size() - bits.Length());
  e.prefixLen_ = 1;
  e.ext_ = b.data();
  e.len_ = b.size();
  return e;
}

Element Float32Elem(Tag tag, float f) {
  Element e(tag, Element::Kind::Prim);
  detail::PutFloat32(e.prefix_, f);
  e.prefixLen_ = 5;
  return e;
}

Element Float64Elem(Tag tag, double f) {
  Element e(tag, Element::Kind::Prim);
  detail::PutFloat64(e.prefix_, f);
  e.prefixLen_ = 9;
  return e;
}

Element OIDElem(std::span<const uint32_t> oid) {
  size_t n = OIDSize(oid);
  if (n <= Element::kInline) {
    Element e(TagObjectIdentifier, Element::Kind::Prim);
    detail::PutOID(e.prefix_, oid);
    e.prefixLen_ = static_cast<uint8_t>(n);
    return e;
  }
  std::vector<uint8_t> tmp(n);
  detail::PutOID(tmp.data(), oid);
  return PrimCopy(TagObjectIdentifier, tmp);
}

}  // namespace ostrel::asn1
