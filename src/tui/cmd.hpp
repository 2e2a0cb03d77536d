// Messages and commands of the model/update/view loop.
//
// A Msg is any copyable value (std::any); the program's own message types
// need nothing special. An empty Msg means "no message" and is not delivered.
//
// A Cmd is a piece of work that the Program runs off the UI thread; its
// result is a message for Update. An empty Cmd means nothing is to be done.
// Commands run on threads of their own, several at once, and must only read
// what they captured. Each gets a std::stop_token: when the program ends,
// stop is requested on every running command and the program waits for all
// of them to return, after the terminal has been restored. So a command that
// may block (a network request, a wait on a queue) must watch its token
// (ContextCmd ties it to a Context) or be bounded by a deadline; a command
// that ignores it holds up the return of Program::Run until it ends.
// Commands must not throw.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace ostrel::tui {

using Msg = std::any;

// The message as T, or null when it is something else.
template <class T>
const T* MsgAs(const Msg& m) {
  return std::any_cast<T>(&m);
}

class Cmd;

// Ends the program (what Quit() yields).
struct QuitMsg {};
// Runs every command at once (what Batch() yields; a command may also
// return one).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

class Cmd {
 public:
  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: "no command" reads naturally as nullptr

  // From a callable taking a std::stop_token or nothing, returning a message
  // (any copyable value, or Msg) or void (no message).
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, Cmd> && (std::invocable<F&, std::stop_token> || std::invocable<F&>))
      Cmd(F f)
      : fn_(wrap(std::move(f))) {}  // NOLINT: implicit, like std::function

  explicit operator bool() const { return kind_ != Kind::Func || fn_ != nullptr; }

  // Runs the command on the calling thread. A batch yields its BatchMsg and
  // Quit() its QuitMsg without running anything.
  Msg operator()(std::stop_token st = {}) const;

 private:
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Quit();
  friend class Program;

  enum class Kind : uint8_t { Func, Batch, Quit };

  template <class F>
  static std::function<Msg(std::stop_token)> wrap(F f) {
    if constexpr (std::invocable<F&, std::stop_token>) {
      using R = std::invoke_result_t<F&, std::stop_token>;
      if constexpr (std::is_void_v<R>) {
        return [f = std::move(f)](std::stop_token st) mutable -> Msg {
          f(std::move(st));
          return Msg{};
        };
      } else {
        return [f = std::move(f)](std::stop_token st) mutable -> Msg { return Msg(f(std::move(st))); };
      }
    } else {
      using R = std::invoke_result_t<F&>;
      if constexpr (std::is_void_v<R>) {
        return [f = std::move(f)](std::stop_token) mutable -> Msg {
          f();
          return Msg{};
        };
      } else {
        return [f = std::move(f)](std::stop_token) mutable -> Msg { return Msg(f()); };
      }
    }
  }

  Kind kind_ = Kind::Func;
  std::function<Msg(std::stop_token)> fn_;
  std::shared_ptr<const std::vector<Cmd>> batch_;
};

// Runs the given commands at once; empty ones are left out. No commands
// give an empty Cmd, one command is returned as it is.
Cmd Batch(std::vector<Cmd> cmds);
inline Cmd Batch(std::initializer_list<Cmd> cmds) { return Batch(std::vector<Cmd>(cmds)); }

// Ends the program: terminal restored, commands stopped, Run returns.
Cmd Quit();

// A message after a delay: waits d on clock (ending early, with no message,
// when the command is asked to stop), then yields fn() or fn(now).
template <class F>
requires(std::invocable<F&> || std::invocable<F&, Time>) Cmd Tick(Duration d, F fn, Clock& clock = SystemClock()) {
  return Cmd([d, fn = std::move(fn), c = &clock](std::stop_token st) mutable -> Msg {
    if (!c->SleepFor(st, d)) return Msg{};
    if constexpr (std::invocable<F&, Time>)
      return Msg(fn(c->Now()));
    else
      return Msg(fn());
  });
}

// A command that calls fn(ctx) with a Context that ends after `timeout`
// (none when timeout <= 0) or as soon as the command is asked to stop;
// the context is released when fn returns.
template <class F>
requires std::invocable<F&, const Context&> Cmd ContextCmd(Duration timeout, F fn) {
  return Cmd([timeout, fn = std::move(fn)](std::stop_token st) mutable -> Msg {
    Context ctx = timeout > Duration::zero() ? Context::WithTimeout(Context::Background(), timeout)
                                             : Context::WithCancel(Context::Background());
    std::stop_callback onStop(st, [ctx] { ctx.Cancel(); });
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Context&>>) {
      fn(ctx);
      ctx.Cancel();
      return Msg{};
    } else {
      Msg m(fn(ctx));
      ctx.Cancel();
      return m;
    }
  });
}

}  // namespace ostrel::tui
