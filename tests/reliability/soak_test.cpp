// Soak: 64 associations to the built ostreld read, write and take turns
// on its report control blocks for OSTREL_SOAK_SECONDS seconds (default
// 120; 20 in sanitizer builds). Checked: every request is answered or fails
// with an error (none expected), every association receives reports, the
// server's memory is stable after warm-up, every association is cleaned up
// when it closes, and SIGTERM under load stops the server with status 0
// within a second.
//
// A longer run: OSTREL_SOAK_SECONDS=600 build/tests/reliability_test --gtest_filter='Soak.*'
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "reliability/ostreld.hpp"

namespace ostrel::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAssociations = 64;
// Every report control block instance of the bundled model; associations
// take turns on them (enabling a block moves it to the newest association).
const char* const kBlocks[] = {
    "IED1LD0/LLN0.RP.urcbMeas01",   "IED1LD0/LLN0.RP.urcbMeas02",   "IED1LD0/LLN0.BR.brcbEvents01",
    "IED1LD0/LLN0.BR.brcbEvents02", "IED1LD0/LLN0.BR.brcbEvents03", "IED1LD0/LLN0.RP.urcbState01",
    "IED1PROT/LLN0.RP.urcbTrips01", "IED1PROT/LLN0.RP.urcbTrips02",
};
constexpr size_t kNumBlocks = sizeof kBlocks / sizeof kBlocks[0];

const model::ObjectReference kInd1("IED1LD0/GGIO1.Ind1.stVal");
const model::ObjectReference kVendor("IED1LD0/LLN0.NamPlt.vendor");

// RSS growth allowed between the end of the warm-up and the end of the
// run: 16 MiB, or a quarter of the warm RSS when that is more.
long rssSlackKiB(long warm) { return std::max(16L * 1024, warm / 4); }

Duration soakLength() {
  if (const char* s = std::getenv("OSTREL_SOAK_SECONDS"); s != nullptr && *s != '\0') {
    long n = std::strtol(s, nullptr, 10);
    if (n > 0) return std::chrono::seconds(n);
  }
  return kSanitized ? 20s : 120s;
}

struct Stats {
  std::atomic<uint64_t> requests{0}, answered{0}, failed{0}, rounds{0}, reports{0};
  std::mutex mu;
  std::condition_variable cv;
  std::string firstError;

  void fail(const std::string& what) {
    failed.fetch_add(1);
    std::lock_guard lk(mu);
    if (firstError.empty()) firstError = what;
  }
};

// One association's load until `end` (or until stop is set): two reads
// per tick, a write every tenth, and every hundredth a turn on a report
// control block (enable, general interrogation, wait for a report,
// disable).
void work(client::Client& c, Stats& s, size_t index, std::mutex* blockMu, Clock::time_point end,
          const std::atomic<bool>& stop, bool expectHealthy) {
  const Duration period = kSanitized ? 50ms : 20ms;
  const Duration deadline = kSanitized ? 30s : 10s;
  const size_t b = index % kNumBlocks;
  // what() names the failure; called only for one.
  auto note = [&](bool ok, auto what) {
    s.requests.fetch_add(1);
    if (ok) s.answered.fetch_add(1);
    else if (expectHealthy) s.fail(what());
  };
  client::RCB rcb = c.GetRCB(Within(deadline), model::ObjectReference(kBlocks[b]));
  if (rcb.rptID.empty()) {
    if (expectHealthy) s.fail(std::string("GetRCB ") + kBlocks[b]);
    return;
  }
  auto onReport = [&s](const client::Report&) {
    {
      std::lock_guard lk(s.mu);
      s.reports.fetch_add(1);
    }
    s.cv.notify_all();
  };

  auto next = Clock::now();
  for (uint64_t it = index; Clock::now() < end && !stop.load(); ++it) {
    next += period;
    auto v = c.Read(Within(deadline), kAnIn1, model::FC::MX);
    note(v && v->Type() == mms::Type::Float32, [&] {
      return v ? "AnIn1 kind " + std::to_string(int(v->Type())) : "read AnIn1: " + v.error().Text();
    });
    auto st = c.Read(Within(deadline), kInd1, model::FC::ST);
    note(st && st->Type() == mms::Type::Boolean,
         [&] { return st ? std::string("Ind1 kind") : "read Ind1: " + st.error().Text(); });
    if (it % 10 == 0) {
      auto w = c.Write(Within(deadline), kVendor, model::FC::DC,
                       mms::Value::NewVisibleString("soak-" + std::to_string(index)));
      note(bool(w), [&] { return "write: " + w.error().Text(); });
    }
    if (it % 100 == 50) {
      std::lock_guard turn(blockMu[b]);
      const uint64_t before = s.reports.load();
      auto sub = c.EnableReporting(Within(deadline), rcb, onReport);
      note(bool(sub), [&] { return "enable: " + sub.error().Text(); });
      if (sub) {
        auto gi = c.TriggerGI(Within(deadline), rcb);
        note(bool(gi), [&] { return "GI: " + gi.error().Text(); });
        {
          std::unique_lock lk(s.mu);
          bool got = s.cv.wait_for(lk, 5s, [&] { return s.reports.load() > before || stop.load(); });
          if (!got && expectHealthy) {
            lk.unlock();
            s.fail(std::string("no report on ") + kBlocks[b]);
          }
        }
        auto off = (*sub)->Disable(Within(deadline));
        note(bool(off), [&] { return "disable: " + off.error().Text(); });
        s.rounds.fetch_add(1);
      }
    }
    std::this_thread::sleep_until(next);
  }
}

