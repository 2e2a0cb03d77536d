/*
 * Makes text printable through Escape, returning a new string or replacing it in place.
 */
#include "client/limits.hpp"

#include "base/text.hpp"

namespace ostrel::client {

std::string Printable(std::string_view s) { return Escape(s); }

void MakePrintable(std::string& s) {
  if (!IsPrintable(s)) s = Escape(s);
}

}  // namespace ostrel::client
