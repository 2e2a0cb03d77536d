/*
 * Encodes and parses the Initiate exchange and settles its parameters. Request and response share
 * one body layout, so the public encoders and parsers differ only in the outer tag and meet in
 * encodeInitiate and parseInitiateBody. A calling side starts from DefaultInitiate, encodes the
 * request and parses the response; a called side parses the request, passes it through
 * NegotiateInitiate and encodes the result. The parser only saturates and replaces zeros, so the
 * agreed limits come from NegotiateInitiate alone.
 */
#include "mms/pdu.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

constexpr Tag tagLocalDetail = Tag::Context(0);
constexpr Tag tagMaxServOutstandingCalling = Tag::Context(1);
constexpr Tag tagMaxServOutstandingCalled = Tag::Context(2);
constexpr Tag tagDataStructureNestingLevel = Tag::Context(3);
constexpr Tag tagInitDetail = Tag::Context(4, true);
// Numbering restarts here because these three sit inside tagInitDetail. tagVersionNumber equals
// tagLocalDetail as a value, so only the nesting level tells them apart.
constexpr Tag tagVersionNumber = Tag::Context(0);
constexpr Tag tagParameterCBB = Tag::Context(1);
constexpr Tag tagServicesSupported = Tag::Context(2);

constexpr int64_t versionNumber = 1;
constexpr int32_t defaultLocalDetail = 65000;

// ServiceSupportOptions bits the client proposes.
constexpr size_t clientServiceBits = 85;
// Each entry must be below clientServiceBits, since SetBit ignores positions beyond the length;
// the order is free. Bits 0, 1, 2, 4, 5 and 6 make the first octet 1110 1110, that is EE.
constexpr size_t clientServices[] = {
    0,   // status
    1,   // getNameList
    2,   // identify
    4,   // read
    5,   // write
    6,   // getVariableAccessAttributes
    11,  // defineNamedVariableList
    12,  // getNamedVariableListAttributes
    13,  // deleteNamedVariableList
    14,  // defineNamedType
    15,  // getNamedTypeAttributes
    16,  // deleteNamedType
    18,  // output
    19,  // takeControl
    72,  // fileOpen
    73,  // fileRead
    74,  // fileClose
    76,  // fileDelete
    77,  // fileDirectory
    79,  // informationReport
};

// The order of the elements is the one parseInitiateBody reads them in, so a change here needs the
// same change there. Writing one value as both calling and called means a receiver that keeps the
// smaller ends up with exactly that value.
std::vector<uint8_t> encodeInitiate(Tag outer, const InitiateRequest& p) {
  asn1::BitString cbb(ParameterCBB, ParameterCBBBits);
  asn1::Element e = asn1::Cons(
      outer, asn1::IntElem(tagLocalDetail, p.localDetail), asn1::IntElem(tagMaxServOutstandingCalling, p.maxServOutstanding),
      asn1::IntElem(tagMaxServOutstandingCalled, p.maxServOutstanding),
      asn1::IntElem(tagDataStructureNestingLevel, p.nestingLevel),
      asn1::Cons(tagInitDetail, asn1::IntElem(tagVersionNumber, versionNumber), asn1::BitStringElem(tagParameterCBB, cbb),
                 asn1::BitStringElem(tagServicesSupported, p.services.bits)));
  return e.Encode();
}

// A bit string that owns its octets (a decoded one is a view).
asn1::BitString ownedCopy(const asn1::BitString& b) {
  asn1::BitString out = asn1::NewBitString(b.Length());
  auto octets = b.Bits();
  // Bit k of octet i, counted from the most significant, is bit 8 * i + k of the string: 1F in
  // octet 1 has k = 3 to 7 set, which gives bits 11 to 15. Zero octets can be skipped because out
  // starts with all bits clear.
  for (size_t i = 0; i < octets.size(); ++i) {
    if (octets[i] == 0) continue;
    for (size_t k = 0; k < 8; ++k) {
      if (octets[i] & (0x80 >> k)) out.SetBit(8 * i + k);  // does nothing beyond Length
    }
  }
  return out;
}

// The optional integer parameter with this tag; absent or undecodable is 0.
Result<int64_t> optionalInt(asn1::Decoder& d, Tag tag) {
  // Only a failure to read the element itself is returned. Content that is not a valid integer
  // gives 0, just like a missing element, so the caller's handling of 0 covers both.
  auto c = d.Optional(tag);
  if (!c) return Fail(c.error());
  if (!*c) return int64_t{0};
  auto v = asn1::DecodeInt(**c);
  return v ? *v : int64_t{0};
}

