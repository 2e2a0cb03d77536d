// The called side of an MMS association: AcceptConn answers the calling
// side's connect exchange (COTP CR, session CONNECT, presentation CP, ACSE
// AARQ with the MMS Initiate-RequestPDU and an optional password) and
// returns a ServerConn, which hands every confirmed request to a Handler
// and sends back its response, error or reject. It knows no MMS service:
// the handler gets the service element's number and content and returns
// the encoded response element. Applications serve typed requests through
// the ServiceDispatcher of dispatch.hpp, a Handler over a ServiceHandler.
//
// Threads:
//   - Serve runs the request loop on the calling thread (the association's
//     own task); requests are handled one at a time, in arrival order.
//   - SendUnconfirmed, SendAfterAnswer and Close may be called from any
//     thread at any time, also while Serve runs and concurrently with each
//     other.
//   - Each ServerConn runs one pump thread that sends queued unconfirmed
//     PDUs; Close (or destruction) stops and joins it.
//   - One write lock serialises outgoing PDUs; it is held for exactly one
//     PDU, so a response and an unconfirmed PDU never interleave on the wire.
//
// Order on the wire, for the PDUs of one request (IEC 61850-8-1 wants a
// LastApplError report before the negative answer to a control, and a
// command termination after the positive one):
//   - unconfirmed PDUs that the handler sends (on the Serve thread, while it
//     handles the request) leave before that request's answer, in call
//     order;
//   - those it hands to SendAfterAnswer leave right after the answer, in
//     call order;
//   - unconfirmed PDUs that other threads send while a request is being
//     handled leave after its answer, so that nothing made in response to
//     the request's effects can overtake it.
// Destroy a ServerConn only after Serve has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "mms/errors.hpp"
#include "mms/pdu.hpp"
#include "mms/transport.hpp"
#include "net/net.hpp"

namespace ostrel::mms {

class ServerConn;

// One confirmed request.
struct Request {
  uint32_t invokeID = 0;
  // The tag number of the confirmed-service-request element: the number of
  // the ISO 9506 ConfirmedServiceRequest alternative (1 getNameList,
  // 2 identify, 4 read, 5 write, 6 getVariableAccessAttributes, 72
  // fileOpen, ...), passed on as received whatever its class and form.
  uint32_t service = 0;
  // The content octets of that element: a view into the received PDU, valid
  // only during Handle.
  std::span<const uint8_t> content;
  // The association the request arrived on (not owned).
  ServerConn* conn = nullptr;
};

// The application's answer to confirmed requests.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called on the Serve thread for each confirmed request. Returns the
  // complete encoded confirmed-service-response element (placed verbatim
  // after the invoke identifier; an empty vector sends none), or an error:
  //   ServiceError (As<ServiceError>) with rejected   → rejectPDU, category cls, code
  //   ServiceError, not rejected, cls ≠ 0            → confirmed-ErrorPDU cls, code
  //   ServiceError, not rejected, cls 0              → confirmed-ErrorPDU service(0)
  //   DataAccessError 3 (object-access-denied)       → confirmed-ErrorPDU access(3)
  //   DataAccessError 9 (object-access-unsupported)  → confirmed-ErrorPDU access(1)
  //   any other DataAccessError                      → confirmed-ErrorPDU access(2)
  //   any other error                                → confirmed-ErrorPDU service(0)
  // A handler error never ends the association.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> Handle(const Request& r) = 0;
};

// The error of AcceptConn when the caller's password does not match.
inline const Error ErrAuthenticationFailed{"mms: association refused: authentication failed"};
// Attached (for Is) to the error of Serve when handling a request threw
// (resource exhaustion): "mms: association failed: <what>".
inline const Error ErrAssociationFailed{"mms: association failed"};
// The error of AcceptConn when AcceptOptions::admit refused the association.
inline const Error ErrAssociationLimit{"mms: association refused: association limit reached"};

// Capacity of the unconfirmed-PDU queue; a PDU offered to a full queue is dropped.
inline constexpr size_t UnconfirmedQueueSize = 512;

// Settings of AcceptConn.
struct AcceptOptions {
  // Bound on the whole set-up exchange (from the COTP CR to the sent
  // Initiate response), so that a peer that stalls half-way does not hold
  // the connection forever. Zero or negative: no bound.
  Duration setupTimeout = std::chrono::seconds(10);
  // Bound on every write of the association once it is set up: a peer that
  // stops reading for this long has its connection closed (Serve then
  // returns net::ErrTimeout). Zero or negative: no bound.
  Duration writeTimeout = std::chrono::seconds(10);
  // How long a caller that presented a wrong password waits for its
  // refusal; the connection is closed after it. Zero: no wait.
  Duration authFailDelay = std::chrono::seconds(1);
  // Asked once the caller is authenticated, before the association is
  // accepted: false refuses it with a rejected-transient AARE and
  // AcceptConn fails with ErrAssociationLimit. Empty: every caller is
  // admitted. Called on the set-up's thread.
  std::function<bool()> admit{};
  // The services the Initiate response offers: the variable and
  // named-variable-list services this layer's dispatcher serves, identify,
  // informationReport and conclude.
  ServiceSupport services = ServicesOf({1, 2, 4, 5, 6, 11, 12, 13, 79, 83});
};

