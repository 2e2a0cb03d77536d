// End-to-end tests of the built ostreld: started as a child process on a
// free loopback port, spoken to over the wire with the MMS client.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/log.hpp"
#include "client/client.hpp"
#include "model/control.hpp"
#include "mms/conn.hpp"
#include "net/tls.hpp"
#include "server/server.hpp"
#include "support/process.hpp"
#include "support/sanitizer.hpp"
#include "support/test_cert.hpp"
#include "value/value.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using mms::Value;
using testing::ChildProcess;

// Each test starts its own ostreld process and judges it by what shows outside: answers on the
// wire, log lines and the exit status. Server builds the command line and hands out associations
// through Connect(); ctx(), read1(), write1() and oper() shorten the single-item requests sent
// over them. The child's simulator and log run on their own time, so checks that depend on them
// poll with a deadline instead of looking once. Tests that need input files write them to a
// temporary directory before the process starts and remove the directory at the end.
const std::string kProgram = std::string(OSTREL_BINARY_DIR) + "/ostreld";
const std::string kSCL = std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid";

// The order of the fields matters: addr is built from port, and the constructor body uses addr, so
// port must be declared first.
struct Server {
  int port = testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<ChildProcess> proc;

  // Extra flags follow the fixed ones: {"-v"} gives -scl, the model path, -addr, the address, -v.
  // The constructor returns without waiting for the child to listen, so a test must call Connect()
  // or wait for its log before dialing.
  explicit Server(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-scl", kSCL, "-addr", addr};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<ChildProcess>(kProgram, args);
  }

  // An association, retried until the server listens.
  std::unique_ptr<mms::Conn> Connect() {
    EXPECT_TRUE(proc->WaitForLog("msg=serving")) << proc->Log();
    // These options carry no password and no TLS settings, so Connect() suits only servers started
    // without them; the tests of those flags dial for themselves.
    mms::Options o;
    o.connectTimeout = 2s;
    std::unique_ptr<mms::Conn> conn;
    // One attempt is bounded by its own 3 s context, and a failed one is repeated after 50 ms, for
    // up to 20 s in all.
    testing::PollUntil(
        [&] {
          auto c = mms::Dial(Context::WithTimeout(Context(), 3s), addr, o);
          if (c) conn = std::move(*c);
          return conn != nullptr;
        },
        20s, 50ms);
    // ADD_FAILURE records the failure but does not end the test, and a null pointer goes back to
    // the caller. Callers must check it before use.
    if (!conn) ADD_FAILURE() << "cannot connect to " << addr << "\n" << proc->Log();
    return conn;
  }
};

// The 5 s run from the call, so each request should get a fresh context; one kept in a variable
// would make later requests share what is left.
Context ctx() { return Context::WithTimeout(Context(), 5s); }

// The name is wrapped in a list of one, so callers find their value in element 0 of the answer,
// after checking that the request itself succeeded.
Result<std::vector<Value>> read1(mms::Conn& c, const std::string& domain, const std::string& item) {
  std::vector<std::string> items{item};
  return c.Read(ctx(), domain, items);
}

// The outcome has two levels. The Result fails when the request as a whole fails; the WriteResult
// in element 0 holds a value only when the server refused the item. An accepted write is therefore
// a successful Result whose element 0 has no value.
Result<std::vector<mms::WriteResult>> write1(mms::Conn& c, const std::string& domain, const std::string& item,
                                             Value v) {
  std::vector<std::string> items{item};
  std::vector<Value> values;
  values.push_back(std::move(v));
  return c.Write(ctx(), domain, items, values);
}

// Builds the Oper structure of a control. Its members have no names on the wire, so their order is
// what gives them meaning: the control value, the origin with its identifier, the control number,
// the time, the test flag and the check bits. The identifier comes back in the server's log as
// by=, which is how a test finds its own operation.
Value oper(bool on, const std::string& ident) {
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(2));
  origin.push_back(Value::NewOctetString(ident));
  std::vector<Value> s;
  s.push_back(Value::NewBool(on));
  s.push_back(Value::NewStructure(std::move(origin)));
  s.push_back(Value::NewUint8(1));
  s.push_back(Value::NewUTCTimeNow());
  s.push_back(Value::NewBool(false));
  s.push_back(Value::NewBitString(2));
  return Value::NewStructure(std::move(s));
}

