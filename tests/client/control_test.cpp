// Controls against a scripted server: the requests of every control model,
// the Oper/SBOw/Cancel structure byte by byte, control numbers, the shape
// the server's Oper type asks for, and the errors of selection and
// operation with the cause the server's LastApplError gives.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/scripted.hpp"
#include "mms/report.hpp"
#include "mms/services_var.hpp"

namespace ostrel::client {
namespace {

using namespace testing;
using model::AddCause;
using model::CtlModel;
using model::ObjectReference;

// The same object is written two ways here. The dotted reference is what a caller passes to
// ControlFor; the item names below put the functional constraint right after the node, so
// CSWI1.Pos under CO becomes CSWI1$CO$Pos.
const ObjectReference kPos("IED1LD0/CSWI1.Pos");
constexpr const char* kCtlModel = "IED1LD0/CSWI1$CF$Pos$ctlModel";
constexpr const char* kSBO = "IED1LD0/CSWI1$CO$Pos$SBO";
constexpr const char* kSBOw = "IED1LD0/CSWI1$CO$Pos$SBOw";
constexpr const char* kOper = "IED1LD0/CSWI1$CO$Pos$Oper";
// This lies under LLN0 of the same logical device, not under the controlled object, so by itself
// it does not say which object the cause belongs to.
constexpr const char* kLastApplError = "IED1LD0/LLN0$ST$LastApplError$AddCause";

constexpr const char* kCancel = "IED1LD0/CSWI1$CO$Pos$Cancel";
// Service number of the request for a variable's type. It is used both to leave that request out
// of the compared traffic and to recognise it when a test answers it.
constexpr uint32_t kVariableAttributes = 6;

// Reads and writes after ControlFor (its ctlModel read and the request of
// Oper's type), as "R name" and "W name".
std::vector<std::string> traffic(const ScriptedIED& ied) {
  std::vector<std::string> out;
  for (const Seen& s : ied.Requests()) {
    if (s.name == kCtlModel || s.service == kVariableAttributes) continue;
    // Any other service is kept and marked "?", so an unexpected request makes the comparison fail
    // instead of going unnoticed.
    out.push_back((s.service == kRead ? "R " : s.service == kWrite ? "W " : "? ") + s.name);
  }
  return out;
}

// The encoded LastApplError information report (CntrlObj, Error, Origin,
// ctlNum, AddCause).
std::vector<uint8_t> lastApplErrorReport(std::string cntrlObj, int64_t cause) {
  // Only the object's name and the cause vary between cases. The ctlNum further down is fixed at
  // 1, the number a fresh control object gives its first command, so the report fits tests that
  // operate once.
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(2));
  origin.push_back(Value::NewOctetString(""));
  std::vector<Value> m;
  m.push_back(Value::NewVisibleString(cntrlObj));
  m.push_back(Value::NewInt64(1));
  m.push_back(Value::NewStructure(std::move(origin)));
  m.push_back(Value::NewUint64(1));
  m.push_back(Value::NewInt64(cause));
  mms::InformationReport r;
  r.variableAccessSpecification.listOfVariable.emplace_back(mms::ObjectName{"", "LastApplError"});
  (void)r.listOfAccessResult.Add(Value::NewStructure(std::move(m)));
  // The report is turned into bytes here, once, so the hook that sends it needs nothing but the
  // finished buffer.
  return mms::Encode(r).Encode();
}
// A scripted write hook that sends that report before the answer.
std::function<void(const Seen&, mms::ServerConn&)> sendingLastApplError(std::string cntrlObj, int64_t cause) {
  // The hook owns the encoded report through its capture and may outlive the arguments it was made
  // from. It ignores which write it is called for, so matching the report to the refused write is
  // left to the client.
  return [report = lastApplErrorReport(std::move(cntrlObj), cause)](const Seen&, mms::ServerConn& conn) {
    conn.SendUnconfirmed(asn1::Verbatim(report));
  };
}

// Opens the control object with the test deadline. It returns null on failure, so callers must
// assert on the pointer before using it.
std::unique_ptr<ControlObject> controlFor(Client& c, const ObjectReference& ref = kPos) {
  auto co = c.ControlFor(deadline(), ref);
  // EXPECT and not ASSERT, because the fatal macros only work in functions returning void. The
  // error text is evaluated only when the check fails, so a successful result is never asked for
  // its error.
  EXPECT_TRUE(co) << co.error().Text();
  return co ? std::move(*co) : nullptr;
}

// A reference must have all three parts: logical device, node and data object. The error quotes
// the reference as the caller gave it.
TEST(ControlFor, ReferenceNeedsNodeAndDataObject) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  // In turn: no data object, no logical device, and nothing after the slash.
  for (const char* ref : {"IED1LD0/CSWI1", "CSWI1.Pos", "IED1LD0/"}) {
    auto co = c->ControlFor(deadline(), ObjectReference(ref));
    ASSERT_FALSE(co) << ref;
    EXPECT_EQ(co.error().Text(), fmt::format("client: control reference \"{}\" must be LD/LN.DO", ref));
  }
  // The reference is checked before anything is sent, so a bad one costs no round trip.
  EXPECT_TRUE(ied.Requests().empty());
}

