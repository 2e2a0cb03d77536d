// Controls from two associations of the MMS client connection (Conn) over
// loopback: selections held per association, command termination as the
// client's report handler sees it, and selections released when an
// association concludes.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "mms/conn.hpp"
#include "support/received_report.hpp"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One client association with the information reports it receives.
class Association {
 public:
  explicit Association(Served& s) {
    mms::Options o;
    o.connectTimeout = 5s;
    o.logger = log::Logger(log::Discard());
    auto c = mms::Dial(Context::WithTimeout(Context(), 10s), s.address, o);
    EXPECT_TRUE(c) << c.error().Text();
    if (!c) return;
    conn = std::move(*c);
    conn->OnInformationReport([this](const mms::InformationReport& r) {
      std::lock_guard lk(mu_);
      reports_.push_back(ostrel::testing::ReceivedReport::Of(r));
      cv_.notify_all();
    });
  }
  // The connection's reader thread delivers into the members below: end it first.
  ~Association() { conn.reset(); }

  std::string Select(std::string_view object) {
    auto v = conn->Read(ctx(), "IED1LD0", std::vector<std::string>{"CTRL1$CO$" + std::string(object) + "$SBO"});
    if (!v) return "error: " + v.error().Text();
    return v->size() == 1 ? (*v)[0].Text() : "error: no result";
  }
  // "ok", or the data-access error's text.
  std::string Write(std::string item, Value v) {
    auto r = conn->Write(ctx(), "IED1LD0", std::vector<std::string>{std::move(item)}, std::vector<Value>{std::move(v)});
    if (!r) return "error: " + r.error().Text();
    if (r->size() != 1) return "error: results";
    return (*r)[0] ? mms::String(*(*r)[0]) : "ok";
  }
  std::string Oper(std::string_view object, Value v) { return Write("CTRL1$CO$" + std::string(object) + "$Oper", std::move(v)); }

  // The n-th information report (from 0), waiting up to 10 s for it.
  std::optional<ostrel::testing::ReceivedReport> Report(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return reports_.size() > n; })) return std::nullopt;
    return reports_[n];
  }

  static Context ctx() { return Context::WithTimeout(Context(), 10s); }

  std::unique_ptr<mms::Conn> conn;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ostrel::testing::ReceivedReport> reports_;
};

TEST(ConnControls, SelectionsBelongToTheAssociationThatMadeThem) {
  Served s;
  Association a(s), b(s);
  ASSERT_TRUE(a.conn && b.conn);
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(b.Select("SPCSO2"), "");
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), "temporarily-unavailable");
  s.clock.Advance(30s);
  EXPECT_EQ(b.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(a.Oper("SPCSO2", oper(Value::NewBool(true))), "temporarily-unavailable");
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), "ok");
  EXPECT_EQ(s.Get("IED1LD0/CTRL1.SPCSO2.stVal", FC::ST), Value::NewBool(true));
}

TEST(ConnControls, EnhancedOperatesAreTerminatedToTheirOwnAssociation) {
  Served s;
  Association a(s), b(s);
  ASSERT_TRUE(a.conn && b.conn);
  // Normal security first: no termination. Reports of one association
  // arrive in the order they were queued, so the first one received below
  // shows that none came before it.
  EXPECT_EQ(a.Oper("SPCSO1", oper(Value::NewBool(true))), "ok");
  Value v3 = oper(Value::NewBool(true), 3, "A", 7);
  EXPECT_EQ(a.Oper("SPCSO3", v3), "ok");
  // The Oper repeats the parameters of its SBOw, control number included.
  Value sbow = oper(Value::NewBool(true), 3, "B", 8);
  Value v4 = oper(Value::NewBool(true), 3, "B", 8);
  EXPECT_EQ(b.Write("CTRL1$CO$SPCSO4$SBOw", sbow), "ok");
  EXPECT_EQ(b.Oper("SPCSO4", v4), "ok");

  auto ra = a.Report(0);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->varNames, std::vector<std::string>{"IED1LD0/CTRL1$CO$SPCSO3$Oper"});
  ASSERT_EQ(ra->values.size(), 1u);
  EXPECT_EQ(ra->values[0], v3);
  auto rb = b.Report(0);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->varNames, std::vector<std::string>{"IED1LD0/CTRL1$CO$SPCSO4$Oper"});
  ASSERT_EQ(rb->values.size(), 1u);
  EXPECT_EQ(rb->values[0], v4);
  // Each got only its own.
  EXPECT_EQ(a.Oper("SPCSO1", oper(Value::NewBool(false))), "ok");
  EXPECT_EQ(b.Oper("SPCSO3", oper(Value::NewBool(false), 3, "B", 10)), "ok");
  auto rb1 = b.Report(1);
  ASSERT_TRUE(rb1);
  EXPECT_EQ(rb1->varNames, std::vector<std::string>{"IED1LD0/CTRL1$CO$SPCSO3$Oper"});
}

TEST(ConnControls, ConcludingReleasesTheSelections) {
  Served s;
  Association a(s), b(s);
  ASSERT_TRUE(a.conn && b.conn);
  EXPECT_EQ(a.Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(a.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), "ok");
  EXPECT_EQ(b.Select("SPCSO2"), "");
  ASSERT_TRUE(a.conn->Close());
  EXPECT_NE(b.Oper("SPCSO2", oper(Value::NewBool(true))), "ok");
  EXPECT_TRUE(eventually([&] { return b.Select("SPCSO2") == "IED1LD0/CTRL1.SPCSO2"; }));
  EXPECT_EQ(b.Oper("SPCSO2", oper(Value::NewBool(true))), "ok");
  EXPECT_EQ(b.Write("CTRL1$CO$SPCSO4$SBOw", oper(Value::NewBool(true))), "ok");
  EXPECT_EQ(b.Oper("SPCSO4", oper(Value::NewBool(true))), "ok");
}

}  // namespace
}  // namespace ostrel::server
