#include "goose/frame.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "value/value_codec.hpp"

namespace ostrel::goose {

namespace {

using asn1::Tag;

// IEC 61850-8-1 Annex A: GOOSEpdu alternatives and the IECGoosePdu fields.
constexpr Tag kGoosePdu = Tag::Application(1, true);
constexpr Tag kGocbRef = Tag::Context(0);
constexpr Tag kTimeAllowedToLive = Tag::Context(1);
constexpr Tag kDatSet = Tag::Context(2);
constexpr Tag kGoID = Tag::Context(3);
constexpr Tag kT = Tag::Context(4);
constexpr Tag kStNum = Tag::Context(5);
constexpr Tag kSqNum = Tag::Context(6);
constexpr Tag kSimulation = Tag::Context(7);
constexpr Tag kConfRev = Tag::Context(8);
constexpr Tag kNdsCom = Tag::Context(9);
constexpr Tag kNumDatSetEntries = Tag::Context(10);
constexpr Tag kAllData = Tag::Context(11, true);
constexpr uint32_t kSecurity = 12;

// Destination, source and EtherType; the 802.1Q tag adds four octets.
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVLANTag = 4;
// APPID, Length, Reserved 1, Reserved 2.
constexpr size_t kGooseHeader = 8;
constexpr size_t kMaxLength = 0xFFFF;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

Status checkName(std::string_view field, std::string_view s) {
  if (s.size() > kMaxNameLength) {
    return Fail(Errorf("goose: {} of {} octets exceeds {}", field, s.size(), kMaxNameLength));
  }
  return {};
}

// ---- decoding ----

// The readers of the fields store what they read in out and name the
// field in their errors.

Status readName(asn1::Decoder& d, Tag tag, std::string_view field, std::string& out) {
  auto c = d.Expect(tag);
  if (!c) return Fail(Wrapf(c.error(), "goose: {}", field));
  if (auto st = checkName(field, AsText(*c)); !st) return st;
  out.assign(AsText(*c));
  return {};
}

// An INTEGER field of the unsigned 32-bit range.
Status readUint32(asn1::Decoder& d, Tag tag, std::string_view field, uint32_t& out) {
  auto c = d.Expect(tag);
  if (!c) return Fail(Wrapf(c.error(), "goose: {}", field));
  auto v = asn1::DecodeInt(*c);
  if (!v) return Fail(Wrapf(v.error(), "goose: {}", field));
  if (*v < 0 || *v > 0xFFFFFFFF) return Fail(Errorf("goose: {} {} out of range", field, *v));
  out = static_cast<uint32_t>(*v);
  return {};
}

// A BOOLEAN field with DEFAULT FALSE: absent reads as false.
Status readDefaultFalse(asn1::Decoder& d, Tag tag, std::string_view field, bool& out) {
  auto c = d.Optional(tag);
  if (!c) return Fail(Wrapf(c.error(), "goose: {}", field));
  out = false;
  if (!*c) return {};
  auto b = asn1::DecodeBool(**c);
  if (!b) return Fail(Wrapf(b.error(), "goose: {}", field));
  out = *b;
  return {};
}

Status readUtcTime(asn1::Decoder& d, Tag tag, std::string_view field, mms::Value& out) {
  auto c = d.Expect(tag);
  if (!c) return Fail(Wrapf(c.error(), "goose: {}", field));
  auto v = mms::Value::NewUTCTimeRaw(*c);
  if (!v) return Fail(Wrapf(v.error(), "goose: {}", field));
  out = std::move(*v);
  return {};
}

Status readAllData(std::span<const uint8_t> content, std::vector<mms::Value>& out) {
  // Every Data element takes at least two octets: only a content that long
  // can hold too many, and only then are they counted first.
  if (content.size() > 2 * kMaxEntries) {
    asn1::Decoder c(content);
    for (size_t n = 0; c.More() && c.Skip(); ++n) {
      if (n == kMaxEntries) return Fail(Errorf("goose: allData of more than {} entries", kMaxEntries));
    }
  }
  // Read as access results, which build each value in place in the list;
  // the failure alternative [0] of those is no Data, and refused here.
  asn1::Decoder d(content);
  if (auto st = mms::DecodeAccessResults(d, out); !st) return Fail(Wrapf(st.error(), "goose: allData"));
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].Type() == mms::Type::DataAccessError) {
      return Fail(Errorf("goose: allData member {} is a data-access error, not Data", i));
    }
  }
  return {};
}