// The control model read from ctlModel [CF] decides the requests of Operate.
TEST(ControlFor, ModelDecidesTheRequestsOfOperate) {
  struct Case {
    const char* name;
    std::optional<Value> ctlModel;  // none: the read fails
    CtlModel want;
    std::vector<std::string> traffic;
  };
  // The number is taken from any numeric type and truncated, so 2.9 becomes 2, SBO normal. An
  // unreadable model counts as direct normal. An unknown number such as 7 is kept as it stands and
  // operates without a selection. Status-only does not stop the client either: the Oper is still
  // written and the answer is left to the server.
  const std::vector<Case> cases = {
      {"unreadable", std::nullopt, CtlModel::DirectNormal, {std::string("W ") + kOper}},
      {"status-only", Value::NewInt64(0), CtlModel::StatusOnly, {std::string("W ") + kOper}},
      {"direct normal", Value::NewInt64(1), CtlModel::DirectNormal, {std::string("W ") + kOper}},
      {"sbo normal", Value::NewInt64(2), CtlModel::SBONormal, {std::string("R ") + kSBO, std::string("W ") + kOper}},
      {"direct enhanced", Value::NewInt64(3), CtlModel::DirectEnhanced, {std::string("W ") + kOper}},
      {"sbo enhanced", Value::NewInt64(4), CtlModel::SBOEnhanced,
       {std::string("W ") + kSBOw, std::string("W ") + kOper}},
      {"unsigned", Value::NewUint8(4), CtlModel::SBOEnhanced, {std::string("W ") + kSBOw, std::string("W ") + kOper}},
      {"float truncated", Value::NewFloat32(2.9f), CtlModel::SBONormal,
       {std::string("R ") + kSBO, std::string("W ") + kOper}},
      {"unknown number", Value::NewInt64(7), static_cast<CtlModel>(7), {std::string("W ") + kOper}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    // Leaving the entry out is what makes the ctlModel read fail in the "unreadable" case.
    if (k.ctlModel) ied.reads[kCtlModel] = {*k.ctlModel};
    // Scripted for every model, so a selection made by mistake would succeed and show up in the
    // traffic as an extra read.
    ied.reads[kSBO] = {Value::NewVisibleString("IED1LD0/CSWI1.Pos")};
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto co = controlFor(*c);
    ASSERT_TRUE(co);
    EXPECT_EQ(co->Model(), k.want);
    // ControlFor itself reads only ctlModel. SBO must not be read yet, because reading it already
    // asks the server for a selection.
    EXPECT_EQ(ied.Names(kRead), std::vector<std::string>{kCtlModel});
    auto st = co->Operate(deadline(), Value::NewBool(true));
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(traffic(ied), k.traffic);
  }
}

// Compares the encoding on both sides of T, the one member whose bytes change from run to run.
// Each head ends with T's tag and length, 91 08, and each tail starts at T's last byte, its time
// quality.
TEST(Operate, OperStructureByteByByte) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(1)};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);

  // Defaults: station control, no identification, no test, no checks.
  const Time before = Time::Now();
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(false)));
  // With every option: ctlVal, origin {orCat 3, "op"}, ctlNum 2, T, Test, Check 0xC0/2 bits.
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true),
                          {.orCat = model::OrCat::RemoteControl, .orIdent = "op", .test = true, .interlock = true,
                           .synchro = true}));
  // One check without the other: synchrocheck is bit 0 (IEC 61850-8-1).
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true), {.synchro = true}));
  // Together with the time taken before the first command, this bounds the T of all three writes.
  const Time after = Time::Now();

  auto w = ied.Writes();
  ASSERT_EQ(w.size(), 3u);
  struct Want {
    std::string head, tail;
  };
  // In the first head A2 1E opens a structure of 30 bytes: 3 for ctlVal, 7 for origin, 3 for
  // ctlNum, 10 for T, 3 for Test and 4 for Check. The identification "op" adds two, giving 20 and
  // an origin of 07. In the tail 84 02 06 means six unused bits, so Check has two: C0 sets both,
  // 80 only the first. The third row is back to orCat 2 and an empty identification, as origin
  // options hold for one call only.
  const std::vector<Want> want = {
      {"A2 1E 83 01 00 A2 05 85 01 02 89 00 86 01 01 91 08", "8A 83 01 00 84 02 06 00"},
      {"A2 20 83 01 FF A2 07 85 01 03 89 02 6F 70 86 01 02 91 08", "8A 83 01 FF 84 02 06 C0"},
      {"A2 1E 83 01 FF A2 05 85 01 02 89 00 86 01 03 91 08", "8A 83 01 00 84 02 06 80"},
  };
  for (size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w[i].name, kOper);
    const std::string& hex = w[i].dataHex;
    EXPECT_EQ(hex.substr(0, want[i].head.size()), want[i].head) << hex;
    EXPECT_EQ(hex.substr(hex.size() - want[i].tail.size()), want[i].tail) << hex;
    // Six members, no operTm; T is the current time.
    ASSERT_EQ(w[i].value.Len(), 6u);
    // Without operTm the order is ctlVal, origin, ctlNum, T, Test, Check, so T is at index 3 and
    // Check at index 5.
    const Value& t = w[i].value.Index(3);
    EXPECT_EQ(t.Type(), mms::Type::UTCTime);
    // The margin is needed because UTC time stores the second's fraction in binary with limited
    // resolution, so a T taken right after the earlier clock reading can decode to slightly before
    // it.
    EXPECT_GE(t.Time().Sub(before), -std::chrono::milliseconds(10)) << t.String();
    EXPECT_LE(t.Time().Sub(after), std::chrono::milliseconds(10)) << t.String();
    EXPECT_EQ(w[i].value.Index(5).BitLen(), 2u);
  }
}

