// The services of one association: the typed MMS requests (mms/dispatch.hpp)
// of one client turned into server operations on the model, answered with
// typed responses.
//
// One AssociationHandler is made for each association and served through an
// mms::ServiceDispatcher; the association's thread calls it for one request
// at a time. Tests, benchmarks and fuzzers may also drive it through a
// dispatcher of their own (the caller's conn may then be null: nothing is
// sent on it, and selections made without a connection all belong to "no
// association").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mms/dispatch.hpp"
#include "server/access.hpp"
#include "server/server.hpp"

namespace ostrel::server {

// The most names one GetNameList answer carries.
inline constexpr size_t kNameListPage = 100;

// Octets of an answer's PDU outside the names or bytes a page carries (PDU
// and service tags and lengths, invoke identifier, moreFollows): what a
// GetNameList or FileRead page leaves free of the association's maximum
// PDU size.
inline constexpr size_t kPageFraming = 64;

// The octets a page of an answer to a request of c may fill: the
// association's maximum PDU size less kPageFraming; no bound without an
// association.
[[nodiscard]] size_t pageRoom(const mms::ServerConn* c);

// The services the Initiate response offers: those AssociationHandler::Admit
// admits (the file services only when files is true, the journal services
// only when journals is), informationReport and conclude.
[[nodiscard]] mms::ServiceSupport ServedServices(bool files, bool journals = false);

class AssociationHandler final : public mms::ServiceHandler {
 public:
  // s must outlive the handler (it does: the server joins its associations).
  explicit AssociationHandler(Server& s) : s_(s) {}
  // The association ended: its aa-specific datasets go.
  ~AssociationHandler() override { s_.aaDatasets_.fetch_sub(aaDatasets_.size()); }
  AssociationHandler(const AssociationHandler&) = delete;
  AssociationHandler& operator=(const AssociationHandler&) = delete;

  // Logs the request ("server: request") and admits the services the
  // server offers: the variable and named-variable-list services, the
  // file services when a file store is configured, and the journal
  // services when the model has logs.
  [[nodiscard]] Status Admit(uint32_t service, size_t bytes) override;

  [[nodiscard]] Result<mms::IdentifyResponse> Identify(const mms::Caller& c, const mms::IdentifyRequest& r) override;
  [[nodiscard]] Result<mms::GetNameListResponse> GetNameList(const mms::Caller& c,
                                                             const mms::GetNameListRequest& r) override;
  [[nodiscard]] Result<mms::ReadResponse> Read(const mms::Caller& c, const mms::ReadRequest& r) override;
  // write.cpp
  [[nodiscard]] Result<mms::WriteResponse> Write(const mms::Caller& c, const mms::WriteRequest& r) override;
  [[nodiscard]] Result<mms::GetVariableAccessAttributesResponse> GetVariableAccessAttributes(
      const mms::Caller& c, const mms::GetVariableAccessAttributesRequest& r) override;

  // Named variable lists (dataset.cpp).
  [[nodiscard]] Result<mms::DefineNamedVariableListResponse> DefineNamedVariableList(
      const mms::Caller& c, const mms::DefineNamedVariableListRequest& r) override;
  [[nodiscard]] Result<mms::GetNamedVariableListAttributesResponse> GetNamedVariableListAttributes(
      const mms::Caller& c, const mms::GetNamedVariableListAttributesRequest& r) override;
  [[nodiscard]] Result<mms::DeleteNamedVariableListResponse> DeleteNamedVariableList(
      const mms::Caller& c, const mms::DeleteNamedVariableListRequest& r) override;

  // Journals of the logs, which Admit requires (lcb.cpp).
  [[nodiscard]] Result<mms::ReadJournalResponse> ReadJournal(const mms::Caller& c,
                                                             const mms::ReadJournalRequest& r) override;
  [[nodiscard]] Result<mms::InitializeJournalResponse> InitializeJournal(
      const mms::Caller& c, const mms::InitializeJournalRequest& r) override;

  // Files over the file store, which Admit requires (file.cpp).
  [[nodiscard]] Result<mms::FileOpenResponse> FileOpen(const mms::Caller& c, const mms::FileOpenRequest& r) override;
  [[nodiscard]] Result<mms::FileReadResponse> FileRead(const mms::Caller& c, const mms::FileReadRequest& r) override;
  [[nodiscard]] Result<mms::FileCloseResponse> FileClose(const mms::Caller& c,
                                                         const mms::FileCloseRequest& r) override;
  [[nodiscard]] Result<mms::FileDirectoryResponse> FileDirectory(const mms::Caller& c,
                                                                 const mms::FileDirectoryRequest& r) override;

 private:
  // Appends the result of reading one variable; the model is locked.
  void readOne(mms::AccessResults& results, std::string_view domain, std::string_view item, mms::ServerConn* conn);

  // ---- writes (write.cpp) ----
  struct writeTarget;
  // What a Write item names: a control, an attribute, or nothing writable.
  [[nodiscard]] writeTarget resolveWriteTarget(std::string_view domain, std::string_view item);
  // The write of one item; the model is locked exclusively.
  [[nodiscard]] mms::WriteResult writeItem(const mms::Caller& c, const std::optional<mms::ObjectName>& name,
                                           mms::Value&& v);
  // The reason to refuse storing v into the attribute t names, if any.
  [[nodiscard]] std::optional<mms::DataAccessError> refuseWrite(const writeTarget& t, const mms::Value& v,
                                                                const mms::ServerConn* writer);
  // What a stored attribute write sets off: report control blocks, setting groups.
  void afterWrite(const mms::Caller& c, const writeTarget& t);

  // The members of the aa-specific dataset name of this association, or
  // null.
  [[nodiscard]] const std::vector<dsMember>* aaDataset(std::string_view name) const;

  Server& s_;
  // The datasets this association defined with aa-specific names, by name,
  // with their members in order: nobody else sees them, and they end with
  // the association (with this handler). Touched on the association's
  // Serve thread only.
  std::map<std::string, std::vector<dsMember>, std::less<>> aaDatasets_;
  // The values of the Write being answered, kept so that their list keeps
  // its storage from one Write to the next.
  std::vector<mms::Value> values_;
};

}  // namespace ostrel::server
