// Typed requests and responses in tests: decoding into a new object, and
// the octets of an encoded message.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "asn1/decoder.hpp"
#include "base/error.hpp"

namespace ostrel::mms::typed {

// The response decoded from element (views into element, which must
// outlive it).
template <class T>
Result<T> response(std::span<const uint8_t> element) {
  T r;
  if (auto st = DecodeResponse(element, r); !st) return Fail(st.error());
  return r;
}

// The request decoded from the content of its element.
template <class T>
Result<T> request(std::span<const uint8_t> content) {
  T r;
  if (auto st = DecodeRequest(content, r); !st) return Fail(st.error());
  return r;
}

// The encoding of a typed message.
template <class T>
std::vector<uint8_t> encoded(const T& m) {
  return Encode(m).Encode();
}

// The content of an encoded element (a request as a server receives it).
inline std::vector<uint8_t> contentOf(std::span<const uint8_t> element) {
  asn1::Decoder d(element);
  auto tlv = d.ReadTLV();
  if (!tlv) return {};
  return {tlv->content.begin(), tlv->content.end()};
}

}  // namespace ostrel::mms::typed
