// The connection flags that the explorer and the one-shot commands share:
// the ACSE password (-password, -password-file or the OSTREL_PASSWORD
// environment variable), TLS (-tls, -ca), the largest download
// (-max-download) and, for the commands, -timeout.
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
  std::string maxDownload = "1GiB";

  // Registers -password, -password-file, -tls, -ca and -max-download; with
  // withTimeout also -timeout.
  void Register(FlagSet& fs, bool withTimeout);

  // -max-download in bytes. Errors: those of parseSize, after
  // "-max-download: ".
  [[nodiscard]] Result<uint64_t> MaxDownload() const;

  // The password to use: -password when given, else the first line of
  // -password-file (without its line end), else $OSTREL_PASSWORD; empty for
  // none. Errors: "read password file <text>: <text>" with the system's reason.
  [[nodiscard]] Result<std::string> Password() const;

  // The client options for these flags with the given password: the
  // connect time-out, the password when not empty, TLS with the CA file.
  [[nodiscard]] client::Options Options(const std::string& pass) const;
};

// A size in bytes written as a whole number with an optional unit: "k",
// "KiB", "M", "MiB", "G", "GiB" (powers of 1024, either case). Errors:
// "bad size <text>: a whole number of bytes, KiB, MiB or GiB".
[[nodiscard]] Result<uint64_t> parseSize(std::string_view text);

}  // namespace ostrel::explorer
