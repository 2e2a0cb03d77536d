// Cancellation and deadline token for requests and tasks.
//
// A Context is a cheap, copyable handle. It ends (is "done") when it is
// cancelled, when its deadline passes, or when its parent ends; the error
// then says why. Waiting code either blocks on Wait/WaitUntil or registers a
// std::stop_callback on Token(), which is stopped when the context ends (this
// is how blocking socket operations are woken). All operations are safe from
// any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ostrel {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (or earlier when the parent ends).
  static Context WithDeadline(const Context& parent, SteadyTime deadline);
  static Context WithTimeout(const Context& parent, Duration d);

  // Ends this context (and its children) with ErrCanceled. No effect on the
  // background context or on a context that already ended.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest of this context and its parents).
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends. Never returns for the background context.
  void Wait() const;
  // Blocks until the context ends or tp passes; true when it ended.
  bool WaitUntil(SteadyTime tp) const;

  // Stop is requested when the context ends. Default token (never stops) for
  // the background context.
  std::stop_token Token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace ostrel
