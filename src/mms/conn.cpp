#include "mms/conn.hpp"

#include <chrono>
#include <stop_token>
#include <utility>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"

namespace ostrel::mms {

namespace {

using asn1::Element;
using asn1::Tag;

// How long Close waits to hand the conclude-RequestPDU to a peer that does
// not read: it must not hold Close (or a writer stuck before it) for ever.
constexpr auto kConcludeSendLimit = std::chrono::seconds(2);

// The confirmed-RequestPDU [0] { INTEGER invokeID, service request }, written
// from the caller's request element without copying or moving it.
struct RequestBody {
  Element invokeID;
  const Element* service;
};

void writeRequestBody(const void* source, std::span<uint8_t> dst) {
  const auto* b = static_cast<const RequestBody*>(source);
  uint8_t* p = b->invokeID.Write(dst.data());
  b->service->Write(p);
}

struct SplitPDU {
  uint32_t invokeID;
  std::span<const uint8_t> rest;
};

// The invoke identifier at the front of a confirmed response or error, and
// the octets after it.
Result<SplitPDU> splitInvoke(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto id = d.ReadTLV();
  if (!id) return Fail(std::move(id).error());
  // A universal INTEGER in a confirmed-ResponsePDU, [0] in a confirmed-ErrorPDU.
  if (id->tag != asn1::TagInteger && id->tag != TagErrorInvokeID) {
    return Fail(Wrapf(asn1::ErrUnexpected, "mms: unexpected invokeID tag {}", id->tag));
  }
  auto n = asn1::DecodeUint(id->content);
  if (!n) return Fail(std::move(n).error());
  return SplitPDU{static_cast<uint32_t>(*n), d.Rest()};
}

// Moves the stream's deadlines to now when the context ends, which wakes a
// set-up step blocked on the network.
struct ExpireOnStop {
  net::Stream* s;
  void operator()() const noexcept { s->SetDeadline(std::chrono::steady_clock::now()); }
};

struct Association {
  osi::cotp::Conn cotp;
  InitiateRequest negotiated;
};

// COTP, session, presentation, ACSE and Initiate over a connected stream.
Result<Association> associate(const Context& ctx, net::Stream& s, const Options& opt) {
  namespace cotp = osi::cotp;
  namespace session = osi::session;
  namespace presentation = osi::presentation;
  namespace acse = osi::acse;

  std::stop_callback<ExpireOnStop> watch(ctx.Token(), ExpireOnStop{&s});
  // A step that failed because the context ended reports the context's error.
  auto stepError = [&](std::string_view step, const Error& cause) {
    if (auto ce = ctx.Err()) return Error::Wrap(step, *ce);
    return Error::Wrap(step, cause);
  };

  auto conn = cotp::Connect(s);
  if (!conn) return Fail(stepError("mms: COTP connect", conn.error()));

  const InitiateRequest params = opt.initiate ? *opt.initiate : DefaultInitiate();
  auto cp = presentation::BuildCP(presentation::DefaultSelector, presentation::DefaultSelector,
                                  acse::AARQ(EncodeInitiateRequest(params), opt.password));
  auto answer = session::ConnectClient(*conn, {}, {}, cp);
  if (!answer) return Fail(stepError("mms: session connect", answer.error()));
  auto aare = presentation::ParseCPUserData(*answer);
  if (!aare) return Fail(Error::Wrap("mms: presentation CPA", aare.error()));
  auto result = acse::ParseAARE(*aare);
  if (!result) return Fail(Error::Wrap("mms: ACSE AARE", result.error()));
  if (!result->resultRead) return Fail(Error("mms: association rejected (the AARE has no readable result)"));
  if (!result->accepted) return Fail(Errorf("mms: association rejected (diagnostic {})", result->diagnostic));
  auto negotiated = ParseInitiateResponse(result->userData);
  if (!negotiated) return Fail(Error::Wrap("mms: initiate response", negotiated.error()));
  return Association{std::move(*conn), std::move(*negotiated)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view address, const Options& options) {
  auto tcp = net::Dial(ctx, address, options.connectTimeout);
  if (!tcp) return Fail(std::move(tcp).error());

  std::unique_ptr<net::Stream> raw;
  if (options.tls) {
    tls::ClientConfig cfg = *options.tls;
    if (cfg.serverName.empty()) {
      if (auto hp = net::SplitHostPort(address)) cfg.serverName = hp->first;
    }
    // tls::Client closes the TCP connection when it fails.
    auto s = tls::Client(ctx, std::move(*tcp), cfg);
    if (!s) return Fail(Error::Wrap("mms: TLS handshake", s.error()));
    raw = std::move(*s);
  } else {
    raw = std::move(*tcp);
  }

  const bool bounded = options.connectTimeout > Duration::zero();
  if (bounded) {
    raw->SetDeadline(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.connectTimeout));
  }
  auto assoc = associate(ctx, *raw, options);
  if (!assoc) {
    (void)raw->Close();
    return Fail(std::move(assoc).error());
  }
  // Also undoes a deadline that the context's end set after the last step.
  raw->SetDeadline(std::nullopt);

  log::Logger logger = options.logger ? *options.logger : log::Default();
  return std::unique_ptr<Conn>(
      new Conn(std::move(raw), std::move(assoc->cotp), std::move(logger), std::move(assoc->negotiated)));
}

Conn::Conn(std::unique_ptr<net::Stream> raw, osi::cotp::Conn cotp, log::Logger logger, InitiateRequest negotiated)
    : raw_(std::move(raw)), fr_(std::move(cotp)), log_(std::move(logger)), negotiate_(std::move(negotiated)) {
  reader_ = std::jthread([this] { readLoop(); });
  readerID_ = reader_.get_id();
}

Conn::~Conn() { (void)Close(); }

// ---------------------------------------------------------------------------
// Requests

void Conn::Pending::complete(std::optional<Response> r, std::optional<Error> e) {
  // One filler only: the slot left the pending table before this call.
  if (done) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    if (e) {
      done(Fail(std::move(*e)));
    } else {
      done(std::move(*r));
    }
    return;
  }
  response = std::move(r);
  err = std::move(e);
  state.fetch_or(Done, std::memory_order_release);
  state.notify_all();
}

void Conn::removePending(uint32_t invokeID) {
  MutexLock lk(mu_);
  pending_.erase(invokeID);
}

Result<uint32_t> Conn::send(const Context& ctx, const Element& request, std::shared_ptr<Pending> slot) {
  if (auto ce = ctx.Err()) return Fail(*ce);
  uint32_t id = 0;
  {
    MutexLock lk(mu_);
    if (closed_) return Fail(*closeErr_);
    // After 2^32 requests the numbers wrap; one still in use (a request
    // that waits that long) is passed over rather than overwritten.
    do {
      id = nextID_++;
    } while (pending_.contains(id));
    pending_.emplace(id, std::move(slot));
  }

  RequestBody body{asn1::UintElem(asn1::TagInteger, id), &request};
  Element pdu =
      asn1::Generated(TagConfirmedRequestPDU, body.invokeID.Size() + request.Size(), &body, writeRequestBody);
  if (log_.Enabled(log::Level::Debug)) log_.Debug("mms: tx PDU", {{"hex", Hex(pdu.Encode())}});

  if (Status sent = sendRequest(ctx, pdu); !sent) {
    // (The reader may have failed the slot meanwhile; the table decides who
    // completes it.)
    removePending(id);
    return Fail(std::move(sent).error());
  }
  return id;
}

Result<Response> Conn::Call(const Context& ctx, const Element& request) {
  auto slot = std::make_shared<Pending>();
  auto id = send(ctx, request, slot);
  if (!id) return Fail(std::move(id).error());
  if (await(ctx, *slot)) {
    if (slot->err) return Fail(std::move(*slot->err));
    return std::move(*slot->response);
  }
  // The context ended first. A response that comes later finds no entry.
  removePending(*id);
  return Fail(ctx.Err().value_or(ErrCanceled));
}

void Conn::Start(const Context& ctx, const Element& request, Completion done) {
  auto slot = std::make_shared<Pending>();
  slot->done = std::move(done);
  if (auto id = send(ctx, request, slot); !id) {
    // Completed here unless the reader completed it first (the connection
    // failed while the send did).
    if (!slot->claimed.exchange(true, std::memory_order_acq_rel)) slot->done(Fail(std::move(id).error()));
  }
}

namespace {

// Requests waiting for their answer in this process.
std::atomic<int> waitingCalls{0};

// How long a caller spins before it sleeps. Handing the answer from the
// reader to a sleeping caller costs a thread wake-up, as much as the whole
// loopback round trip on some machines; a caller that spins takes it without.
constexpr auto kSpinLimit = std::chrono::microseconds(150);

// Spinning pays only with a core to spare: when this is the one request
// waiting in the process, on a machine of more than one core, and answers
// have lately come back within the spin limit.
bool shouldSpin(int64_t lastWaitNanos) {
  static const bool multicore = std::thread::hardware_concurrency() > 1;
  return multicore && lastWaitNanos < std::chrono::nanoseconds(kSpinLimit).count() &&
         waitingCalls.load(std::memory_order_relaxed) == 1;
}

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

bool Conn::await(const Context& ctx, Pending& slot) {
  struct Counted {
    Counted() { waitingCalls.fetch_add(1, std::memory_order_relaxed); }
    ~Counted() { waitingCalls.fetch_sub(1, std::memory_order_relaxed); }
  } counted;
  const auto start = std::chrono::steady_clock::now();
  auto record = [&] {
    lastWait_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count(),
                    std::memory_order_relaxed);
    return true;
  };
  const std::stop_token tok = ctx.Token();
  if (shouldSpin(lastWait_.load(std::memory_order_relaxed))) {
    const auto until = start + kSpinLimit;
    for (unsigned i = 1;; ++i) {
      if (slot.state.load(std::memory_order_acquire) & Pending::Done) return record();
      if (i % 64 == 0 && (tok.stop_requested() || std::chrono::steady_clock::now() >= until)) break;
      cpuRelax();
    }
  }
  auto stop = [&slot]() noexcept {
    slot.state.fetch_or(Pending::Stopped, std::memory_order_relaxed);
    slot.state.notify_all();
  };
  std::stop_callback<decltype(stop)> onStop(tok, stop);
  for (;;) {
    uint32_t st = slot.state.load(std::memory_order_acquire);
    if (st & Pending::Done) return record();
    if (st & Pending::Stopped) return false;
    slot.state.wait(st, std::memory_order_acquire);
  }
}

namespace {

// Moves the stream's write deadline to now when the request's context is
// cancelled, which wakes a send blocked on a peer that does not read.
struct ExpireWrites {
  net::Stream* s;
  void operator()() const noexcept { s->SetWriteDeadline(std::chrono::steady_clock::now()); }
};

}  // namespace

// A write that blocks on a peer that does not read (or a link that stalls)
// ends with the writer's deadline or cancellation, like the wait for the
// answer. Octets that were not written whole leave the byte stream in an
// unknown state, so any failed write ends the association: waiting
// requests, those whose octets the writer had taken on among them, and
// later ones fail with the write error. A request handed to the writer is
// sent even if its caller stops waiting before it leaves; its answer then
// finds no entry, like any answer that comes too late.
Status Conn::sendRequest(const Context& ctx, const Element& pdu) {
  std::vector<uint8_t> bytes = fr_.wire(pdu);
  MutexLock lk(outMu_);
  if (closing_) return Fail(net::ErrClosed);
  if (writeErr_) return Fail(*writeErr_);
  if (writing_) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }
  writing_ = true;
  raw_->SetWriteDeadline(ctx.Deadline());
  Status sent;
  {
    std::stop_callback<ExpireWrites> wake(ctx.Token(), ExpireWrites{raw_.get()});
    for (;;) {
      lk.Unlock();
      sent = raw_->Write(bytes);
      lk.Lock();
      if (!sent || out_.empty()) break;
      bytes.swap(out_);
      out_.clear();
    }
  }
  if (!closing_) raw_->SetWriteDeadline(std::nullopt);
  writing_ = false;
  if (!sent) {
    // The requests appended meanwhile fail with this one (failAll below),
    // and so does every later one: the stream may end in part of a PDU.
    out_.clear();
    writeErr_ = sent.error();
  }
  lk.Unlock();
  outDone_.NotifyAll();
  if (sent) return {};
  Error err = std::move(sent).error();
  failAll(err);
  (void)raw_->Close();  // ends the reader
  if (auto ce = ctx.Err()) return Fail(*ce);
  return Fail(std::move(err));
}

