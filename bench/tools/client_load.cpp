// client_load: read load on an IEC 61850 server, against a bare TCP baseline.
//
//   client_load -addr 127.0.0.1:102 -ref IED1LD0/MMXU1.TotW.mag.f -fc MX
//               -conns 4 -inflight 8 -duration 10s
//
// Opens -conns associations and keeps -inflight reads of the reference in
// flight on each (started asynchronously, no thread per read) for -duration, then
// prints the read rate and the latency median and 99th percentile. In the
// same run it measures a bare TCP ping-pong of 40-octet messages over
// loopback with the same number of connections and messages in flight,
// against an echo server thread of its own, and prints that rate and the
// ratio of the two. Without -addr the reads go to a small MMS server inside
// this process (it answers every read with one float), which checks the
// tool itself. With -retrieve N it first discovers the server's model N
// times over one association and prints the shortest, median and longest
// time of one discovery. With -pid it also prints the CPU time the server
// process (with that id, on this machine) spent per read during the reads.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "base/text.hpp"
#include "client/client.hpp"
#include "mms/server_conn.hpp"
#include "net/net.hpp"
#include "value/value_codec.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Latencies in nanoseconds, one vector per thread, merged at the end.
struct Stats {
  std::vector<int64_t> latencies;
  uint64_t errors = 0;
  std::string firstError;

  void merge(Stats&& o) {
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    errors += o.errors;
    if (firstError.empty()) firstError = std::move(o.firstError);
  }
  double percentileMicros(double p) {
    if (latencies.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(latencies.size() - 1));
    std::nth_element(latencies.begin(), latencies.begin() + static_cast<ptrdiff_t>(k), latencies.end());
    return static_cast<double>(latencies[k]) / 1000.0;
  }
};

// CPU time of this process (user and system), in seconds: what a request
// costs the client side, whatever else the machine is doing. The TCP
// baseline echoes in this process, so its figure covers both ends.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU time (user and system) of another process, from /proc/<pid>/stat, in
// seconds; negative when it cannot be read.
double processCPUSeconds(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold blanks: the fields after it start behind the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double perItemMicros(double cpu, const Stats& st) {
  return st.latencies.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(st.latencies.size());
}

// ---------------------------------------------------------------------------
// The in-process MMS server used without -addr.

class FloatServer final : public mms::Handler {
 public:
  FloatServer() {
    auto ln = net::Listen("127.0.0.1:0");
    if (!ln) {
      std::fprintf(stderr, "client_load: %s\n", ln.error().Text().c_str());
      std::exit(1);
    }
    ln_ = std::move(*ln);
    asn1::Element results = asn1::ConsEmpty(asn1::Tag::Context(1, true));
    mms::AddData(results, mms::Value::NewFloat32(50.0F));
    response_ = asn1::Cons(asn1::Tag::Context(4, true), std::move(results)).Encode();
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~FloatServer() {
    (void)ln_->Close();
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    serving_.clear();  // joins
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", ln_->Port()); }

  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override {
    if (r.service != 4) return Fail(mms::ToError(mms::DataAccessError::ObjectAccessUnsupported));
    return response_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto s = ln_->Accept();
      if (!s) return;
      auto sc = mms::AcceptConn(std::move(*s), "");
      if (!sc) continue;
      std::lock_guard lk(mu_);
      mms::ServerConn* c = sc->get();
      conns_.push_back(std::move(*sc));
      serving_.emplace_back([this, c] { (void)c->Serve(*this); });
    }
  }

  std::unique_ptr<net::TCPListener> ln_;
  std::vector<uint8_t> response_;
  std::mutex mu_;
  std::vector<std::unique_ptr<mms::ServerConn>> conns_;
  std::vector<std::jthread> serving_;  // after conns_: destroyed (joined) first
  std::jthread accept_;
};

// ---------------------------------------------------------------------------
// MMS reads

Stats runReads(const std::string& addr, const model::ObjectReference& ref, model::FC fc, int conns, int inflight,
               Duration duration) {
  std::vector<std::unique_ptr<client::Client>> clients;
  for (int i = 0; i < conns; ++i) {
    auto c = client::Dial(Context(), addr, {.connectTimeout = std::chrono::seconds(10)});
    if (!c) {
      std::fprintf(stderr, "client_load: %s\n", c.error().Text().c_str());
      std::exit(1);
    }
    clients.push_back(std::move(*c));
  }
  // One context for the whole run: a deadline per request would add a timer each.
  const Context ctx = Context::WithTimeout(Context(), duration + std::chrono::seconds(30));
  // Each of the conns x inflight chains keeps one read in flight: the
  // completion of a read, on the association's reader thread, records it
  // and starts the next. No thread per outstanding read.
  struct Chain {
    client::Client* cl = nullptr;
    Stats st;
    Clock::time_point t0;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> running{conns * inflight};
  std::vector<Chain> chains(static_cast<size_t>(conns * inflight));
  std::function<void(Chain&)> next = [&](Chain& ch) {
    ch.t0 = Clock::now();
    ch.cl->StartRead(ctx, ref, fc, [&](Result<mms::Value> v) {
      const auto t1 = Clock::now();
      // Count what ended within the run; a failed read ends its chain (a
      // closed association would fail every further one at once).
      if (!stop.load(std::memory_order_relaxed)) {
        if (v) {
          ch.st.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - ch.t0).count());
          return next(ch);
        }
        if (ch.st.errors++ == 0) ch.st.firstError = v.error().Text();
      }
      if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) running.notify_all();
    });
  };
  for (size_t i = 0; i < chains.size(); ++i) {
    chains[i].cl = clients[i / static_cast<size_t>(inflight)].get();
    chains[i].st.latencies.reserve(1 << 16);
  }
  for (auto& ch : chains) next(ch);
  std::this_thread::sleep_for(duration);
  stop = true;
  // The reads still in flight end with their association.
  for (auto& c : clients) (void)c->Close();
  for (int r = running.load(std::memory_order_acquire); r != 0; r = running.load(std::memory_order_acquire)) {
    running.wait(r, std::memory_order_acquire);
  }
  std::vector<Stats> perThread;
  for (auto& ch : chains) perThread.push_back(std::move(ch.st));
  for (auto& c : clients) (void)c->Close();
  Stats all;
  for (auto& s : perThread) all.merge(std::move(s));
  return all;
}