TEST(Ostreld, ServesTheBundledModelOverTheWire) {
  Server srv;
  auto c = srv.Connect();
  ASSERT_TRUE(c);

  auto id = c->Identify(ctx());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->vendor, "ostrel");
  EXPECT_EQ(id->model, "IED1");
  EXPECT_EQ(id->revision, server::kVersion);

  // Class 9 without a domain lists the logical devices; class 0 with a domain lists the variables
  // inside it, the levels of their names joined by "$".
  auto domains = c->GetNameList(ctx(), 9, "");
  ASSERT_TRUE(domains);
  EXPECT_EQ(*domains, (std::vector<std::string>{"IED1LD0", "IED1PROT"}));
  auto names = c->GetNameList(ctx(), 0, "IED1LD0");
  ASSERT_TRUE(names);
  EXPECT_GT(names->size(), 100u);  // more than one page
  EXPECT_NE(std::find(names->begin(), names->end(), "GGIO1$MX$AnIn1$mag$f"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), "LLN0$BR$brcbEvents01"), names->end());

  // A measured value moves: a later read differs from the first.
  auto first = read1(*c, "IED1LD0", "GGIO1$MX$AnIn1$mag$f");
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)[0].Type(), mms::Type::Float32);
  // A failed read counts as "not moved yet" and is tried again, so only a successful read with a
  // different number ends the wait early.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        auto later = read1(*c, "IED1LD0", "GGIO1$MX$AnIn1$mag$f");
        return later && (*later)[0].Float64() != (*first)[0].Float64();
      },
      10s, 50ms))
      << "the measured value never moved";

  // A write is accepted, logged and stored.
  auto w = write1(*c, "IED1LD0", "LLN0$DC$NamPlt$vendor", Value::NewVisibleString("Tester"));
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 1u);
  EXPECT_FALSE((*w)[0].has_value());
  auto back = read1(*c, "IED1LD0", "LLN0$DC$NamPlt$vendor");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].Text(), "Tester");
  // The value is quoted twice: the string is rendered as "Tester" with its quotes, and the log
  // then quotes that field again, giving value="\"Tester\"" in the record.
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"client write\" attr=vendor value=\"\\\"Tester\\\"\"")) << srv.proc->Log();

  // A direct control, and a select-before-operate one.
  auto direct = write1(*c, "IED1LD0", "GGIO1$CO$SPCSO1$Oper", oper(true, "e2e-direct"));
  ASSERT_TRUE(direct);
  EXPECT_FALSE((*direct)[0].has_value());
  // Reading SBO is itself the select, and the answer names the object selected. It has to come
  // before the Oper write below and on the same association.
  auto sel = read1(*c, "IED1LD0", "GGIO1$CO$SPCSO2$SBO");
  ASSERT_TRUE(sel);
  EXPECT_EQ((*sel)[0].Text(), "IED1LD0/GGIO1.SPCSO2");
  auto sbo = write1(*c, "IED1LD0", "GGIO1$CO$SPCSO2$Oper", oper(true, "e2e-sbo"));
  ASSERT_TRUE(sbo);
  EXPECT_FALSE((*sbo)[0].has_value());
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"control operate\" ref=IED1LD0/GGIO1.SPCSO1 value=true by=e2e-direct"))
      << srv.proc->Log();
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"control operate\" ref=IED1LD0/GGIO1.SPCSO2 value=true by=e2e-sbo"));
  auto st = read1(*c, "IED1LD0", "GGIO1$ST$SPCSO1$stVal");
  ASSERT_TRUE(st);
  EXPECT_TRUE((*st)[0].Bool());

  (void)c->Close();
  srv.proc->Signal(SIGTERM);
  // Wait gives no value when the process is still running after 5 s, so the result is checked
  // before the exit status is read from it.
  auto rc = srv.proc->Wait(5s);
  ASSERT_TRUE(rc.has_value()) << "ostreld did not stop on SIGTERM";
  EXPECT_EQ(*rc, 0) << srv.proc->Log();
  EXPECT_NE(srv.proc->Log().find("msg=\"shutting down\""), std::string::npos);
  // Without -v no debug records appear.
  EXPECT_EQ(srv.proc->Log().find("level=DEBUG"), std::string::npos);
}

