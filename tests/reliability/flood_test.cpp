// An association flood against the built ostreld: hundreds of TCP
// connections that never finish the set-up (silent ones, half a TPKT
// header, a COTP connection request and then nothing). A well-behaved
// client is served meanwhile, the server's memory stays bounded, and every
// flood connection is cleaned up once it closes or its set-up times out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "reliability/ostreld.hpp"

namespace ostrel::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// TPKT + COTP CR: class 0, TPDU size 1024, calling and called TSAP 00 01.
const uint8_t kConnectionRequest[] = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                                      0xC0, 0x01, 0x0A, 0xC2, 0x02, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x01};
// The first two octets of a TPKT header.
const uint8_t kHalfTPKT[] = {0x03, 0x00};

// A flood connection: silent, half a TPKT, or a COTP CR and then nothing.
int floodConn(int port, int kind) {
  int fd = DialRaw(port);
  if (fd < 0) return -1;
  bool ok = true;
  if (kind == 1) ok = ::send(fd, kHalfTPKT, sizeof kHalfTPKT, MSG_NOSIGNAL) == sizeof kHalfTPKT;
  if (kind == 2) ok = ::send(fd, kConnectionRequest, sizeof kConnectionRequest, MSG_NOSIGNAL) == sizeof kConnectionRequest;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr int kFlood = 400;
// Resident memory that 400 pending set-ups may add to the server (thread
// stacks and per-connection buffers): 64 MiB.
constexpr long kFloodRSSBoundKiB = 64 * 1024;
// A second flood of the same size may add at most this over the first's peak.
constexpr long kRegrowSlackKiB = 8 * 1024;

TEST(Flood, PendingSetUpsDoNotStarveClientsAndAreCleanedUp) {
  Ostreld srv;
  {
    auto warm = srv.Dial();
    ASSERT_TRUE(warm);
    ASSERT_TRUE(warm->Read(Within(5s), kAnIn1, model::FC::MX));
    EXPECT_TRUE(warm->Close());
  }
  // Baseline once the warm-up association is gone.
  long fd0 = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        long a = srv.FDs();
        std::this_thread::sleep_for(100ms);
        fd0 = srv.FDs();
        return a == fd0 && fd0 > 0;
      },
      10s));
  const long rss0 = srv.RSSKiB();
  ASSERT_GT(rss0, 0);

  auto flood = [&](std::vector<int>& fds) {
    for (int i = 0; i < kFlood; ++i) {
      int fd = floodConn(srv.port, i % 3);
      ASSERT_GE(fd, 0) << "flood connection " << i;
      fds.push_back(fd);
    }
    // Every flood connection is accepted and waits in set-up: at least one
    // descriptor each in the server.
    ASSERT_TRUE(Eventually([&] { return srv.FDs() >= fd0 + kFlood; }, 20s))
        << "fds " << srv.FDs() << " baseline " << fd0;
  };
  // A well-behaved client connects and reads within a normal time.
  auto wellBehaved = [&] {
    auto start = Clock::now();
    auto c = client::Dial(Within(10s), srv.addr, {.connectTimeout = 5s});
    ASSERT_TRUE(c) << c.error().Text();
    auto v = (*c)->Read(Within(5s), kAnIn1, model::FC::MX);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_TRUE((*c)->Close());
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(took, kSanitized ? 5s : 2s);
    std::printf("[ flood   ] well-behaved dial+read during the flood: %lld ms\n",
                static_cast<long long>(took.count()));
  };

  // Round 1: half of the flood closes by itself, the other half is left to
  // the server's set-up time-out.
  std::vector<int> fds;
  flood(fds);
  wellBehaved();
  const long rss1 = srv.RSSKiB();
  const long threads1 = testing::ProcThreads(srv.Pid());
  std::printf("[ flood   ] %d pending set-ups: fds %ld -> %ld, threads %ld, RSS %ld -> %ld KiB\n", kFlood, fd0,
              srv.FDs(), threads1, rss0, rss1);
  if (!kSanitized) {
    EXPECT_LE(rss1 - rss0, kFloodRSSBoundKiB);
  }
  for (size_t i = 0; i < fds.size(); i += 2) ::close(fds[i]);
  auto cleanStart = Clock::now();
  // Every flood connection is cleaned up: the descriptors return to the
  // baseline and each failed set-up is logged once.
  EXPECT_TRUE(Eventually([&] { return srv.FDs() <= fd0; }, 30s)) << "fds " << srv.FDs() << " baseline " << fd0;
  std::printf("[ flood   ] cleaned up within %lld ms (set-up time-out 10 s)\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cleanStart).count()));
  EXPECT_TRUE(Eventually(
      [&] { return countOf(srv.proc->Log(), "msg=\"server: association setup failed\"") == size_t{kFlood}; }, 10s))
      << countOf(srv.proc->Log(), "msg=\"server: association setup failed\"");
  for (size_t i = 1; i < fds.size(); i += 2) ::close(fds[i]);
  fds.clear();

  // Round 2: the same flood again, closed by the clients; memory does not
  // keep growing and everything is released again.
  flood(fds);
  wellBehaved();
  const long rss2 = srv.RSSKiB();
  for (int fd : fds) ::close(fd);
  fds.clear();
  EXPECT_TRUE(Eventually([&] { return srv.FDs() <= fd0; }, 20s)) << "fds " << srv.FDs() << " baseline " << fd0;
  wellBehaved();  // also reaps the ended association threads
  const long rss3 = srv.RSSKiB();
  std::printf("[ flood   ] second flood RSS %ld KiB, after it %ld KiB\n", rss2, rss3);
  if (!kSanitized) {
    EXPECT_LE(rss2, rss1 + kRegrowSlackKiB);
    EXPECT_LE(rss3, rss1 + kRegrowSlackKiB);
  }
  EXPECT_TRUE(srv.Healthy());
  int status = -1;
  ASSERT_TRUE(srv.Terminate(status));
  EXPECT_EQ(status, 0);
}

// More pending connections than the server has descriptors for: accepting
// fails for a while, but the server keeps running and serves again once
// the flood is gone.
TEST(Flood, RunningOutOfDescriptorsDoesNotStopTheServer) {
  Ostreld srv({}, 48);
  {
    auto first = srv.Dial();  // the server listens
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Close());
  }
  std::vector<int> fds;
  for (int i = 0; i < 60; ++i) {
    int fd = floodConn(srv.port, 0);
    ASSERT_GE(fd, 0) << "flood connection " << i;
    fds.push_back(fd);
  }
  EXPECT_TRUE(srv.proc->WaitForLog("level=WARN msg=\"server: accept\" err=", 10s)) << srv.proc->Log();
  EXPECT_TRUE(srv.proc->Running()) << srv.proc->Log();
  for (int fd : fds) ::close(fd);
  auto c = srv.Dial();
  ASSERT_TRUE(c);
  auto v = c->Read(Within(5s), kAnIn1, model::FC::MX);
  EXPECT_TRUE(v) << v.error().Text();
  EXPECT_TRUE(c->Close());
  int status = -1;
  ASSERT_TRUE(srv.Terminate(status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(srv.proc->Log().find("level=ERROR"), std::string::npos) << srv.proc->Log();
}

}  // namespace
}  // namespace ostrel::reliability