// Any value type is sent as ctlVal unchanged (a double point, an integer step).
TEST(Operate, CtlValIsSentUnchanged) {
  // No ctlModel is scripted, so the object falls back to direct normal and each Operate makes
  // exactly one write, which lets writes and values be compared index by index.
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  const std::vector<Value> vals = {Value::NewBitStringBits(std::vector<uint8_t>{0x80}, 2), Value::NewInt64(-3),
                                   Value::NewFloat32(1.5f)};
  for (const Value& v : vals) ASSERT_TRUE(co->Operate(deadline(), v));
  auto w = ied.Writes();
  ASSERT_EQ(w.size(), vals.size());
  for (size_t i = 0; i < vals.size(); ++i) EXPECT_EQ(w[i].value.Index(0), vals[i]) << i;
}

// The SBOw and the Oper of one command carry one control number (the
// server refuses an Oper whose number differs from its SBOw's); the next
// command takes the next.
TEST(Operate, SBOwAndItsOperShareTheirNumber) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(4)};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  // Both commands have the same value and parameters, so the control number is the only thing,
  // apart from the times, that tells their structures apart.
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true), {.orCat = model::OrCat::BayControl, .orIdent = "me"}));
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true), {.orCat = model::OrCat::BayControl, .orIdent = "me"}));
  auto w = ied.Writes();
  ASSERT_EQ(w.size(), 4u);
  // The number advances once per Operate, not once per write: 1, 1, 2, 2.
  const std::vector<std::pair<std::string, uint64_t>> want = {{kSBOw, 1}, {kOper, 1}, {kSBOw, 2}, {kOper, 2}};
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].name, want[i].first) << i;
    EXPECT_EQ(w[i].value.Index(2), Value::NewUint64(want[i].second)) << i;
    // Every structure carries the caller's value and parameters.
    EXPECT_EQ(w[i].value.Index(0), Value::NewBool(true));
    EXPECT_EQ(w[i].value.Index(1).Index(0), Value::NewInt64(1));
    EXPECT_EQ(w[i].value.Index(1).Index(1).BytesView(), "me");
  }
}

