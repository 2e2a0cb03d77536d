// Logs (IEC 61850-7-2 clause 17.3): an IEC 61850 log is read as an MMS
// journal (ISO 9506-2 ReadJournal) over a time range, page by page.
#include <algorithm>

#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"
#include "mms/errors.hpp"

namespace ostrel::client {

namespace {

// The journal a LogRef value names: "LD/LN$log" (or "LD/LN.log") is the
// journal LN$log of the domain LD. Nothing for a value of another form.
std::optional<model::MMSName> journalOf(const mms::Value& logRef) {
  if (logRef.Type() != mms::Type::VisibleString) return std::nullopt;
  const std::string text = logRef.Text();
  const size_t slash = text.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == text.size()) return std::nullopt;
  model::MMSName n{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  std::ranges::replace(n.item, '.', '$');
  return n;
}

}  // namespace

Result<LogQuery> Client::QueryLogByTime(const Context& ctx, const model::ObjectReference& ref, Time start, Time end) {
  model::MMSName n = detail::mmsName(ref);
  auto logRef = Read(ctx, model::ObjectReference(ref.String() + ".LogRef"), model::FC::None);
  if (logRef) {
    if (auto j = journalOf(*logRef)) n = std::move(*j);
  } else if (As<mms::DataAccessError>(logRef.error()) == nullptr && As<mms::ServiceError>(logRef.error()) == nullptr) {
    return Fail(std::move(logRef).error());
  }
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
