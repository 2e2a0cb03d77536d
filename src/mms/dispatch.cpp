/*
 * Carries a raw confirmed request through admission, decoding, a typed handler call and encoding
 * of the response. Handle picks the handler method by service number, and the serve templates run
 * the same steps for whichever method they are given. A failing step ends the request, and its
 * error goes back to the caller of Handle. The handler defaults all give the one
 * unrecognized-service error, which Handle also uses for a number without a case.
 */
#include "mms/dispatch.hpp"

#include "mms/errors.hpp"

namespace ostrel::mms {

// With rejected set, the error stands for a reject, so the first two fields are a reject category
// and reason, not an error class and code.
Error UnrecognizedService() {
  return ToError(ServiceError{RejectConfirmedRequestPDU, RejectUnrecognizedService, true, {}});
}

// Overriding a service method is not enough to offer it: Handle asks Admit first, so Admit has to
// be overridden as well.
Status ServiceHandler::Admit(uint32_t, size_t) { return Fail(UnrecognizedService()); }

// This default and those below are reached only for a service that Admit let through. The request
// has been decoded by then, so a malformed one gets the decoder's error instead of this one.
Result<IdentifyResponse> ServiceHandler::Identify(const Caller&, const IdentifyRequest&) {
  return Fail(UnrecognizedService());
}
Result<GetNameListResponse> ServiceHandler::GetNameList(const Caller&, const GetNameListRequest&) {
  return Fail(UnrecognizedService());
}
Result<ReadResponse> ServiceHandler::Read(const Caller&, const ReadRequest&) { return Fail(UnrecognizedService()); }
Result<WriteResponse> ServiceHandler::Write(const Caller&, const WriteRequest&) { return Fail(UnrecognizedService()); }
Result<GetVariableAccessAttributesResponse> ServiceHandler::GetVariableAccessAttributes(
    const Caller&, const GetVariableAccessAttributesRequest&) {
  return Fail(UnrecognizedService());
}
Result<DefineNamedVariableListResponse> ServiceHandler::DefineNamedVariableList(const Caller&,
                                                                                const DefineNamedVariableListRequest&) {
  return Fail(UnrecognizedService());
}
Result<GetNamedVariableListAttributesResponse> ServiceHandler::GetNamedVariableListAttributes(
    const Caller&, const GetNamedVariableListAttributesRequest&) {
  return Fail(UnrecognizedService());
}
Result<DeleteNamedVariableListResponse> ServiceHandler::DeleteNamedVariableList(const Caller&,
                                                                                const DeleteNamedVariableListRequest&) {
  return Fail(UnrecognizedService());
}
Result<ReadJournalResponse> ServiceHandler::ReadJournal(const Caller&, const ReadJournalRequest&) {
  return Fail(UnrecognizedService());
}
Result<InitializeJournalResponse> ServiceHandler::InitializeJournal(const Caller&, const InitializeJournalRequest&) {
  return Fail(UnrecognizedService());
}
Result<FileOpenResponse> ServiceHandler::FileOpen(const Caller&, const FileOpenRequest&) {
  return Fail(UnrecognizedService());
}
Result<FileReadResponse> ServiceHandler::FileRead(const Caller&, const FileReadRequest&) {
  return Fail(UnrecognizedService());
}
Result<FileCloseResponse> ServiceHandler::FileClose(const Caller&, const FileCloseRequest&) {
  return Fail(UnrecognizedService());
}
Result<FileDirectoryResponse> ServiceHandler::FileDirectory(const Caller&, const FileDirectoryRequest&) {
  return Fail(UnrecognizedService());
}

namespace {

// Decodes the request into req, calls the handler's method and encodes its
// response.
template <class Req, class Resp>
Result<std::vector<uint8_t>> serve(ServiceHandler& h, const Caller& c, std::span<const uint8_t> content, Req& req,
                                   Result<Resp> (ServiceHandler::*method)(const Caller&, const Req&)) {
  // For Read and Write, req still holds the previous request here, so decoding has to replace all
  // of its contents.
  if (auto st = DecodeRequest(content, req); !st) return Fail(std::move(st).error());
  auto resp = (h.*method)(c, req);
  if (!resp) return Fail(std::move(resp).error());
  // Both steps, building the element and turning it into octets, finish while resp and req are
  // alive, so a response may hold views into either.
  return Encode(*resp).Encode();
}

// For services without a reused request object. Req is deduced from the method pointer, and the
// local req outlives the encoding done by the inner call.
template <class Req, class Resp>
Result<std::vector<uint8_t>> serve(ServiceHandler& h, const Caller& c, std::span<const uint8_t> content,
                                   Result<Resp> (ServiceHandler::*method)(const Caller&, const Req&)) {
  Req req;
  return serve(h, c, content, req, method);
}

}  // namespace

Result<std::vector<uint8_t>> ServiceDispatcher::Handle(const Request& r) {
  // Runs on the number as received, before the cast and before any decoding, so a refused request
  // costs no parsing.
  if (auto st = h_.Admit(r.service, r.content.size()); !st) return Fail(std::move(st).error());
  const Caller c{r.conn, r.invokeID};
  using H = ServiceHandler;
  // A number that matches no enumerator takes no case and leaves the switch.
  switch (static_cast<Service>(r.service)) {
    case Service::Identify: return serve(h_, c, r.content, &H::Identify);
    case Service::GetNameList: return serve(h_, c, r.content, &H::GetNameList);
    // read_, like write_ below, is overwritten by the next request of its service, so a handler
    // must not keep references into it after returning.
    case Service::Read: return serve(h_, c, r.content, read_, &H::Read);
    case Service::Write: return serve(h_, c, r.content, write_, &H::Write);
    case Service::GetVariableAccessAttributes: return serve(h_, c, r.content, &H::GetVariableAccessAttributes);
    case Service::DefineNamedVariableList: return serve(h_, c, r.content, &H::DefineNamedVariableList);
    case Service::GetNamedVariableListAttributes: return serve(h_, c, r.content, &H::GetNamedVariableListAttributes);
    case Service::DeleteNamedVariableList: return serve(h_, c, r.content, &H::DeleteNamedVariableList);
    case Service::ReadJournal: return serve(h_, c, r.content, &H::ReadJournal);
    case Service::InitializeJournal: return serve(h_, c, r.content, &H::InitializeJournal);
    case Service::FileOpen: return serve(h_, c, r.content, &H::FileOpen);
    case Service::FileRead: return serve(h_, c, r.content, &H::FileRead);
    case Service::FileClose: return serve(h_, c, r.content, &H::FileClose);
    case Service::FileDirectory: return serve(h_, c, r.content, &H::FileDirectory);
  }
  // Reached when Admit accepted a number that has no case above.
  return Fail(UnrecognizedService());
}

}  // namespace ostrel::mms
