// The built ostreld at its limits: one association more than
// -max-associations is refused while the others go on, and a client that
// stops reading while reports and answers flow to it is closed after the
// write time-out, with the server's memory bounded meanwhile and every
// other client served; an association that opens every file handle and
// goes away leaves file service to the others.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mms/pdu.hpp"
#include "mms/services_var.hpp"
#include "mms/transport.hpp"
#include "net/net.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "reliability/ostreld.hpp"
#include "support/poll.hpp"
#include "value/value.hpp"

namespace ostrel::reliability {
namespace {

TEST(Limits, OneAssociationMoreThanTheCapIsRefused) {
  constexpr int kCap = 4;
  Ostreld srv({"-max-associations", std::to_string(kCap)});
  std::vector<std::unique_ptr<client::Client>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(srv.Dial());
    ASSERT_TRUE(held.back());
  }
  auto refused = client::Dial(Within(10s), srv.addr, {.connectTimeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"server: association refused\"")) << srv.proc->Log();
  for (auto& c : held) EXPECT_TRUE(c->Read(Within(5s), kAnIn1, model::FC::MX));
  // A slot frees when an association ends.
  EXPECT_TRUE(held.back()->Close());
  held.pop_back();
  auto again = client::Dial(Within(10s), srv.addr, {.connectTimeout = 5s});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Read(Within(5s), kAnIn1, model::FC::MX));
}

// An association on a raw socket with a small receive buffer, which the test
// then stops reading.
struct StalledClient {
  std::unique_ptr<net::TCPStream> stream;
  std::optional<mms::Framing> fr;

  static std::unique_ptr<StalledClient> Dial(int port) {
    int fd = DialRaw(port, 4096);
    if (fd < 0) return nullptr;
    auto sock = net::Socket::Adopt(fd);
    if (!sock) return nullptr;
    auto tcp = net::TCPStream::FromSocket(std::move(*sock));
    if (!tcp) return nullptr;
    auto c = std::make_unique<StalledClient>();
    c->stream = std::move(*tcp);
    c->stream->SetDeadline(std::chrono::steady_clock::now() + 20s);
    auto conn = osi::cotp::Connect(*c->stream);
    if (!conn) return nullptr;
    c->fr.emplace(std::move(*conn));
    auto aarq = osi::acse::AARQ(mms::EncodeInitiateRequest(mms::DefaultInitiate()), "");
    auto cp = osi::presentation::BuildCP(osi::presentation::DefaultSelector, osi::presentation::DefaultSelector, aarq);
    if (!osi::session::ConnectClient(c->fr->Transport(), {}, {}, cp)) return nullptr;
    return c;
  }

  Status Request(uint32_t id, asn1::Element request) {
    return fr->sendMMS(asn1::Cons(mms::TagConfirmedRequestPDU, asn1::UintElem(asn1::TagInteger, id), std::move(request)));
  }
};

TEST(Limits, FileHandlesAreReleasedWhenTheirAssociationEnds) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ostrel-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt") << "content";
  Ostreld srv({"-files", dir.string()});
  auto greedy = srv.Dial();
  auto other = srv.Dial();
  ASSERT_TRUE(greedy && other);
  std::vector<std::unique_ptr<client::FileReader>> held;
  for (int i = 0; i < 64; ++i) {
    auto f = greedy->OpenFile(Within(5s), "a.txt");
    ASSERT_TRUE(f) << i << ": " << f.error().Text();
    held.push_back(std::move(*f));
  }
  EXPECT_FALSE(other->OpenFile(Within(5s), "a.txt"));  // every handle taken
  ASSERT_TRUE(greedy->Close());
  // Once the server has seen the association end, its handles are free.
  EXPECT_TRUE(testing::PollUntil([&] { return other->ReadFile(Within(5s), "a.txt").has_value(); }, 10s));
  auto got = other->ReadFile(Within(5s), "a.txt");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "content");
  fs::remove_all(dir);
}

TEST(Limits, AClientThatStopsReadingIsClosedAndOthersGoOn) {
  Ostreld srv({"-write-timeout", "1s"});
  {
    auto warm = srv.Dial();
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->Read(Within(5s), kAnIn1, model::FC::MX));
    EXPECT_TRUE(warm->Close());
  }
  const long rss0 = srv.RSSKiB();

  auto stalled = StalledClient::Dial(srv.port);
  ASSERT_TRUE(stalled);
  // Reports flow to it: the measurements change every 500 ms.
  const std::vector<std::string> items{"LLN0$RP$urcbMeas01$RptEna"};
  const std::vector<mms::Value> on{mms::Value::NewBool(true)};
  auto enable = mms::WriteItems("IED1LD0", items, on);
  ASSERT_TRUE(enable);
  ASSERT_TRUE(stalled->Request(1, mms::Encode(*enable)));
  // Then it sends reads of whole logical nodes and reads nothing more: the
  // answers fill its small window until the server can write no more.
  const std::vector<std::string> nodes{"GGIO1", "LLN0", "MMXU1"};
  auto big = mms::ReadItems("IED1LD0", nodes);
  ASSERT_TRUE(big);
  // It sends until the server stops reading, which it does once its own
  // writes stall: on a loaded machine that can take longer than a fixed
  // few seconds of sending, so the bound here is generous.
  stalled->stream->SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
  for (uint32_t id = 2; id < 100000; ++id) {
    if (!stalled->Request(id, mms::Encode(*big))) break;  // the server stopped reading (or closed)
  }

  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"server: association closed: peer stopped reading\"", 30s))
      << srv.proc->Log();
  EXPECT_TRUE(srv.Healthy());
  const long rss1 = srv.RSSKiB();
  std::printf("[ limits  ] a stalled reader: RSS %ld -> %ld KiB\n", rss0, rss1);
  if (!kSanitized) {
    EXPECT_LE(rss1 - rss0, 16 * 1024);
  }
}

}  // namespace
}  // namespace ostrel::reliability