// The server's type of Oper gives the control value's type and whether the
// object takes time-activated operates: the structures then carry operTm,
// now unless the caller gives a time. Cancel has no Check.
TEST(Operate, TheServersOperTypeShapesTheStructures) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(4)};
  auto ts = [](mms::Type k, int64_t size = 0) { return mms::TypeSpec::Of(k, size); };
  std::vector<mms::Component> members;
  members.emplace_back("ctlVal", ts(mms::Type::Integer, 32));
  // The client goes by the presence of this member. It sits right after ctlVal and moves the rest
  // up by one: origin 2, ctlNum 3, T 4, Test 5, Check 6.
  members.emplace_back("operTm", ts(mms::Type::UTCTime));
  members.emplace_back("origin", mms::TypeSpec::StructOf({}));
  members.emplace_back("ctlNum", ts(mms::Type::Unsigned, 8));
  members.emplace_back("T", ts(mms::Type::UTCTime));
  members.emplace_back("Test", ts(mms::Type::Boolean));
  members.emplace_back("Check", ts(mms::Type::BitString, 2));
  const mms::TypeSpec oper = mms::TypeSpec::StructOf(std::move(members));
  // Answers the type request ControlFor sends; other services routed here get an error. The type
  // is captured by reference, which holds because it is declared before the server and so is
  // destroyed after it.
  ied.other = [&](const mms::Request& r) -> Result<std::vector<uint8_t>> {
    if (r.service != kVariableAttributes) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
    return mms::Encode(mms::GetVariableAccessAttributesResponse{false, oper}).Encode();
  };
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  // The type is optional, so it has to be checked before it is dereferenced.
  ASSERT_TRUE(co->CtlValType());
  EXPECT_EQ(*co->CtlValType(), ts(mms::Type::Integer, 32));

  // A whole second, so the time survives encoding exactly and can be compared for equality below.
  // A time with a fraction could come back rounded.
  const Time at = Time::Unix(1'900'000'000);
  const Time before = Time::Now();
  ASSERT_TRUE(co->Operate(deadline(), Value::NewInt64(5), {.operTm = at}));
  ASSERT_TRUE(co->Operate(deadline(), Value::NewInt64(6)));
  ASSERT_TRUE(co->Cancel(deadline(), Value::NewInt64(6), {.test = true}));
  auto w = ied.Writes();
  // Two commands of SBOw and Oper each, then the Cancel.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].name, kSBOw);
  EXPECT_EQ(w[1].name, kOper);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(w[i].value.Len(), 7u) << i;
    EXPECT_EQ(w[i].value.Index(3), Value::NewUint64(i < 2 ? 1 : 2)) << i;
  }
  EXPECT_EQ(w[1].value.Index(1).Time(), at);
  // No time was given for the second command, so its operTm is filled with the current time, not
  // with the first command's.
  EXPECT_GE(w[3].value.Index(1).Time().Sub(before), -std::chrono::milliseconds(10));
  // Cancel: ctlVal, operTm, origin, ctlNum of the last command, T, Test.
  EXPECT_EQ(w[4].name, kCancel);
  // One member fewer than the SBOw and Oper above, since Check is left out while operTm stays.
  ASSERT_EQ(w[4].value.Len(), 6u);
  EXPECT_EQ(w[4].value.Index(0), Value::NewInt64(6));
  // Cancel reuses the last command's number and does not take a new one; 3 here would name a
  // command that was never sent.
  EXPECT_EQ(w[4].value.Index(3), Value::NewUint64(2));
  EXPECT_EQ(w[4].value.Index(5), Value::NewBool(true));
}

