// One confirmed request and its response through the whole called side:
// TPKT/COTP receive and reassembly, session and presentation unwrapping, the
// MMS request decoding, the Handler call, the response encoding straight
// into the session message, COTP/TPKT send.
//
// How it is measured. A ServerConn serves an association on its own thread
// (AcceptConn, then Serve with a handler that returns a pre-encoded Read
// response). The benchmark thread is the calling side: it writes a
// pre-encoded TPKT packet holding a Read request and reads the expected
// number of response octets back, with plain socket reads and writes and no
// decoding. CPU is the CPU time of the whole process (both threads,
// user + system, Google Benchmark's MeasureProcessCPUTime), divided by the
// number of requests; nothing is subtracted, so the figure includes the
// calling side's two system calls and the kernel's loopback work.
//
// Variants: the transport (TCP over 127.0.0.1, or an AF_UNIX socket pair)
// and the pipeline depth (requests written at once before reading the
// responses: 1 is strict request/response, where every request costs two
// thread wake-ups and about five system calls; at 16 the server still
// writes each response with its own system call). BM_ServerConnStackOnly
// measures the same path with the kernel taken out (see there).
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "mms/pdu.hpp"
#include "mms/server_conn.hpp"
#include "net/net.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "osi/tpkt.hpp"

namespace {

using namespace ostrel;

// Read { listOfVariable { { domain-specific { "LD0", "LLN0$ST$Mod" } } } }, invoke 1.
const std::vector<uint8_t> readRequest = {
    0xA0, 0x21, 0x02, 0x01, 0x01, 0xA4, 0x1C, 0xA1, 0x1A, 0xA0, 0x18, 0x30, 0x16, 0xA0, 0x14, 0xA1, 0x12,
    0x1A, 0x03, 'L',  'D',  '0',  0x1A, 0x0B, 'L',  'L',  'N',  '0',  '$',  'S',  'T',  '$',  'M',  'o',  'd'};
// Read response: listOfAccessResult { integer 1 }.
const std::vector<uint8_t> readResponse = {0xA4, 0x05, 0xA1, 0x03, 0x85, 0x01, 0x01};

// One TPKT packet carrying pdu as a whole session message in one DT.
std::vector<uint8_t> packet(const std::vector<uint8_t>& pdu) {
  std::vector<uint8_t> msg = {0x01, 0x00, 0x01, 0x00};
  auto data = osi::presentation::WrapData(pdu);
  msg.insert(msg.end(), data.begin(), data.end());
  std::vector<uint8_t> p(7 + msg.size());
  osi::tpkt::PutHeader(p.data(), 3 + msg.size());
  p[4] = 0x02;
  p[5] = 0xF0;
  p[6] = 0x80;
  std::copy(msg.begin(), msg.end(), p.begin() + 7);
  return p;
}

struct ReadHandler final : mms::Handler {
  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override {
    if (r.service != 4) return Fail(Error("bench: unexpected service"));
    return readResponse;  // a real handler encodes its response: one allocation
  }
};

std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> tcpPair() {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return {};
  auto acc = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto c = net::Dial(Context(), "127.0.0.1:" + std::to_string((*ln)->Port()), std::chrono::seconds(5));
  auto s = acc.get();
  (void)(*ln)->Close();
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

std::pair<std::unique_ptr<net::Stream>, std::unique_ptr<net::Stream>> unixPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  auto a = net::Socket::Adopt(fds[0]);
  auto b = net::Socket::Adopt(fds[1]);
  if (!a || !b) return {};
  auto sa = net::TCPStream::FromSocket(std::move(*a));
  auto sb = net::TCPStream::FromSocket(std::move(*b));
  if (!sa || !sb) return {};
  return {std::move(*sa), std::move(*sb)};
}

// An association served on its own thread and the raw calling side.
class Rig {
 public:
  explicit Rig(bool tcp) {
    auto [c, s] = tcp ? tcpPair() : unixPair();
    if (!c || !s) return;
    client_ = std::move(c);
    auto accept = std::async(std::launch::async, [srv = std::move(s)]() mutable {
      return mms::AcceptConn(std::move(srv), "");
    });
    auto cc = osi::cotp::Connect(*client_);
    if (!cc) return;
    auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector,
                                         osi::acse::AARQ(mms::EncodeInitiateRequest(mms::DefaultInitiate()), ""));
    if (!osi::session::ConnectClient(*cc, {}, {}, cp)) return;
    auto conn = accept.get();
    if (!conn) return;
    conn_ = std::move(*conn);
    serve_ = std::async(std::launch::async, [this] { return conn_->Serve(handler_); });
    ok_ = true;
  }
  ~Rig() {
    if (conn_) (void)conn_->Close();
    if (serve_.valid()) serve_.wait();
  }
  bool ok() const { return ok_; }

  // Writes `out` and reads exactly in.size() octets into in.
  bool roundTrip(const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    if (!client_->Write(out)) return false;
    return bool(net::ReadFull(*client_, in));
  }

 private:
  std::unique_ptr<net::Stream> client_;
  ReadHandler handler_;
  std::unique_ptr<mms::ServerConn> conn_;
  std::future<Status> serve_;
  bool ok_ = false;
};

