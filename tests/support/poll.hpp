// Waiting for a condition that another thread or process brings about,
// by asking again until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testing {

// True as soon as pred() holds, asked every step; false when limit passes
// first (pred is asked once more at the end).
template <class P>
bool PollUntil(P pred, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace ostrel::testing
