// Downloading a file through the MMS file services: FileOpen, FileRead in
// 8000-byte chunks until no more follow, FileClose, by the MMS client
// connection (Conn) against the server over loopback TCP. Target on the
// 2-core build machine: at least 100 MB/s for a 10 MB file.
//
// BM_FileReadHandler runs the same reads at handler level (no network), so
// that the two figures show how much of a download the server's own work
// (decode, copy of the chunk into the response) takes and how much the
// round trips through the stack and the loopback.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "mms/conn.hpp"
#include "mms/services_file.hpp"
#include "net/net.hpp"
#include "mms/dispatch.hpp"
#include "server/association.hpp"
#include "server/server.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

constexpr size_t kFileSize = 10'000'000;

// A directory holding big.bin (10 MB), removed at exit.
struct Dir {
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
    std::vector<char> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 977);
    std::ofstream(path / "big.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::shared_ptr<model::Model> emptyModel() {
  auto m = std::make_shared<model::Model>();
  m->name = "IED1";
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = "IED1LD0";
  m->devices.push_back(std::move(ld));
  return m;
}

// The server serving dir on 127.0.0.1 and one association to it.
struct Loopback {
  Loopback()
      : srv(server::New(emptyModel(), {.log = log::Logger(log::Discard()), .fileStore = dir.path.string()})) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) std::abort();
    ln = std::move(*l);
    serving = std::async(std::launch::async, [this] { return srv->Serve(*ln); });
    mms::Options o;
    o.connectTimeout = std::chrono::seconds(5);
    o.logger = log::Logger(log::Discard());
    auto c = mms::Dial(Context::WithTimeout(Context(), std::chrono::seconds(10)),
                       fmt::format("127.0.0.1:{}", ln->Port()), o);
    if (!c) std::abort();
    conn = std::move(*c);
  }
  ~Loopback() {
    (void)conn->Close();
    (void)srv->Close();
    serving.wait();
  }

  Dir dir;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<net::TCPListener> ln;
  std::future<Status> serving;
  std::unique_ptr<mms::Conn> conn;
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

void BM_DownloadOverLoopback(benchmark::State& state) {
  Loopback& l = loopback();
  const Context ctx;
  for (auto _ : state) {
    auto o = l.conn->FileOpen(ctx, "big.bin");
    if (!o) {
      state.SkipWithError(o.error().Text().c_str());
      return;
    }
    size_t got = 0;
    for (;;) {
      auto c = l.conn->FileRead(ctx, o->frsmID);
      if (!c) {
        state.SkipWithError(c.error().Text().c_str());
        return;
      }
      got += c->data.size();
      if (!c->moreFollows) break;
    }
    if (got != kFileSize || !l.conn->FileClose(ctx, o->frsmID)) {
      state.SkipWithError("short download or failed close");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_DownloadOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_FileReadHandler(benchmark::State& state) {
  Dir dir;
  auto srv = server::New(emptyModel(), {.log = log::Logger(log::Discard()), .fileStore = dir.path.string()});
  server::AssociationHandler services(*srv);
  mms::ServiceDispatcher h(services);
  auto call = [&](const asn1::Element& req) {
    auto enc = req.Encode();
    asn1::Decoder d(enc);
    auto tlv = d.ReadTLV();
    return h.Handle(mms::Request{1, req.tag.number, tlv->content, nullptr});
  };
  for (auto _ : state) {
    auto r = call(mms::Encode(mms::FileOpenRequest{"big.bin"}));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    mms::FileOpenResponse o;
    if (!mms::DecodeResponse(*r, o)) {
      state.SkipWithError("bad FileOpen response");
      return;
    }
    for (;;) {
      auto c = call(mms::Encode(mms::FileReadRequest{o.frsmID}));
      if (!c) {
        state.SkipWithError(c.error().Text().c_str());
        return;
      }
      // The last octet is the more-follows boolean.
      if (c->back() == 0x00) break;
    }
    (void)call(mms::Encode(mms::FileCloseRequest{o.frsmID}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileReadHandler)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
