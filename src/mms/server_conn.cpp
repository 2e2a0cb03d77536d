#include "mms/server_conn.hpp"

#include <optional>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "mms/pdu.hpp"
#include "osi/acse.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

namespace {

using asn1::Cons;
using asn1::Element;
using asn1::Tag;

// True when presented equals required. The time taken depends only on the
// length of what was presented, never on the required password's length nor
// on where the two first differ.
bool passwordMatches(std::span<const uint8_t> presented, std::string_view required) {
  unsigned diff = presented.size() == required.size() ? 0u : 1u;
  for (size_t i = 0; i < presented.size(); ++i) {
    const uint8_t want = required.empty() ? 0 : static_cast<uint8_t>(required[i % required.size()]);
    diff |= static_cast<unsigned>(presented[i] ^ want);
  }
  return diff == 0;
}

std::atomic<uint64_t> lastID{0};

void writeElement(const void* source, std::span<uint8_t> dst) {
  static_cast<const Element*>(source)->Write(dst.data());
}

// A constructed element with tag whose content is inner, written from inner
// when encoded (inner must outlive the encoding).
Element around(Tag tag, const Element& inner) { return asn1::Generated(tag, inner.Size(), &inner, writeElement); }

// The ServiceError that answers a handler error (the mapping documented at
// Handler::Handle).
ServiceError answerFor(const Error& err) {
  if (const auto* se = As<ServiceError>(err)) {
    if (se->rejected || se->cls != ErrorClassVMDState) return *se;
    return ServiceError{ErrorClassService, 0, false, {}};
  }
  if (const auto* dae = As<DataAccessError>(err)) {
    switch (*dae) {
      case DataAccessError::ObjectAccessDenied: return ServiceError{ErrorClassAccess, 3, false, {}};
      case DataAccessError::ObjectAccessUnsupported: return ServiceError{ErrorClassAccess, 1, false, {}};
      default: return ServiceError{ErrorClassAccess, 2, false, {}};  // object-non-existent
    }
  }
  return ServiceError{ErrorClassService, 0, false, {}};
}

// The confirmed-ErrorPDU or rejectPDU answering invokeID for a handler error.
Element errorPDU(uint32_t invokeID, const Error& err) {
  const ServiceError se = answerFor(err);
  return se.rejected ? EncodeRejectPDU(invokeID, se) : EncodeErrorPDU(invokeID, se);
}

}  // namespace

ServerConn::ServerConn(std::unique_ptr<net::Stream> raw, osi::cotp::Conn conn, std::string password, std::string peer,
                       int32_t maxPDU, Duration writeTimeout, std::function<void()> wake)
    : raw_(std::move(raw)),
      fr_(std::move(conn)),
      password_(std::move(password)),
      peer_(std::move(peer)),
      id_(lastID.fetch_add(1, std::memory_order_relaxed) + 1),
      maxPDU_(maxPDU),
      writeTimeout_(writeTimeout),
      wake_(std::move(wake)) {
  if (!wake_) pump_ = std::jthread([this](std::stop_token st) { pump(std::move(st)); });
}

void ServerConn::notifyPump() {
  if (wake_) wake_();
  else qCv_.NotifyOne();
}

Status ServerConn::Handle(Handler& h, std::span<const uint8_t> pdu) {
  try {
    return handlePDU(h, pdu);
  } catch (const std::exception& e) {
    // Resource exhaustion while serving ends this association only.
    handlingThread_.store(std::thread::id(), std::memory_order_relaxed);
    return Fail(Error(fmt::format("mms: association failed: {}", e.what()), ErrAssociationFailed));
  }
}

Status ServerConn::Flush() {
  MutexLock lk(writeMu_);
  return flushLocked();
}