// A double point operated through the client: the position reads back as
// on (the Dbpos of IEC 61850-8-1) and stays so, and a buffered report
// control block on its dataset reports the change. Status and measured
// values are not writable, whatever their type.
TEST(Ostreld, ADoublePointOperateIsReadBackAndReported) {
  Server srv;
  ASSERT_TRUE(srv.proc->WaitForLog("msg=serving")) << srv.proc->Log();
  std::unique_ptr<client::Client> c;
  testing::PollUntil(
      [&] {
        auto d = client::Dial(Context::WithTimeout(Context(), 3s), srv.addr, {.connectTimeout = 2s});
        if (d) c = std::move(*d);
        return c != nullptr;
      },
      20s, 50ms);
  ASSERT_TRUE(c) << srv.proc->Log();

  // The report callback fills positions and toggles while the test body waits on them, so both are
  // touched only with mu held, and cv wakes the waiting side.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<mms::Value> positions;  // DPCSO1 as the reports carry it
  int toggles = 0;                      // changes of the simulated Ind1 reported
  client::RCB rcb = c->GetRCB(ctx(), model::ObjectReference("IED1LD0/LLN0.BR.brcbEvents01"));
  ASSERT_EQ(rcb.dataSet, "IED1LD0/LLN0$Events");
  // Reporting is enabled before the operate below, so that the change of position happens while
  // the subscription is there to receive it.
  auto sub = c->EnableReporting(ctx(), rcb, [&](const client::Report& r) {
    std::lock_guard lk(mu);
    for (const auto& e : r.entries) {
      if (e.ref.String() == "IED1LD0/GGIO1.DPCSO1") positions.push_back(e.value);
      // Only entries sent for a data change count. A report can carry Ind1 for other reasons, such
      // as an interrogation, and that would not prove that the simulator had run.
      if (e.ref.String() == "IED1LD0/GGIO1.Ind1" && e.reason.bits & model::ReasonCode::kDchg) ++toggles;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(sub) << sub.error().Text();

  const model::ObjectReference ref("IED1LD0/GGIO1.DPCSO1");
  auto co = c->ControlFor(ctx(), ref);
  ASSERT_TRUE(co) << co.error().Text();
  ASSERT_TRUE((*co)->Operate(ctx(), Value::NewBool(true), {.orIdent = "e2e-dpc"}));
  // The command is a plain boolean, but the status of a double point is a two-bit value, so the
  // expected reading is built separately and compared as a whole.
  const Value on = model::TwoBitValue(static_cast<uint8_t>(model::Dbpos::On));
  auto st = c->Read(ctx(), ref.Child("stVal"), model::FC::ST);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(*st, on);
  {
    std::unique_lock lk(mu);
    // The predicate looks through all positions collected so far, so a report that arrived before
    // this wait began is found too. The length is tested before Index(0), which is the position
    // inside the reported structure.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] {
      return std::any_of(positions.begin(), positions.end(),
                         [&](const Value& v) { return v.Len() > 0 && v.Index(0) == on; });
    })) << "no report of DPCSO1 on";
  }
  // The simulator leaves an operated point alone: once it has toggled its
  // boolean points again (Ind1 reported changed), the position is the same.
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"control operate\" ref=IED1LD0/GGIO1.DPCSO1 value=true by=e2e-dpc"));
  {
    std::unique_lock lk(mu);
    // The count is taken under the lock after the operate has been logged. With 3 toggles so far,
    // the wait ends at 4, so at least one reported toggle came in after this point, and the
    // position is read again only then.
    const int before = toggles;
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return toggles > before; })) << "the simulator did not toggle Ind1";
  }
  st = c->Read(ctx(), ref.Child("stVal"), model::FC::ST);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, on);

  // Refused writes: status and measured values, and a value of another type.
  auto refusals = [&](const char* r, model::FC fc, const Value& v) {
    // The code is null when the write succeeded, and also when it failed with anything but a
    // DataAccessError. Both read as "accepted", so neither can match one of the refusals expected
    // below.
    auto w = c->Write(ctx(), model::ObjectReference(r), fc, v);
    const auto* code = w ? nullptr : As<mms::DataAccessError>(w.error());
    return code ? mms::String(*code) : std::string("accepted");
  };
  EXPECT_EQ(refusals("IED1LD0/GGIO1.Ind1.stVal", model::FC::ST, Value::NewBool(true)), "object-access-denied");
  EXPECT_EQ(refusals("IED1LD0/GGIO1.AnIn1.mag.f", model::FC::MX, Value::NewFloat32(1)), "object-access-denied");
  EXPECT_EQ(refusals("IED1LD0/GGIO1.SPCSO2.ctlModel", model::FC::CF, Value::NewInt64(1)), "object-access-denied");
  // Unlike the three writes above, this one is refused for the type of its value and not for
  // access, which shows that the two checks give different answers.
  EXPECT_EQ(refusals("IED1LD0/GGIO1.SPCSO2.sboTimeout", model::FC::CF, Value::NewInt64(1)), "type-inconsistent");

  (void)(*sub)->Disable(ctx());
  (void)c->Close();
  srv.proc->Signal(SIGTERM);
  auto rc = srv.proc->Wait(5s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
}