struct Load {
  std::vector<std::unique_ptr<client::Client>> clients;
  std::vector<std::unique_ptr<Stats>> stats;
  std::vector<std::future<void>> workers;
  std::mutex blockMu[kNumBlocks];
  std::atomic<bool> stop{false};

  void Start(Ostreld& srv, Clock::time_point end, bool expectHealthy) {
    for (int i = 0; i < kAssociations; ++i) {
      auto c = srv.Dial();
      ASSERT_TRUE(c) << "association " << i;
      clients.push_back(std::move(c));
      stats.push_back(std::make_unique<Stats>());
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      workers.push_back(std::async(std::launch::async, [this, i, end, expectHealthy] {
        work(*clients[i], *stats[i], i, blockMu, end, stop, expectHealthy);
      }));
    }
  }
  // Waits for every worker; false when one is still running after `limit`.
  bool Join(Duration limit) {
    auto until = Clock::now() + limit;
    bool ok = true;
    for (auto& w : workers) ok = w.wait_until(until) == std::future_status::ready && ok;
    return ok;
  }
  void Close() {
    for (auto& c : clients) (void)c->Close();
  }
};

TEST(Soak, SixtyFourAssociationsReadWriteAndReportThenSIGTERM) {
  const Duration length = soakLength();
  const Duration warmUp = std::min<Duration>(20s, length / 4);
  // Twice the default association cap.
  Ostreld srv({"-max-associations", "64"});
  ASSERT_TRUE(srv.proc->WaitForLog("msg=serving", 20s));
  long fd0 = 0, threads0 = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        long a = srv.FDs();
        std::this_thread::sleep_for(100ms);
        fd0 = srv.FDs();
        threads0 = testing::ProcThreads(srv.Pid());
        return a == fd0 && fd0 > 0;
      },
      10s));

  const auto start = Clock::now();
  const auto end = start + length;
  Load load;
  load.Start(srv, end, true);
  if (::testing::Test::HasFatalFailure()) return;
  const long fdLoaded = srv.FDs();

  long rssWarm = -1, rssPeak = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Duration>(1s, end - Clock::now()));
    long rss = srv.RSSKiB();
    ASSERT_GT(rss, 0) << "ostreld is gone\n" << srv.proc->Log();
    rssPeak = std::max(rssPeak, rss);
    if (rssWarm < 0 && Clock::now() >= start + warmUp) rssWarm = rss;
  }
  const long rssEnd = srv.RSSKiB();
  ASSERT_TRUE(load.Join(60s)) << "a worker hangs";
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();

  uint64_t requests = 0, answered = 0, failed = 0, rounds = 0, reports = 0, minReports = ~uint64_t{0};
  for (size_t i = 0; i < load.stats.size(); ++i) {
    Stats& s = *load.stats[i];
    requests += s.requests;
    answered += s.answered;
    failed += s.failed;
    rounds += s.rounds;
    reports += s.reports;
    minReports = std::min<uint64_t>(minReports, s.reports);
    EXPECT_EQ(s.failed.load(), 0u) << "association " << i << ": " << s.firstError;
    EXPECT_GT(s.reports.load(), 0u) << "association " << i << " received no report";
  }
  EXPECT_EQ(answered, requests);
  std::printf("[ soak    ] %.0f s, %d associations: %llu requests (%.0f/s), %llu answered, %llu failed\n", secs,
              kAssociations, static_cast<unsigned long long>(requests), double(requests) / secs,
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(failed));
  std::printf("[ soak    ] %llu report turns, %llu reports (fewest per association %llu)\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(reports),
              static_cast<unsigned long long>(minReports));
  std::printf("[ soak    ] RSS after warm-up %ld KiB, peak %ld KiB, end %ld KiB (slack %ld KiB); fds %ld -> %ld\n",
              rssWarm, rssPeak, rssEnd, rssSlackKiB(rssWarm), fd0, fdLoaded);
  ASSERT_GT(rssWarm, 0);
  if (!kSanitized) {
    EXPECT_LE(rssEnd, rssWarm + rssSlackKiB(rssWarm));
  }

  // Every association is cleaned up when its client closes it.
  load.Close();
  EXPECT_TRUE(Eventually([&] { return srv.FDs() <= fd0; }, 20s)) << "fds " << srv.FDs() << " baseline " << fd0;
  EXPECT_TRUE(Eventually([&] { return testing::ProcThreads(srv.Pid()) <= threads0; }, 20s))
      << "threads " << testing::ProcThreads(srv.Pid()) << " baseline " << threads0;
  const std::string log = srv.proc->Log();
  size_t established = 0;
  for (size_t at = log.find("msg=\"server: association established\""); at != std::string::npos;
       at = log.find("msg=\"server: association established\"", at + 1)) {
    ++established;
  }
  EXPECT_EQ(established, size_t{kAssociations});
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log.substr(0, 4000);

  // SIGTERM under load: 64 new associations busy again, then the signal.
  Load busy;
  busy.Start(srv, Clock::now() + 60s, false);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] { return busy.stats[0]->rounds.load() > 0; }, 20s));
  int status = -1;
  auto took = srv.Terminate(status);
  busy.stop.store(true);
  ASSERT_TRUE(took) << "ostreld did not stop on SIGTERM\n" << srv.proc->Log().substr(0, 4000);
  std::printf("[ soak    ] SIGTERM under load: exit status %d after %lld ms\n", status,
              static_cast<long long>(took->count()));
  EXPECT_EQ(status, 0);
  EXPECT_LE(*took, kSanitized ? 5s : 1s);
  EXPECT_NE(srv.proc->Log().find("msg=\"shutting down\""), std::string::npos);
  // The clients see their association end and stop without hanging.
  EXPECT_TRUE(busy.Join(40s));
  busy.Close();
}

}  // namespace
}  // namespace ostrel::reliability