// Parses the content of an Initiate-RequestPDU or Initiate-ResponsePDU.
Result<InitiateRequest> parseInitiateBody(std::span<const uint8_t> body) {
  asn1::Decoder d(body);
  InitiateRequest p;
  auto local = optionalInt(d, tagLocalDetail);
  if (!local) return Fail(local.error());
  auto calling = optionalInt(d, tagMaxServOutstandingCalling);
  if (!calling) return Fail(calling.error());
  // Looked up before the read, because the 0 from optionalInt does not reveal that the element was
  // absent. Without this flag a missing called value would count as smaller than a calling value
  // of 10 and replace it.
  bool hasCalled = d.PeekIs(tagMaxServOutstandingCalled);
  auto called = optionalInt(d, tagMaxServOutstandingCalled);
  if (!called) return Fail(called.error());
  auto nesting = optionalInt(d, tagDataStructureNestingLevel);
  if (!nesting) return Fail(nesting.error());

  // Kept within 32 bits by saturation: a huge proposal must not wrap into a small one.
  p.localDetail = static_cast<int32_t>(std::clamp<int64_t>(*local, INT32_MIN, INT32_MAX));
  p.maxServOutstanding = *calling;
  // Calling 10 and called 5 give 5; a missing calling value with called 5 also gives 5; without a
  // called value the calling one stands.
  if (hasCalled && (*called < p.maxServOutstanding || p.maxServOutstanding == 0)) p.maxServOutstanding = *called;
  // No default is applied to the nesting level here: an absent one stays 0, which
  // NegotiateInitiate turns into MaxNestingAgreed.
  p.nestingLevel = *nesting;

  auto detail = d.Optional(tagInitDetail);
  if (!detail) return Fail(detail.error());
  if (*detail) {
    asn1::Decoder dd(**detail);
    // Only the supported services are kept. The version number and parameter CBB are passed over
    // without being compared with the values this end sends.
    while (dd.More()) {
      auto e = dd.ReadTLV();
      if (!e) break;  // an unreadable element ends the walk
      if (e->tag != tagServicesSupported) continue;
      // The decoded string is a view into the caller's octets, and the result may outlive them,
      // hence the copy. A string that does not decode leaves the earlier value in place.
      if (auto bits = asn1::DecodeBitString(e->content)) p.services.bits = ownedCopy(*bits);  // the last one wins
    }
  }

  if (p.localDetail == 0) p.localDetail = defaultLocalDetail;
  // Must follow the merge of calling and called above, where 0 still means not given. Set to 1 any
  // earlier, a missing calling value would win over a called value of 5.
  if (p.maxServOutstanding == 0) p.maxServOutstanding = 1;
  return p;
}

}  // namespace

InitiateRequest DefaultInitiate() {
  InitiateRequest p;
  p.localDetail = defaultLocalDetail;
  p.maxServOutstanding = 10;
  p.nestingLevel = 5;
  p.services.bits = asn1::NewBitString(clientServiceBits);
  for (size_t b : clientServices) p.services.bits.SetBit(b);
  return p;
}

// Examples: LocalDetail 200 becomes 1024 and 100000 becomes 65000; MaxServOutstanding 0 becomes 1
// and 50 becomes 10; NestingLevel 3 stays 3, while 0 becomes 10 rather than the lower bound. The
// service bits are copied, so the result does not depend on the lifetime of served.
InitiateRequest NegotiateInitiate(const InitiateRequest& proposed, const ServiceSupport& served) {
  InitiateRequest p;
  p.localDetail = std::clamp(proposed.localDetail, MinLocalDetail, MaxLocalDetail);
  p.maxServOutstanding = std::clamp<int64_t>(proposed.maxServOutstanding, 1, MaxServOutstandingAgreed);
  p.nestingLevel = proposed.nestingLevel <= 0 ? MaxNestingAgreed : std::min(proposed.nestingLevel, MaxNestingAgreed);
  p.services.bits = ownedCopy(served.bits);
  return p;
}

// A bit number of 85 or more is dropped silently, because SetBit does nothing beyond the length.
ServiceSupport ServicesOf(std::initializer_list<size_t> bits) {
  ServiceSupport s;
  s.bits = asn1::NewBitString(clientServiceBits);
  for (size_t b : bits) s.bits.SetBit(b);
  return s;
}

