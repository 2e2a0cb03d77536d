// The order the server takes its locks in, checked at run time in the
// debug and sanitizer builds (base/sync.hpp), and kept by these rules:
//   - the association bookkeeping lock (connections, set-ups, admissions)
//     comes before everything, and the model lock is never taken under it;
//   - the listeners' lock is taken alone;
//   - a journal store's database lock is never taken under the model lock;
//   - the model lock (Server::mu_) comes next; inside it at most one lock of
//     a part: a report control block, the control handlers, the control
//     selections, a setting-group manager, the file store;
//   - a journal store's state lock comes after those (and after its
//     database lock);
//   - the timer's lock is taken inside any of those, a connection's
//     send-side locks (mms/server_conn.hpp, 40-49) inside any lock of the
//     server, and the event loops' and worker pool's queues (net/loop.hpp,
//     60) inside any of them.
// No lock of the server is held while an application's function runs that
// could take it again.
#pragma once

#include "base/sync.hpp"

namespace ostrel::server::lockorder {

inline constexpr LockRank kListeners{LockRank::kAlone, "server listeners"};
inline constexpr LockRank kConnections{5, "server associations"};
inline constexpr LockRank kJournalDatabase{8, "journal database"};
inline constexpr LockRank kModel{10, "server model"};
inline constexpr LockRank kReportBlock{20, "report control block"};
inline constexpr LockRank kControlHandlers{20, "control handlers"};
inline constexpr LockRank kSelections{20, "control selections"};
inline constexpr LockRank kSettingGroup{20, "setting-group manager"};
inline constexpr LockRank kFiles{20, "file store"};
inline constexpr LockRank kJournalState{25, "journal state"};
inline constexpr LockRank kTimer{30, "server timer"};

}  // namespace ostrel::server::lockorder