// ---------------------------------------------------------------------------
// TCP baseline: 40-octet messages echoed, the same connections and depth.

constexpr size_t kMessage = 40;

Stats runTCP(int conns, int inflight, Duration duration) {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) {
    std::fprintf(stderr, "client_load: %s\n", ln.error().Text().c_str());
    std::exit(1);
  }
  std::unique_ptr<net::TCPListener> listener = std::move(*ln);
  std::mutex mu;
  std::vector<std::unique_ptr<net::Stream>> served;
  std::vector<std::jthread> echoes;
  std::jthread acceptor([&] {
    for (;;) {
      auto s = listener->Accept();
      if (!s) return;
      std::lock_guard lk(mu);
      net::Stream* raw = s->get();
      served.push_back(std::move(*s));
      echoes.emplace_back([raw] {
        std::vector<uint8_t> buf(kMessage);
        for (;;) {
          if (!net::ReadFull(*raw, buf)) return;
          if (!raw->Write(buf)) return;
        }
      });
    }
  });

  std::atomic<bool> stop{false};
  std::vector<Stats> perConn(static_cast<size_t>(conns));
  std::vector<std::unique_ptr<net::TCPStream>> streams;
  for (int c = 0; c < conns; ++c) {
    auto s = net::Dial(Context(), fmt::format("127.0.0.1:{}", listener->Port()), std::chrono::seconds(5));
    if (!s) {
      std::fprintf(stderr, "client_load: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    streams.push_back(std::move(*s));
  }
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] {
        Stats& st = perConn[static_cast<size_t>(c)];
        st.latencies.reserve(1 << 16);
        net::Stream& s = *streams[static_cast<size_t>(c)];
        std::vector<uint8_t> msg(kMessage, 0x5A), back(kMessage);
        std::deque<Clock::time_point> sent;
        for (int k = 0; k < inflight; ++k) {
          sent.push_back(Clock::now());
          if (!s.Write(msg)) return;
        }
        while (!sent.empty()) {
          if (!net::ReadFull(s, back)) return;
          const auto latency = Clock::now() - sent.front();
          sent.pop_front();
          if (stop.load(std::memory_order_relaxed)) continue;  // drain what is in flight, uncounted
          st.latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count());
          sent.push_back(Clock::now());
          if (!s.Write(msg)) return;
        }
      });
    }
    std::this_thread::sleep_for(duration);
    stop = true;
  }
  for (auto& s : streams) (void)s->Close();
  (void)listener->Close();
  acceptor.join();
  {
    std::lock_guard lk(mu);
    for (auto& s : served) (void)s->Close();
    echoes.clear();
  }
  Stats all;
  for (auto& s : perConn) all.merge(std::move(s));
  return all;
}

