/*
 * Builds errors as chains of shared, immutable nodes, where each wrap adds a node that holds its
 * cause.
 */
#include "base/error.hpp"

namespace ostrel {

// Every call allocates a new Rep, so two errors with equal text are still not the same to Is.
Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, std::nullopt})) {}

Error::Error(std::string text, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), {}, std::move(cause)})) {}

Error::Error(std::string text, std::any payload, const Error* cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), std::move(payload),
                                     cause ? std::optional<Error>(*cause) : std::nullopt})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is for the separator: "read" around "eof" needs 4 + 2 + 3 = 9 characters.
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::move(text), cause);
}

const std::string& Error::Text() const noexcept { return rep_->text; }

// Points into rep_, so it is valid only while some copy of this error lives.
const Error* Error::Cause() const noexcept { return rep_->cause ? &*rep_->cause : nullptr; }

const std::any& Error::Payload() const noexcept { return rep_->payload; }

bool Is(const Error& err, const Error& target) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace ostrel