Status ServerConn::PumpQueued(const std::function<bool()>& room) {
  for (;;) {
    std::vector<uint8_t> message;
    {
      MutexLock lk(qMu_);
      if (queue_.empty() || inRequest_ || qClosed_ || !room()) return {};
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    MutexLock lk(writeMu_);
    if (Status st = flushLocked(); !st) return st;
    if (Status st = fr_.sendFrame(message); !st) return st;
  }
}

std::optional<uint32_t> ServerConn::ServiceOf(std::span<const uint8_t> pdu) {
  asn1::Decoder d(pdu);
  auto outer = d.ReadTLV();
  if (!outer || outer->tag != TagConfirmedRequestPDU) return std::nullopt;
  asn1::Decoder in(outer->content);
  if (!in.Expect(asn1::TagInteger)) return std::nullopt;
  auto service = in.ReadTLV();
  if (!service) return std::nullopt;
  return service->tag.number;
}

ServerConn::~ServerConn() {
  closeQueue();
  (void)raw_->Close();  // wakes a pump blocked on a stalled peer
  MutexLock lk(joinMu_);
  if (pump_.joinable()) pump_.join();
}

Status ServerConn::Serve(Handler& h) {
  Status st = serve(h);
  if (!st && Is(st.error(), net::ErrClosed)) {
    // The pump closed the stream because a send failed: that is the reason.
    MutexLock lk(qMu_);
    if (!pumpErr_) return pumpErr_;
  }
  return st;
}

Status ServerConn::serve(Handler& h) {
  // Whatever ends the loop, the answers made so far go out first.
  auto flushed = [&](Status st) {
    MutexLock lk(writeMu_);
    if (Status f = flushLocked(); !f && st) return f;
    return st;
  };
  for (;;) {
    auto pdu = fr_.recvMMS();
    if (!pdu) return flushed(Fail(pdu.error()));
    if (auto st = Handle(h, pdu->PDU()); !st) return flushed(std::move(st));
    // Answers held back for the PDUs still buffered leave once none is
    // left, whatever the last of them was (an ignored PDU answers nothing).
    if (!fr_.MessageBuffered()) {
      MutexLock lk(writeMu_);
      if (Status f = flushLocked(); !f) return f;
    }
  }
}

Status ServerConn::handlePDU(Handler& h, std::span<const uint8_t> pdu) {
  asn1::Decoder d(pdu);
  auto outer = d.ReadTLV();
  if (!outer) return {};  // unreadable: ignored

  if (outer->tag == TagConfirmedRequestPDU) {
    asn1::Decoder in(outer->content);
    auto id = in.Expect(asn1::TagInteger);
    if (!id) return {};
    uint32_t invokeID = 0;
    if (auto v = asn1::DecodeUint(*id)) invokeID = static_cast<uint32_t>(*v);  // low 32 bits
    auto service = in.ReadTLV();
    if (!service) return {};
    if (maxPDU_ > 0 && pdu.size() > static_cast<size_t>(maxPDU_)) {
      // Longer than the size agreed at Initiate, which binds both ends
      // (ISO 9506-2): not a valid PDU on this association. Rejected
      // (pdu-error, invalid-pdu) without being handled.
      return answer(EncodeRejectPDU(invokeID, ServiceError{RejectPDUError, RejectInvalidPDU, true, {}}));
    }

    {
      MutexLock lk(qMu_);
      inRequest_ = true;
    }
    handlingThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    auto resp = h.Handle(Request{invokeID, service->tag.number, service->content, this});
    handlingThread_.store(std::thread::id(), std::memory_order_relaxed);
    if (!resp) return answer(errorPDU(invokeID, resp.error()));
    std::optional<Element> body;
    if (!resp->empty()) body = asn1::Verbatim(*resp);
    Element response = Cons(TagConfirmedResponsePDU, asn1::UintElem(asn1::TagInteger, invokeID), std::move(body));
    if (maxPDU_ > 0 && response.Size() > static_cast<size_t>(maxPDU_)) {
      // An answer the association cannot carry (a Read of more data than
      // one PDU holds): the confirmed error resource / capability-unavailable
      // (ISO 9506-2 ServiceError), the failure IEC 61850-8-1 maps a
      // response beyond the negotiated size onto; nothing is cut.
      return answer(EncodeErrorPDU(invokeID, ServiceError{ErrorClassResource, ResourceCapabilityUnavailable, false, {}}));
    }
    return answer(response);
  }

  if (outer->tag == TagConcludeRequestPDU) {
    (void)send(asn1::Prim(TagConcludeResponsePDU, std::span<const uint8_t>()));
    return Fail(net::ErrClosed);  // an orderly end, as if this side had closed
  }
  return {};  // unconfirmed PDUs, responses, rejects, cancels: ignored
}

Status ServerConn::answer(const Element& pdu) {
  Status st;
  {
    MutexLock lk(writeMu_);
    for (const auto& b : before_) fr_.appendWire(out_, asn1::Verbatim(b));
    fr_.appendWire(out_, pdu);
    for (const auto& a : after_) fr_.appendWire(out_, asn1::Verbatim(a));
    st = sendLocked();
  }
  before_.clear();
  after_.clear();
  {
    MutexLock lk(qMu_);
    inRequest_ = false;
  }
  notifyPump();
  return st;
}

Status ServerConn::send(const Element& pdu) {
  MutexLock lk(writeMu_);
  fr_.appendWire(out_, pdu);
  return sendLocked();
}

Status ServerConn::sendLocked() {
  // Beyond this the answers waiting are written even if more requests are buffered.
  constexpr size_t holdLimit = 64 * 1024;
  if (out_.size() < holdLimit && fr_.MessageBuffered()) return {};
  return flushLocked();
}

void ServerConn::armWrite() {
  if (writeTimeout_ > Duration::zero()) raw_->SetWriteDeadline(std::chrono::steady_clock::now() + writeTimeout_);
}

Status ServerConn::flushLocked() {
  if (out_.empty()) return {};
  armWrite();
  Status st = raw_->Write(out_);
  out_.clear();
  // A large answer does not keep its buffer for the life of the connection.
  if (out_.capacity() > 256 * 1024) out_ = std::vector<uint8_t>();
  return st;
}

bool ServerConn::SendUnconfirmed(const Element& element) {
  if (handling()) {
    // Made by the handler of a request: it goes out with the answer, before it.
    if (before_.size() + after_.size() >= UnconfirmedQueueSize) return false;
    before_.push_back(around(TagUnconfirmedPDU, element).Encode());
    return true;
  }
  {
    MutexLock lk(qMu_);
    if (qClosed_ || queue_.size() >= UnconfirmedQueueSize) return false;  // spare the encoding
  }
  std::vector<uint8_t> message = Framing::frame(around(TagUnconfirmedPDU, element));
  {
    MutexLock lk(qMu_);
    if (qClosed_ || queue_.size() >= UnconfirmedQueueSize) return false;
    queue_.push_back(std::move(message));
  }
  notifyPump();
  return true;
}

void ServerConn::SendAfterAnswer(const Element& element) {
  if (!handling()) {
    (void)SendUnconfirmed(element);
    return;
  }
  if (before_.size() + after_.size() < UnconfirmedQueueSize) after_.push_back(around(TagUnconfirmedPDU, element).Encode());
}

void ServerConn::closeQueue() {
  {
    MutexLock lk(qMu_);
    qClosed_ = true;
  }
  qCv_.NotifyAll();
  pump_.request_stop();
}

void ServerConn::pump(std::stop_token st) {
  // A send that fails (or meets the write deadline: the peer stopped
  // reading) ends the association: its reason is kept for Serve, and the
  // queued PDUs are dropped with the connection.
  auto stop = [&](Status why) {
    {
      MutexLock lk(qMu_);
      if (pumpErr_) pumpErr_ = std::move(why);
      qClosed_ = true;
      queue_.clear();
    }
    (void)raw_->Close();
  };
  for (;;) {
    std::vector<uint8_t> message;
    {
      MutexLock lk(qMu_);
      // A request being handled keeps the queue back until its answer waits
      // in out_, which goes out first. Close ends the wait: it closes the
      // queue before it asks the thread to stop.
      while (!((!queue_.empty() && !inRequest_) || qClosed_)) qCv_.Wait(lk);
      if (queue_.empty() || st.stop_requested()) return;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    Status sent;
    try {
      MutexLock lk(writeMu_);
      sent = flushLocked();
      if (sent) {
        armWrite();
        sent = fr_.sendFrame(message);
      }
    } catch (const std::exception& e) {
      sent = Fail(Error(fmt::format("mms: association failed: {}", e.what()), ErrAssociationFailed));
    }
    if (!sent) {
      stop(std::move(sent));
      return;
    }
  }
}

Status ServerConn::Close() {
  closeQueue();
  Status st = raw_->Close();
  MutexLock lk(joinMu_);
  if (pump_.joinable()) pump_.join();
  return st;
}

namespace setup {

Result<Connect> ReceiveConnect(osi::cotp::Conn& conn) {
  namespace session = osi::session;
  namespace presentation = osi::presentation;
  namespace acse = osi::acse;
  auto connect = session::AcceptServer(conn);
  if (!connect) return Fail(Error::Wrap("mms: session accept", connect.error()));
  Connect c{std::move(connect->userData), {}, {}};
  auto cp = presentation::ParseCPUserData(c.userData);
  if (!cp) return Fail(Error::Wrap("mms: presentation CP", cp.error()));
  auto aarq = acse::ParseAARQ(*cp);
  if (!aarq) return Fail(Error::Wrap("mms: ACSE AARQ", aarq.error()));
  c.password = aarq->password;
  c.initiate = aarq->userInfo;
  return c;
}

bool PasswordAccepted(std::span<const uint8_t> password, std::string_view required) {
  return required.empty() || passwordMatches(password, required);
}

void RefuseAuthentication(osi::cotp::Conn& conn) {
  namespace presentation = osi::presentation;
  (void)osi::session::Reply(conn, presentation::BuildCPA(presentation::DefaultSelector, osi::acse::RejectAARE()));
}

Result<InitiateRequest> Answer(osi::cotp::Conn& conn, const Connect& c, const AcceptOptions& options) {
  namespace session = osi::session;
  namespace presentation = osi::presentation;
  namespace acse = osi::acse;
  auto req = ParseInitiateRequest(c.initiate);
  if (!req) return Fail(Error::Wrap("mms: initiate request", req.error()));
  if (options.admit && !options.admit()) {
    (void)session::Reply(conn, presentation::BuildCPA(presentation::DefaultSelector, acse::BusyAARE()));
    return Fail(ErrAssociationLimit);
  }
  const InitiateRequest agreed = NegotiateInitiate(*req, options.services);
  auto cpa = presentation::BuildCPA(presentation::DefaultSelector, acse::AARE(EncodeInitiateResponse(agreed)));
  if (auto st = session::Reply(conn, cpa); !st) return Fail(Error::Wrap("mms: session reply", st.error()));
  return agreed;
}

}  // namespace setup

Result<std::unique_ptr<ServerConn>> AcceptConn(std::unique_ptr<net::Stream> stream, std::string_view requiredPassword,
                                               const AcceptOptions& options) {
  auto fail = [&](Error e) -> Result<std::unique_ptr<ServerConn>> {
    (void)stream->Close();
    return Fail(std::move(e));
  };
  const bool bounded = options.setupTimeout > Duration::zero();
  if (bounded) stream->SetDeadline(std::chrono::steady_clock::now() + options.setupTimeout);

  auto conn = osi::cotp::Accept(*stream);
  if (!conn) return fail(Error::Wrap("mms: COTP accept", conn.error()));
  auto connect = setup::ReceiveConnect(*conn);
  if (!connect) return fail(connect.error());

  if (!setup::PasswordAccepted(connect->password, requiredPassword)) {
    // A guesser waits before it learns the outcome. The wait reads (and
    // drops) whatever arrives, so that Close ends it at once.
    if (options.authFailDelay > Duration::zero()) {
      stream->SetReadDeadline(std::chrono::steady_clock::now() + options.authFailDelay);
      uint8_t sink[256];
      while (stream->Read(sink)) {
      }
      if (bounded) stream->SetReadDeadline(std::chrono::steady_clock::now() + options.setupTimeout);
    }
    setup::RefuseAuthentication(*conn);
    return fail(ErrAuthenticationFailed);
  }

  auto agreed = setup::Answer(*conn, *connect, options);
  if (!agreed) return fail(agreed.error());

  if (bounded) stream->SetDeadline(std::nullopt);
  std::string password(reinterpret_cast<const char*>(connect->password.data()), connect->password.size());
  std::string peer = stream->RemoteAddr();
  return std::unique_ptr<ServerConn>(new ServerConn(std::move(stream), std::move(*conn), std::move(password),
                                                    std::move(peer), agreed->localDetail, options.writeTimeout));
}

}  // namespace ostrel::mms