std::vector<uint8_t> EncodeInitiateRequest(const InitiateRequest& p) { return encodeInitiate(TagInitiateRequestPDU, p); }

std::vector<uint8_t> EncodeInitiateResponse(const InitiateRequest& p) {
  return encodeInitiate(TagInitiateResponsePDU, p);
}

Result<InitiateRequest> ParseInitiateRequest(std::span<const uint8_t> pdu) {
  asn1::Decoder d(pdu);
  auto body = d.Expect(TagInitiateRequestPDU);
  if (!body) return Fail(body.error());
  return parseInitiateBody(*body);
}

Result<InitiateRequest> ParseInitiateResponse(std::span<const uint8_t> pdu) {
  asn1::Decoder d(pdu);
  auto body = d.Expect(TagInitiateResponsePDU);
  if (!body) {
    // A fresh decoder starts again at the first octet, whatever the failed Expect did to d. If
    // this is no InitiateError either, the error of the first attempt is the one reported.
    asn1::Decoder again(pdu);
    if (again.Expect(TagInitiateErrorPDU)) return Fail(Error("mms: association rejected (InitiateError)"));
    return Fail(body.error());
  }
  return parseInitiateBody(*body);
}

namespace {

// ISO 9506-2 ServiceSupportOptions, by bit number.
constexpr std::array<std::string_view, 85> kServices = {
    "status",
    "getNameList",
    "identify",
    "rename",
    "read",
    "write",
    "getVariableAccessAttributes",
    "defineNamedVariable",
    "defineScatteredAccess",
    "getScatteredAccessAttributes",
    "deleteVariableAccess",
    "defineNamedVariableList",
    "getNamedVariableListAttributes",
    "deleteNamedVariableList",
    "defineNamedType",
    "getNamedTypeAttributes",
    "deleteNamedType",
    "input",
    "output",
    "takeControl",
    "relinquishControl",
    "defineSemaphore",
    "deleteSemaphore",
    "reportSemaphoreStatus",
    "reportPoolSemaphoreStatus",
    "reportSemaphoreEntryStatus",
    "initiateDownloadSequence",
    "downloadSegment",
    "terminateDownloadSequence",
    "initiateUploadSequence",
    "uploadSegment",
    "terminateUploadSequence",
    "requestDomainDownload",
    "requestDomainUpload",
    "loadDomainContent",
    "storeDomainContent",
    "deleteDomain",
    "getDomainAttributes",
    "createProgramInvocation",
    "deleteProgramInvocation",
    "start",
    "stop",
    "resume",
    "reset",
    "kill",
    "getProgramInvocationAttributes",
    "obtainFile",
    "defineEventCondition",
    "deleteEventCondition",
    "getEventConditionAttributes",
    "reportEventConditionStatus",
    "alterEventConditionMonitoring",
    "triggerEvent",
    "defineEventAction",
    "deleteEventAction",
    "getEventActionAttributes",
    "reportEventActionStatus",
    "defineEventEnrollment",
    "deleteEventEnrollment",
    "alterEventEnrollment",
    "reportEventEnrollmentStatus",
    "getEventEnrollmentAttributes",
    "acknowledgeEventNotification",
    "getAlarmSummary",
    "getAlarmEnrollmentSummary",
    "readJournal",
    "writeJournal",
    "initializeJournal",
    "reportJournalStatus",
    "createJournal",
    "deleteJournal",
    "getCapabilityList",
    "fileOpen",
    "fileRead",
    "fileClose",
    "fileRename",
    "fileDelete",
    "fileDirectory",
    "unsolicitedStatus",
    "informationReport",
    "eventNotification",
    "attachToEventCondition",
    "attachToSemaphore",
    "conclude",
    "cancel",
};

}  // namespace

std::vector<std::string_view> ServiceNames(const ServiceSupport& s) {
  std::vector<std::string_view> out;
  // The index is both bit number and table position, so kServices must stay gapless and in bit
  // order. A peer's string may be shorter than the table, hence the second bound. The views
  // returned point to string literals and stay valid after s is gone.
  for (size_t i = 0; i < kServices.size() && i < s.bits.Length(); ++i) {
    if (s.bits.Bit(i)) out.push_back(kServices[i]);
  }
  return out;
}

}  // namespace ostrel::mms
