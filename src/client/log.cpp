// Logs (IEC 61850-7-2 clause 17.3): an IEC 61850 log is read as an MMS
// journal (ISO 9506-2 ReadJournal) over a time range, page by page.
#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

Result<LogQuery> Client::QueryLogByTime(const Context& ctx, const model::ObjectReference& ref, Time start, Time end) {
  const model::MMSName n = detail::mmsName(ref);
  // A page after the first continues after the last entry received
  // (entryToStartAfter: its time and its identifier).
  std::optional<LogEntry> last;
  auto fetch = [&](std::optional<std::string_view> after) -> Result<mms::Page<LogEntry>> {
    mms::ReadJournalRequest req = mms::ReadJournalByTime(n.domain, n.item, start, end);
    if (after && last) {
      req.startAfterTime = last->occurrenceTime;
      req.startAfterEntry = last->entryID;
    }
    auto resp = mc_->ReadJournal(ctx, req);
    if (!resp) return Fail(std::move(resp).error());
    if (!resp->listOfJournalEntry.empty()) last = resp->listOfJournalEntry.back();
    return mms::Page<LogEntry>{std::move(resp->listOfJournalEntry), resp->moreFollows};
  };
  // An entry is known by its identifier and time: a device that answers
  // the same last entry again has not moved on.
  auto key = [](const LogEntry& e) { return Hex(e.entryID) + "@" + FormatRFC3339(e.occurrenceTime); };
  LogQuery q;
  auto entries = mms::CollectPages<LogEntry>(fetch, key, kMaxJournalEntries, &q.pages);
  if (!entries) {
    if (!Is(entries.error(), mms::ErrPagingLimit)) return Fail(std::move(entries).error());
    return Fail(Error(fmt::format("client: the log {} has more than {} entries in the window", ref.String(),
                                  kMaxJournalEntries),
                      ErrLimit));
  }
  for (LogEntry& e : *entries) {
    for (mms::JournalVariable& v : e.variables) MakePrintable(v.tag);
  }
  q.entries = std::move(*entries);
  return q;
}

}  // namespace ostrel::client