// Clients reading whole logical nodes and writing all the time must not hold
// the simulator up: the time stamps of a measured value, set on every tick,
// stay about 500 ms apart. The server also stays small while serving them.
TEST(Ostreld, TheSimulatorKeepsItsRhythmUnderLoad) {
  Server srv;
  auto probe = srv.Connect();
  ASSERT_TRUE(probe);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, failures{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread starts.
    // Thread 0 writes, thread 1 reads GGIO1, threads 2 and 3 read LLN0, each over its own
    // association.
    load.emplace_back([&, i] {
      auto c = srv.Connect();
      if (!c) return;
      while (!stop.load()) {
        // Only requests that fail as a whole count as failures here; the result of the single item
        // is not looked at.
        bool ok = i == 0 ? write1(*c, "IED1LD0", "LLN0$DC$NamPlt$vendor", Value::NewVisibleString("load")).has_value()
                         : read1(*c, "IED1LD0", i == 1 ? "GGIO1" : "LLN0").has_value();
        ++requests;
        if (!ok) ++failures;
      }
    });
  }

  std::vector<Time> stamps;
  const auto until = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < until) {
    auto v = read1(*probe, "IED1LD0", "GGIO1$MX$AnIn1$t");
    ASSERT_TRUE(v) << v.error().Text();
    ASSERT_EQ((*v)[0].Type(), mms::Type::UTCTime);
    Time t = (*v)[0].Time();
    // Sampling every 20 ms reads the same stamp many times over, so a stamp is kept only when it
    // differs from the last one: a, a, b, b becomes a, b.
    if (stamps.empty() || !(t == stamps.back())) stamps.push_back(t);
    std::this_thread::sleep_for(20ms);
  }
  // Memory is measured before the load is told to stop, so the figure includes the cost of serving
  // these clients.
  const long kb = testing::ProcRSSKiB(srv.proc->Pid());
  stop = true;
  // The counters are read only after every load thread has been joined, when they no longer
  // change.
  for (auto& th : load) th.join();

  EXPECT_GT(requests.load(), 100u);
  EXPECT_EQ(failures.load(), 0u);
  // Four seconds hold seven or more ticks, each 500 ms after the last
  // (the timer wakes a little late at most; sanitizers slow everything).
  const auto slack = testing::kSanitized ? 600ms : 200ms;
  // The first stamp may still be the one the model was loaded with.
  ASSERT_FALSE(stamps.empty());
  stamps.erase(stamps.begin());
  EXPECT_GE(stamps.size(), 6u);
  // Starts at 1 because each gap needs a predecessor. With the normal slack of 200 ms a gap may be
  // 300 to 700 ms; under sanitizers the range is -100 to 1100 ms, so in effect only the upper
  // bound still tests anything.
  for (size_t i = 1; i < stamps.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(stamps[i].Sub(stamps[i - 1]));
    EXPECT_GE(gap, 500ms - slack) << "tick " << i;
    EXPECT_LE(gap, 500ms + slack) << "tick " << i;
  }
  EXPECT_GT(kb, 0) << "resident memory unknown";
  // The limit is 20480 KiB. Sanitizers add memory of their own, so the figure says nothing about
  // the server in such a build.
  if (!testing::kSanitized) {
    EXPECT_LT(kb, 20 * 1024) << "resident KiB";
  }
}