// The number counts from 1 and keeps the low eight bits, so the write at index i carries (i + 1)
// mod 256: 255 at index 254, 0 at index 255, 1 at index 256. Zero is used like any other number
// and is not skipped.
TEST(Operate, ControlNumberWrapsAfter255To0) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true)));
  auto w = ied.Writes();
  ASSERT_EQ(w.size(), 257u);
  EXPECT_EQ(w[0].value.Index(2), Value::NewUint64(1));
  EXPECT_EQ(w[254].value.Index(2), Value::NewUint64(255));
  EXPECT_EQ(w[255].value.Index(2), Value::NewUint64(0));
  EXPECT_EQ(w[256].value.Index(2), Value::NewUint64(1));
  EXPECT_EQ(w[255].dataHex.find("86 01 00 91 08") != std::string::npos, true) << w[255].dataHex;
  // 255 takes two content bytes, 00 FF, because BER integers are signed and a lone FF would read
  // as -1. Including T's tag and length in the search ties the match to ctlNum.
  EXPECT_EQ(w[254].dataHex.find("86 02 00 FF 91 08") != std::string::npos, true) << w[254].dataHex;
}

// Several threads operating one object get distinct numbers.
TEST(Operate, ConcurrentOperatesTakeDistinctNumbers) {
  ScriptedIED ied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  // Failures are counted here and checked after the join, because a fatal assertion in a thread
  // would only leave that thread's function, not the test.
  std::atomic<int> failed{0};
  {
    // The inner scope makes the jthreads join before the writes are looked at, so every command
    // has finished by then.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          if (!co->Operate(deadline(), Value::NewBool(true))) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  // Four threads of 25 commands make 100. A set of 100 numbers running from 1 to 100 means none
  // was repeated or skipped; staying below 256 keeps the wrap from producing honest duplicates.
  std::set<uint64_t> nums;
  for (const Seen& w : ied.Writes()) nums.insert(w.value.Index(2).Uint64());
  EXPECT_EQ(nums.size(), 100u);
  EXPECT_EQ(*nums.begin(), 1u);
  EXPECT_EQ(*nums.rbegin(), 100u);
}

// An option of the caller's own may force the control model.
TEST(Operate, ForcedModelStaysInForce) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(1)};
  ied.reads[kSBO] = {Value::NewVisibleString("IED1LD0/CSWI1.Pos")};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  // The forced model is given only here. The second Operate names none and still selects first, so
  // the option changes the object and not just the one call, unlike the origin, test and check
  // options.
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true), {.model = CtlModel::SBONormal}));
  EXPECT_EQ(co->Model(), CtlModel::SBONormal);
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(false)));
  EXPECT_EQ(traffic(ied), (std::vector<std::string>{std::string("R ") + kSBO, std::string("W ") + kOper,
                                                    std::string("R ") + kSBO, std::string("W ") + kOper}));
}