void BM_ServerConnRead(benchmark::State& state) {
  const bool tcp = state.range(0) == 1;
  const auto depth = static_cast<size_t>(state.range(1));
  Rig rig(tcp);
  if (!rig.ok()) {
    state.SkipWithError("association set-up failed");
    return;
  }
  const auto request = packet(readRequest);
  std::vector<uint8_t> wantOne = packet({0xA1, 0x0A, 0x02, 0x01, 0x01, 0xA4, 0x05, 0xA1, 0x03, 0x85, 0x01, 0x01});
  std::vector<uint8_t> out, want;
  for (size_t i = 0; i < depth; ++i) {
    out.insert(out.end(), request.begin(), request.end());
    want.insert(want.end(), wantOne.begin(), wantOne.end());
  }
  std::vector<uint8_t> in(want.size());
  if (!rig.roundTrip(out, in) || in != want) {
    state.SkipWithError("unexpected response");
    return;
  }
  for (auto _ : state) {
    if (!rig.roundTrip(out, in)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
  state.counters["requests"] = static_cast<double>(depth);
  state.counters["cpu_per_request"] =
      benchmark::Counter(static_cast<double>(depth), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

BENCHMARK(BM_ServerConnRead)
    ->ArgNames({"tcp", "depth"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 16})
    ->Args({0, 16})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The stack alone, without the kernel: Serve runs on the benchmark thread
// over an in-memory stream whose every Read delivers the next request
// packet and advances the benchmark (KeepRunning), and whose Write keeps
// the response for checking. One iteration is one request: receive,
// reassemble, unwrap, decode, handle, encode, wrap, send.
class FeedStream final : public net::Stream {
 public:
  FeedStream(std::vector<uint8_t> setup, std::vector<uint8_t> request) : setup_(std::move(setup)), request_(std::move(request)) {}

  void Start(benchmark::State* st) { state_ = st; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!setup_.empty()) return give(setup_, buf);
    if (state_ == nullptr || !state_->KeepRunning()) return Fail(net::ErrEOF);
    pending_ = request_;
    return give(pending_, buf);
  }
  Status Write(std::span<const uint8_t> data) override {
    last.assign(data.begin(), data.end());
    ++writes;
    return {};
  }
  Status Close() override { return {}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "memory"; }
  std::string LocalAddr() const override { return "memory"; }

  std::vector<uint8_t> last;
  size_t writes = 0;

 private:
  // Hands out the front of src (all of it when it fits).
  static size_t take(std::vector<uint8_t>& src, std::span<uint8_t> buf) {
    size_t n = std::min(src.size(), buf.size());
    std::copy_n(src.begin(), n, buf.begin());
    src.erase(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<size_t> give(std::vector<uint8_t>& src, std::span<uint8_t> buf) { return take(src, buf); }

  std::vector<uint8_t> setup_;
  std::vector<uint8_t> request_;
  std::vector<uint8_t> pending_;
  benchmark::State* state_ = nullptr;
};

void BM_ServerConnStackOnly(benchmark::State& state) {
  // CR, then the CONNECT carrying CP/AARQ/Initiate-Request, as one feed.
  std::vector<uint8_t> setup = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                                0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x00, 0x01, 0xC2, 0x02, 0x00, 0x01};
  auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector,
                                       osi::acse::AARQ(mms::EncodeInitiateRequest(mms::DefaultInitiate()), ""));
  auto connect = osi::session::EncodeConnectAccept(osi::session::SIConnect, {}, {}, cp);
  if (!connect) {
    state.SkipWithError("encoding the CONNECT failed");
    return;
  }
  std::vector<uint8_t> dt(7 + connect->size());
  osi::tpkt::PutHeader(dt.data(), 3 + connect->size());
  dt[4] = 0x02, dt[5] = 0xF0, dt[6] = 0x80;
  std::copy(connect->begin(), connect->end(), dt.begin() + 7);
  setup.insert(setup.end(), dt.begin(), dt.end());

  auto owned = std::make_unique<FeedStream>(std::move(setup), packet(readRequest));
  FeedStream* feed = owned.get();
  auto conn = mms::AcceptConn(std::move(owned), "");
  if (!conn) {
    state.SkipWithError("association set-up failed");
    return;
  }
  ReadHandler handler;
  feed->Start(&state);
  auto st = (*conn)->Serve(handler);  // until KeepRunning ends the feed
  if (st || !Is(st.error(), net::ErrEOF)) state.SkipWithError("Serve ended unexpectedly");
  auto want = packet({0xA1, 0x0A, 0x02, 0x01, 0x01, 0xA4, 0x05, 0xA1, 0x03, 0x85, 0x01, 0x01});
  if (feed->last != want) state.SkipWithError("unexpected response");
  // CC and ACCEPT, then one response per iteration.
  if (feed->writes != 2 + static_cast<size_t>(state.iterations())) state.SkipWithError("responses missing");
  (void)(*conn)->Close();
}

BENCHMARK(BM_ServerConnStackOnly)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