Status readPdu(std::span<const uint8_t> content, Pdu& p) {
  asn1::Decoder d(content);
  // The fields in their order; the first failure ends the reading.
  Status st;
  (st = readName(d, kGocbRef, "gocbRef", p.gocbRef)) &&
      (st = readUint32(d, kTimeAllowedToLive, "timeAllowedtoLive", p.timeAllowedToLive)) &&
      (st = readName(d, kDatSet, "datSet", p.datSet)) &&
      (!d.PeekIs(kGoID) || (st = readName(d, kGoID, "goID", p.goID))) &&
      (st = readUtcTime(d, kT, "t", p.t)) &&
      (st = readUint32(d, kStNum, "stNum", p.stNum)) &&
      (st = readUint32(d, kSqNum, "sqNum", p.sqNum)) &&
      (st = readDefaultFalse(d, kSimulation, "simulation", p.simulation)) &&
      (st = readUint32(d, kConfRev, "confRev", p.confRev)) &&
      (st = readDefaultFalse(d, kNdsCom, "ndsCom", p.ndsCom)) &&
      (st = readUint32(d, kNumDatSetEntries, "numDatSetEntries", p.numDatSetEntries));
  if (!st) return st;
  auto all = d.Expect(kAllData);
  if (!all) return Fail(Wrapf(all.error(), "goose: allData"));
  if (st = readAllData(*all, p.allData); !st) return st;
  // The first edition's security field may follow; nothing else may.
  if (d.More()) {
    auto tag = d.Peek();
    if (!tag) return Fail(Wrapf(tag.error(), "goose: security"));
    if (tag->cls != asn1::Class::Context || tag->number != kSecurity) {
      return Fail(Errorf("goose: unexpected {} after allData", tag->String()));
    }
    if (st = d.Skip(); !st) return Fail(Wrapf(st.error(), "goose: security"));
    if (d.More()) return Fail(Errorf("goose: unexpected element after security"));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> NotData(const mms::Value& v) {
  switch (v.Type()) {
    case mms::Type::None:  // also an absent value
      return "has no value";
    case mms::Type::DataAccessError:
      return "holds a data-access error";
    case mms::Type::Array:
    case mms::Type::Structure:
      for (const mms::Value& m : v.Children()) {
        if (auto why = NotData(m)) return why;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string FormatMAC(const MAC& m) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", m[0], m[1], m[2], m[3], m[4], m[5]);
}

Status AppendFrame(std::vector<uint8_t>& out, const Frame& f) {
  const Pdu& p = f.pdu;
  if (f.vlan && f.vlan->priority > 7) return Fail(Errorf("goose: VLAN priority {} out of range", f.vlan->priority));
  if (f.vlan && f.vlan->id > 0xFFF) return Fail(Errorf("goose: VLAN identifier {} out of range", f.vlan->id));
  for (auto [field, s] : {std::pair{"gocbRef", std::string_view(p.gocbRef)}, std::pair{"datSet", std::string_view(p.datSet)},
                          std::pair{"goID", std::string_view(p.goID)}}) {
    if (auto st = checkName(field, s); !st) return st;
  }
  for (size_t i = 0; i < p.allData.size(); ++i) {
    if (auto why = NotData(p.allData[i])) return Fail(Errorf("goose: allData member {} {}", i, *why));
  }
  if (p.t.Type() != mms::Type::UTCTime || p.t.Bytes().size() != 8) return Fail(Error("goose: t is not a UtcTime"));

  asn1::Element all = asn1::ConsEmpty(kAllData);
  all.Reserve(p.allData.size());
  for (const mms::Value& v : p.allData) mms::AddData(all, v);
  std::optional<asn1::Element> goID;
  if (!p.goID.empty()) goID = asn1::Prim(kGoID, p.goID);
  asn1::Element pdu = asn1::Cons(kGoosePdu, asn1::Prim(kGocbRef, p.gocbRef),
                                 asn1::IntElem(kTimeAllowedToLive, p.timeAllowedToLive), asn1::Prim(kDatSet, p.datSet),
                                 std::move(goID), asn1::Prim(kT, p.t.Bytes()), asn1::IntElem(kStNum, p.stNum),
                                 asn1::IntElem(kSqNum, p.sqNum), asn1::BoolElem(kSimulation, p.simulation),
                                 asn1::IntElem(kConfRev, p.confRev), asn1::BoolElem(kNdsCom, p.ndsCom),
                                 asn1::IntElem(kNumDatSetEntries, p.numDatSetEntries), std::move(all));
  size_t length = kGooseHeader + pdu.Size();
  if (length > kMaxLength) return Fail(Errorf("goose: APDU of {} octets exceeds the length field", pdu.Size()));

  size_t header = kEthernetHeader + (f.vlan ? kVLANTag : 0) + kGooseHeader;
  size_t start = out.size();
  out.resize(start + header + pdu.Size());
  uint8_t* w = out.data() + start;
  w = std::copy(f.dst.begin(), f.dst.end(), w);
  w = std::copy(f.src.begin(), f.src.end(), w);
  if (f.vlan) {
    w = put16(w, kVLANType);
    w = put16(w, static_cast<uint16_t>(f.vlan->priority << 13 | (f.vlan->dei ? 1 << 12 : 0) | f.vlan->id));
  }
  w = put16(w, kEtherType);
  w = put16(w, f.appID);
  w = put16(w, static_cast<uint16_t>(length));
  w = put16(w, f.reserved1);
  w = put16(w, f.reserved2);
  pdu.Write(w);
  return {};
}

Result<std::vector<uint8_t>> EncodeFrame(const Frame& f) {
  std::vector<uint8_t> out;
  if (auto st = AppendFrame(out, f); !st) return Fail(st.error());
  return out;
}

Result<Header> DecodeHeader(std::span<const uint8_t> frame) {
  Header h;
  Frame& f = h.frame;
  size_t off = kEthernetHeader;
  if (frame.size() < kEthernetHeader + kGooseHeader) {
    return Fail(Errorf("goose: frame of {} octets is shorter than its headers", frame.size()));
  }
  std::copy_n(frame.begin(), 6, f.dst.begin());
  std::copy_n(frame.begin() + 6, 6, f.src.begin());
  uint16_t type = get16(&frame[12]);
  if (type == kVLANType) {
    if (frame.size() < kEthernetHeader + kVLANTag + kGooseHeader) {
      return Fail(Errorf("goose: frame of {} octets is shorter than its headers", frame.size()));
    }
    uint16_t tci = get16(&frame[14]);
    f.vlan = VLAN{static_cast<uint8_t>(tci >> 13), (tci & 0x1000) != 0, static_cast<uint16_t>(tci & 0xFFF)};
    type = get16(&frame[16]);
    off += kVLANTag;
  }
  if (type != kEtherType) return Fail(Errorf("goose: EtherType 0x{:04x} is not GOOSE", type));
  f.appID = get16(&frame[off]);
  h.length = get16(&frame[off + 2]);
  f.reserved1 = get16(&frame[off + 4]);
  f.reserved2 = get16(&frame[off + 6]);
  if (h.length < kGooseHeader) return Fail(Errorf("goose: length field {} is below the 8-octet header", h.length));
  size_t avail = frame.size() - off;
  if (h.length > avail) {
    return Fail(Errorf("goose: length field {} exceeds the {} octets received", h.length, avail));
  }
  h.apdu = frame.subspan(off + kGooseHeader, h.length - kGooseHeader);
  return h;
}

Result<Pdu> DecodePdu(std::span<const uint8_t> apdu) {
  asn1::Decoder d(apdu);
  auto tlv = d.ReadTLV();
  if (!tlv) return Fail(Wrapf(tlv.error(), "goose: goosePdu"));
  if (tlv->tag != kGoosePdu) return Fail(Errorf("goose: not a goosePdu: {}", tlv->tag.String()));
  Pdu p;
  if (auto st = readPdu(tlv->content, p); !st) return Fail(st.error());
  return p;
}

Result<Frame> DecodeFrame(std::span<const uint8_t> frame) {
  auto h = DecodeHeader(frame);
  if (!h) return Fail(h.error());
  auto p = DecodePdu(h->apdu);
  if (!p) return Fail(p.error());
  h->frame.pdu = std::move(*p);
  return std::move(h->frame);
}

}  // namespace ostrel::goose
