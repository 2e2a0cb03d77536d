// Datasets (IEC 61850-7-2 clause 14): an MMS named variable list whose
// members name the dataset's FCDAs (IEC 61850-8-1).
#include "client/dataset.hpp"

#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

Result<DataSet> Client::ReadDataSet(const Context& ctx, const model::ObjectReference& ref) {
  const model::MMSName n = detail::mmsName(ref);
  auto members = mc_->GetNamedVariableListAttributes(ctx, n.domain, n.item);
  if (!members) return Fail(std::move(members).error());
  auto values = mc_->ReadNamedVariableList(ctx, n.domain, n.item);
  if (!values) return Fail(std::move(values).error());
  DataSet ds;
  ds.ref = ref;
  ds.members.reserve(members->size());
  for (size_t i = 0; i < members->size(); ++i) {
    model::RefFC rf = model::FromMMS((*members)[i].domain, (*members)[i].item);
    DataSetEntry e;
    e.ref = std::move(rf.ref);
    e.fc = rf.fc;
    if (i < values->size()) e.value = std::move((*values)[i]);
    ds.members.push_back(std::move(e));
  }
  return ds;
}

}  // namespace ostrel::client