void Conn::OnInformationReport(ReportHandler handler) {
  auto h = handler ? std::make_shared<const ReportHandler>(std::move(handler)) : nullptr;
  MutexLock lk(mu_);
  reportHandler_ = std::move(h);
}

// ---------------------------------------------------------------------------
// Reader

void Conn::readLoop() {
  for (;;) {
    auto pdu = fr_.recvMMS();
    if (!pdu) {
      failAll(pdu.error());
      return;
    }
    dispatch(std::move(*pdu));
  }
}

void Conn::dispatch(ReceivedPDU received) {
  const std::span<const uint8_t> pdu = received.PDU();
  asn1::Decoder d(pdu);
  auto outer = d.ReadTLV();
  if (!outer) {
    log_.Warn("mms: bad PDU", {{"err", outer.error()}});
    return;
  }
  if (log_.Enabled(log::Level::Debug)) {
    log_.Debug("mms: rx PDU", {{"tag", outer->tag.String()}, {"len", pdu.size()}, {"hex", Hex(pdu)}});
  }

  const Tag tag = outer->tag;
  if (tag == TagConfirmedResponsePDU || tag == TagConfirmedErrorPDU) {
    auto split = splitInvoke(outer->content);
    if (!split) {
      log_.Warn("mms: bad confirmed PDU", {{"err", split.error()}});
      return;
    }
    if (tag == TagConfirmedErrorPDU) {
      deliver(split->invokeID, std::nullopt, ToError(DecodeServiceError(split->rest)));
      return;
    }
    const size_t off = static_cast<size_t>(split->rest.data() - pdu.data());
    const size_t len = split->rest.size();
    deliver(split->invokeID, Response(std::move(received), off, len), std::nullopt);
    return;
  }
  if (tag == TagRejectPDU) {
    auto rej = DecodeReject(outer->content);
    if (!rej) {
      log_.Warn("mms: bad reject PDU", {{"err", rej.error()}});
      return;
    }
    deliver(rej->invokeID, std::nullopt, ToError(rej->error));
    return;
  }
  if (tag == TagUnconfirmedPDU) {
    handleUnconfirmed(outer->content);
    return;
  }
  if (tag == TagConcludeResponsePDU) return;
  log_.Debug("mms: unhandled PDU tag", {{"tag", tag.String()}});
}

