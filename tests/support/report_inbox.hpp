// Collects the reports a client delivers to a subscription's handler.
//
// The handler shares the collected reports with the inbox rather than
// pointing at it: the client keeps the handler installed until it closes
// and may deliver a late report after a test has let its inbox go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/report.hpp"

namespace ostrel::testing {

class ReportInbox {
 public:
  std::function<void(const client::Report&)> Handler() {
    return [st = st_](const client::Report& r) {
      std::lock_guard lk(st->mu);
      st->got.push_back(r);
      st->cv.notify_all();
    };
  }
  // Waits until n reports have arrived (at most 10 s).
  bool WaitFor(size_t n) {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st_->got.size() >= n; });
  }
  // The reports so far, in order of delivery.
  std::vector<client::Report> Got() {
    std::lock_guard lk(st_->mu);
    return st_->got;
  }
  // "rptID#seqNum" of each report so far.
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const client::Report& r : Got()) out.push_back(fmt::format("{}#{}", r.rptID, r.seqNum));
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<client::Report> got;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace ostrel::testing
