// The client's reading of an IEC 61850 report as it arrives: the content of
// an unconfirmed-PDU decoded as an MMS InformationReport (the connection's
// reader), then as a report (DecodeReport) against the members of the
// block's dataset.
//
// The first input octet n chooses the members: 0 gives a fixed list of
// dataset members (the FCDAs of a typical events dataset), otherwise the
// next n octets are the server's GetNamedVariableListAttributes response
// that the client reads the members from. The rest is the unconfirmed-PDU
// content.
//
// Checks: a report of fewer than three values does not decode; one that
// decodes has printable texts, no more entries than the dataset has
// members (or, members unknown, than it carries values), entries in rising
// order, and an entry whose index names a member carries that member's
// reference and FC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/text.hpp"
#include "client/report.hpp"
#include "mms/report.hpp"
#include "mms/services_var.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;

const std::vector<mms::VarRef>& fixedMembers() {
  static const std::vector<mms::VarRef> m = {
      {"IED1LD0", "GGIO1$ST$Ind1"},         {"IED1LD0", "GGIO1$ST$Ind2$stVal"}, {"IED1LD0", "XCBR1$ST$Pos"},
      {"IED1LD0", "MMXU1$MX$PhV$phsA$cVal"}, {"IED1LD0", "LLN0"},                {"", "GGIO1$XX$Ind3"},
  };
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<mms::VarRef> members = fixedMembers();
  if (data[0] != 0) {
    size_t n = std::min<size_t>(data[0], in.size());
    mms::GetNamedVariableListAttributesResponse parsed;
    members.clear();
    if (mms::DecodeResponse(in.first(n), parsed)) {
      for (mms::ObjectName m : parsed.listOfVariable) members.push_back(mms::VarRef::Of(m));
    }
    in = in.subspan(n);
  }

  mms::InformationReport ir;
  if (!mms::DecodeUnconfirmed(in, ir)) return 0;
  std::vector<mms::Value> values;
  (void)ir.listOfAccessResult.DecodeTo(values);

  client::RCB rcb;
  rcb.rptID = "IED1_Events";
  rcb.buffered = true;
  auto r = client::DecodeReport(values, rcb, members);
  if (values.size() < 3) ostrel::fuzz::Check(!r);
  if (!r) return 0;
  ostrel::fuzz::Check(IsPrintable(r->rptID) && IsPrintable(r->dataSet));
  ostrel::fuzz::Check(r->entries.size() <= (members.empty() ? values.size() : members.size()));

  size_t last = 0;
  for (size_t k = 0; k < r->entries.size(); ++k) {
    const client::ReportEntry& e = r->entries[k];
    ostrel::fuzz::Check(k == 0 || e.index > last);
    last = e.index;
    (void)e.value.String();
    if (e.index < members.size()) {
      model::RefFC want = model::FromMMS(members[e.index].domain, members[e.index].item);
      ostrel::fuzz::Check(e.ref == want.ref && e.fc == want.fc);
    }
  }
  return 0;
}
