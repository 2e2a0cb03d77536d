/*
 * Puts ACSE and MMS PDUs into their BER presentation envelopes and takes them out again. The
 * builders compose a tree of elements from the small helpers; all but WrapElement also encode it
 * before returning, so their input spans are needed only during the call. On the way in,
 * ParseCPUserData descends through the SET and the normal-mode parameters, while UnwrapData starts
 * at fully-encoded-data; both finish in readPDVList, whose result points into the caller's buffer.
 */
#include "osi/presentation.hpp"

#include "asn1/decoder.hpp"

namespace ostrel::osi::presentation {

namespace {

using asn1::Cons;
using asn1::Element;
using asn1::Tag;

constexpr uint32_t oidACSE[] = {2, 2, 1, 0, 1};         // abstract syntax of ACSE
constexpr uint32_t oidMMS[] = {1, 0, 9506, 2, 1};       // abstract syntax of MMS
constexpr uint32_t oidBER[] = {2, 1, 1};                // transfer syntax: BER

constexpr Tag tagResult = Tag::Context(0);
constexpr Tag tagTransferSyntaxName = Tag::Context(1);

Element modeSelector() { return Cons(TagModeSelector, asn1::IntElem(TagModeValue, 1)); }

// Context-definition-list item: identifier, abstract syntax, { BER }.
Element contextDefinition(int64_t id, std::span<const uint32_t> abstractSyntax) {
  return Cons(asn1::TagSequence, asn1::IntElem(asn1::TagInteger, id), asn1::OIDElem(abstractSyntax),
              Cons(asn1::TagSequence, asn1::OIDElem(oidBER)));
}

// Context-definition-result-list item: acceptance with BER.
Element contextAcceptance() {
  // Implicit tagging replaces the universal tag instead of wrapping it, so an ordinary OID is
  // built and only its tag is changed.
  Element syntax = asn1::OIDElem(oidBER);
  syntax.tag = tagTransferSyntaxName;  // [1] IMPLICIT OBJECT IDENTIFIER
  return Cons(asn1::TagSequence, asn1::IntElem(tagResult, 0), std::move(syntax));
}

// fully-encoded-data holding one PDV: { context, single-ASN1-type { pdv } }.
Element fullyEncodedData(int64_t context, Element pdv) {
  return Cons(TagFullyEncodedData,
              Cons(asn1::TagSequence, asn1::IntElem(asn1::TagInteger, context), std::move(pdv)));
}

Element singleASN1Type(std::span<const uint8_t> encoded) { return asn1::RawContent(TagSingleASN1Type, encoded); }

std::optional<Element> selector(Tag tag, std::span<const uint8_t> sel) {
  if (sel.empty()) return std::nullopt;
  return asn1::Prim(tag, sel);
}

// Reads a PDV list (the content of fully-encoded-data): the first SEQUENCE,
// its context identifier and the data of its first single-ASN1-type or
// octet-aligned element.
Result<PDV> readPDVList(std::span<const uint8_t> content) {
  asn1::Decoder outer(content);
  auto list = outer.Expect(asn1::TagSequence);
  if (!list) return Fail(list.error());
  asn1::Decoder d(*list);
  PDV out;
  // The identifier has to come before the data, because the first data element ends the loop.
  // Elements with other tags, such as a transfer syntax name, are passed over.
  while (d.More()) {
    auto e = d.ReadTLV();
    if (!e) return Fail(e.error());
    if (e->tag == asn1::TagInteger) {
      // Not checked against the negotiated contexts; an unreadable one stays 0.
      if (auto id = asn1::DecodeInt(e->content)) out.context = *id;
    } else if (e->tag == TagSingleASN1Type || e->tag == TagOctetAligned) {
      out.data = e->content;
      return out;
    }
  }
  return Fail(Error("presentation: no data values in PDV-list"));
}

void writeElement(const void* source, std::span<uint8_t> dst) {
  // Write is given no size, so the room in dst rests on the pdu.Size() that WrapElement announces.
  static_cast<const Element*>(source)->Write(dst.data());
}

}  // namespace

std::vector<uint8_t> BuildCP(std::span<const uint8_t> calling, std::span<const uint8_t> called,
                             std::span<const uint8_t> aarq) {
  Element cp = Cons(asn1::TagSet, modeSelector(),
                    Cons(TagNormalModeParameters, selector(TagCallingSelector, calling),
                         selector(TagCalledSelector, called),
                         Cons(TagContextDefinitionList, contextDefinition(ContextACSE, oidACSE),
                              contextDefinition(ContextMMS, oidMMS)),
                         fullyEncodedData(ContextACSE, singleASN1Type(aarq))));
  return cp.Encode();
}

std::vector<uint8_t> BuildCPA(std::span<const uint8_t> responding, std::span<const uint8_t> aare) {
  // Acceptances are matched to the proposed contexts by position: the first answers ACSE and the
  // second MMS, in the order BuildCP lists them.
  Element cpa = Cons(asn1::TagSet, modeSelector(),
                     Cons(TagNormalModeParameters, selector(TagRespondingSelector, responding),
                          Cons(TagContextDefinitionResultList, contextAcceptance(), contextAcceptance()),
                          fullyEncodedData(ContextACSE, singleASN1Type(aare))));
  return cpa.Encode();
}

Result<std::span<const uint8_t>> ParseCPUserData(std::span<const uint8_t> cp) {
  asn1::Decoder top(cp);
  auto set = top.Expect(asn1::TagSet);
  if (!set) return Fail(Error::Wrap("presentation: CP not a SET", set.error()));
  asn1::Decoder d(*set);
  while (d.More()) {
    auto e = d.ReadTLV();
    if (!e) return Fail(e.error());
    // Elements ahead of the wanted one are stepped over but still have to decode: a malformed one
    // fails the parse.
    if (e->tag != TagNormalModeParameters) continue;
    asn1::Decoder params(e->content);
    while (params.More()) {
      auto p = params.ReadTLV();
      if (!p) return Fail(p.error());
      if (p->tag != TagFullyEncodedData) continue;
      auto pdv = readPDVList(p->content);
      if (!pdv) return Fail(pdv.error());
      return pdv->data;
    }
  }
  return Fail(Error("presentation: no user data in CP"));
}

std::vector<uint8_t> WrapData(std::span<const uint8_t> pdu) {
  // A two-octet pdu xx xx becomes 61 09 30 07 02 01 03 A0 02 xx xx: the INTEGER 3 names the MMS
  // context and A0 holds the pdu.
  return fullyEncodedData(ContextMMS, singleASN1Type(pdu)).Encode();
}

Element WrapElement(const Element& pdu) {
  // The size is fixed here but the octets are written only at encoding, so a pdu changed in
  // between would no longer match its announced length.
  return fullyEncodedData(ContextMMS, asn1::Generated(TagSingleASN1Type, pdu.Size(), &pdu, writeElement));
}

Result<PDV> UnwrapData(std::span<const uint8_t> data) {
  asn1::Decoder d(data);
  auto e = d.ReadTLV();
  if (!e) return Fail(e.error());
  if (e->tag != TagFullyEncodedData) {
    return Fail(Errorf("presentation: expected fully-encoded-data, got {}", e->tag.String()));
  }
  return readPDVList(e->content);
}

}  // namespace ostrel::osi::presentation
