// The connection flags that the explorer and the one-shot commands share:
// the ACSE password (-password, -password-file or the OSTREL_PASSWORD
// environment variable), TLS (-tls, -ca) and, for the commands, -timeout.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/time.hpp"
#include "client/client.hpp"

namespace ostrel::explorer {

struct connFlags {
  std::string password;
  std::string passwordFile;
  bool tls = false;
  std::string caFile;
  Duration timeout = std::chrono::seconds(10);

  // Registers -password, -password-file, -tls and -ca; with withTimeout
  // also -timeout.
  void Register(FlagSet& fs, bool withTimeout);

  // The password to use: -password when given, else the first line of
  // -password-file (without its line end), else $OSTREL_PASSWORD; empty for
  // none. Errors: "read password file <text>: <text>" with the system's reason.
  [[nodiscard]] Result<std::string> Password() const;

  // The client options for these flags with the given password: the
  // connect time-out, the password when not empty, TLS with the CA file.
  [[nodiscard]] client::Options Options(const std::string& pass) const;
};

}  // namespace ostrel::explorer