class ServerConn {
 public:
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  // Closes the queue and the stream (when Close has not) and joins the pump.
  ~ServerConn();

  // Runs the request loop until the association ends and returns why: the
  // receive error (net::ErrEOF when the peer closed, net::ErrClosed after
  // Close, transport, session or presentation errors), the error of a
  // failed send (net::ErrTimeout when the peer did not read within the
  // write time-out), or net::ErrClosed after answering a conclude. PDUs that
  // cannot be read (outer element, invoke identifier, service element) and
  // PDUs other than confirmed requests and conclude are ignored; answers
  // leave as soon as no further received PDU waits to be handled. An
  // exception out of the handler (resource exhaustion) ends the
  // association with an error "mms: association failed: <what>". Serve
  // closes nothing: call Close afterwards.
  [[nodiscard]] Status Serve(Handler& h);

  // Wraps element in an unconfirmed-PDU, encodes it at once (the element
  // may be dropped when this returns) and queues it for the pump; called
  // by the handler of a request, the PDU leaves before that request's
  // answer instead. Never blocks; the PDU is dropped when the queue holds
  // UnconfirmedQueueSize PDUs or the connection is closed, and false
  // returned (the caller may note the loss: a buffered report's BufOvfl).
  bool SendUnconfirmed(const asn1::Element& element);

  // Like SendUnconfirmed, but called by the handler of a request the PDU
  // leaves right after that request's answer (on any other thread it is
  // queued as by SendUnconfirmed). Never blocks; at most
  // UnconfirmedQueueSize PDUs wait with one answer, more are dropped.
  void SendAfterAnswer(const asn1::Element& element);

  // The first call closes the queue and stops the pump (PDUs still queued
  // are dropped); every call closes the stream, which ends Serve, and
  // returns the stream's result (net::ErrClosed on a second call). Waits
  // for the pump to end.
  [[nodiscard]] Status Close();

  // The password the peer presented in its AARQ (empty when none).
  const std::string& Password() const { return password_; }
  // The peer's network address ("127.0.0.1:40112").
  const std::string& Peer() const { return peer_; }
  // The association's number, unique within the process (1, 2, ...).
  uint64_t ID() const { return id_; }
  // The negotiated maximum MMS PDU size in octets (the Initiate's
  // LocalDetail as agreed): no PDU of this association should exceed it.
  int32_t MaxPDUSize() const { return maxPDU_; }

  // ---- Serving step by step, for an event loop (server_loop.hpp) ----
  // A connection made for a loop has no pump thread: whenever queued
  // unconfirmed PDUs may leave, it calls the wake function it was made
  // with (from any thread), and the loop calls PumpQueued.

  // True when Receive can return (or fail) without reading from the stream.
  bool UnitBuffered() { return fr_.Transport().UnitBuffered(); }
  // The next PDU (as Serve receives it).
  [[nodiscard]] Result<ReceivedPDU> Receive() { return fr_.recvMMS(); }
  // Handles one received PDU as Serve does; an error ends the association
  // (net::ErrClosed after a conclude, ErrAssociationFailed when the handler
  // threw). The answer waits to be flushed while more PDUs are buffered.
  [[nodiscard]] Status Handle(Handler& h, std::span<const uint8_t> pdu);
  // Writes the answers waiting.
  [[nodiscard]] Status Flush();
  // Writes queued unconfirmed PDUs, unless a request is being handled, while
  // room() says the stream takes more.
  [[nodiscard]] Status PumpQueued(const std::function<bool()>& room);
  // The confirmed service a PDU asks for (as Request::service), or nullopt
  // for anything else.
  [[nodiscard]] static std::optional<uint32_t> ServiceOf(std::span<const uint8_t> pdu);

 private:
  friend Result<std::unique_ptr<ServerConn>> AcceptConn(std::unique_ptr<net::Stream>, std::string_view,
                                                        const AcceptOptions&);
  friend class loopAssociation;
  ServerConn(std::unique_ptr<net::Stream> raw, osi::cotp::Conn conn, std::string password, std::string peer,
             int32_t maxPDU, Duration writeTimeout, std::function<void()> wake = {});

