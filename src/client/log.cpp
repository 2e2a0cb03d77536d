// Logs (IEC 61850-7-2 clause 17.3): an IEC 61850 log is read as an MMS
// journal (ISO 9506-2 ReadJournal) over a time range.
#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

Result<std::vector<LogEntry>> Client::QueryLogByTime(const Context& ctx, const model::ObjectReference& ref,
                                                              Time start, Time end) {
  const model::MMSName n = detail::mmsName(ref);
  return mc_->ReadJournalByTime(ctx, n.domain, n.item, start, end);
}

}  // namespace ostrel::client