// The Identify request gives the server something to log at debug level, and SIGINT must lead to
// the same exit status 0 as SIGTERM does.
TEST(Ostreld, VerboseLogsDebugRecordsAndInterruptStopsIt) {
  Server srv({"-v"});
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Identify(ctx()));
  EXPECT_TRUE(srv.proc->WaitForLog("level=DEBUG msg=\"server: request\" service=2")) << srv.proc->Log();
  (void)c->Close();
  srv.proc->Signal(SIGINT);
  auto rc = srv.proc->Wait(5s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
}

// -sim: a constant and a sequence of steps read over MMS; the values the
// file does not name keep moving as before.
TEST(Ostreld, SimulationProfilesDriveTheValuesTheyName) {
  const std::string dir = testing::TempDir();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the profile is complete before the server starts and reads it.
  std::ofstream(dir + "/sim.json") << R"({"profiles": [
    {"ref": "IED1LD0/GGIO1.AnIn1.mag.f", "kind": "constant", "value": 42.5},
    {"ref": "*/GGIO1.AnIn2.*", "kind": "steps", "values": [1, 2, 3], "dwell": "600ms"},
    {"ref": "IED1LD0/LLN0.Health.stVal", "kind": "constant", "value": 2}]})";
  Server srv({"-sim", dir + "/sim.json"});
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  // Three entries drive three attributes, so the entry with wildcards matched exactly one.
  EXPECT_TRUE(srv.proc->WaitForLog("msg=\"sim profiles\" file=" + dir + "/sim.json entries=3 attributes=3"))
      << srv.proc->Log();
  // A failed or empty read becomes nullopt, which is unequal to any number, so the polls below
  // just try again.
  auto number = [&](const char* domain, const char* item) {
    auto v = read1(*c, domain, item);
    return v && !v->empty() ? std::optional<double>((*v)[0].Float64()) : std::nullopt;
  };
  EXPECT_TRUE(testing::PollUntil([&] { return number("IED1LD0", "GGIO1$MX$AnIn1$mag$f") == 42.5; }, 10s, 50ms));
  EXPECT_TRUE(testing::PollUntil([&] { return number("IED1LD0", "LLN0$ST$Health$stVal") == 2; }, 10s, 50ms));
  // Every step is seen, and nothing else.
  std::set<double> seen;
  // Each step lasts 600 ms and is sampled about every 50 ms, so a step is hard to miss, and the
  // whole cycle of 1.8 s fits several times into the 10 s. A value outside the profile would stay
  // in the set and fail the comparison that follows.
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        if (auto v = number("IED1LD0", "GGIO1$MX$AnIn2$mag$f")) seen.insert(*v);
        return seen.size() >= 3;
      },
      10s, 50ms));
  EXPECT_EQ(seen, (std::set<double>{1, 2, 3}));
  auto first = number("IED1LD0", "GGIO1$MX$AnIn3$mag$f");
  EXPECT_TRUE(testing::PollUntil([&] { return number("IED1LD0", "GGIO1$MX$AnIn3$mag$f") != first; }, 10s, 50ms));
  (void)c->Close();
  std::filesystem::remove_all(dir);
}

