// Select-before-operate reservations (IEC 61850-7-2 SBO): one selection per
// control object, held by one association for 30 seconds from the moment
// it was made or last renewed. Expired selections are not swept; they stay
// until overwritten or removed and count as absent.
#include <chrono>
#include <mutex>

#include "server/server.hpp"

namespace ostrel::server {

namespace {
constexpr Duration kSelectionTime = std::chrono::seconds(30);
}  // namespace

std::string Server::selectSBO(const model::ObjectReference& ref, const mms::ServerConn* c) {
  const Time now = clock_->Now();
  std::lock_guard lk(selMu_);
  auto it = selections_.find(ref);
  if (it != selections_.end() && it->second.conn != c && now < it->second.expiry) return {};
  selections_.insert_or_assign(ref, selection{c, now.Add(kSelectionTime)});
  return ref.String();
}

bool Server::isSelectedBy(const model::ObjectReference& ref, const mms::ServerConn* c) {
  const Time now = clock_->Now();
  std::lock_guard lk(selMu_);
  auto it = selections_.find(ref);
  return it != selections_.end() && it->second.conn == c && now < it->second.expiry;
}

bool Server::selectedByOther(const model::ObjectReference& ref, const mms::ServerConn* c) {
  const Time now = clock_->Now();
  std::lock_guard lk(selMu_);
  auto it = selections_.find(ref);
  return it != selections_.end() && it->second.conn != c && now < it->second.expiry;
}

void Server::clearSelection(const model::ObjectReference& ref) {
  std::lock_guard lk(selMu_);
  selections_.erase(ref);
}

void Server::releaseSelections(const mms::ServerConn* c) {
  std::lock_guard lk(selMu_);
  std::erase_if(selections_, [c](const auto& kv) { return kv.second.conn == c; });
}

}  // namespace ostrel::server
