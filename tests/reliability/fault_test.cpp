// Faults between our client and a real ostreld: a proxy that stalls, cuts
// a PDU with a TCP reset, delivers byte by byte or drops the connection.
// Under each, the client's requests end with an error (or an answer) by
// their deadline, the server keeps serving a direct client, and new
// associations work once the fault is gone.
#include <future>
#include <ostream>

#include <gtest/gtest.h>

#include "client/internal.hpp"
#include "reliability/ostreld.hpp"
#include "support/blocked.hpp"
#include "support/fault_proxy.hpp"

namespace ostrel::reliability {
namespace {

using testing::FaultProxy;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Slack on top of a deadline before a request counts as hanging: the
// machine runs other tests beside these.
constexpr auto kSlack = kSanitized ? 3s : 1500ms;

struct Rig {
  Ostreld srv;
  std::unique_ptr<FaultProxy> proxy;

  Rig() {
    proxy = std::make_unique<FaultProxy>("127.0.0.1", static_cast<uint16_t>(srv.port));
    EXPECT_TRUE(proxy->Ok());
  }

  // After the fault: the server still runs and answers a direct client,
  // a new association through the healed proxy works, and SIGTERM stops
  // the server with status 0.
  void ExpectRecovered() {
    EXPECT_TRUE(srv.Healthy());
    proxy->Set(FaultProxy::Pass());
    auto c = srv.Dial(proxy->Addr());
    ASSERT_TRUE(c);
    auto v = c->Read(Within(5s), kAnIn1, model::FC::MX);
    EXPECT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(c->Close());
    int status = -1;
    auto took = srv.Terminate(status);
    ASSERT_TRUE(took) << "ostreld did not stop on SIGTERM\n" << srv.proc->Log();
    EXPECT_EQ(status, 0) << srv.proc->Log();
  }
};

enum class Outcome {
  DeadlineExceeded,  // no answer: the request ends with its deadline
  FailsFast,         // the connection breaks: an error well before the deadline
  Answered,          // slower, but answered in time
};

struct FaultCase {
  const char* name;
  FaultProxy::Fault fault;
  Duration deadline;
  Outcome outcome;
};

// Test names show the case's name, not its bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultOnOpenAssociation : public ::testing::TestWithParam<FaultCase> {};

// Eight requests in flight on one association when the fault strikes; each
// ends as the case says and none outlives its deadline.
TEST_P(FaultOnOpenAssociation, RequestsEndByTheirDeadlineAndTheServerSurvives) {
  const FaultCase& tc = GetParam();
  Rig rig;
  auto c = rig.srv.Dial(rig.proxy->Addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Read(Within(5s), kAnIn1, model::FC::MX));

  rig.proxy->Set(tc.fault);
  constexpr int kRequests = 8;
  std::vector<std::future<std::pair<Result<mms::Value>, std::chrono::milliseconds>>> inFlight;
  for (int i = 0; i < kRequests; ++i) {
    inFlight.push_back(std::async(std::launch::async, [&] {
      auto start = Clock::now();
      auto v = c->Read(Within(tc.deadline), kAnIn1, model::FC::MX);
      return std::make_pair(std::move(v), since(start));
    }));
  }
  const auto limit = tc.deadline + kSlack;
  bool hung = false;
  for (auto& f : inFlight) {
    if (f.wait_for(limit + 5s) != std::future_status::ready) hung = true;
  }
  if (hung) {
    ADD_FAILURE() << "a request outlived its deadline by more than 5 s";
    rig.proxy.reset();  // closes the sockets, which ends the requests
  }
  for (auto& f : inFlight) {
    auto [v, took] = f.get();
    EXPECT_LE(took, limit) << "took " << took.count() << " ms";
    switch (tc.outcome) {
      case Outcome::DeadlineExceeded:
        ASSERT_FALSE(v);
        EXPECT_TRUE(Is(v.error(), ErrDeadlineExceeded)) << v.error().Text();
        break;
      case Outcome::FailsFast:
        ASSERT_FALSE(v);
        EXPECT_FALSE(Is(v.error(), ErrDeadlineExceeded)) << v.error().Text();
        EXPECT_LT(took, tc.deadline / 2) << v.error().Text();
        break;
      case Outcome::Answered:
        ASSERT_TRUE(v) << v.error().Text();
        EXPECT_EQ(v->Type(), mms::Type::Float32);
        break;
    }
  }
  if (hung) return;

  if (tc.outcome == Outcome::FailsFast) {
    // The connection is gone: the next request fails at once.
    auto start = Clock::now();
    EXPECT_FALSE(c->Read(Within(5s), kAnIn1, model::FC::MX));
    EXPECT_LT(since(start), 1s);
  }
  // Closing an association whose link is dead does not hang either.
  auto start = Clock::now();
  (void)c->Close();
  EXPECT_LT(since(start), 2s + kSlack);
  rig.ExpectRecovered();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultOnOpenAssociation,
    ::testing::Values(FaultCase{"StallForever", FaultProxy::Stall(), 1s, Outcome::DeadlineExceeded},
                      // 9 bytes: inside the TPKT/COTP/session headers of the response.
                      FaultCase{"ResetMidResponse", FaultProxy::ResetAfter(9, FaultProxy::Dir::ToClient), 10s,
                                Outcome::FailsFast},
                      FaultCase{"ResetMidRequest", FaultProxy::ResetAfter(9, FaultProxy::Dir::ToServer), 10s,
                                Outcome::FailsFast},
                      FaultCase{"Drop", FaultProxy::Drop(), 10s, Outcome::FailsFast},
                      FaultCase{"ByteByByte", FaultProxy::Slow(1ms), 10s, Outcome::Answered},
                      FaultCase{"StallForAWhile", FaultProxy::Stall(1500ms), 10s, Outcome::Answered}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// A request so large that it fills every socket buffer on the way while the
// link is stalled still ends by its deadline.
TEST(Faults, LargeRequestIntoAStalledLinkEndsByItsDeadline) {
  Rig rig;
  auto c = rig.srv.Dial(rig.proxy->Addr());
  ASSERT_TRUE(c);
  rig.proxy->Set(FaultProxy::Stall());
  const std::string big(32u << 20, 'x');
  auto start = Clock::now();
  ostrel::testing::ThreadId writer;
  auto done = std::async(std::launch::async, [&] {
    writer.Publish();
    return c->Write(Within(2s), model::ObjectReference("IED1LD0/LLN0.NamPlt.vendor"), model::FC::DC,
                    mms::Value::NewVisibleString(big));
  });
  // Once the big request is on its way (its thread sleeps in the write,
  // or, on a slow build, has already ended by its deadline), a small
  // request queued behind it ends by its own, shorter deadline too.
  (void)ostrel::testing::WaitBlocked(writer.Get(), 5s);
  auto queued = Clock::now();
  auto small = c->Read(Within(500ms), kAnIn1, model::FC::MX);
  EXPECT_FALSE(small);
  EXPECT_LE(since(queued), 500ms + kSlack);
  if (done.wait_for(2s + kSlack + 5s) != std::future_status::ready) {
    ADD_FAILURE() << "the write outlived its deadline by more than 5 s";
    rig.proxy->Set(FaultProxy::Drop());  // ends the blocked write
  }
  auto st = done.get();
  EXPECT_FALSE(st);
  EXPECT_LE(since(start), 2s + kSlack);
  // The association cannot carry a half-sent PDU on: it is failed, and
  // later requests fail at once.
  auto again = Clock::now();
  EXPECT_FALSE(c->Read(Within(5s), kAnIn1, model::FC::MX));
  EXPECT_LT(since(again), 1s);
  (void)c->Close();
  rig.ExpectRecovered();
}

// Set-up through a faulty link fails within the connect time-out.
TEST(Faults, AssociationSetUpThroughAFaultFailsWithinItsTimeout) {
  struct Case {
    const char* name;
    FaultProxy::Fault fault;
  };
  const std::vector<Case> cases = {
      {"stall", FaultProxy::Stall()},
      {"reset inside the connection confirm", FaultProxy::ResetAfter(5, FaultProxy::Dir::ToClient)},
      {"reset inside the connection request", FaultProxy::ResetAfter(5, FaultProxy::Dir::ToServer)},
      {"reset inside the association request", FaultProxy::ResetAfter(40, FaultProxy::Dir::ToServer)},
      {"drop", FaultProxy::Drop()},
  };
  Rig rig;
  ASSERT_TRUE(rig.srv.proc->WaitForLog("msg=serving", 20s));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rig.proxy->Set(tc.fault);
    auto start = Clock::now();
    auto c = client::Dial(Within(30s), rig.proxy->Addr(), {.connectTimeout = 1s});
    EXPECT_FALSE(c);
    EXPECT_LE(since(start), 1s + kSlack);
  }
  rig.ExpectRecovered();
}

// Byte-by-byte delivery in both directions: set-up and requests still work,
// a request whose answer cannot arrive in time ends by its deadline, and
// the association goes on once the link is fast again.
TEST(Faults, ByteByByteAssociationWorksAndHonoursDeadlines) {
  Rig rig;
  ASSERT_TRUE(rig.srv.proc->WaitForLog("msg=serving", 20s));
  rig.proxy->Set(FaultProxy::Slow(1ms));
  auto c = rig.srv.Dial(rig.proxy->Addr(), 20s);
  ASSERT_TRUE(c);
  auto v = c->Read(Within(10s), kAnIn1, model::FC::MX);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Type(), mms::Type::Float32);
  // The name list of a device is several pages of kilobytes: far more than
  // 300 ms of single bytes.
  auto start = Clock::now();
  auto names = client::detail::mmsConn(*c).GetNameList(Within(300ms), 0, "IED1LD0");
  ASSERT_FALSE(names);
  EXPECT_TRUE(Is(names.error(), ErrDeadlineExceeded)) << names.error().Text();
  EXPECT_LE(since(start), 300ms + kSlack);
  rig.proxy->Set(FaultProxy::Pass());
  auto all = client::detail::mmsConn(*c).GetNameList(Within(10s), 0, "IED1LD0");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_GT(all->size(), 100u);
  EXPECT_TRUE(c->Close());
  rig.ExpectRecovered();
}

}  // namespace
}  // namespace ostrel::reliability
