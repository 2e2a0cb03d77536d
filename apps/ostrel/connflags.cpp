/*
 * Turns the raw text of the connection flags into what a connection needs. Register only ties the
 * flags to the struct's fields; the size and the password are worked out when MaxDownload and
 * Password are called, so a bad size or an unreadable file is reported there. Options looks no
 * password up itself: it takes one as an argument.
 */
#include "ostrel/connflags.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/tls.hpp"

namespace ostrel::explorer {

// The flag set is handed pointers to this object's fields, so the object has to stay in place
// until parsing is over. Values the fields hold beforehand are the defaults in the struct.
void connFlags::Register(FlagSet& fs, bool withTimeout) {
  fs.String("password", &password, "ACSE authentication password (visible to other users in the process list: "
                                   "prefer -password-file or OSTREL_PASSWORD)");
  fs.String("password-file", &passwordFile, "read the ACSE password from the first line of this file");
  fs.Bool("tls", &tls, "connect with TLS (IEC 62351-3), verifying the server's certificate and name");
  fs.String("ca", &caFile, "with -tls: CA certificates (PEM file) that the server's certificate must chain to "
                           "(default: the system's trust store)");
  fs.String("max-download", &maxDownload, "the largest file a download takes (bytes, or with KiB, MiB, GiB)");
  if (withTimeout) fs.Duration("timeout", &timeout, "time limit for connecting and for each request");
}

Result<uint64_t> connFlags::MaxDownload() const {
  auto n = parseSize(maxDownload);
  if (!n) return Fail(Error::Wrap("-max-download", n.error()));
  return n;
}

Result<uint64_t> parseSize(std::string_view text) {
  auto bad = [&] { return Errorf("bad size {}: a whole number of bytes, KiB, MiB or GiB", Quote(text)); };
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return Fail(bad());
  auto n = ParseUint(text.substr(0, digits));
  if (!n) return Fail(bad());
  // Whatever follows the leading digits has to be a unit as a whole: "1.5GiB" leaves ".5gib" and
  // "10 MiB" leaves " mib", and both are refused.
  const std::string unit = ToLower(text.substr(digits));
  int shift = 0;
  if (unit.empty()) {
    shift = 0;
  } else if (unit == "k" || unit == "kib") {
    shift = 10;
  } else if (unit == "m" || unit == "mib") {
    shift = 20;
  } else if (unit == "g" || unit == "gib") {
    shift = 30;
  } else {
    return Fail(bad());
  }
  // Checked before shifting, because the shift would drop high bits silently. For GiB the largest
  // number let through is 17179869183; one more would wrap to 0.
  if (*n > (UINT64_MAX >> shift)) return Fail(bad());
  return *n << shift;
}

Result<std::string> connFlags::Password() const {
  // An empty -password counts as not given, so the next source is tried.
  if (!password.empty()) return password;
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) return Fail(Errorf("read password file {}: {}", passwordFile, std::strerror(errno)));
    std::string line;
    // An empty file gives an empty password without an error, and the environment variable is then
    // not consulted.
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* env = std::getenv("OSTREL_PASSWORD")) return std::string(env);
  return std::string();
}

client::Options connFlags::Options(const std::string& pass) const {
  // The association set-up gets the same limit as every request.
  client::Options opts{.password = pass, .connectTimeout = timeout};
  // The server name is taken from the host of the address and checked
  // against the certificate (IEC 62351-3 relies on it).
  if (tls) opts.tls = tls::ClientConfig{.caFile = caFile};
  return opts;
}

}  // namespace ostrel::explorer