// What a failed select or operate reports: text, stage, cause and the
// lower error, for each way the server can answer.
TEST(Operate, Failures) {
  // A failure of the service as a whole, in contrast to a refusal, which is a DataAccessError
  // inside an otherwise normal answer.
  const Error serviceErr = mms::ToError(mms::ServiceError{mms::ErrorClassAccess, 3, false, ""});
  struct Case {
    const char* name;
    int ctlModel;
    std::function<void(ScriptedIED&)> script;
    std::string text;
    std::string stage;
    AddCause cause;
    // The lower error: its text, or empty for none.
    std::string errText;
    std::vector<std::string> traffic;
  };
  const std::string rSBO = std::string("R ") + kSBO, wSBOw = std::string("W ") + kSBOw,
                    wOper = std::string("W ") + kOper, rLAE = std::string("R ") + kLastApplError;
  // After a refused write the client takes the cause from a LastApplError report naming the
  // written variable, and reads LastApplError only if there was none. A failed service or a failed
  // SBO read leads to no such read. A known cause gives the text; with Unknown or None the lower
  // error's text stands instead. An empty or missing SBO answer is a refused selection without any
  // lower error.
  const std::vector<Case> cases = {
      {"SBO answers an empty text", 2, [](ScriptedIED& f) { f.reads[kSBO] = {Value::NewVisibleString("")}; },
       "client: control select failed: select-failed", "select", AddCause::SelectFailed, "", {rSBO}},
      {"SBO answers nothing", 2, [](ScriptedIED& f) { f.reads[kSBO] = {}; },
       "client: control select failed: select-failed", "select", AddCause::SelectFailed, "", {rSBO}},
      {"SBO answers an access error", 2,
       [](ScriptedIED& f) { f.reads[kSBO] = {Value::NewDataAccessError(mms::DataAccessError::ObjectAccessDenied)}; },
       "client: control select failed: mms: object-access-denied", "select", AddCause::Unknown,
       "mms: object-access-denied", {rSBO}},
      {"SBO read fails", 2, [&](ScriptedIED& f) { f.readErrors.emplace(kSBO, serviceErr); },
       "client: control select failed: mms: service error: access(3)", "select", AddCause::Unknown,
       "mms: service error: access(3)", {rSBO}},
      {"SBOw refused, LastApplError says why", 4,
       [](ScriptedIED& f) {
         f.writeRefusals[kSBOw] = mms::DataAccessError::ObjectAccessDenied;
         // The read value becomes the reported cause, while the write's own refusal is kept as the
         // lower error.
         f.reads[kLastApplError] = {Value::NewInt64(19)};
       },
       "client: control select failed: object-already-selected", "select", AddCause::ObjectAlreadySelected,
       "mms: object-access-denied", {wSBOw, rLAE}},
      {"Oper refused, LastApplError says why", 1,
       [](ScriptedIED& f) {
         f.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied;
         f.reads[kLastApplError] = {Value::NewInt64(10)};
       },
       "client: control operate failed: blocked-by-interlocking", "operate", AddCause::BlockedByInterlocking,
       "mms: object-access-denied", {wOper, rLAE}},
      {"Oper refused, LastApplError unreadable", 1,
       [](ScriptedIED& f) { f.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied; },
       "client: control operate failed: mms: object-access-denied", "operate", AddCause::Unknown,
       "mms: object-access-denied", {wOper, rLAE}},
      {"Oper refused, LastApplError says none", 1,
       [](ScriptedIED& f) {
         f.writeRefusals[kOper] = mms::DataAccessError::TemporarilyUnavailable;
         // 255 is the value for no cause. It differs from an unreadable one in the reported cause,
         // None against Unknown, but both leave the text to the refusal.
         f.reads[kLastApplError] = {Value::NewUint8(255)};
       },
       "client: control operate failed: mms: temporarily-unavailable", "operate", AddCause::None,
       "mms: temporarily-unavailable", {wOper, rLAE}},
      {"Oper refused after a granted selection", 2,
       [](ScriptedIED& f) {
         // The selection is granted, so the failure must be reported as stage "operate" although a
         // select came first.
         f.reads[kSBO] = {Value::NewVisibleString("IED1LD0/CSWI1.Pos")};
         f.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied;
         f.reads[kLastApplError] = {Value::NewInt64(16)};
       },
       "client: control operate failed: time-limit-over", "operate", AddCause::TimeLimitOver,
       "mms: object-access-denied", {rSBO, wOper, rLAE}},
      {"Oper refused, its LastApplError report says why", 1,
       [](ScriptedIED& f) {
         f.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied;
         f.reads[kLastApplError] = {Value::NewInt64(10)};  // an older cause, not read
         // The report names the very variable being written, so its cause 27 is used and the
         // traffic holds no read of LastApplError.
         f.onWrite = sendingLastApplError("IED1LD0/CSWI1$CO$Pos$Oper", 27);
       },
       "client: control operate failed: locked-by-other-client", "operate", AddCause::LockedByOtherClient,
       "mms: object-access-denied", {wOper}},
      {"SBOw refused with an Ed2 cause", 4,
       [](ScriptedIED& f) {
         f.writeRefusals[kSBOw] = mms::DataAccessError::TemporarilyUnavailable;
         // LastApplError has no readable value scripted here, so cause 19 can only have come from
         // the report.
         f.onWrite = sendingLastApplError("IED1LD0/CSWI1$CO$Pos$SBOw", 19);
       },
       "client: control select failed: object-already-selected", "select", AddCause::ObjectAlreadySelected,
       "mms: temporarily-unavailable", {wSBOw}},
      {"a LastApplError report of another object is not taken", 1,
       [](ScriptedIED& f) {
         f.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied;
         f.reads[kLastApplError] = {Value::NewInt64(10)};
         // Only the data object differs from the refused write. Taking this report would give 27;
         // the client has to read LastApplError and gets 10.
         f.onWrite = sendingLastApplError("IED1LD0/CSWI1$CO$Other$Oper", 27);
       },
       "client: control operate failed: blocked-by-interlocking", "operate", AddCause::BlockedByInterlocking,
       "mms: object-access-denied", {wOper, rLAE}},
      {"Oper write fails", 1, [&](ScriptedIED& f) { f.writeErrors.emplace(kOper, serviceErr); },
       "client: control operate failed: mms: service error: access(3)", "operate", AddCause::Unknown,
       "mms: service error: access(3)", {wOper}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ied.reads[kCtlModel] = {Value::NewInt64(k.ctlModel)};
    // The script runs before the server is started, so its entries are in place before the first
    // request arrives.
    k.script(ied);
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    auto co = controlFor(*c);
    ASSERT_TRUE(co);
    auto st = co->Operate(deadline(), Value::NewBool(true));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), k.text);
    // Callers get a general error; the stage and cause are reached by asking it for the
    // ControlError inside.
    const ControlError* ce = As<ControlError>(st.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->stage, k.stage);
    EXPECT_EQ(ce->addCause, k.cause);
    if (k.errText.empty()) {
      EXPECT_FALSE(ce->err);
      // The error chain must agree with the field: no lower error means no cause to walk to, and
      // otherwise both give the same text.
      EXPECT_EQ(st.error().Cause(), nullptr);
    } else {
      ASSERT_TRUE(ce->err);
      EXPECT_EQ(ce->err->Text(), k.errText);
      ASSERT_NE(st.error().Cause(), nullptr);
      EXPECT_EQ(st.error().Cause()->Text(), k.errText);
    }
    EXPECT_EQ(traffic(ied), k.traffic);
  }
}

