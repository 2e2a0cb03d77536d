/*
 * Builds leaf and wrapper elements and serialises a finished tree in one forward pass. Lengths are
 * already known when Write starts, because a parent added each child's Size to len_ on insertion,
 * so headers go out before contents without back-patching. Append and Encode size the buffer first
 * and then hand Write a bare pointer, which makes agreement between Size and Write essential:
 * Write does no bounds checks.
 */
#include "asn1/element.hpp"

#include <cstring>

#include "asn1/oid.hpp"

namespace ostrel::asn1 {

// The three one-byte fields and the 13 inline octets take 16 bytes together, so raising kInline
// can break this limit.
static_assert(sizeof(Element) <= 64, "an Element should fit a cache line");

Element& Element::operator=(Element&& o) noexcept {
  if (this != &o) {
    // o may live among our own children; take it over before releasing them.
    Element tmp(std::move(o));
    // Frees the old buffer before ext_ is overwritten, which would otherwise leak it.
    release();
    tag = tmp.tag;
    kind_ = tmp.kind_;
    owned_ = tmp.owned_;
    prefixLen_ = tmp.prefixLen_;
    std::memcpy(prefix_, tmp.prefix_, sizeof prefix_);
    ext_ = tmp.ext_;
    len_ = tmp.len_;
    children_ = std::move(tmp.children_);
    // Ownership has passed to this element; without the reset, tmp's destructor would free the
    // same buffer.
    tmp.owned_ = false;
    tmp.ext_ = nullptr;
  }
  return *this;
}

void Element::release() noexcept {
  if (owned_) delete[] ext_;
  owned_ = false;
  ext_ = nullptr;
}

uint8_t* Element::Write(uint8_t* p) const {
  switch (kind_) {
    case Kind::Verbatim:
      // An empty span may carry a null pointer, which memcpy must not receive even for zero
      // octets.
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
      for (size_t i = 0; i < prefixLen_; ++i) *p++ = prefix_[i];
      // Short contents are copied by a plain loop, which also covers a null ext_ with len_ 0, as
      // in elements held wholly inline.
      if (len_ <= 16) {
        for (size_t i = 0; i < len_; ++i) *p++ = ext_[i];
        return p;
      }
      std::memcpy(p, ext_, len_);
      return p + len_;
    case Kind::Cons:
      p = detail::PutTag(p, tag);
      p = detail::PutLength(p, len_);
      for (const Element& c : children_) p = c.Write(p);
      return p;
    case Kind::Generated: {
      p = detail::PutTag(p, tag);
      p = detail::PutLength(p, len_);
      ContentWriter write;
      // prefix_ is a byte array without the alignment of a function pointer, so the pointer is
      // copied out rather than read through a cast.
      std::memcpy(&write, prefix_, sizeof write);
      write(ext_, std::span<uint8_t>(p, len_));
      return p + len_;
    }
  }
  return p;
}

void Element::Append(std::vector<uint8_t>& dst) const {
  size_t old = dst.size();
  // May move dst's storage, so the write pointer is taken afterwards and no content referenced by
  // the tree may lie in dst.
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

Element PrimCopy(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Prim);
  // Up to 13 octets stay in prefix_ with len_ 0; 14 or more go to a heap buffer that the
  // destructor frees through owned_.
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

Element RawContent(Tag tag, std::span<const uint8_t> content) {
  Element e(tag, Element::Kind::Raw);
  e.ext_ = content.data();
  e.len_ = content.size();
  return e;
}

Element Verbatim(std::span<const uint8_t> encoded) {
  // The empty tag is a placeholder: Size and Write both skip it for this kind.
  Element e(Tag{}, Element::Kind::Verbatim);
  e.ext_ = encoded.data();
  e.len_ = encoded.size();
  return e;
}

Element Generated(Tag tag, size_t contentSize, const void* source, ContentWriter write) {
  static_assert(sizeof(ContentWriter) <= Element::kInline);
  Element e(tag, Element::Kind::Generated);
  // prefixLen_ stays 0, since these octets are the writer's address and not content.
  std::memcpy(e.prefix_, &write, sizeof write);
  e.ext_ = static_cast<const uint8_t*>(source);
  e.len_ = contentSize;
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
  // The temporary dies on return, so the element needs PrimCopy's own copy and not a reference.
  std::vector<uint8_t> tmp(n);
  detail::PutOID(tmp.data(), oid);
  return PrimCopy(TagObjectIdentifier, tmp);
}

}  // namespace ostrel::asn1