// A profile that names an attribute the model lacks ends the start with status 2, whereas a model
// that cannot be loaded or an address that cannot be bound gives 1.
TEST(Ostreld, ABadSimulationProfileExitsWithStatusTwo) {
  const std::string dir = testing::TempDir();
  std::ofstream(dir + "/sim.json") << R"({"profiles": [{"ref": "IED1LD0/GGIO1.AnIn9.mag.f", "kind": "constant", "value": 1}]})";
  ChildProcess p(kProgram, {"-scl", kSCL, "-addr", "127.0.0.1:0", "-sim", dir + "/sim.json"});
  auto rc = p.Wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 2);
  // The whole output is compared, so nothing else may be printed before the error. Entries are
  // numbered from 1.
  EXPECT_EQ(p.Log(), "ostreld: sim profile: \"" + dir + "/sim.json\": entry 1 \"IED1LD0/GGIO1.AnIn9.mag.f\": no such attribute\n");
  std::filesystem::remove_all(dir);
}

TEST(Ostreld, MissingSCLFileExitsWithStatusOne) {
  ChildProcess p(kProgram, {"-scl", "/nonexistent/file.cid", "-addr", "127.0.0.1:0"});
  auto rc = p.Wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1);
  // rfind with position 0 can match only at the very start, so this tests for a prefix: the error
  // must be the first thing printed, while the wording after it is left open.
  EXPECT_EQ(p.Log().rfind("ostreld: load model: scl: ", 0), 0u) << p.Log();
}

TEST(Ostreld, ListenFailureExitsWithStatusOne) {
  Server first;
  ASSERT_TRUE(first.proc->WaitForLog("msg=serving"));
  // A successful association proves that the first process holds the port before the second one
  // tries to bind it.
  ASSERT_TRUE(first.Connect());
  ChildProcess second(kProgram, {"-scl", kSCL, "-addr", first.addr});
  auto rc = second.Wait(10s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 1);
  // Only the part up to "listen tcp " is fixed, because the reason that follows comes from the
  // system.
  EXPECT_NE(second.Log().find("ostreld: cannot listen on \"" + first.addr + "\": listen tcp "), std::string::npos)
      << second.Log();
  EXPECT_EQ(second.Log().find("msg=serving"), std::string::npos) << second.Log();
}