// Times n model discoveries over one association; prints the figures.
int timeRetrieve(const std::string& addr, int n) {
  auto c = client::Dial(Context::WithTimeout(Context(), std::chrono::seconds(10)), addr);
  if (!c) {
    std::fprintf(stderr, "client_load: %s\n", c.error().Text().c_str());
    return 1;
  }
  std::vector<double> ms;
  size_t attributes = 0;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto m = (*c)->RetrieveModel(Context::WithTimeout(Context(), std::chrono::seconds(60)));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!m) {
      std::fprintf(stderr, "client_load: retrieve model: %s\n", m.error().Text().c_str());
      return 1;
    }
    attributes = 0;
    for (const auto& ld : (*m)->devices) {
      for (const auto& ln : ld->nodes) {
        for (const auto& o : ln->objects) attributes += o->attributes.size();
      }
    }
  }
  (void)(*c)->Close();
  std::sort(ms.begin(), ms.end());
  std::printf("retrieve model: min %.2f ms  median %.2f ms  max %.2f ms  (%d runs, %zu top-level attributes)\n",
              ms.front(), ms[ms.size() / 2], ms.back(), n, attributes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr, refText = "LD/GGIO1.AnIn1.mag.f", fcText = "MX", durText = "5s";
  int64_t conns = 4, inflight = 8, retrieve = 0, serverPid = 0;
  FlagSet fs("client_load");
  fs.String("addr", &addr, "server address host:port (empty: an MMS server inside this process)");
  fs.String("ref", &refText, "object reference LD/LN.DO.DA to read");
  fs.String("fc", &fcText, "functional constraint of the reference");
  fs.Int("conns", &conns, "associations");
  fs.Int("inflight", &inflight, "reads in flight per association");
  fs.String("duration", &durText, "length of each measurement (500ms, 10s, 1m)");
  fs.Int("retrieve", &retrieve, "with -addr: first time this many model discoveries (RetrieveModel)");
  fs.Int("pid", &serverPid, "with -addr: the server's process id, to print its CPU time per read");
  auto pr = fs.Parse(argc, argv);
  if (pr.outcome == FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (pr.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", pr.message.c_str(), fs.Usage().c_str());
    return 2;
  }
  auto ref = model::ParseRef(refText);
  auto fc = model::ParseFC(fcText);
  auto duration = ParseDuration(durText);
  for (const Error* e : {ref ? nullptr : &ref.error(), fc ? nullptr : &fc.error(),
                         duration ? nullptr : &duration.error()}) {
    if (e) {
      std::fprintf(stderr, "client_load: %s\n", e->Text().c_str());
      return 2;
    }
  }
  if (conns < 1 || inflight < 1 || conns * inflight > 4096) {
    std::fprintf(stderr, "client_load: -conns and -inflight must be positive, their product at most 4096\n");
    return 2;
  }
  log::SetDefaultHandler(log::TextHandler::Stderr(log::Level::Warn));

  if (retrieve > 0 && !addr.empty()) {
    if (int rc = timeRetrieve(addr, static_cast<int>(retrieve)); rc != 0) return rc;
  }
  std::unique_ptr<FloatServer> local;
  if (addr.empty()) {
    local = std::make_unique<FloatServer>();
    addr = local->Addr();
  }
  const double secs = std::chrono::duration<double>(*duration).count();
  std::printf("client_load: %s %s [%s], %lld associations x %lld in flight, %s each\n", addr.c_str(),
              ref->String().c_str(), model::String(*fc).c_str(), static_cast<long long>(conns),
              static_cast<long long>(inflight), durText.c_str());

  const double server0 = serverPid > 0 ? processCPUSeconds(serverPid) : -1;
  double cpu0 = cpuSeconds();
  Stats mmsStats = runReads(addr, *ref, *fc, static_cast<int>(conns), static_cast<int>(inflight), *duration);
  local.reset();
  const double mmsRate = static_cast<double>(mmsStats.latencies.size()) / secs;
  std::printf("mms read:  %10.0f req/s  p50 %8.1f us  p99 %8.1f us  (%zu reads, %llu errors)  cpu %.1f us/read\n",
              mmsRate, mmsStats.percentileMicros(0.50), mmsStats.percentileMicros(0.99), mmsStats.latencies.size(),
              static_cast<unsigned long long>(mmsStats.errors), perItemMicros(cpuSeconds() - cpu0, mmsStats));
  if (mmsStats.errors > 0) std::printf("first error: %s\n", mmsStats.firstError.c_str());
  if (const double server1 = serverPid > 0 ? processCPUSeconds(serverPid) : -1; server0 >= 0 && server1 >= 0) {
    std::printf("server:    cpu %.1f us/read (pid %lld)\n", perItemMicros(server1 - server0, mmsStats),
                static_cast<long long>(serverPid));
  }

  cpu0 = cpuSeconds();
  Stats tcpStats = runTCP(static_cast<int>(conns), static_cast<int>(inflight), *duration);
  const double tcpRate = static_cast<double>(tcpStats.latencies.size()) / secs;
  std::printf("tcp 40 B:  %10.0f msg/s  p50 %8.1f us  p99 %8.1f us  (%zu messages)  cpu %.1f us/message\n", tcpRate,
              tcpStats.percentileMicros(0.50), tcpStats.percentileMicros(0.99), tcpStats.latencies.size(),
              perItemMicros(cpuSeconds() - cpu0, tcpStats));
  std::printf("ratio mms/tcp: %.3f\n", tcpRate > 0 ? mmsRate / tcpRate : 0.0);
  return mmsStats.errors > 0 && mmsStats.latencies.empty() ? 1 : 0;
}
