// Feeds arbitrary input to every response parser of the MMS client services,
// to the error, reject and information-report decoders and to the
// GeneralizedTime reader. Nothing may crash or hang; what parses must
// survive a re-encoding where the parser's form can be rebuilt, and paging
// over a peer that answers every request alike must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/time.hpp"
#include "mms/report.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "value/value.hpp"
#include "value/value_codec.hpp"

namespace {

using namespace ostrel;

void check(bool ok) {
  if (!ok) std::abort();
}

void touch(const mms::Value& v) { (void)v.String(); }

// A GetNameList response rebuilt from a parsed page reads back the same.
void nameListRoundTrip(const mms::NameListPage& page) {
  asn1::Element list = asn1::ConsEmpty(asn1::Tag::Context(0, true));
  for (const std::string& n : page.items) list.Add(asn1::Prim(asn1::Tag::Universal(26), n));
  auto wire = asn1::Cons(asn1::Tag::Context(1, true), std::move(list),
                         asn1::BoolElem(asn1::Tag::Context(1), page.moreFollows))
                  .Encode();
  auto back = mms::ParseGetNameListResponse(wire);
  check(back.has_value() && back->items == page.items && back->moreFollows == page.moreFollows);
}

// Paging over a peer that gives the same answer to every request ends
// after at most two requests.
template <class Item, class Parse, class Collect>
void pagingEnds(std::span<const uint8_t> in, Parse parse, Collect collect) {
  int calls = 0;
  auto r = collect([&](std::optional<std::string_view>) -> Result<mms::Page<Item>> {
    ++calls;
    check(calls <= 2);
    return parse(in);
  });
  (void)r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::span<const uint8_t> in(data, size);

  if (auto r = mms::ParseIdentifyResponse(in)) {
    (void)r->vendor.size();
  }
  if (auto r = mms::ParseGetNameListResponse(in)) nameListRoundTrip(*r);
  pagingEnds<std::string>(in, mms::ParseGetNameListResponse, mms::CollectNameList);

  if (auto r = mms::parseReadResponse(in)) {
    for (const mms::Value& v : *r) {
      touch(v);
      check(v.Present());
    }
  }
  if (auto r = mms::ParseWriteResponse(in)) {
    for (const auto& w : *r) {
      if (w) (void)mms::String(*w);
    }
  }
  if (auto r = mms::ParseGetVariableAccessAttributesResponse(in)) {
    touch(r->DefaultValue());
  }
  if (auto r = mms::ParseGetNamedVariableListAttributesResponse(in)) {
    // Members re-encoded as ObjectNames read back the same.
    for (const mms::VarRef& ref : *r) {
      auto wire = mms::ObjectNameElement(ref.domain, ref.item).Encode();
      asn1::Decoder d(wire);
      auto back = mms::parseObjectName(d);
      check(back.has_value() && *back == ref && !d.More());
    }
  }
  {
    asn1::Decoder d(in);
    (void)mms::parseObjectName(d);
  }

  if (auto r = mms::ParseFileOpenResponse(in)) {
    (void)r->size;
  }
  if (auto r = mms::ParseFileReadResponse(in)) {
    check(r->data.size() <= size);
  }
  if (auto r = mms::ParseFileDirectoryResponse(in)) {
    for (const auto& e : r->items) (void)FormatRFC3339(e.lastModified);
  }
  pagingEnds<mms::FileEntry>(in, mms::ParseFileDirectoryResponse, mms::CollectDirectory);
  {
    // A time that reads back gives the fourteen digits it was read from.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Time t = mms::parseGeneralizedTime(text);
    if (!t.IsZero()) {
      std::string digits;
      for (char c : FormatRFC3339(t).substr(0, 19)) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      check(digits == text.substr(0, 14));
    }
  }

  if (auto r = mms::ParseReadJournalResponse(in)) {
    for (const auto& e : *r) {
      for (const auto& v : e.variables) {
        check(!v.tag.empty() || v.value.Present());
        touch(v.value);
      }
    }
  }

  (void)mms::decodeServiceError(in);
  if (auto r = mms::parseReject(in)) {
    check(r->error.rejected);
  }

  if (auto r = mms::parseInformationReport(in)) {
    for (const mms::Value& v : r->values) touch(v);
  }
  if (auto r = mms::ParseUnconfirmedReport(in)) {
    for (const mms::Value& v : r->values) touch(v);
  }
  return 0;
}
