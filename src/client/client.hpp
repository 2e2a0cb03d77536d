// The IEC 61850 client (IEC 61850-7-2 services mapped onto MMS by IEC
// 61850-8-1): an association to a server, reads and writes of data
// attributes named by object reference and functional constraint, and
// discovery of the server's data model from its MMS name lists and variable
// type descriptions.
//
// Threads: a Client may be used from several threads at once; each call is
// an independent request on the shared MMS connection, bounded by the
// Context it is given (the only time-out of a request). Discovery runs its
// requests one after the other.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/tls.hpp"
#include "mms/conn.hpp"
#include "mms/value.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"

namespace ostrel::client {

// Changes the MMS connection settings before dialling. Options are applied
// in the order given to a fresh record (no TLS, no password, the default
// Initiate parameters, no connect time-out, the default logger); a caller
// may write its own to set any field.
using Option = std::function<void(mms::Options&)>;

// The ACSE password (authentication mechanism password-1).
[[nodiscard]] Option WithPassword(std::string password);
// Bounds the TCP connect and, separately, the association set-up exchange.
// The TLS handshake is bounded by the Context alone.
[[nodiscard]] Option WithTimeout(Duration timeout);
// Runs the association over TLS with this configuration. The server
// certificate and its name are verified unless config.insecureSkipVerify
// is set; an empty serverName is taken from the host of the address.
[[nodiscard]] Option WithTLS(tls::ClientConfig config);

class Client {
 public:
  explicit Client(std::unique_ptr<mms::Conn> mc) : mc_(std::move(mc)) {}

  // The MMS connection, for direct MMS services (Identify, GetNameList,
  // FileDirectory, ...). Owned by the Client.
  mms::Conn& MMS() { return *mc_; }

  // Closes the MMS connection (mms::Conn::Close).
  [[nodiscard]] Status Close() { return mc_->Close(); }

  // The value of the attribute ref names under fc. A data-access failure is
  // returned as mms::ToError(code) (As<mms::DataAccessError>); an answer
  // without any result as object-non-existent. Transport, service and
  // context errors are returned unchanged.
  [[nodiscard]] Result<mms::Value> Read(const Context& ctx, const model::ObjectReference& ref, model::FC fc);
  // Writes value to the attribute ref names under fc; a data-access failure
  // is returned as mms::ToError(code), other errors unchanged.
  [[nodiscard]] Status Write(const Context& ctx, const model::ObjectReference& ref, model::FC fc,
                             const mms::Value& value);

  // The server's data model, built from the name list of domains (one
  // logical device each, in server order), the named variables of each
  // domain and one variable-attributes request per (logical node, FC, data
  // object). The model's name is that of its first device. Nodes come out
  // sorted by name. A variable-attributes request that the server answers
  // with an error (or with an answer that cannot be read) leaves that data
  // object's attributes out; errors of the name lists, of the connection
  // and of the context end discovery, and no partial model is returned.
  [[nodiscard]] Result<std::unique_ptr<model::Model>> RetrieveModel(const Context& ctx);

  // The names of the server's domains (logical devices), in server order.
  [[nodiscard]] Result<std::vector<std::string>> LogicalDevices(const Context& ctx);

 private:
  [[nodiscard]] Result<std::unique_ptr<model::LogicalDevice>> retrieveDevice(const Context& ctx,
                                                                             const std::string& domain);

  std::unique_ptr<mms::Conn> mc_;
};

// Opens an association to address ("host:port") with the options applied in
// order, and returns the Client that owns it. Errors: those of mms::Dial,
// unchanged.
[[nodiscard]] Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view address,
                                                   std::span<const Option> options);

template <class... O>
  requires(std::convertible_to<O, Option> && ...)
[[nodiscard]] Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view address, O&&... options) {
  const std::vector<Option> opts{Option(std::forward<O>(options))...};
  return Dial(ctx, address, std::span<const Option>(opts));
}

}  // namespace ostrel::client
