// The called side's typed service layer: a ServiceHandler answers typed
// requests with typed responses, one method per confirmed service; the
// ServiceDispatcher sits between it and the ServerConn (a Handler of raw
// service elements): it asks the handler whether it offers the service,
// decodes the request, calls the method and encodes the response. Errors
// of the handler and of decoding go back to the ServerConn, which answers
// with a confirmed-ErrorPDU or a rejectPDU (server_conn.hpp).
//
// Threads: one dispatcher per association; the association's thread calls
// it for one request at a time, so the dispatcher and the handler need no
// lock of their own for per-association state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "mms/report.hpp"
#include "mms/server_conn.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"

namespace ostrel::mms {

// Where a confirmed request comes from.
struct Caller {
  // The association (not owned); null when a test or a benchmark calls the
  // dispatcher directly.
  ServerConn* conn = nullptr;
  uint32_t invokeID = 0;
};

// The error that answers a request of a service nobody offers: the reject
// unrecognized-service (confirmed-requestPDU category).
[[nodiscard]] Error UnrecognizedService();

// The application's answers to typed requests. The default of every method
// is UnrecognizedService(). Each method's response is encoded right after
// it returns (views and storage of the response need to live only that
// long); its error is answered as ServerConn's Handler documents
// (DataAccessError, ServiceError, any other error).
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;

  // Called for every confirmed request before it is decoded, with its
  // service number (as received) and the size of its content. An error
  // answers the request at once. The default admits nothing
  // (UnrecognizedService), so a handler offers exactly the services it
  // admits: requests of any other service are rejected without being decoded.
  [[nodiscard]] virtual Status Admit(uint32_t service, size_t bytes);

  [[nodiscard]] virtual Result<IdentifyResponse> Identify(const Caller& c, const IdentifyRequest& r);
  [[nodiscard]] virtual Result<GetNameListResponse> GetNameList(const Caller& c, const GetNameListRequest& r);
  [[nodiscard]] virtual Result<ReadResponse> Read(const Caller& c, const ReadRequest& r);
  [[nodiscard]] virtual Result<WriteResponse> Write(const Caller& c, const WriteRequest& r);
  [[nodiscard]] virtual Result<GetVariableAccessAttributesResponse> GetVariableAccessAttributes(
      const Caller& c, const GetVariableAccessAttributesRequest& r);
  [[nodiscard]] virtual Result<DefineNamedVariableListResponse> DefineNamedVariableList(
      const Caller& c, const DefineNamedVariableListRequest& r);
  [[nodiscard]] virtual Result<GetNamedVariableListAttributesResponse> GetNamedVariableListAttributes(
      const Caller& c, const GetNamedVariableListAttributesRequest& r);
  [[nodiscard]] virtual Result<DeleteNamedVariableListResponse> DeleteNamedVariableList(
      const Caller& c, const DeleteNamedVariableListRequest& r);
  [[nodiscard]] virtual Result<ReadJournalResponse> ReadJournal(const Caller& c, const ReadJournalRequest& r);
  [[nodiscard]] virtual Result<InitializeJournalResponse> InitializeJournal(const Caller& c,
                                                                           const InitializeJournalRequest& r);
  [[nodiscard]] virtual Result<FileOpenResponse> FileOpen(const Caller& c, const FileOpenRequest& r);
  [[nodiscard]] virtual Result<FileReadResponse> FileRead(const Caller& c, const FileReadRequest& r);
  [[nodiscard]] virtual Result<FileCloseResponse> FileClose(const Caller& c, const FileCloseRequest& r);
  [[nodiscard]] virtual Result<FileDirectoryResponse> FileDirectory(const Caller& c, const FileDirectoryRequest& r);
};

// The Handler that a ServerConn serves with, over one ServiceHandler (not
// owned; it must outlive the dispatcher). Requests of services outside
// Service, or not admitted, are rejected as unrecognized; a request that
// does not decode is answered with the decoder's error (a confirmed-ErrorPDU
// of class service).
class ServiceDispatcher final : public Handler {
 public:
  explicit ServiceDispatcher(ServiceHandler& h) : h_(h) {}

  [[nodiscard]] Result<std::vector<uint8_t>> Handle(const Request& r) override;

 private:
  ServiceHandler& h_;
  // The requests of the busiest services, decoded into the same objects
  // each time so that their lists keep their storage.
  ReadRequest read_;
  WriteRequest write_;
};

}  // namespace ostrel::mms
