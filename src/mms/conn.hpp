// The calling side of an MMS association (ISO 9506-2 over the IEC 61850-8-1
// profile): Dial opens TCP (optionally TLS), COTP, session, presentation,
// ACSE and the MMS Initiate exchange; the resulting Conn numbers confirmed
// requests with invoke identifiers, sends them, and correlates the answers
// that its one reader thread receives. The confirmed services the IEC 61850
// client needs are methods of Conn (thin wrappers over the typed requests
// and responses of services_var.hpp, services_file.hpp and
// services_journal.hpp that return what they decoded as owned values).
//
// Threads:
//   - Any number of threads may issue requests on one Conn at the same time;
//     responses may arrive in any order. Each request waits for its own
//     answer or for the end of its Context, which is its only time-out; the
//     Context bounds sending the request too (a peer that does not read
//     cannot hold it). A send that fails, also by the Context's end, ends
//     the association: a PDU sent in part cannot be followed by another.
//   - One reader thread per Conn receives every PDU, hands confirmed
//     responses, errors and rejects to the waiting request, and calls the
//     information-report handler. A handler runs on the reader thread: while
//     it runs no response is delivered, so it must not wait for a response
//     on the same Conn, and it must not destroy the Conn.
//   - Close may be called from any thread, any number of times.
//
// Errors a request can see: the closed-connection error (net::ErrClosed)
// after Close, the reader's receive failure (net::ErrEOF when the peer ended
// the stream) once the reader has ended, the send error, the Context's error
// (ErrCanceled, ErrDeadlineExceeded), a ServiceError (As<ServiceError>) for
// a confirmed-ErrorPDU or a rejectPDU, and the decoder's errors of the
// response decoders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "asn1/element.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "mms/errors.hpp"
#include "mms/pdu.hpp"
#include "mms/report.hpp"
#include "mms/services.hpp"
#include "mms/services_file.hpp"
#include "mms/services_journal.hpp"
#include "mms/services_var.hpp"
#include "mms/transport.hpp"
#include "net/net.hpp"
#include "net/tls.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

// Calling-side connection settings.
struct Options {
  // TLS client configuration; absent for plain TCP. The server certificate
  // and its name are verified unless tls->insecureSkipVerify is set; an
  // empty serverName is taken from the host of the address.
  std::optional<tls::ClientConfig> tls{};
  // ACSE password (authentication mechanism password-1); empty for none.
  std::string password{};
  // The Initiate parameters proposed; absent for DefaultInitiate().
  std::optional<InitiateRequest> initiate{};
  // When positive, bounds the TCP connect and, separately, the exchange
  // that sets up the association (COTP to Initiate response). The TLS
  // handshake is bounded by the Context alone.
  Duration connectTimeout = Duration::zero();
  // Absent: the process-wide default logger at the time of Dial.
  std::optional<log::Logger> logger{};
};

// The octets of a confirmed response after its invoke identifier (they start
// with the service's response element), together with the received buffer
// they live in. Moving keeps the view valid.
class Response {
 public:
  Response() = default;
  Response(ReceivedPDU pdu, size_t offset, size_t length) : pdu_(std::move(pdu)), off_(offset), len_(length) {}
  std::span<const uint8_t> Bytes() const { return pdu_.PDU().subspan(off_, len_); }

 private:
  ReceivedPDU pdu_;
  size_t off_ = 0;
  size_t len_ = 0;
};

// Receives the information reports of a Conn, on its reader thread. The
// report's views look into the received PDU: valid during the call only.
using ReportHandler = std::function<void(const InformationReport&)>;

// The next chunk of a file, copied out of the response.
struct FileChunk {
  std::vector<uint8_t> data;
  bool moreFollows = true;
};

