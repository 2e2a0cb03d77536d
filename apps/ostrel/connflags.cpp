#include "ostrel/connflags.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "net/tls.hpp"

namespace ostrel::explorer {

void connFlags::Register(FlagSet& fs, bool withTimeout) {
  fs.String("password", &password, "ACSE authentication password (visible to other users in the process list: "
                                   "prefer -password-file or OSTREL_PASSWORD)");
  fs.String("password-file", &passwordFile, "read the ACSE password from the first line of this file");
  fs.Bool("tls", &tls, "connect with TLS (IEC 62351-3), verifying the server's certificate and name");
  fs.String("ca", &caFile, "with -tls: CA certificates (PEM file) that the server's certificate must chain to "
                           "(default: the system's trust store)");
  if (withTimeout) fs.Duration("timeout", &timeout, "time limit for connecting and for each request");
}

Result<std::string> connFlags::Password() const {
  if (!password.empty()) return password;
  if (!passwordFile.empty()) {
    std::ifstream in(passwordFile, std::ios::binary);
    if (!in) return Fail(Errorf("read password file {}: {}", passwordFile, std::strerror(errno)));
    std::string line;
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
