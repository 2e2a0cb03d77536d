// The per-association request handler: turns each MMS confirmed request of
// one association into a server operation and returns the encoded
// confirmed-service response element (or the error that the MMS layer maps
// to an error or reject PDU).
//
// One handler is made for each association; the association's thread calls
// Handle for one request at a time. Tests and fuzzers may also call Handle
// directly with hand-built requests (conn may then be null: nothing is sent
// on it and selections made without a connection all belong to "no
// association").
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "mms/server_conn.hpp"
#include "server/server.hpp"

namespace ostrel::server {

// Confirmed-service numbers (ISO 9506 ConfirmedServiceRequest alternatives).
inline constexpr uint32_t kServiceGetNameList = 1;
inline constexpr uint32_t kServiceIdentify = 2;
inline constexpr uint32_t kServiceRead = 4;
inline constexpr uint32_t kServiceWrite = 5;
inline constexpr uint32_t kServiceGetVariableAccessAttributes = 6;
inline constexpr uint32_t kServiceDefineNamedVariableList = 11;
inline constexpr uint32_t kServiceGetNamedVariableListAttributes = 12;
inline constexpr uint32_t kServiceDeleteNamedVariableList = 13;
inline constexpr uint32_t kServiceFileOpen = 72;
inline constexpr uint32_t kServiceFileRead = 73;
inline constexpr uint32_t kServiceFileClose = 74;
inline constexpr uint32_t kServiceFileDirectory = 77;

// The most names one GetNameList answer carries.
inline constexpr size_t kNameListPage = 100;

class handler final : public mms::Handler {
 public:
  // s must outlive the handler (it does: the server joins its associations).
  explicit handler(Server& s) : s_(s) {}

  [[nodiscard]] Result<std::vector<uint8_t>> Handle(const mms::Request& r) override;

 private:
  [[nodiscard]] Result<std::vector<uint8_t>> identify() const;
  [[nodiscard]] Result<std::vector<uint8_t>> getNameList(std::span<const uint8_t> content);
  [[nodiscard]] Result<std::vector<uint8_t>> read(std::span<const uint8_t> content, mms::ServerConn* conn);
  [[nodiscard]] Result<std::vector<uint8_t>> write(std::span<const uint8_t> content, mms::ServerConn* conn);
  [[nodiscard]] Result<std::vector<uint8_t>> getVariableAccessAttributes(std::span<const uint8_t> content);

  // Appends the AccessResult of reading one variable; the model is locked.
  void readOne(asn1::Element& results, std::string_view domain, std::string_view item);
  // The result code (255 success) of writing one attribute; locked exclusively.
  uint8_t writeAttribute(std::string_view domain, std::string_view item, mms::Value&& v);

  Server& s_;
  // The association whose Read is being answered (for SBO selections).
  mms::ServerConn* readConn_ = nullptr;
};

}  // namespace ostrel::server