class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the association (as Close) and joins the reader thread. Not on
  // the reader thread (from a report handler).
  ~Conn();

  // Sends one confirmed request and waits for its answer. request is the
  // confirmed-service request element with its own tag ([4] for read, ...);
  // it is encoded before call returns. Returns the octets after the invoke
  // identifier of the confirmed-ResponsePDU, or: closeErr at once when the
  // connection is closed; the send error; the Context's error when it ends
  // first (a response that arrives later is logged at warn level and
  // dropped); a ServiceError (rejected or not) for a confirmed-ErrorPDU or
  // rejectPDU; the reader's failure when the connection ends meanwhile.
  [[nodiscard]] Result<Response> Call(const Context& ctx, const asn1::Element& request);

  // What an asynchronous request's caller receives: what Call would return.
  using Completion = std::function<void(Result<Response>)>;

  // Sends one confirmed request as Call does, but returns without waiting
  // for the answer: done receives it, exactly once, on the reader thread
  // (when the answer arrives or the connection ends), or on this thread
  // before Start returns (when the connection is closed or the send
  // fails). ctx bounds the send only; the request waits for its answer
  // until the connection ends. done must return quickly and must not wait
  // for an answer on this connection. Many requests may be outstanding
  // without a thread each.
  void Start(const Context& ctx, const asn1::Element& request, Completion done);

  // Installs the function that receives information reports (on the reader
  // thread), replacing any earlier one; an empty function switches delivery
  // off.
  void OnInformationReport(ReportHandler handler);

  // The maximum number of outstanding requests the server negotiated. The
  // connection does not itself limit outstanding requests.
  int64_t MaxServOutstanding() const { return negotiate_.maxServOutstanding; }
  // The Initiate parameters of the server's answer.
  const InitiateRequest& Negotiated() const { return negotiate_; }

  // Ends the association: sends a conclude-RequestPDU (8B 00, its answer is
  // not awaited), closes the network connection and waits for the reader
  // thread; requests still waiting and every later request fail with
  // net::ErrClosed. Returns the network connection's close error, or no
  // error when the connection was already closed (by an earlier Close or
  // by the reader's failure).
  [[nodiscard]] Status Close();

  // ---- Variable services (ISO 9506-2) ----

  // Vendor, model and revision of the server.
  [[nodiscard]] Result<IdentifyResponse> Identify(const Context& ctx);
  // All names of an object class (kObjectClassNamedVariable, ...NamedVariableList,
  // ...Domain) in a domain (empty for the VMD scope), every page, in server
  // order. A list that would go past limit names fails with an error that
  // wraps ErrPagingLimit (CollectPages).
  [[nodiscard]] Result<std::vector<std::string>> GetNameList(const Context& ctx, int objectClass,
                                                             std::string_view domain, size_t limit = SIZE_MAX);
  // One value per item, in order; a failed item is a data-access-error value.
  // No item: "mms: Read requires at least one item", without sending.
  [[nodiscard]] Result<std::vector<Value>> Read(const Context& ctx, std::string_view domain,
                                                std::span<const std::string> items);
  // One result per item, in order: no value for success, else the server's
  // DataAccessError. Items the server gave no result for (a response shorter
  // than the request) count as DataAccessError::TemporarilyUnavailable;
  // results beyond the items are ignored. Different counts of items and
  // values: "mms: Write items/values length mismatch", without sending.
  // Read, asynchronously (as Start): done receives what Read would return.
  void StartRead(const Context& ctx, std::string_view domain, std::span<const std::string> items,
                 std::function<void(Result<std::vector<Value>>)> done);
  [[nodiscard]] Result<std::vector<WriteResult>> Write(const Context& ctx, std::string_view domain,
                                                       std::span<const std::string> items,
                                                       std::span<const Value> values);
  // The type of a named variable.
  [[nodiscard]] Result<TypeSpec> GetVariableAccessAttributes(const Context& ctx, std::string_view domain,
                                                             std::string_view item);
  // One value per member of a named variable list, in list order.
  [[nodiscard]] Result<std::vector<Value>> ReadNamedVariableList(const Context& ctx, std::string_view domain,
                                                                 std::string_view listName);
  // The members of a named variable list, in order.
  [[nodiscard]] Result<std::vector<VarRef>> GetNamedVariableListAttributes(const Context& ctx,
                                                                           std::string_view domain,
                                                                           std::string_view listName);

  // ---- File and journal services (ISO 9506-2) ----

  // The frsmID, size and modification time of the opened file.
  [[nodiscard]] Result<FileOpenResponse> FileOpen(const Context& ctx, std::string_view name);
  [[nodiscard]] Result<FileChunk> FileRead(const Context& ctx, int32_t frsmID);
  [[nodiscard]] Status FileClose(const Context& ctx, int32_t frsmID);
  // Every directory entry whose name matches pattern (empty for all), every
  // page, in server order; at most limit of them (as GetNameList).
  [[nodiscard]] Result<std::vector<FileEntry>> FileDirectory(const Context& ctx, std::string_view pattern,
                                                             size_t limit = SIZE_MAX);
  // The journal entries of the first response for the time range (journal
  // of domain; the domain is sent even when empty).
  [[nodiscard]] Result<std::vector<JournalEntry>> ReadJournalByTime(const Context& ctx, std::string_view domain,
                                                                    std::string_view journal, Time start, Time end);
  // One ReadJournal exchange: the entries of the answer and its moreFollows.
  [[nodiscard]] Result<ReadJournalResponse> ReadJournal(const Context& ctx, const ReadJournalRequest& request);

 private:
  friend Result<std::unique_ptr<Conn>> Dial(const Context&, std::string_view, const Options&);

  // The one-slot result of a waiting request: filled once, by the reader
  // (deliver, failAll), never blocking it. The filler writes response or
  // err, then sets Done; the caller reads them only after it saw Done.
  struct Pending {
    static constexpr uint32_t Done = 1;     // response or err is there
    static constexpr uint32_t Stopped = 2;  // the caller's context ended
    std::atomic<uint32_t> state{0};
    std::optional<Response> response;
    std::optional<Error> err;
    // Set for Start: complete hands the result to it instead, unless Start's
    // failed send claimed the slot first (claimed: done was called).
    Completion done;
    std::atomic<bool> claimed{false};
    void complete(std::optional<Response> r, std::optional<Error> e);
  };

  Conn(std::unique_ptr<net::Stream> raw, osi::cotp::Conn cotp, log::Logger logger, InitiateRequest negotiated);

  void readLoop();
  void dispatch(ReceivedPDU pdu);
  void deliver(uint32_t invokeID, std::optional<Response> response, std::optional<Error> err);
  void failAll(const Error& err);
  void handleUnconfirmed(std::span<const uint8_t> content);
  void removePending(uint32_t invokeID);
  // Enters slot into the pending table and sends request under its invoke
  // identifier; the identifier, or the error (slot not entered then).
  [[nodiscard]] Result<uint32_t> send(const Context& ctx, const asn1::Element& request, std::shared_ptr<Pending> slot);
  // Waits for slot to be completed, for ctx to end, or (spinning) for a short while.
  bool await(const Context& ctx, Pending& slot);
  // Sends one request PDU, or hands it to the sender writing now; a write
  // of its own is bounded by ctx.
  [[nodiscard]] Status sendRequest(const Context& ctx, const asn1::Element& pdu);

  std::unique_ptr<net::Stream> raw_;  // the TCP or TLS connection; closed by Close
  Framing fr_;                        // send side used by Close alone; receive side by the reader only
  log::Logger log_;
  InitiateRequest negotiate_;

  // Outgoing requests. A sender appends its PDU's octets to out_ when
  // another sender is writing; otherwise it becomes the writer and writes
  // its own, then whatever the others appended meanwhile, until out_ is
  // empty. Senders never wait for each other, and requests that come
  // together leave in one system call. outMu_ guards out_, writing_,
  // closing_ and the stream's write deadline; it is never held while
  // writing, and never together with mu_.
  Mutex outMu_;
  CondVar outDone_;  // writing_ became false
  std::vector<uint8_t> out_ GUARDED_BY(outMu_);
  bool writing_ GUARDED_BY(outMu_) = false;
  // Set by Close: no request is sent any more, and the write deadline is
  // Close's limit for the conclude, which a writer must not undo.
  bool closing_ GUARDED_BY(outMu_) = false;
  // The error of a write that failed: the stream may hold part of a PDU,
  // so nothing more may be written after it, also before the reader has
  // noticed the end of the association.
  std::optional<Error> writeErr_ GUARDED_BY(outMu_);

  // Guards nextID_, pending_, closed_, closeErr_ and reportHandler_. Held
  // only for table and state updates, never while sending, waiting or
  // calling out.
  Mutex mu_;
  uint32_t nextID_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint32_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::optional<Error> closeErr_ GUARDED_BY(mu_);
  std::shared_ptr<const ReportHandler> reportHandler_ GUARDED_BY(mu_);

  // How long the last answer took, in nanoseconds: a caller spins for its
  // answer only while answers come back quickly.
  std::atomic<int64_t> lastWait_{0};

  Mutex joinMu_;               // serialises joining the reader between concurrent Close calls
  std::thread::id readerID_;   // set once, before the Conn is handed out
  std::jthread reader_;        // last: started when everything above exists
};

// Opens an association to address ("host:port"): TCP within
// options.connectTimeout (when positive) and ctx; the TLS handshake when
// options.tls is set, bound to ctx; then COTP, session, presentation, ACSE
// with options.password and the Initiate exchange, within
// options.connectTimeout (when positive, counted afresh) and ctx. On
// failure the connection is closed before Dial returns. Errors: those of
// net::Dial ("dial tcp <addr>: ..."), "mms: TLS handshake: <cause>",
// "mms: COTP connect: <cause>", "mms: session connect: <cause>",
// "mms: presentation CPA: <cause>", "mms: ACSE AARE: <cause>",
// "mms: association rejected (diagnostic <n>)", "mms: initiate response: <cause>";
// when ctx ends during the association exchange the step's error wraps
// ctx's error. Callable from any thread.
[[nodiscard]] Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address,
                                                 const Options& options = {});

}  // namespace ostrel::mms