// The lower error stays reachable: a refused write's DataAccessError, a
// service error, the context's end.
TEST(Operate, LowerErrorsStayReachable) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(1)};
  ied.writeRefusals[kOper] = mms::DataAccessError::ObjectAccessDenied;
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  auto refused = co->Operate(deadline(), Value::NewBool(true));
  ASSERT_FALSE(refused);
  // The code is found through the ControlError around it, so a caller can test for a particular
  // refusal without comparing texts.
  const auto* code = As<mms::DataAccessError>(refused.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, mms::DataAccessError::ObjectAccessDenied);

  // Canceled before the call, so Operate starts with a context that has already ended. The result
  // is still reported as a failed operate, with the cancellation as its lower error.
  Context dead = Context::WithCancel(Context());
  dead.Cancel();
  auto canceled = co->Operate(dead, Value::NewBool(true));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
  EXPECT_EQ(canceled.error().Text(), "client: control operate failed: context canceled");
}

// An explicit Select does not consult the model. This object is direct normal, for which Operate
// would send no selection, yet the SBO read goes out, and no Oper follows it.
TEST(Select, ReadsSBOWhateverTheModel) {
  ScriptedIED ied;
  ied.reads[kCtlModel] = {Value::NewInt64(1)};
  ied.reads[kSBO] = {Value::NewVisibleString("IED1LD0/CSWI1.Pos")};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c);
  ASSERT_TRUE(co);
  ASSERT_TRUE(co->Select(deadline()));
  EXPECT_EQ(traffic(ied), std::vector<std::string>{std::string("R ") + kSBO});
}

