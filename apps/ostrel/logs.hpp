// The Logs tab: the device's log control blocks and the entries of the
// log behind one of them (ISO 9506 ReadJournal) over a time window that
// ends now.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "model/reference.hpp"
#include "client/client.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"

namespace ostrel::explorer {

// Result of the discovery of log control blocks.
struct logsLoadedMsg {
  std::vector<model::ObjectReference> refs;
};

// Result of a log query.
struct logQueriedMsg {
  std::vector<client::LogEntry> entries;
  std::optional<Error> err;
  size_t pages = 0;  // the ReadJournal exchanges the query took
};

// The query window at program start.
inline constexpr Duration kLogWindow = std::chrono::hours(1);

class logsPanel : public panel {
 public:
  explicit logsPanel(Duration w = kLogWindow, Clock& c = SystemClock()) : window(w), clock(&c) {}

  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Logs"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;

  // Queries the selected log over the window as it is now.
  tui::Cmd query(app& a);
  // The interval that a query made at now covers: [now − window, now].
  std::pair<Time, Time> range(Time now) const { return {now.Add(-window), now}; }
  static int listWidth(int w);

  listbox list;
  std::vector<model::ObjectReference> refs;
  std::vector<client::LogEntry> entries;
  Duration window;
  Clock* clock;  // gives "now" of a query; not owned
};

}  // namespace ostrel::explorer
