// An MMS information report as a test keeps it: what it names, as text, and
// its values, copied out of the received PDU that the decoded report looks
// into.
#pragma once

#include <string>
#include <vector>

#include "asn1/element.hpp"
#include "mms/pdu.hpp"
#include "mms/report.hpp"
#include "value/value.hpp"

namespace ostrel::testing {

struct ReceivedReport {
  // The variable list name ("RPT", "LD/X"); empty for a list of variables.
  std::string listName;
  // For a list of variables: one name per variable ("" for a variable not
  // named by an ObjectName).
  std::vector<std::string> varNames;
  // The list name, or every variable name, is VMD-specific.
  bool vmd = false;
  // The results before the first that does not decode.
  std::vector<mms::Value> values;
  // Octets of the unconfirmed PDU that carried it.
  size_t pduSize = 0;

  static ReceivedReport Of(const mms::InformationReport& r) {
    ReceivedReport out;
    const mms::VariableAccessSpecification& vars = r.variableAccessSpecification;
    if (vars.variableListName) {
      out.listName = mms::NameText(*vars.variableListName);
      out.vmd = vars.variableListName->domain.empty();
    } else {
      out.vmd = !vars.listOfVariable.empty();
      for (const auto& n : vars.listOfVariable) {
        out.varNames.push_back(n ? mms::NameText(*n) : "");
        out.vmd = out.vmd && n && n->domain.empty();
      }
    }
    (void)r.listOfAccessResult.DecodeTo(out.values);
    out.pduSize = asn1::Cons(mms::TagUnconfirmedPDU, mms::Encode(r)).Size();
    return out;
  }
};

}  // namespace ostrel::testing