// A sub-object's CO data lies under its whole path.
TEST(ControlFor, SubObjectPath) {
  ScriptedIED ied;
  // The constraint is inserted after the node and the rest of the path follows it: GGIO1.Pos.sub
  // becomes GGIO1$CF$Pos$sub, with the attribute last. Were "sub" dropped, this entry would not be
  // found and the model would fall back to direct normal.
  ied.reads["LD/GGIO1$CF$Pos$sub$ctlModel"] = {Value::NewInt64(2)};
  ied.reads["LD/GGIO1$CO$Pos$sub$SBO"] = {Value::NewVisibleString("LD/GGIO1.Pos.sub")};
  ScriptedServer s(ied);
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto co = controlFor(*c, ObjectReference("LD/GGIO1.Pos.sub"));
  ASSERT_TRUE(co);
  EXPECT_EQ(co->Model(), CtlModel::SBONormal);
  ASSERT_TRUE(co->Operate(deadline(), Value::NewBool(true)));
  EXPECT_EQ(ied.Names(kWrite), std::vector<std::string>{"LD/GGIO1$CO$Pos$sub$Oper"});
}

// Checks how the text is chosen without any server: the cause's name if there is a real cause,
// else the lower error's text.
TEST(ControlError, TextForEachCause) {
  struct Case {
    ControlError ce;
    std::string text;
  };
  // The first case has both a cause and a lower error, and the cause wins. A number without a
  // name, 40, is printed as addCause(40), so it is not lost. None and Unknown say nothing useful
  // and give way to "boom".
  const std::vector<Case> cases = {
      {{AddCause::BlockedBySynchrocheck, "operate", mms::ToError(mms::DataAccessError::ObjectAccessDenied)},
       "client: control operate failed: blocked-by-synchrocheck"},
      {{static_cast<AddCause>(40), "select", std::nullopt}, "client: control select failed: addCause(40)"},
      {{AddCause::None, "operate", Error("boom")}, "client: control operate failed: boom"},
      {{AddCause::Unknown, "select", Error("boom")}, "client: control select failed: boom"},
  };
  for (const Case& k : cases) {
    Error e = ToError(k.ce);
    EXPECT_EQ(e.Text(), k.text);
    EXPECT_EQ(k.ce.Text(), k.text);
    // A further layer of wrapping must not hide the ControlError from the lookup.
    const ControlError* got = As<ControlError>(Error::Wrap("outer", e));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->stage, k.ce.stage);
  }
}

}  // namespace
}  // namespace ostrel::client
