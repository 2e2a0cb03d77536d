// IEC 61850 datasets as the client reads them: the members of an MMS named
// variable list (IEC 61850-8-1) with their object references and values.
//
// Read with Client::ReadDataSet (client.hpp).
#pragma once

#include <vector>

#include "model/fc.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::client {

// One member of a dataset and its value.
struct DataSetEntry {
  model::ObjectReference ref;
  model::FC fc = model::FC::None;
  // A data-access-error value when the server could not read the member;
  // absent when the server answered fewer values than the list has members.
  mms::Value value;
};

struct DataSet {
  // The dataset as asked for (LD/LN.name).
  model::ObjectReference ref;
  // In dataset order.
  std::vector<DataSetEntry> members;
};

}  // namespace ostrel::client