// -password-file: the file's first line is the password every association
// must present.
TEST(Ostreld, APasswordFileRequiresItsPassword) {
  const std::string dir = testing::TempDir();
  // The second line is there to show that neither it nor the line break becomes part of the
  // password.
  std::ofstream(dir + "/pw") << "s3cret\nignored\n";
  Server srv({"-password-file", dir + "/pw"});
  ASSERT_TRUE(srv.proc->WaitForLog("msg=serving")) << srv.proc->Log();
  mms::Options o;
  o.connectTimeout = 2s;
  o.password = "s3cret";
  std::unique_ptr<mms::Conn> c;
  // Dials by hand because Connect() sends no password: up to 100 attempts, with 50 ms between
  // them.
  for (int i = 0; i < 100 && !c; ++i) {
    if (auto r = mms::Dial(Context::WithTimeout(Context(), 3s), srv.addr, o)) c = std::move(*r);
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(c) << srv.proc->Log();
  EXPECT_TRUE(c->Identify(ctx()));
  o.password = "wrong";
  // The server has just accepted an association, so this failure cannot come from a server that is
  // not listening yet.
  EXPECT_FALSE(mms::Dial(Context::WithTimeout(Context(), 5s), srv.addr, o));
  std::filesystem::remove_all(dir);
}

// -log writes to a file; SIGHUP reopens it (a rotated file is let go) and
// serving goes on.
TEST(Ostreld, HangUpReopensTheLogFile) {
  const std::string dir = testing::TempDir();
  const std::string log = dir + "/ostreld.log";
  Server srv({"-log", log});
  // Opens the path anew on every call, so after the rename it reads whichever file now has that
  // name. A file that does not exist yet yields empty text and so false, which lets callers poll
  // for it.
  auto contains = [&](const std::string& path, const std::string& what) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(what) != std::string::npos;
  };
  // Tries up to 500 times with 20 ms between, about 10 s in all.
  auto within = [](auto cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(within([&] { return contains(log, "msg=serving"); })) << srv.proc->Log();
  // A rename does not affect a file that is already open: the server would go on writing to the
  // renamed one until SIGHUP makes it open the path again. The rename must therefore come before
  // the signal.
  std::filesystem::rename(log, log + ".1");
  srv.proc->Signal(SIGHUP);
  ASSERT_TRUE(within([&] { return contains(log, "msg=\"log reopened\""); })) << srv.proc->Log();
  mms::Options o;
  o.connectTimeout = 2s;
  auto c = mms::Dial(Context::WithTimeout(Context(), 5s), srv.addr, o);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Identify(ctx()));
  (void)(*c)->Close();
  EXPECT_TRUE(within([&] { return contains(log, "server: association established"); }));
  // The association was made after the reopening, so its record belongs in the new file alone;
  // finding it in the renamed one would mean the old file was still in use.
  EXPECT_FALSE(contains(log + ".1", "server: association established"));
  srv.proc->Signal(SIGTERM);
  auto rc = srv.proc->Wait(5s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
  std::filesystem::remove_all(dir);
}

// -tls-ca: a client must present a certificate that one of these CAs issued.
TEST(Ostreld, MutualTLSRequiresAClientCertificate) {
  const std::string dir = testing::TempDir();
  std::ofstream(dir + "/cert.pem") << testing::kCertPEM;
  std::ofstream(dir + "/key.pem") << testing::kKeyPEM;
  // One certificate plays every part here: the server presents it and also accepts it as the CA
  // for clients, and the client below does the same from its side.
  Server srv({"-tls-cert", dir + "/cert.pem", "-tls-key", dir + "/key.pem", "-tls-ca", dir + "/cert.pem"});
  ASSERT_TRUE(srv.proc->WaitForLog("msg=serving")) << srv.proc->Log();
  mms::Options o;
  o.connectTimeout = 2s;
  o.tls = tls::ClientConfig{.caPEM = testing::kCertPEM};
  // This client already trusts the server's certificate, so the only difference from the dial that
  // succeeds below is the missing client certificate and key.
  auto without = mms::Dial(Context::WithTimeout(Context(), 5s), srv.addr, o);
  EXPECT_FALSE(without);
  o.tls->certPEM = testing::kCertPEM;
  o.tls->keyPEM = testing::kKeyPEM;
  auto with = mms::Dial(Context::WithTimeout(Context(), 5s), srv.addr, o);
  ASSERT_TRUE(with) << with.error().Text() << "\n" << srv.proc->Log();
  EXPECT_TRUE((*with)->Identify(ctx()));
  (void)(*with)->Close();
  std::filesystem::remove_all(dir);
}

TEST(Ostreld, ServesADirectoryThroughTheFileServices) {
  std::string dir = testing::TempDir();
  std::filesystem::create_directory(dir + "/sub");
  std::ofstream(dir + "/a.txt") << "hello from ostreld\n";
  std::ofstream(dir + "/sub/b.txt") << "b";
  Server srv({"-files", dir});
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  auto entries = c->FileDirectory(ctx(), "");
  ASSERT_TRUE(entries) << entries.error().Text();
  // The listing does not descend: sub counts as one entry and b.txt inside it does not appear. The
  // size of 19 is the 18 characters of the text plus the line break.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[0].size, 19u);
  EXPECT_EQ((*entries)[1].name, "sub");
  // The path goes down and up again but ends inside the served directory, so it opens. "../a.txt"
  // further down leads out of it and must be refused.
  auto f = c->FileOpen(ctx(), "sub/../a.txt");
  ASSERT_TRUE(f) << f.error().Text();
  // The handle from FileOpen identifies the file in the read and in the close. The file is small
  // enough to arrive whole in a single read.
  auto chunk = c->FileRead(ctx(), f->frsmID);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), "hello from ostreld\n");
  EXPECT_TRUE(c->FileClose(ctx(), f->frsmID));
  EXPECT_FALSE(c->FileOpen(ctx(), "../a.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