  [[nodiscard]] Status handlePDU(Handler& h, std::span<const uint8_t> pdu);
  // Wakes whoever sends the queued unconfirmed PDUs: the pump thread or the loop.
  void notifyPump();
  // The answer to a request (after the handler's before-answer PDUs,
  // followed by its after-answer ones); ends the request.
  [[nodiscard]] Status answer(const asn1::Element& pdu);
  [[nodiscard]] Status send(const asn1::Element& pdu);
  // Sends what waits in out_ unless more requests are buffered and little
  // waits; under writeMu_.
  [[nodiscard]] Status sendLocked() REQUIRES(writeMu_);
  // True when the calling thread is the Serve thread handling a request.
  bool handling() const { return handlingThread_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Writes out_.
  [[nodiscard]] Status flushLocked() REQUIRES(writeMu_);
  // Starts the write deadline of the next write.
  void armWrite() REQUIRES(writeMu_);
  [[nodiscard]] Status serve(Handler& h);
  void closeQueue();
  void pump(std::stop_token st);

  std::unique_ptr<net::Stream> raw_;  // the TCP or TLS connection; closed by Close
  Framing fr_;                        // send side guarded by writeMu_; receive side used by Serve only
  std::string password_;
  std::string peer_;
  const uint64_t id_;
  const int32_t maxPDU_;
  const Duration writeTimeout_;

  // The ranks of the send side's locks (base/sync.hpp): taken inside any
  // lock of the server that owns the connection, and never both at once.
  static constexpr LockRank kWriteRank{40, "connection writer"};
  static constexpr LockRank kQueueRank{40, "connection queue"};

  // Serialises outgoing PDUs and guards out_. Never taken together with qMu_.
  Mutex writeMu_{kWriteRank};
  // Answers not yet written. While more requests are buffered, answers wait
  // here to leave together, in one write, with the answers to those; the
  // pump writes them before an unconfirmed PDU, so the order of the two
  // stays as it was made.
  std::vector<uint8_t> out_ GUARDED_BY(writeMu_);

  // The request being handled: the Serve thread while it runs the handler
  // (a default id otherwise), and the encoded unconfirmed PDUs the handler
  // made, to leave before and after the answer. The lists are touched by
  // the Serve thread only.
  std::atomic<std::thread::id> handlingThread_{};
  std::vector<std::vector<uint8_t>> before_;
  std::vector<std::vector<uint8_t>> after_;

  // Guards queue_, qClosed_, inRequest_ and pumpErr_.
  Mutex qMu_{kQueueRank};
  CondVar qCv_;
  std::deque<std::vector<uint8_t>> queue_ GUARDED_BY(qMu_);  // encoded session messages of unconfirmed PDUs
  bool qClosed_ GUARDED_BY(qMu_) = false;
  // Set from the start of a request's handling until its answer waits in
  // out_: the pump holds back meanwhile.
  bool inRequest_ GUARDED_BY(qMu_) = false;
  // Why the pump stopped sending (a write that failed or met its deadline);
  // Serve returns it in place of the net::ErrClosed the pump's Close causes.
  Status pumpErr_ GUARDED_BY(qMu_);

  // Set for a connection served by a loop: called instead of waking the
  // pump thread, which such a connection does not have.
  const std::function<void()> wake_;

  Mutex joinMu_;  // serialises joining the pump between concurrent Close calls
  std::jthread pump_;  // last: started when everything above exists
};

// The steps of the called side's set-up, for AcceptConn and the event loop.
namespace setup {

// What the caller's connect request (session CONNECT, presentation CP,
// ACSE AARQ) carries.
struct Connect {
  std::vector<uint8_t> userData;       // the CONNECT's user data; the spans below point into it
  std::span<const uint8_t> password;   // the presented password (empty when none)
  std::span<const uint8_t> initiate;   // the encoded Initiate-RequestPDU
};
// Receives and parses the connect request. Errors: "mms: session accept:
// <cause>", "mms: presentation CP: <cause>", "mms: ACSE AARQ: <cause>".
[[nodiscard]] Result<Connect> ReceiveConnect(osi::cotp::Conn& conn);
// True when password matches required (any password when it is empty),
// compared in constant time.
[[nodiscard]] bool PasswordAccepted(std::span<const uint8_t> password, std::string_view required);
// Tells the caller its authentication failed (a refusing AARE); the
// outcome is the same whether it arrives or not.
void RefuseAuthentication(osi::cotp::Conn& conn);
// Parses the Initiate request, asks options.admit, and answers: the agreed
// Initiate on success. Errors: "mms: initiate request: <cause>",
// ErrAssociationLimit (after a busy AARE), "mms: session reply: <cause>".
[[nodiscard]] Result<InitiateRequest> Answer(osi::cotp::Conn& conn, const Connect& c, const AcceptOptions& options);

}  // namespace setup

// Called side of the association set-up on a freshly accepted stream (TLS
// handshake, if any, runs inside the first read). The whole exchange is
// bounded by options.setupTimeout; the deadline is cleared on success. An
// empty requiredPassword accepts any caller; otherwise the presented
// password must match (compared in constant time), else the caller gets a
// refusing AARE (rejected-permanent, authentication-failure) and AcceptConn
// fails with ErrAuthenticationFailed ("mms: association refused:
// authentication failed").
//
// The stream is consumed: on failure it has been closed. Other errors:
// "mms: COTP accept: <cause>", "mms: session accept: <cause>", "mms: presentation CP: <cause>",
// "mms: ACSE AARQ: <cause>", "mms: initiate request: <cause>", "mms: session reply: <cause>".
// Callable from any thread; blocks until the set-up ends.
[[nodiscard]] Result<std::unique_ptr<ServerConn>> AcceptConn(std::unique_ptr<net::Stream> stream,
                                                             std::string_view requiredPassword,
                                                             const AcceptOptions& options = {});

}  // namespace ostrel::mms
