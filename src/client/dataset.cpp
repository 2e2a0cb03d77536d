// Datasets (IEC 61850-7-2 clause 14): an MMS named variable list whose
// members name the dataset's FCDAs (IEC 61850-8-1).
#include "client/dataset.hpp"

#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

// Reads a dataset in up to two requests: the member list first, which fixes the references and
// their order, then the values, paired with the members by position alone. When either request
// fails, ReadDataSet returns that error and no partial dataset.
Result<DataSet> Client::DataSetDirectory(const Context& ctx, const model::ObjectReference& ref) {
  const model::MMSName n = detail::mmsName(ref);
  auto members = detail::listMembers(ctx, *mc_, n.domain, n.item);
  if (!members) return Fail(std::move(members).error());
  DataSet ds;
  ds.ref = ref;
  ds.members.reserve(members->size());
  for (const mms::VarRef& m : *members) {
    model::RefFC rf = model::FromMMS(m.domain, m.item);
    ds.members.push_back(DataSetEntry{std::move(rf.ref), rf.fc, {}});
  }
  return ds;
}

Result<DataSet> Client::ReadDataSet(const Context& ctx, const model::ObjectReference& ref) {
  auto ds = DataSetDirectory(ctx, ref);
  if (!ds) return Fail(std::move(ds).error());
  const model::MMSName n = detail::mmsName(ref);
  auto values = mc_->ReadNamedVariableList(ctx, n.domain, n.item);
  if (!values) return Fail(std::move(values).error());
  // Stops at the shorter of the two: with 5 members and 3 values the last two entries keep their
  // default value, and surplus values are dropped.
  for (size_t i = 0; i < ds->members.size() && i < values->size(); ++i) ds->members[i].value = std::move((*values)[i]);
  return ds;
}

}  // namespace ostrel::client
