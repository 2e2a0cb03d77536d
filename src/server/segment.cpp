/*
 * Splits an encoded report that is too large for one PDU by regrouping the octets it already has,
 * not by building it again from the model. The report is cut into one span per access result, and
 * its OptFlds and inclusion bit string tell which span is a header field, data reference, value or
 * reason code. Entries are then packed greedily, in order, into segments whose size is measured
 * with the same PDU wrapping that the encoder produces. Only OptFlds, the two segment fields and
 * the inclusion string are encoded anew; everything else is copied verbatim.
 */
#include "server/segment.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "mms/pdu.hpp"
#include "mms/report.hpp"
#include "model/quality.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using model::OptFlds;

Error undecodable(const Error& cause) { return Error::Wrap("server: report does not decode", cause); }

Result<mms::Value> decodeOne(std::span<const uint8_t> encoded) {
  asn1::Decoder d(encoded);
  return mms::DecodeData(d);
}

// The unconfirmed PDU of a report naming these variables, with these results.
size_t pduSize(const mms::VariableAccessSpecification& vars, std::span<const uint8_t> results) {
  mms::InformationReport r{vars, mms::AccessResults::Received(results)};
  return asn1::Cons(mms::TagUnconfirmedPDU, mms::Encode(r)).Size();
}

}  // namespace

size_t reportPDUSize(std::span<const uint8_t> report) {
  return asn1::Cons(mms::TagUnconfirmedPDU, asn1::Verbatim(report)).Size();
}

Result<std::vector<std::vector<uint8_t>>> segmentReport(std::span<const uint8_t> report, size_t maxPDU) {
  std::vector<std::vector<uint8_t>> out;
  // A report that fits is returned octet for octet and never decoded, so malformed content is only
  // noticed when a split is needed.
  if (reportPDUSize(report) <= maxPDU) {
    out.emplace_back(report.begin(), report.end());
    return out;
  }
  mms::InformationReport whole;
  if (auto st = mms::DecodeUnconfirmed(report, whole); !st) return Fail(undecodable(st.error()));

  // Every result's whole encoding, in order.
  std::vector<std::span<const uint8_t>> raw;
  const std::span<const uint8_t> list = whole.listOfAccessResult.Encoded();
  asn1::Decoder d(list);
  while (d.More()) {
    const size_t at = d.Offset();
    if (auto tlv = d.ReadTLV(); !tlv) return Fail(undecodable(tlv.error()));
    raw.push_back(list.subspan(at, d.Offset() - at));
  }
  // RptID, OptFlds and the inclusion string are the least a report can hold; this also makes
  // raw[1] valid below.
  if (raw.size() < 3) return Fail(undecodable(Errorf("{} results", raw.size())));
  auto optV = decodeOne(raw[1]);
  if (!optV) return Fail(undecodable(optV.error()));
  const OptFlds opt = OptFlds::FromValue(*optV);
  // A segment carries SubSeqNum and MoreSegmentsFollow as well, which the count of header fields
  // below does not allow for.
  if (opt.Has(OptFlds::kSegmentation)) return Fail(undecodable(Error("already a segment")));
  size_t h = 2;  // RptID, OptFlds, then the header fields the options name
  for (uint16_t f : {OptFlds::kSeqNum, OptFlds::kTimeStamp, OptFlds::kDataSet, OptFlds::kBufOvfl, OptFlds::kEntryID,
                     OptFlds::kConfRev}) {
    if (opt.Has(f)) ++h;
  }
  if (raw.size() <= h) return Fail(undecodable(Errorf("{} results", raw.size())));
  auto inclusion = decodeOne(raw[h]);
  if (!inclusion) return Fail(undecodable(inclusion.error()));
  std::vector<uint32_t> included;
  for (uint32_t i = 0; i < inclusion->BitLen(); ++i) {
    if (inclusion->Bit(i)) included.push_back(i);
  }
  const size_t n = included.size();
  const size_t refs = opt.Has(OptFlds::kDataRef) ? n : 0;
  const size_t reasons = opt.Has(OptFlds::kReasonCode) ? n : 0;
  // Every index used from here on relies on this exact count. With SeqNum, data references and
  // reason codes on and n = 4, h is 3 and 3 + 1 + 4 + 4 + 4 = 16 results are required: references
  // start at 4, values at 8, reasons at 12.
  if (raw.size() != h + 1 + refs + n + reasons) {
    return Fail(undecodable(Errorf("{} results for {} entries", raw.size(), n)));
  }
  // The octets of entry k's results: its data reference, value and reason.
  auto cost = [&](size_t k) {
    size_t c = raw[h + 1 + refs + k].size();
    if (refs != 0) c += raw[h + 1 + k].size();
    if (reasons != 0) c += raw[h + 1 + refs + n + k].size();
    return c;
  };

  const mms::Value segOpt = OptFlds(opt.bits | OptFlds::kSegmentation).Value();
  const auto segOptE = mms::DataElement(segOpt);
  size_t header = raw[0].size() + segOptE->Size();
  for (size_t i = 2; i < h; ++i) header += raw[i].size();
  header += raw[h].size();  // every segment's inclusion string is as long
  // True and false encode to the same length, so one size serves every segment.
  header += mms::DataElement(mms::Value::NewBool(true))->Size();
  // Sizes are probed with results of the right length; their octets are never read.
  const std::vector<uint8_t> probe(maxPDU);

  for (size_t first = 0, sub = 0; first < n; ++sub) {
    const mms::Value subV = mms::Value::NewUint32(static_cast<uint32_t>(sub));
    // Measured per segment because the number grows: 127 takes one content octet, 128 takes two.
    const size_t fixed = header + mms::DataElement(subV)->Size();
    size_t end = first, len = fixed;
    // The first test must stay first: it keeps the span taken from probe within bounds. The second
    // adds the enclosing tags and lengths, which len leaves out.
    while (end < n && len + cost(end) <= probe.size() &&
           pduSize(whole.variableAccessSpecification, std::span(probe).first(len + cost(end))) <= maxPDU) {
      len += cost(end++);
    }
    // Without this exit an oversized entry would leave first unchanged and the loop would never
    // end.
    if (end == first) {
      return Fail(Errorf("server: report entry of {} octets does not fit a PDU of {}", cost(first), maxPDU));
    }
    mms::Value segInclusion = mms::Value::NewBitString(inclusion->BitLen());
    // Bits are dataset positions, not entry numbers: with members 1, 4 and 7 included, a segment
    // of entries 1 and 2 sets bits 4 and 7.
    for (size_t k = first; k < end; ++k) segInclusion.SetBit(included[k], true);
    mms::AccessResults results;
    results.Reserve(len);
    results.AddElement(asn1::Verbatim(raw[0]));
    results.AddData(*segOptE);
    for (size_t i = 2; i < h; ++i) results.AddElement(asn1::Verbatim(raw[i]));
    (void)results.Add(subV);
    (void)results.Add(mms::Value::NewBool(end < n));
    (void)results.Add(segInclusion);
    if (refs != 0) {
      for (size_t k = first; k < end; ++k) results.AddElement(asn1::Verbatim(raw[h + 1 + k]));
    }
    for (size_t k = first; k < end; ++k) results.AddElement(asn1::Verbatim(raw[h + 1 + refs + k]));
    if (reasons != 0) {
      for (size_t k = first; k < end; ++k) results.AddElement(asn1::Verbatim(raw[h + 1 + refs + n + k]));
    }
    out.push_back(mms::Encode(mms::InformationReport{whole.variableAccessSpecification, std::move(results)}).Encode());
    first = end;
  }
  return out;
}

}  // namespace ostrel::server
