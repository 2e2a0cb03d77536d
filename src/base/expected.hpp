// Result plumbing: std::expected where the standard library offers it, and a
// small stand-in with the same surface for toolchains whose library lacks it
// (clang 14 on libstdc++ 12, used for the sanitizer and fuzzing builds).
//
// Only this subset is used in the code base, so the stand-in provides only it:
// has_value, operator bool, value, error, operator*, operator->, value_or.
#pragma once

#include <cassert>
#include <new>
#include <type_traits>
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

namespace ostrel {

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

template <class E>
using Unexpected = std::unexpected<E>;
template <class T, class E>
using Expected = std::expected<T, E>;

#else

// Marks a value as an error, so that Expected can tell a failure from a success even when T and E
// are the same type.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Keeps a T or an E in one piece of storage, with has_ telling which is alive. The union neither
// constructs nor destroys its members, so the constructors use placement new and destroy ends the
// one that has_ names.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : has_(true) { new (&val_) T(); }

  // The constraints leave copies and moves to the constructors below and Unexpected to the failure
  // ones. Conversion is implicit only where U converts to T implicitly: a string literal can be
  // returned directly where T is std::string, while a T with an explicit constructor must be
  // named.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  explicit(!std::is_convertible_v<U&&, T>) Expected(U&& v) : has_(true) {
    new (&val_) T(std::forward<U>(v));
  }

  // Implicit, so a function can return an Unexpected directly whatever its T is.
  template <class G>
  Expected(const Unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
  template <class G>
  Expected(Unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }

  Expected(const Expected& o) : has_(o.has_) {
    if (has_) new (&val_) T(o.val_); else new (&err_) E(o.err_);
  }
  // The source keeps its has_ and a moved-from member, which its own destructor still ends.
  Expected(Expected&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : has_(o.has_) {
    if (has_) new (&val_) T(std::move(o.val_)); else new (&err_) E(std::move(o.err_));
  }
  Expected& operator=(const Expected& o) {
    // destroy must run before has_ changes, since it reads has_ to pick the member. Without the
    // self check the source would be gone before it is copied.
    if (this != &o) { destroy(); has_ = o.has_; if (has_) new (&val_) T(o.val_); else new (&err_) E(o.err_); }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept {
    if (this != &o) {
      destroy(); has_ = o.has_;
      if (has_) new (&val_) T(std::move(o.val_)); else new (&err_) E(std::move(o.err_));
    }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }

  // Callers must test has_value first; the check here is an assert, which vanishes under NDEBUG,
  // and not the exception std::expected throws.
  T& value() & { assert(has_); return val_; }
  const T& value() const& { assert(has_); return val_; }
  T&& value() && { assert(has_); return std::move(val_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { assert(has_); return &val_; }
  const T* operator->() const { assert(has_); return &val_; }
  // The default is converted only when there is no value: value_or(7) on a failed int result gives
  // 7.
  template <class U>
  T value_or(U&& d) const& { return has_ ? val_ : static_cast<T>(std::forward<U>(d)); }

  E& error() & { assert(!has_); return err_; }
  const E& error() const& { assert(!has_); return err_; }
  E&& error() && { assert(!has_); return std::move(err_); }

 private:
  void destroy() { if (has_) val_.~T(); else err_.~E(); }
  bool has_;
  union { T val_; E err_; };
};

// Success carries no object here, so err_ is alive only while has_ is false, and copying or
// destroying a success involves just the flag.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Lets a function returning Status write return {} for success.
  Expected() : has_(true) {}
  template <class G>
  Expected(const Unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
  template <class G>
  Expected(Unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }
  Expected(const Expected& o) : has_(o.has_) { if (!has_) new (&err_) E(o.err_); }
  Expected(Expected&& o) noexcept : has_(o.has_) { if (!has_) new (&err_) E(std::move(o.err_)); }
  Expected& operator=(const Expected& o) {
    if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(o.err_); }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept {
    if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(std::move(o.err_)); }
    return *this;
  }
  ~Expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const { assert(has_); }
  E& error() & { assert(!has_); return err_; }
  const E& error() const& { assert(!has_); return err_; }
  E&& error() && { assert(!has_); return std::move(err_); }

 private:
  void destroy() { if (!has_) err_.~E(); }
  bool has_;
  union { E err_; };
};

#endif

}  // namespace ostrel
