// What a client decodes: the input is tried as the response element of
// every confirmed service, as the content of an unconfirmed-PDU (an
// information report), as the content of a confirmed-ErrorPDU and of a
// rejectPDU, as an ObjectName and as a GeneralizedTime text.
//
// Nothing may crash or hang. A response that decodes must encode into one
// that decodes again: to the same response (to one that then stays the
// same, where decoding normalises: times, type descriptions, lenient journal
// and directory entries), and to the same octets when encoded once more.
// Values and texts that decode can be shown; paging over a peer that
// answers every request alike ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/decoder.hpp"
#include "base/time.hpp"
#include "mms/errors.hpp"
#include "mms/report.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "value/value.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;

// Decodes in as T; when that works, encodes, decodes and encodes again.
template <class T>
std::optional<T> roundTrip(std::span<const uint8_t> in, bool exact) {
  T x;
  if (!mms::DecodeResponse(in, x)) return std::nullopt;
  const std::vector<uint8_t> e1 = mms::Encode(x).Encode();
  T y;
  ostrel::fuzz::Check(mms::DecodeResponse(e1, y).has_value());
  if (exact) ostrel::fuzz::Check(y == x);
  const std::vector<uint8_t> e2 = mms::Encode(y).Encode();
  T z;
  ostrel::fuzz::Check(mms::DecodeResponse(e2, z).has_value());
  ostrel::fuzz::Check(z == y);
  ostrel::fuzz::Check(mms::Encode(z).Encode() == e2);
  return x;
}

void touch(const std::vector<mms::Value>& values) {
  for (const mms::Value& v : values) (void)v.String();
}

// Paging over a peer that gives the same answer to every request ends
// after at most two requests.
template <class Item, class Decode, class Collect>
void pagingEnds(Decode decode, Collect collect) {
  int calls = 0;
  auto r = collect([&](std::optional<std::string_view>) -> Result<mms::Page<Item>> {
    ++calls;
    ostrel::fuzz::Check(calls <= 2);
    return decode();
  });
  (void)r;
}

void informationReport(std::span<const uint8_t> in) {
  mms::InformationReport r;
  if (!mms::DecodeUnconfirmed(in, r)) return;
  std::vector<mms::Value> values;
  (void)r.listOfAccessResult.DecodeTo(values);
  touch(values);
  const std::vector<uint8_t> e1 = mms::Encode(r).Encode();
  mms::InformationReport again;
  ostrel::fuzz::Check(mms::DecodeUnconfirmed(e1, again).has_value());
  ostrel::fuzz::Check(again == r);
  ostrel::fuzz::Check(mms::Encode(again).Encode() == e1);
}

void errors(std::span<const uint8_t> in) {
  const mms::ServiceError se = mms::DecodeServiceError(in);
  const std::vector<uint8_t> pdu = mms::EncodeErrorPDU(7, se).Encode();
  // The content after the invoke identifier reads back as the same class and code.
  asn1::Decoder d(pdu);
  auto outer = d.ReadTLV();
  ostrel::fuzz::Check(outer.has_value());
  asn1::Decoder id(outer->content);
  ostrel::fuzz::Check(id.Skip().has_value());
  ostrel::fuzz::Check(mms::DecodeServiceError(id.Rest()) == se);

  if (auto rej = mms::DecodeReject(in)) {
    ostrel::fuzz::Check(rej->error.rejected);
    const std::vector<uint8_t> again = mms::EncodeRejectPDU(rej->invokeID, rej->error).Encode();
    asn1::Decoder rd(again);
    auto r = rd.ReadTLV();
    ostrel::fuzz::Check(r.has_value());
    auto back = mms::DecodeReject(r->content);
    ostrel::fuzz::Check(back.has_value() && back->invokeID == rej->invokeID && back->error.cls == rej->error.cls &&
          back->error.code == rej->error.code);
  }
}

void generalizedTime(std::string_view text) {
  // A time that reads back gives the fourteen digits it was read from.
  Time t = mms::ParseGeneralizedTime(text);
  if (t.IsZero()) return;
  std::string digits;
  for (char c : FormatRFC3339(t).substr(0, 19)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  ostrel::fuzz::Check(digits == text.substr(0, 14));
  // Written back with milliseconds, it reads as the same instant to the millisecond.
  ostrel::fuzz::Check(mms::ParseGeneralizedTime(mms::FormatGeneralizedTime(t)) == Time::Unix(t.UnixSec(), t.Nanos() / 1'000'000 * 1'000'000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  (void)roundTrip<mms::IdentifyResponse>(in, true);
  (void)roundTrip<mms::GetNameListResponse>(in, true);
  if (auto r = roundTrip<mms::ReadResponse>(in, true)) {
    if (auto values = r->listOfAccessResult.Values()) {
      for (const mms::Value& v : *values) ostrel::fuzz::Check(v.Present());
      touch(*values);
    }
  }
  if (auto r = roundTrip<mms::WriteResponse>(in, true)) {
    for (const auto& w : r->results) {
      if (w) (void)mms::String(*w);
    }
  }
  if (auto r = roundTrip<mms::GetVariableAccessAttributesResponse>(in, false)) {
    (void)r->typeSpecification.DefaultValue().String();
  }
  (void)roundTrip<mms::DefineNamedVariableListResponse>(in, true);
  (void)roundTrip<mms::GetNamedVariableListAttributesResponse>(in, true);
  (void)roundTrip<mms::DeleteNamedVariableListResponse>(in, true);
  if (auto r = roundTrip<mms::ReadJournalResponse>(in, false)) {
    for (const auto& e : r->listOfJournalEntry) {
      for (const auto& v : e.variables) {
        ostrel::fuzz::Check(!v.tag.empty() || v.value.Present());
        (void)v.value.String();
      }
    }
  }
  (void)roundTrip<mms::InitializeJournalResponse>(in, true);
  (void)roundTrip<mms::FileOpenResponse>(in, false);
  if (auto r = roundTrip<mms::FileReadResponse>(in, true)) ostrel::fuzz::Check(r->fileData.size() <= size);
  (void)roundTrip<mms::FileCloseResponse>(in, true);
  if (auto r = roundTrip<mms::FileDirectoryResponse>(in, false)) {
    for (const auto& e : r->listOfDirectoryEntry) (void)FormatRFC3339(e.lastModified);
  }

  pagingEnds<std::string>(
      [&]() -> Result<mms::Page<std::string>> {
        mms::GetNameListResponse r;
        if (auto st = mms::DecodeResponse(in, r); !st) return Fail(st.error());
        return mms::Page<std::string>{{r.names.begin(), r.names.end()}, r.moreFollows};
      },
      mms::CollectNameList);
  pagingEnds<mms::FileEntry>(
      [&]() -> Result<mms::Page<mms::FileEntry>> {
        mms::FileDirectoryResponse r;
        if (auto st = mms::DecodeResponse(in, r); !st) return Fail(st.error());
        return mms::Page<mms::FileEntry>{std::move(r.listOfDirectoryEntry), r.moreFollows};
      },
      mms::CollectDirectory);

  informationReport(in);
  errors(in);
  {
    asn1::Decoder d(in);
    if (auto n = mms::DecodeObjectName(d)) {
      const std::vector<uint8_t> wire = mms::ObjectNameElement(*n).Encode();
      asn1::Decoder back(wire);
      auto again = mms::DecodeObjectName(back);
      ostrel::fuzz::Check(again.has_value() && *again == *n && !back.More());
    }
  }
  generalizedTime(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
