// The confirmed-service requests as a server decodes them. The first input
// octet is the service number (1 GetNameList, 2 Identify, 4 Read, 5 Write,
// 6 GetVariableAccessAttributes, 11-13 the named-variable-list services,
// 65 ReadJournal, 67 InitializeJournal, 72-74 and 77 the file services);
// the rest is the content of the request element.
//
// Nothing may crash or hang. A request that decodes must encode into a
// request that decodes again: to the same request (to a request that then
// stays the same, for the journal services, whose times are normalised),
// and to the same octets when encoded once more. The values of a Write
// decode or fail without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "asn1/decoder.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "value/value.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;

std::vector<uint8_t> contentOf(const std::vector<uint8_t>& element) {
  asn1::Decoder d(element);
  auto tlv = d.ReadTLV();
  ostrel::fuzz::Check(tlv.has_value() && !d.More());
  return {tlv->content.begin(), tlv->content.end()};
}

// Decodes content as T; when that works, encodes, decodes and encodes
// again. exact: the first decoding already gives what the encoding carries.
template <class T>
void roundTrip(std::span<const uint8_t> content, bool exact) {
  T x;
  if (!mms::DecodeRequest(content, x)) return;
  const std::vector<uint8_t> e1 = mms::Encode(x).Encode();
  const std::vector<uint8_t> c1 = contentOf(e1);
  T y;
  ostrel::fuzz::Check(mms::DecodeRequest(c1, y).has_value());
  if (exact) ostrel::fuzz::Check(y == x);
  const std::vector<uint8_t> e2 = mms::Encode(y).Encode();
  const std::vector<uint8_t> c2 = contentOf(e2);
  T z;
  ostrel::fuzz::Check(mms::DecodeRequest(c2, z).has_value());
  ostrel::fuzz::Check(z == y);
  ostrel::fuzz::Check(mms::Encode(z).Encode() == e2);
  if constexpr (std::is_same_v<T, mms::WriteRequest>) {
    std::vector<mms::Value> values;
    (void)z.listOfData.DecodeTo(values);
    for (const mms::Value& v : values) (void)v.String();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> content(data + 1, size - 1);
  using S = mms::Service;
  switch (static_cast<S>(data[0])) {
    case S::Identify: roundTrip<mms::IdentifyRequest>(content, true); break;
    case S::GetNameList: roundTrip<mms::GetNameListRequest>(content, true); break;
    case S::Read: roundTrip<mms::ReadRequest>(content, true); break;
    case S::Write: roundTrip<mms::WriteRequest>(content, true); break;
    case S::GetVariableAccessAttributes: roundTrip<mms::GetVariableAccessAttributesRequest>(content, true); break;
    case S::DefineNamedVariableList: roundTrip<mms::DefineNamedVariableListRequest>(content, true); break;
    case S::GetNamedVariableListAttributes: roundTrip<mms::GetNamedVariableListAttributesRequest>(content, true); break;
    case S::DeleteNamedVariableList: roundTrip<mms::DeleteNamedVariableListRequest>(content, true); break;
    case S::ReadJournal: roundTrip<mms::ReadJournalRequest>(content, false); break;
    case S::InitializeJournal: roundTrip<mms::InitializeJournalRequest>(content, false); break;
    case S::FileOpen: roundTrip<mms::FileOpenRequest>(content, true); break;
    case S::FileRead: roundTrip<mms::FileReadRequest>(content, true); break;
    case S::FileClose: roundTrip<mms::FileCloseRequest>(content, true); break;
    case S::FileDirectory: roundTrip<mms::FileDirectoryRequest>(content, true); break;
    default: break;
  }
  return 0;
}
