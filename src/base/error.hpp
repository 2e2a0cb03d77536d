// Errors as values.
//
// An Error carries its complete message text, an optional cause (the lower
// error it wraps) and an optional typed payload. Fixed errors are Error
// constants compared by identity with Is, through any depth of wrapping;
// payloads (a data-access code, a service error, a control failure) are found
// with As, also through wrapping. Errors are cheap to copy (one shared,
// immutable representation) and may be passed between threads.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "base/expected.hpp"

namespace ostrel {

class Error {
 public:
  // A plain error whose text is exactly `text`.
  explicit Error(std::string text);
  // An error whose text is exactly `text` and that keeps `cause` attached
  // for Is and As without repeating its text.
  Error(std::string text, Error cause);

  // "context: <cause text>", with cause attached.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error carrying a typed payload, reachable through As<P>.
  template <class P>
  static Error WithPayload(std::string text, P payload) {
    return Error(std::move(text), std::any(std::move(payload)), nullptr);
  }
  template <class P>
  static Error WithPayload(std::string text, P payload, const Error& cause) {
    return Error(std::move(text), std::any(std::move(payload)), &cause);
  }

  const std::string& Text() const noexcept;
  // The wrapped cause, or null.
  const Error* Cause() const noexcept;
  // The payload of this error itself (not of its causes); empty any if none.
  const std::any& Payload() const noexcept;

  // True when both name the very same error (identity, not text).
  bool SameAs(const Error& o) const noexcept { return rep_ == o.rep_; }

 private:
  struct Rep;
  Error(std::string text, std::any payload, const Error* cause);
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string text;
  std::any payload;
  std::optional<Error> cause;
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// Failure return: `return Fail(err);` from a function returning Result/Status.
inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Formats the context text and wraps cause: "<context>: <cause text>".
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), cause);
}

// True when err or any error it wraps is target (identity).
bool Is(const Error& err, const Error& target) noexcept;

// The first payload of type T found on err or the errors it wraps; null if none.
template <class T>
const T* As(const Error& err) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->Payload())) return p;
  }
  return nullptr;
}

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const ostrel::Error& e, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : e.Text()) *out++ = c;
    return out;
  }
};