void Conn::deliver(uint32_t invokeID, std::optional<Response> response, std::optional<Error> err) {
  std::shared_ptr<Pending> slot;
  {
    MutexLock lk(mu_);
    auto it = pending_.find(invokeID);
    if (it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!slot) {
    log_.Warn("mms: response for unknown invoke id", {{"id", invokeID}});
    return;
  }
  slot->complete(std::move(response), std::move(err));
}

void Conn::failAll(const Error& err) {
  std::unordered_map<uint32_t, std::shared_ptr<Pending>> waiting;
  Error e = err;
  {
    MutexLock lk(mu_);
    if (closed_) {
      e = *closeErr_;
    } else {
      closed_ = true;
      closeErr_ = err;
    }
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->complete(std::nullopt, e);
}

void Conn::handleUnconfirmed(std::span<const uint8_t> content) {
  // Anything but a readable information report is ignored.
  InformationReport report;
  if (!DecodeUnconfirmed(content, report)) return;
  std::shared_ptr<const ReportHandler> h;
  {
    MutexLock lk(mu_);
    h = reportHandler_;
  }
  if (h) (*h)(report);
}

// ---------------------------------------------------------------------------
// Close

Status Conn::Close() {
  bool first = false;
  {
    MutexLock lk(mu_);
    if (!closed_) {
      closed_ = true;
      closeErr_ = net::ErrClosed;
      first = true;
    }
  }
  Status st;
  if (first) {
    bool broken = false;
    {
      // The writer's write ends by this limit at the latest; what it still
      // had to write goes out before the conclude.
      MutexLock lk(outMu_);
      closing_ = true;
      raw_->SetWriteDeadline(std::chrono::steady_clock::now() + kConcludeSendLimit);
      while (writing_) outDone_.Wait(lk);
      writing_ = true;  // for good: requests fail on closing_ from now on
      // A request's cancellation may have moved the deadline meanwhile.
      raw_->SetWriteDeadline(std::chrono::steady_clock::now() + kConcludeSendLimit);
      // After a failed write the stream may end in part of a PDU: no
      // conclude can follow it.
      broken = writeErr_.has_value();
    }
    if (!broken) (void)fr_.sendMMS(asn1::Prim(TagConcludeRequestPDU, std::span<const uint8_t>()));
    st = raw_->Close();
  } else {
    // Closed by an earlier Close, or by the reader's failure, which leaves
    // the stream open: release it now.
    (void)raw_->Close();
  }
  // A report handler that closes the connection cannot wait for its own thread.
  if (std::this_thread::get_id() != readerID_) {
    MutexLock lk(joinMu_);
    if (reader_.joinable()) reader_.join();
  }
  return st;
}

// ---------------------------------------------------------------------------
// Services

namespace {

// Sends req and decodes the answer into resp, whose views look into the
// returned response.
template <class Req, class Resp>
Result<Response> exchange(Conn& c, const Context& ctx, const Req& req, Resp& resp) {
  auto r = c.Call(ctx, Encode(req));
  if (!r) return Fail(std::move(r).error());
  if (auto st = DecodeResponse(r->Bytes(), resp); !st) return Fail(std::move(st).error());
  return std::move(*r);
}

}  // namespace

Result<IdentifyResponse> Conn::Identify(const Context& ctx) {
  IdentifyResponse resp;
  if (auto r = exchange(*this, ctx, IdentifyRequest{}, resp); !r) return Fail(std::move(r).error());
  return resp;
}

Result<std::vector<std::string>> Conn::GetNameList(const Context& ctx, int objectClass, std::string_view domain,
                                                   size_t limit) {
  auto fetch = [&](std::optional<std::string_view> after) -> Result<Page<std::string>> {
    GetNameListResponse resp;
    auto r = exchange(*this, ctx, GetNameListRequest{objectClass, domain, after}, resp);
    if (!r) return Fail(std::move(r).error());
    return Page<std::string>{{resp.names.begin(), resp.names.end()}, resp.moreFollows};
  };
  return CollectPages(PageFetch<std::string>(fetch), [](const std::string& n) -> std::string_view { return n; },
                      limit);
}

Result<std::vector<Value>> Conn::Read(const Context& ctx, std::string_view domain,
                                      std::span<const std::string> items) {
  auto req = ReadItems(domain, items);
  if (!req) return Fail(std::move(req).error());
  ReadResponse resp;
  auto r = exchange(*this, ctx, *req, resp);
  if (!r) return Fail(std::move(r).error());
  return resp.listOfAccessResult.Values();
}

void Conn::StartRead(const Context& ctx, std::string_view domain, std::span<const std::string> items,
                     std::function<void(Result<std::vector<Value>>)> done) {
  auto req = ReadItems(domain, items);
  if (!req) return done(Fail(std::move(req).error()));
  Start(ctx, Encode(*req), [done = std::move(done)](Result<Response> r) {
    if (!r) return done(Fail(std::move(r).error()));
    ReadResponse resp;
    if (auto st = DecodeResponse(r->Bytes(), resp); !st) return done(Fail(std::move(st).error()));
    done(resp.listOfAccessResult.Values());
  });
}

Result<std::vector<WriteResult>> Conn::Write(const Context& ctx, std::string_view domain,
                                             std::span<const std::string> items, std::span<const Value> values) {
  auto req = WriteItems(domain, items, values);
  if (!req) return Fail(std::move(req).error());
  WriteResponse resp;
  if (auto r = exchange(*this, ctx, *req, resp); !r) return Fail(std::move(r).error());
  // One result per item, whatever the server sent: an item it said nothing
  // about is not known to be written.
  resp.results.resize(items.size(), DataAccessError::TemporarilyUnavailable);
  return std::move(resp.results);
}

Result<TypeSpec> Conn::GetVariableAccessAttributes(const Context& ctx, std::string_view domain,
                                                   std::string_view item) {
  GetVariableAccessAttributesResponse resp;
  if (auto r = exchange(*this, ctx, GetVariableAccessAttributesRequest{{domain, item}}, resp); !r) {
    return Fail(std::move(r).error());
  }
  return std::move(resp.typeSpecification);
}

Result<std::vector<Value>> Conn::ReadNamedVariableList(const Context& ctx, std::string_view domain,
                                                       std::string_view listName) {
  ReadResponse resp;
  auto r = exchange(*this, ctx, ReadList(domain, listName), resp);
  if (!r) return Fail(std::move(r).error());
  return resp.listOfAccessResult.Values();
}

Result<std::vector<VarRef>> Conn::GetNamedVariableListAttributes(const Context& ctx, std::string_view domain,
                                                                 std::string_view listName) {
  GetNamedVariableListAttributesResponse resp;
  auto r = exchange(*this, ctx, GetNamedVariableListAttributesRequest{{domain, listName}}, resp);
  if (!r) return Fail(std::move(r).error());
  std::vector<VarRef> members;
  members.reserve(resp.listOfVariable.size());
  for (ObjectName n : resp.listOfVariable) members.push_back(VarRef::Of(n));
  return members;
}

Result<FileOpenResponse> Conn::FileOpen(const Context& ctx, std::string_view name) {
  FileOpenResponse resp;
  if (auto r = exchange(*this, ctx, FileOpenRequest{name, 0}, resp); !r) return Fail(std::move(r).error());
  return resp;
}

Result<FileChunk> Conn::FileRead(const Context& ctx, int32_t frsmID) {
  FileReadResponse resp;
  auto r = exchange(*this, ctx, FileReadRequest{frsmID}, resp);
  if (!r) return Fail(std::move(r).error());
  return FileChunk{{resp.fileData.begin(), resp.fileData.end()}, resp.moreFollows};
}

Status Conn::FileClose(const Context& ctx, int32_t frsmID) {
  // Any successful answer ends the call; it is not read.
  auto r = Call(ctx, Encode(FileCloseRequest{frsmID}));
  if (!r) return Fail(std::move(r).error());
  return {};
}

Result<std::vector<FileEntry>> Conn::FileDirectory(const Context& ctx, std::string_view pattern, size_t limit) {
  auto fetch = [&](std::optional<std::string_view> after) -> Result<Page<FileEntry>> {
    FileDirectoryResponse resp;
    auto r = exchange(*this, ctx, FileDirectoryRequest{pattern, after}, resp);
    if (!r) return Fail(std::move(r).error());
    return Page<FileEntry>{std::move(resp.listOfDirectoryEntry), resp.moreFollows};
  };
  return CollectPages(PageFetch<FileEntry>(fetch), [](const FileEntry& e) -> std::string_view { return e.name; },
                      limit);
}

Result<std::vector<JournalEntry>> Conn::ReadJournalByTime(const Context& ctx, std::string_view domain,
                                                          std::string_view journal, Time start, Time end) {
  ReadJournalResponse resp;
  auto r = exchange(*this, ctx, mms::ReadJournalByTime(domain, journal, start, end), resp);
  if (!r) return Fail(std::move(r).error());
  return std::move(resp.listOfJournalEntry);
}

Result<ReadJournalResponse> Conn::ReadJournal(const Context& ctx, const ReadJournalRequest& request) {
  ReadJournalResponse resp;
  if (auto r = exchange(*this, ctx, request, resp); !r) return Fail(std::move(r).error());
  return resp;
}

}  // namespace ostrel::mms
