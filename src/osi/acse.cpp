/*
 * Builds and reads the association PDUs as trees of BER elements. The builders nest constructed
 * and primitive elements, add the user information last where there is any, and encode the
 * finished tree. Both readers unwrap the outer tag, then walk the fields in whatever order they
 * come, pass over unknown tags, and leave user information to one shared helper. A field that
 * cannot be read as a TLV at that level fails the whole parse, while a bad value inside some
 * fields only leaves its default in place.
 */
#include "osi/acse.hpp"

#include <optional>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "asn1/primitives.hpp"

namespace ostrel::osi::acse {

namespace {

using asn1::Cons;
using asn1::Element;
using asn1::Tag;

constexpr uint32_t oidApplicationContext[] = {1, 0, 9506, 2, 3};  // IEC 61850 over MMS
constexpr uint32_t oidPassword1[] = {2, 2, 3, 1};                 // authentication mechanism password-1
// Content of a BIT STRING: the leading 7 says that seven bits of the following octet are unused,
// so only the top bit of 0x80 counts.
constexpr uint8_t requirementsAuthentication[] = {0x07, 0x80};    // one bit: authentication
constexpr int64_t indirectReferenceMMS = 3;                       // the MMS presentation context

constexpr Tag tagSingleASN1Type = Tag::Context(0, true);
constexpr Tag tagOctetAligned = Tag::Context(1);

Element applicationContextName() { return Cons(TagApplicationContextName, asn1::OIDElem(oidApplicationContext)); }

// User information: one EXTERNAL { indirect-reference 3, single-ASN1-type }.
Element userInformation(std::span<const uint8_t> pdu) {
  return Cons(TagUserInformation,
              Cons(asn1::TagExternal, asn1::IntElem(asn1::TagInteger, indirectReferenceMMS),
                   asn1::RawContent(tagSingleASN1Type, pdu)));
}

// Adds the result before the diagnostic, in the order of their tags [2] and [3]. The diagnostic
// goes under the service-user alternative whatever the result, so an accepting AARE carries one
// too, with value 0. The element is taken over and handed back so that the caller can add to it or
// encode it at once.
Element resultElements(Element&& aare, int64_t result, int64_t diagnostic) {
  aare.Add(Cons(TagResult, asn1::IntElem(asn1::TagInteger, result)));
  aare.Add(Cons(TagResultSourceDiagnostic, Cons(TagACSEServiceUser, asn1::IntElem(asn1::TagInteger, diagnostic))));
  return std::move(aare);
}

// The integer of a result or diagnostic: the content of a leading universal
// INTEGER, or else the content itself.
std::optional<int64_t> integerOf(std::span<const uint8_t> content) {
  // Both forms give the same number: content 02 01 00 starts with the INTEGER tag and reads as 0,
  // and so does the bare content 00.
  asn1::Decoder d(content);
  if (d.PeekIs(asn1::TagInteger)) {
    auto e = d.ReadTLV();
    if (!e) return std::nullopt;
    content = e->content;
  }
  auto v = asn1::DecodeInt(content);
  if (!v) return std::nullopt;
  return *v;
}

// Reads the first EXTERNAL of a user-information field and returns the data
// of its first single-ASN1-type or octet-aligned encoding.
::ostrel::Result<std::span<const uint8_t>> readUserInformation(std::span<const uint8_t> content) {
  // The field must start with an EXTERNAL. Inside it the loop passes over other elements, such as
  // the indirect reference, without checking their values.
  asn1::Decoder top(content);
  auto ext = top.Expect(asn1::TagExternal);
  if (!ext) return Fail(Error::Wrap("acse: user-info not EXTERNAL", ext.error()));
  asn1::Decoder d(*ext);
  while (d.More()) {
    auto e = d.ReadTLV();
    if (!e) return Fail(e.error());
    if (e->tag == tagSingleASN1Type || e->tag == tagOctetAligned) return e->content;
  }
  return Fail(Error("acse: EXTERNAL has no encoding"));
}

}  // namespace

std::vector<uint8_t> AARQ(std::span<const uint8_t> initiateRequest, std::string_view password) {
  Element aarq = Cons(TagAARQ, applicationContextName());
  // The authentication fields come before the user information, which keeps the tags in ascending
  // order: [10], [11], [12], then [30].
  if (!password.empty()) {
    Element mechanism = asn1::OIDElem(oidPassword1);
    // Implicit tagging replaces the universal tag and keeps the content; wrapping the OID with
    // Cons would leave its own tag inside, which is explicit tagging.
    mechanism.tag = TagMechanismName;  // [11] IMPLICIT OBJECT IDENTIFIER
    aarq.Add(asn1::Prim(TagSenderACSERequirements, requirementsAuthentication));
    aarq.Add(std::move(mechanism));
    aarq.Add(Cons(TagCallingAuthenticationValue, asn1::Prim(TagCharstring, password)));
  }
  aarq.Add(userInformation(initiateRequest));
  return aarq.Encode();
}

std::vector<uint8_t> AARE(std::span<const uint8_t> initiateResponse) {
  Element aare = resultElements(Cons(TagAARE, applicationContextName()), ResultAccepted, 0);
  aare.Add(userInformation(initiateResponse));
  return aare.Encode();
}

std::vector<uint8_t> RejectAARE() {
  return resultElements(Cons(TagAARE, applicationContextName()), ResultRejectedPermanent,
                        DiagnosticAuthenticationFailure)
      .Encode();
}

std::vector<uint8_t> BusyAARE() {
  return resultElements(Cons(TagAARE, applicationContextName()), ResultRejectedTransient, DiagnosticNoReasonGiven)
      .Encode();
}

::ostrel::Result<Result> ParseAARE(std::span<const uint8_t> aare) {
  asn1::Decoder top(aare);
  auto body = top.Expect(TagAARE);
  if (!body) return Fail(Error::Wrap("acse: not an AARE", body.error()));
  Result out;
  // The struct starts out as accepted, so this must be cleared before the loop; otherwise an AARE
  // without a result field would read as an acceptance.
  out.accepted = false;
  bool haveDiagnostic = false, haveUserInfo = false;
  asn1::Decoder d(*body);
  while (d.More()) {
    auto e = d.ReadTLV();
    if (!e) return Fail(e.error());
    if (e->tag == TagResult) {
      // Only a result that reads as accepted accepts: one that does not
      // decode says nothing, and nothing is no acceptance.
      auto r = integerOf(e->content);
      out.resultRead = r.has_value();
      out.accepted = r && *r == ResultAccepted;
    } else if (e->tag == TagResultSourceDiagnostic) {
      // Service user [1] or service provider [2]: which one is not kept.
      asn1::Decoder diag(e->content);
      // The first diagnostic that decodes is kept. A broken one ends only this inner loop and
      // leaves 0, since acceptance does not depend on it.
      while (!haveDiagnostic && diag.More()) {
        auto alt = diag.ReadTLV();
        if (!alt) break;
        if (auto v = integerOf(alt->content)) {
          out.diagnostic = *v;
          haveDiagnostic = true;
        }
      }
    } else if (e->tag == TagUserInformation && !haveUserInfo) {
      // Only the first user-information field counts, and later ones are not looked into. If the
      // first is malformed the parse fails, even when the result has already been read.
      auto data = readUserInformation(e->content);
      if (!data) return Fail(data.error());
      out.userData = *data;
      haveUserInfo = true;
    }
  }
  return out;
}

::ostrel::Result<AARQInfo> ParseAARQ(std::span<const uint8_t> aarq) {
  asn1::Decoder top(aarq);
  auto body = top.Expect(TagAARQ);
  if (!body) return Fail(Error::Wrap("acse: not an AARQ", body.error()));
  AARQInfo out;
  bool haveUserInfo = false;
  asn1::Decoder d(*body);
  while (d.More()) {
    auto e = d.ReadTLV();
    if (!e) return Fail(e.error());
    if (e->tag == TagCallingAuthenticationValue) {
      asn1::Decoder av(e->content);
      // A value that holds no readable charstring does not fail the parse: the password stays as
      // it was, which is empty unless an earlier field set it.
      if (auto pw = av.Optional(TagCharstring); pw && *pw) out.password = **pw;
    } else if (e->tag == TagUserInformation && !haveUserInfo) {
      auto data = readUserInformation(e->content);
      if (!data) return Fail(data.error());
      out.userInfo = *data;
      haveUserInfo = true;
    }
  }
  return out;
}

}  // namespace ostrel::osi::acse
