// Controls as a conformant IED carries them out (IEC 61850-7-2 clause 20,
// IEC 61850-8-1): first what a handler sees of a command (one association,
// no network), then a table of control cases of every model and situation
// over loopback, with every PDU the server sends read in sequence (the
// LastApplError report before a refusal's answer, the command termination
// after an accepted operate's), and the cases that take time: selection
// expiry, time-activated operates, operates that the application ends.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "mms/report.hpp"
#include "support/received_report.hpp"
#include "wire.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using model::AddCause;

constexpr const char* kOK = "A5 02 81 00";
constexpr const char* kDenied = "A5 03 80 01 03";
constexpr const char* kNonExistent = "A5 03 80 01 0A";
constexpr const char* kTypeInconsistent = "A5 03 80 01 07";

// ---------------------------------------------------------------------------
// One association, handler level, on the test model's CTRL1 (SPCSO0 ...
// SPCSO4 with ctlModel 0 ... 4, NoModel without ctlModel).

struct Controls : ::testing::Test, Fixture {
  std::string Oper(std::string_view object, Value v) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$Oper"}, {std::move(v)}));
  }
  std::string SBOw(std::string_view object, Value v) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$SBOw"}, {std::move(v)}));
  }
  std::string Cancel(std::string_view object) {
    return hexOr(Write("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$Cancel"}, {oper(Value::NewBool(true))}));
  }
  // The text an SBO read answers.
  std::string Select(std::string_view object) {
    auto v = ReadValues("IED1LD0", {"CTRL1$CO$" + std::string(object) + "$SBO"});
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v.empty() ? Type::None : v[0].Type(), Type::VisibleString);
    return v.empty() ? "<none>" : v[0].Text();
  }
  Value StVal(std::string_view object) { return Get("IED1LD0/CTRL1." + std::string(object) + ".stVal", FC::ST); }

  // Records the commands a handler sees and answers with `answer`.
  void Record(std::string_view object, AddCause answer = AddCause::None) {
    srv->OnControl(model::ObjectReference("IED1LD0/CTRL1." + std::string(object)), [this, answer](const ControlCtx& c) {
      seen.push_back(c);
      return answer;
    });
  }
  std::vector<ControlCtx> seen;
};

TEST_F(Controls, DirectModelsOperateWithoutSelection) {
  // Direct normal (1), direct enhanced (3) and an object with an Oper but
  // no ctlModel are operated at once; status-only (0) is refused.
  for (std::string object : {"SPCSO1", "SPCSO3", "NoModel"}) {
    Record(object);
    EXPECT_EQ(Oper(object, oper(Value::NewBool(true))), kOK) << object;
    EXPECT_EQ(StVal(object), Value::NewBool(true)) << object;
  }
  Record("SPCSO0");
  EXPECT_EQ(Oper("SPCSO0", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(StVal("SPCSO0"), Value::NewBool(false));
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(Controls, TheHandlerSeesTheDecodedCommand) {
  Record("SPCSO1");
  ASSERT_EQ(Oper("SPCSO1", oper(Value::NewBool(true), 3, "op-7", 42, true, true, false)), kOK);
  ASSERT_EQ(seen.size(), 1u);
  const ControlCtx& c = seen[0];
  EXPECT_EQ(c.ref.String(), "IED1LD0/CTRL1.SPCSO1");
  EXPECT_EQ(c.value, Value::NewBool(true));
  EXPECT_FALSE(c.operTm);
  EXPECT_EQ(c.origin, model::OrCat::RemoteControl);
  EXPECT_EQ(c.orIdent, "op-7");
  EXPECT_EQ(c.ctlNum, 42);
  EXPECT_TRUE(c.test);
  EXPECT_TRUE(c.interlock);
  EXPECT_FALSE(c.synchro);
  EXPECT_FALSE(c.select);
  // A test command leaves the status alone unless the handler says otherwise.
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(false));
  ASSERT_EQ(Oper("SPCSO1", oper(Value::NewBool(false), 0, "", 300, false, false, true)), kOK);
  EXPECT_EQ(seen[1].ctlNum, 300 % 256);
  EXPECT_FALSE(seen[1].interlock);
  EXPECT_TRUE(seen[1].synchro);
}

// The Check bits as IEC 61850-8-1 numbers them: bit 0 (0x80) synchrocheck,
// bit 1 (0x40) interlock-check.
TEST_F(Controls, CheckBitsOfTheStandard) {
  struct Case {
    uint8_t octet;
    bool synchro, interlock;
  } cases[] = {{0x00, false, false}, {0x80, true, false}, {0x40, false, true}, {0xC0, true, true}};
  Record("SPCSO1");
  for (const auto& c : cases) {
    Value v = oper(Value::NewBool(true));
    std::vector<Value> members = v.Children();
    const uint8_t octet[] = {c.octet};
    members[5] = Value::NewBitStringBits(octet, 2);
    ASSERT_EQ(Oper("SPCSO1", Value::NewStructure(std::move(members))), kOK) << int{c.octet};
    EXPECT_EQ(seen.back().synchro, c.synchro) << int{c.octet};
    EXPECT_EQ(seen.back().interlock, c.interlock) << int{c.octet};
  }
}

// A structure that does not have the shape of the object's Oper, or a
// control value of another type, is refused before the handler sees it and
// changes nothing: no more storing a boolean ctlVal into a double point or
// erasing the status with an Oper that has no ctlVal.
TEST_F(Controls, StructuresOfAnotherShapeAreRefused) {
  Record("SPCSO1");
  auto without = [](size_t member) {
    std::vector<Value> m = oper(Value::NewBool(true)).Children();
    m.erase(m.begin() + static_cast<std::ptrdiff_t>(member));
    return Value::NewStructure(std::move(m));
  };
  auto with = [](size_t member, Value x) {
    std::vector<Value> m = oper(Value::NewBool(true)).Children();
    m[member] = std::move(x);
    return Value::NewStructure(std::move(m));
  };
  const Value cases[] = {
      without(0),                            // no ctlVal
      without(5),                            // no Check
      Value::NewInt64(1),                    // not a structure
      Value::NewStructure({}),               // empty
      with(0, Value::NewInt64(1)),           // ctlVal of another type
      with(4, Value::NewInt64(1)),           // Test not a boolean
      with(5, Value::NewBitString(3)),       // Check of three bits
      with(1, Value::NewInt64(2)),           // origin not a structure
  };
  for (const Value& v : cases) {
    EXPECT_EQ(Oper("SPCSO1", v), kTypeInconsistent) << v.String();
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(false));
}

TEST_F(Controls, SBOWithNormalSecurityNeedsASelectionPerOperate) {
  Record("SPCSO2");
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kDenied);
  EXPECT_TRUE(seen.empty());  // refused before the handler
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
  // The operate used the selection up.
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(false))), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
}

TEST_F(Controls, SelectionsExpireAfterThirtySecondsWithoutSboTimeoutAndRenew) {
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(20s);
  // Reading SBO again renews it for another 30 seconds.
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(29s);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  clock.Advance(30s);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(false))), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(true));
}

TEST_F(Controls, SBOWithEnhancedSecurityOperatesWithTheSelectedParameters) {
  Record("SPCSO4");
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(SBOw("SPCSO4", oper(Value::NewBool(true), 2, "me", 7)), kOK);
  EXPECT_EQ(StVal("SPCSO4"), Value::NewBool(false));  // selecting operates nothing
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true), 2, "me", 7)), kOK);
  EXPECT_EQ(StVal("SPCSO4"), Value::NewBool(true));
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(false), 2, "me", 7)), kDenied);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].select);
  EXPECT_FALSE(seen[1].select);
  EXPECT_EQ(seen[1].ctlNum, 7);
}

TEST_F(Controls, RefusalSetsLastApplErrorAndChangesNothing) {
  Record("SPCSO1", AddCause::BlockedByInterlocking);
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(false));
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(10));
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.Error", FC::ST), Value::NewInt64(1));
  // A client that does not take the report reads the cause where it looks for it.
  EXPECT_EQ(ReadValues("IED1LD0", {"LLN0$ST$LastApplError$AddCause"})[0], Value::NewInt64(10));

  // A refused SBOw records no selection.
  Record("SPCSO4", AddCause::BlockedByMode);
  EXPECT_EQ(SBOw("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(8));
  Record("SPCSO4");
  EXPECT_EQ(Oper("SPCSO4", oper(Value::NewBool(true))), kDenied);
  EXPECT_EQ(Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST),
            Value::NewInt64(static_cast<int64_t>(AddCause::ObjectNotSelected)));
}

TEST_F(Controls, RefusalWithoutLastApplErrorIsSkipped) {
  auto m = testModel();
  // A device whose LLN0 has no LastApplError.
  auto& ld1 = *m->devices[1];
  auto& ctrl = addNode(ld1, "CTRL1");
  ctrl.objects.push_back(controllable("SPCSO1", 1));
  Fixture f(m);
  f.srv->OnControl(model::ObjectReference("IED1LD1/CTRL1.SPCSO1"), [](const ControlCtx&) { return AddCause::Unknown; });
  EXPECT_EQ(hexOr(f.Write("IED1LD1", {"CTRL1$CO$SPCSO1$Oper"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(f.Get("IED1LD0/LLN0.LastApplError.AddCause", FC::ST), Value::NewInt64(0));
}

TEST_F(Controls, CancelDropsTheSelection) {
  Record("SPCSO4");
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(Cancel("SPCSO2"), kOK);
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kDenied);
  // With nothing selected there is nothing to cancel; the handler is never asked.
  EXPECT_EQ(Cancel("SPCSO4"), kDenied);
  EXPECT_TRUE(seen.empty());
}

TEST_F(Controls, WritingTheSBOItemNeverOperates) {
  Record("SPCSO2");
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO2$SBO"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  // Not even by the holder of a selection, and the selection stays.
  EXPECT_EQ(Select("SPCSO2"), "IED1LD0/CTRL1.SPCSO2");
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO2$SBO"}, {oper(Value::NewBool(true))})), kDenied);
  EXPECT_EQ(StVal("SPCSO2"), Value::NewBool(false));
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Oper("SPCSO2", oper(Value::NewBool(true))), kOK);
}

TEST_F(Controls, ControlItemsAndTheirReferences) {
  Record("SPCSO1");
  // Members of a control structure are not written (nor read) one by one.
  EXPECT_EQ(hexOr(Write("IED1LD0", {"CTRL1$CO$SPCSO1$Oper$ctlVal"}, {Value::NewBool(true)})), kDenied);
  EXPECT_EQ(ReadValues("IED1LD0", {"CTRL1$CO$SPCSO1$Oper"})[0].AccessError(), mms::DataAccessError::ObjectAccessDenied);
  EXPECT_TRUE(seen.empty());
  // A sub-object's reference extends the object's.
  auto m = testModel();
  auto sub = controllable("sub", 1);
  std::vector<std::unique_ptr<model::DataObject>> subs;
  subs.push_back(std::move(sub));
  m->devices[0]->Node("CTRL1")->objects.push_back(object("Pos", {}, std::move(subs)));
  Fixture f(m);
  std::string got;
  f.srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.Pos.sub"), [&](const ControlCtx& c) {
    got = c.ref.String();
    return AddCause::None;
  });
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"CTRL1$CO$Pos$sub$Oper"}, {oper(Value::NewBool(true))})), kOK);
  EXPECT_EQ(got, "IED1LD0/CTRL1.Pos.sub");
  EXPECT_EQ(f.Get("IED1LD0/CTRL1.Pos.sub.stVal", FC::ST), Value::NewBool(true));
  // An object that is not in the model, or not in a device that is:
  // object-non-existent, and nothing else happens.
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"CTRL1$CO$Nope$Oper"}, {oper(Value::NewBool(true))})), kNonExistent);
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"CTRL1$CO$Pos$Oper"}, {oper(Value::NewBool(true))})), kDenied);  // status-only
  EXPECT_EQ(hexOr(f.Write("IED1LD9", {"CTRL1$CO$SPCSO1$Oper"}, {oper(Value::NewBool(true))})), kNonExistent);
  // CO items that name no phase are attributes, and CO is not written.
  EXPECT_EQ(hexOr(f.Write("IED1LD0", {"CTRL1$CO$SPCSO1$Oper2"}, {Value::NewBool(true)})), "A5 03 80 01 09");
  // Every control write is logged at debug level.
  auto lines = logs->With("server: control write");
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].Attr("item"), "CTRL1$CO$SPCSO1$Oper$ctlVal");
  EXPECT_EQ(lines[0].Attr("phase"), "Oper");
}

TEST_F(Controls, OneWriteOperatesAndWritesTogether) {
  // A failing control does not stop the other variables of the Write.
  auto r = Write("IED1LD0", {"CTRL1$CO$SPCSO2$Oper", "CTRL1$CO$SPCSO1$Oper", "GGIO1$CF$AnIn1$db"},
                 {oper(Value::NewBool(true)), oper(Value::NewBool(true)), Value::NewUint32(8)});
  EXPECT_EQ(hexOr(r), "A5 07 80 01 03 81 00 81 00");
  EXPECT_EQ(StVal("SPCSO1"), Value::NewBool(true));
  EXPECT_EQ(Get("IED1LD0/GGIO1.AnIn1.db", FC::CF), Value::NewUint32(8));
}

TEST_F(Controls, HandlersCanBeReplaced) {
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [](const ControlCtx&) { return AddCause::Unknown; });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kDenied);
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [](const ControlCtx&) { return AddCause::None; });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kOK);
}

TEST_F(Controls, HandlersMayReadTheModelAndDecideWhatIsApplied) {
  // Handlers run under the exclusive model lock; reading the model directly is fine.
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO1"), [this](const ControlCtx&) {
    const auto* a = model->Attribute(model::ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST);
    return a && a->value.Bool() ? AddCause::None : AddCause::BlockedByProcess;
  });
  EXPECT_EQ(Oper("SPCSO1", oper(Value::NewBool(true))), kOK);
  // A handler may carry out a test command, or keep a command from the status.
  srv->OnControl(model::ObjectReference("IED1LD0/CTRL1.SPCSO3"), [](const ControlCtx& c) {
    ControlDecision d;
    d.apply = c.test;
    return d;
  });
  EXPECT_EQ(Oper("SPCSO3", oper(Value::NewBool(true))), kOK);
  EXPECT_EQ(StVal("SPCSO3"), Value::NewBool(false));
  EXPECT_EQ(Oper("SPCSO3", oper(Value::NewBool(true), 2, "", 1, true)), kOK);
  EXPECT_EQ(StVal("SPCSO3"), Value::NewBool(true));
}

// ---------------------------------------------------------------------------
// Over loopback, on testdata/scl/controls.icd (device CTL1LD0).

constexpr const char* kDomain = "CTL1LD0";
const Time kStart = Time::Unix(1'700'000'000);  // the fake clock's start

// Members of the command structures of controls.icd.
Value origin() {
  std::vector<Value> o;
  o.push_back(Value::NewInt64(3));
  o.push_back(Value::NewOctetString("scada"));
  return Value::NewStructure(std::move(o));
}
Value checkBits() { return Value::NewBitString(2); }

// Oper or SBOw: ctlVal, [operTm,] origin, ctlNum, T, Test, Check.
Value cmd(Value ctlVal, uint64_t ctlNum = 1, bool test = false, std::optional<Time> operTm = std::nullopt) {
  std::vector<Value> m;
  m.push_back(std::move(ctlVal));
  if (operTm) m.push_back(Value::NewUTCTime(*operTm, 0x8A));
  m.push_back(origin());
  m.push_back(Value::NewUint64(ctlNum));
  m.push_back(Value::NewUTCTime(kStart, 0x8A));
  m.push_back(Value::NewBool(test));
  m.push_back(checkBits());
  return Value::NewStructure(std::move(m));
}
// Cancel: the same without Check.
Value cancel(Value ctlVal, std::optional<Time> operTm = std::nullopt) {
  std::vector<Value> m = cmd(std::move(ctlVal), 1, false, operTm).Children();
  m.pop_back();
  return Value::NewStructure(std::move(m));
}
Value on() { return Value::NewBool(true); }
Value off() { return Value::NewBool(false); }
Value num(int64_t n) { return Value::NewInt64(n); }
Value tcmd(model::Tcmd t) { return model::TwoBitValue(static_cast<uint8_t>(t)); }
Value analogue(int64_t i, float f) {
  std::vector<Value> m;
  m.push_back(Value::NewInt64(i));
  m.push_back(Value::NewFloat32(f));
  return Value::NewStructure(std::move(m));
}
Value dbpos(model::Dbpos p) { return model::TwoBitValue(static_cast<uint8_t>(p)); }

// One PDU as the cases compare it: a write response "ok" or its
// DataAccessError's name; a read response `read "<text>"` or `read <error>`;
// an Identify response "identify";
// a LastApplError report "LastApplError <cause>"; a command termination
// "termination+" or "termination- <cause>"; any other information report
// "report".
std::string describe(const std::vector<uint8_t>& pdu) {
  asn1::Decoder d(pdu);
  auto outer = d.ReadTLV();
  if (!outer) return "undecodable";
  if (outer->tag == asn1::Tag::Context(3, true)) {
    mms::InformationReport ir;
    if (auto st = mms::DecodeUnconfirmed(outer->content, ir); !st) return "bad report: " + st.error().Text();
    auto r = ostrel::testing::ReceivedReport::Of(ir);
    auto cause = [&](size_t i) {
      return i < r.values.size() && r.values[i].Len() == 5
                 ? model::String(static_cast<AddCause>(r.values[i].Index(4).Int64()))
                 : std::string("?");
    };
    if (r.varNames == std::vector<std::string>{"LastApplError"}) return "LastApplError " + cause(0);
    if (r.varNames.size() == 1 && r.varNames[0].ends_with("$Oper")) return "termination+";
    if (r.varNames.size() == 2 && r.varNames[0] == "LastApplError") return "termination- " + cause(0);
    return "report";
  }
  if (outer->tag != mms::TagConfirmedResponsePDU) return "other " + ToHex(pdu).substr(0, 2);
  asn1::Decoder in(outer->content);
  if (!in.Skip()) return "undecodable";
  auto element = in.Rest();
  if (!element.empty() && element[0] == 0xA2) return "identify";
  if (!element.empty() && element[0] == 0xA4) {
    auto v = readValues(element);
    if (!v || v->size() != 1) return "bad read";
    if (auto e = (*v)[0].AccessError()) return "read " + mms::String(*e);
    return "read \"" + (*v)[0].Text() + "\"";
  }
  auto w = writeResults(element);
  if (!w || w->size() != 1) return "bad write";
  return (*w)[0] ? mms::String(*(*w)[0]) : "ok";
}

// Two associations to a server of controls.icd whose handlers all answer
// `answer`.
struct Bay {
  explicit Bay(ControlDecision answer = {}) : s(controlsModel()) {
    for (const auto& ln : s.model->devices[0]->nodes) {
      for (const auto& o : ln->objects) {
        s.srv->OnControl(model::ObjectReference(std::string(kDomain) + "/" + ln->name + "." + o->name),
                         [this, answer](const ControlCtx& c) {
                           std::lock_guard lk(mu);
                           seen.push_back(c);
                           return answer;
                         });
      }
    }
    a = wire::connect(s);
    b = wire::connect(s);
  }

  // Sends one request of client c and reads the PDUs it brings: up to its
  // answer, then `after` more.
  std::vector<std::string> Exchange(wire::Client& c, const asn1::Element& request, size_t after) {
    std::vector<std::string> got;
    if (auto st = c.caller->Send(wire::confirmed(c.nextID++, request)); !st) return {"send: " + st.error().Text()};
    bool answered = false;
    while (!answered || after > 0) {
      auto p = c.caller->Recv();
      if (!p) {
        got.push_back("recv: " + p.error().Text());
        break;
      }
      got.push_back(describe(*p));
      if ((*p)[0] == 0xA1) {
        answered = true;
      } else if (answered) {
        --after;
      }
    }
    return got;
  }
  // A write of one item (a value) or an SBO read (no value).
  std::vector<std::string> Do(wire::Client& c, const std::string& item, const Value& v, size_t after = 0) {
    if (!v.Present()) return Exchange(c, mms::Encode(*mms::ReadItems(kDomain, std::vector<std::string>{item})), after);
    return Exchange(c, mms::Encode(*mms::WriteItems(kDomain, std::vector<std::string>{item}, std::vector<Value>{v})),
                    after);
  }
  // True when c has nothing more waiting: the next PDU answers an Identify.
  bool Quiet(wire::Client& c) { return Exchange(c, mms::Encode(mms::IdentifyRequest{}), 0) == std::vector<std::string>{"identify"}; }
  Value Get(std::string_view ref, FC fc) { return s.Get(std::string(kDomain) + "/" + std::string(ref), fc); }

  Served s;
  std::mutex mu;
  std::vector<ControlCtx> seen;
  wire::Client a, b;
};

TEST(ControlCases, EveryModelAndSituation) {
  using enum AddCause;
  struct step {
    char who;          // 'A' or 'B'
    std::string item;  // in CTL1LD0
    Value value;       // written; absent: an SBO read
    std::vector<std::string> want;
  };
  struct Case {
    std::string name;
    std::vector<step> steps;
    std::string status{};  // reference in CTL1LD0 whose value is checked at the end; empty: none
    FC fc = FC::ST;
    Value want{};
    AddCause handler = AddCause::None;
  };
  const Value none;
  const std::vector<std::string> ok = {"ok"};
  const std::vector<std::string> terminated = {"ok", "termination+"};
  auto refused = [](AddCause cause, std::string code = "object-access-denied") {
    return std::vector<std::string>{"LastApplError " + model::String(cause), std::move(code)};
  };
  const std::string unavailable = "temporarily-unavailable";
  const std::vector<Case> cases = {
      {"direct normal", {{'A', "GGIO1$CO$SPCSO1$Oper", cmd(on()), ok}}, "GGIO1.SPCSO1.stVal", FC::ST, on()},
      {"direct enhanced", {{'A', "GGIO1$CO$SPCSO3$Oper", cmd(on()), terminated}}, "GGIO1.SPCSO3.stVal", FC::ST, on()},
      {"status-only", {{'A', "GGIO1$CO$SPCSO5$Oper", cmd(on()), refused(NotSupported)}}, "GGIO1.SPCSO5.stVal", FC::ST,
       off()},
      {"no such object", {{'A', "GGIO1$CO$Nope$Oper", cmd(on()), {"object-non-existent"}}}},
      {"a member of Oper", {{'A', "GGIO1$CO$SPCSO1$Oper$ctlVal", on(), {"object-access-denied"}}}},
      {"SBOw then Oper",
       {{'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok}, {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), terminated}},
       "GGIO1.SPCSO4.stVal", FC::ST, on()},
      {"Oper without SBOw", {{'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), refused(ObjectNotSelected)}},
       "GGIO1.SPCSO4.stVal", FC::ST, off()},
      {"Oper on another's selection",
       {{'B', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), refused(LockedByOtherClient, unavailable)},
        {'B', "GGIO1$CO$SPCSO4$Oper", cmd(on()), terminated}},
       "GGIO1.SPCSO4.stVal", FC::ST, on()},
      {"SBOw on another's selection",
       {{'B', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), refused(ObjectAlreadySelected, unavailable)}}},
      {"second SBOw of the holder",
       {{'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), refused(ObjectAlreadySelected, unavailable)},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), terminated}}},
      {"Oper with another ctlNum than its SBOw",
       {{'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on(), 1), ok},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on(), 2), refused(InconsistentParameters)},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on(), 1), refused(ObjectNotSelected)}},
       "GGIO1.SPCSO4.stVal", FC::ST, off()},
      {"Oper with another ctlVal than its SBOw",
       {{'A', "GGIO1$CO$DPCSO2$SBOw", cmd(off()), ok},
        {'A', "GGIO1$CO$DPCSO2$Oper", cmd(on()), refused(InconsistentParameters)}},
       "GGIO1.DPCSO2.stVal", FC::ST, dbpos(model::Dbpos::On)},
      {"Cancel of the own selection",
       {{'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$Cancel", cancel(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), refused(ObjectNotSelected)}}},
      {"Cancel of another's selection",
       {{'B', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO4$Cancel", cancel(on()), refused(LockedByOtherClient, unavailable)},
        {'B', "GGIO1$CO$SPCSO4$Oper", cmd(on()), terminated}}},
      {"Cancel with nothing selected", {{'A', "GGIO1$CO$SPCSO4$Cancel", cancel(on()), refused(ObjectNotSelected)}}},
      {"Cancel of a direct object", {{'A', "GGIO1$CO$SPCSO3$Cancel", cancel(on()), refused(NotSupported)}}},
      {"SBO read by a second association",
       {{'B', "GGIO1$CO$SPCSO2$SBO", none, {"read \"CTL1LD0/GGIO1.SPCSO2\""}},
        {'A', "GGIO1$CO$SPCSO2$SBO", none, {"LastApplError object-already-selected", "read \"\""}},
        {'A', "GGIO1$CO$SPCSO2$Oper", cmd(on()), refused(LockedByOtherClient, unavailable)},
        {'B', "GGIO1$CO$SPCSO2$Oper", cmd(on()), ok},
        {'A', "GGIO1$CO$SPCSO2$SBO", none, {"read \"CTL1LD0/GGIO1.SPCSO2\""}}},
       "GGIO1.SPCSO2.stVal", FC::ST, on()},
      {"SBO read of a direct object",
       {{'A', "GGIO1$CO$SPCSO1$SBO", none, {"LastApplError not-supported", "read \"\""}}}},
      {"SBO read of an object that does not exist", {{'A', "GGIO1$CO$Nope$SBO", none, {"read object-non-existent"}}}},
      {"double point on", {{'A', "GGIO1$CO$DPCSO1$Oper", cmd(on()), ok}}, "GGIO1.DPCSO1.stVal", FC::ST,
       dbpos(model::Dbpos::On)},
      {"double point off",
       {{'A', "GGIO1$CO$DPCSO2$SBOw", cmd(off()), ok}, {'A', "GGIO1$CO$DPCSO2$Oper", cmd(off()), terminated}},
       "GGIO1.DPCSO2.stVal", FC::ST, dbpos(model::Dbpos::Off)},
      {"integer", {{'A', "GGIO1$CO$INCSO1$Oper", cmd(num(7)), terminated}}, "GGIO1.INCSO1.stVal", FC::ST, num(7)},
      {"integer above maxVal",
       {{'A', "GGIO1$CO$INCSO1$Oper", cmd(num(11)), refused(InconsistentParameters, "object-value-invalid")}},
       "GGIO1.INCSO1.stVal", FC::ST, num(0)},
      {"integer control with a boolean",
       {{'A', "GGIO1$CO$INCSO1$Oper", cmd(on()), refused(InconsistentParameters, "type-inconsistent")}}},
      {"single point with an integer",
       {{'A', "GGIO1$CO$SPCSO1$Oper", cmd(num(1)), refused(InconsistentParameters, "type-inconsistent")}},
       "GGIO1.SPCSO1.stVal", FC::ST, off()},
      {"analogue set point", {{'A', "GGIO1$CO$APCSO1$Oper", cmd(analogue(3, 2.5f)), terminated}},
       "GGIO1.APCSO1.mxVal.f", FC::MX, Value::NewFloat32(2.5f)},
      {"step command",
       {{'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Higher)), ok},
        {'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Higher)), ok},
        {'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Higher)), refused(StepLimit)},
        {'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Lower)), ok},
        {'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Stop)), ok},
        {'A', "GGIO1$CO$BSCSO1$Oper", cmd(tcmd(model::Tcmd::Reserved)),
         refused(InconsistentParameters, "object-value-invalid")}},
       "GGIO1.BSCSO1.valWTr.posVal", FC::ST, num(1)},
      {"refused by the handler", {{'A', "GGIO1$CO$SPCSO3$Oper", cmd(on()), refused(BlockedByInterlocking)}},
       "GGIO1.SPCSO3.stVal", FC::ST, off(), BlockedByInterlocking},
      {"SBOw refused by the handler",
       {{'A', "GGIO1$CO$SPCSO4$SBOw", cmd(on()), refused(BlockedBySynchrocheck)},
        {'A', "GGIO1$CO$SPCSO4$Oper", cmd(on()), refused(ObjectNotSelected)}},
       "", FC::ST, none, BlockedBySynchrocheck},
      {"node off", {{'A', "GGIO2$CO$SPCSO1$Oper", cmd(on()), refused(BlockedByMode)}}, "GGIO2.SPCSO1.stVal", FC::ST,
       off()},
      {"the mode of a node that is off", {{'A', "GGIO2$CO$Mod$Oper", cmd(num(1)), ok}}, "GGIO2.Mod.stVal", FC::ST,
       num(1)},
      {"device off",
       {{'A', "LLN0$CO$Mod$Oper", cmd(num(5)), ok}, {'A', "GGIO1$CO$SPCSO1$Oper", cmd(on()), refused(BlockedByMode)}},
       "LLN0.Mod.stVal", FC::ST, num(5)},
      {"mode outside its enumeration",
       {{'A', "LLN0$CO$Mod$Oper", cmd(num(9)), refused(InconsistentParameters, "object-value-invalid")}},
       "LLN0.Mod.stVal", FC::ST, num(1)},
      {"test command", {{'A', "GGIO1$CO$SPCSO3$Oper", cmd(on(), 1, true), terminated}}, "GGIO1.SPCSO3.stVal", FC::ST,
       off()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bay bay(c.handler);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& st = c.steps[i];
      wire::Client& who = st.who == 'A' ? bay.a : bay.b;
      const size_t after = st.want.size() > 1 && st.want[0] == "ok" ? st.want.size() - 1 : 0;
      EXPECT_EQ(bay.Do(who, st.item, st.value, after), st.want) << "step " << i << ": " << st.who << " " << st.item;
    }
    if (!c.status.empty()) {
      EXPECT_EQ(bay.Get(c.status, c.fc), c.want);
    }
    // Nothing more was sent to either association.
    EXPECT_TRUE(bay.Quiet(bay.a));
    EXPECT_TRUE(bay.Quiet(bay.b));
  }
}

// The LastApplError report names the command and carries its origin and
// number; the device's LLN0.LastApplError holds the same.
TEST(ControlCases, LastApplErrorCarriesTheCommand) {
  Bay bay;
  ASSERT_TRUE(bay.a.caller->Send(wire::confirmed(
      bay.a.nextID++, mms::Encode(*mms::WriteItems(kDomain, std::vector<std::string>{"GGIO1$CO$SPCSO4$Oper"},
                                                   std::vector<Value>{cmd(on(), 42, true)})))));
  auto pdu = bay.a.caller->Recv();
  ASSERT_TRUE(pdu);
  asn1::Decoder d(*pdu);
  auto outer = d.ReadTLV();
  ASSERT_TRUE(outer);
  mms::InformationReport ir;
  ASSERT_TRUE(mms::DecodeUnconfirmed(outer->content, ir));
  auto r = ostrel::testing::ReceivedReport::Of(ir);
  EXPECT_TRUE(r.vmd);
  std::vector<Value> origin;
  origin.push_back(Value::NewInt64(3));
  origin.push_back(Value::NewOctetString("scada"));
  std::vector<Value> lae;
  lae.push_back(Value::NewVisibleString("CTL1LD0/GGIO1$CO$SPCSO4$Oper"));
  lae.push_back(Value::NewInt64(3));  // operator-test-not-ok: a test command
  lae.push_back(Value::NewStructure(origin));
  lae.push_back(Value::NewUint64(42));
  lae.push_back(Value::NewInt64(static_cast<int64_t>(AddCause::ObjectNotSelected)));
  EXPECT_EQ(r.values, std::vector<Value>{Value::NewStructure(lae)});
  EXPECT_EQ(describe(*bay.a.caller->Recv()), "object-access-denied");
  auto stored = bay.b.Call(mms::Encode(*mms::ReadItems(kDomain, std::vector<std::string>{"LLN0$ST$LastApplError"})));
  ASSERT_TRUE(stored);
  auto values = readValues(*stored);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, std::vector<Value>{Value::NewStructure(lae)});
}

TEST(ControlCases, SelectionsExpireAfterSboTimeout) {
  Bay bay;
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$SPCSO4$SBOw", cmd(on())), std::vector<std::string>{"ok"});
  bay.s.clock.Advance(4999ms);
  EXPECT_EQ(bay.Do(bay.b, "GGIO1$CO$SPCSO4$SBOw", cmd(on())),
            (std::vector<std::string>{"LastApplError object-already-selected", "temporarily-unavailable"}));
  bay.s.clock.Advance(1ms);
  // Gone after its 5 s: the holder may not operate, another may select.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$SPCSO4$Oper", cmd(on())),
            (std::vector<std::string>{"LastApplError object-not-selected", "object-access-denied"}));
  EXPECT_EQ(bay.Do(bay.b, "GGIO1$CO$SPCSO4$SBOw", cmd(on())), std::vector<std::string>{"ok"});
  // The normal-security object keeps its selection for its own 30 s.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$SPCSO2$SBO", Value()), std::vector<std::string>{"read \"CTL1LD0/GGIO1.SPCSO2\""});
  bay.s.clock.Advance(29s);
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$SPCSO2$Oper", cmd(on())), std::vector<std::string>{"ok"});
}

// A time-activated operate (operTm): accepted at once, carried out at its
// time, then terminated; or cancelled while it waits.
TEST(ControlCases, TimeActivatedOperates) {
  Bay bay;
  const Time at = kStart.Add(10s);
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO2$Oper", cmd(num(4), 1, false, at)), std::vector<std::string>{"ok"});
  EXPECT_EQ(bay.Get("GGIO1.INCSO2.stVal", FC::ST), num(0));
  // While it waits, the object takes no other command.
  EXPECT_EQ(bay.Do(bay.b, "GGIO1$CO$INCSO2$Oper", cmd(num(5), 1, false, kStart)),
            (std::vector<std::string>{"LastApplError command-already-in-execution", "temporarily-unavailable"}));
  bay.s.clock.Advance(10s);
  auto t = bay.a.caller->Recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(*t), "termination+");
  EXPECT_EQ(bay.Get("GGIO1.INCSO2.stVal", FC::ST), num(4));

  // Cancelled while it waits: ended as such, nothing carried out.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO2$Oper", cmd(num(6), 2, false, kStart.Add(60s))),
            std::vector<std::string>{"ok"});
  EXPECT_EQ(bay.Do(bay.b, "GGIO1$CO$INCSO2$Cancel", cancel(num(6), kStart.Add(60s))),
            (std::vector<std::string>{"LastApplError locked-by-other-client", "temporarily-unavailable"}));
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO2$Cancel", cancel(num(6), kStart.Add(60s)), 1),
            (std::vector<std::string>{"ok", "termination- abortion-by-cancel"}));
  bay.s.clock.Advance(60s);
  EXPECT_EQ(bay.Get("GGIO1.INCSO2.stVal", FC::ST), num(4));
  EXPECT_TRUE(bay.Quiet(bay.a));
}

// An operate that the application carries out itself (ControlDecision::later)
// ends when it says so, or at the object's operTimeout.
TEST(ControlCases, OperatesTheApplicationEnds) {
  ControlDecision later;
  later.later = true;
  Bay bay(later);
  const model::ObjectReference inc("CTL1LD0/GGIO1.INCSO1");
  EXPECT_FALSE(bay.s.srv->EndOperate(inc, AddCause::None));

  // Ended with success: the status, then the positive termination.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO1$Oper", cmd(num(3))), std::vector<std::string>{"ok"});
  EXPECT_EQ(bay.Do(bay.b, "GGIO1$CO$INCSO1$Oper", cmd(num(4))),
            (std::vector<std::string>{"LastApplError command-already-in-execution", "temporarily-unavailable"}));
  EXPECT_EQ(bay.Get("GGIO1.INCSO1.stVal", FC::ST), num(0));
  EXPECT_TRUE(bay.s.srv->EndOperate(inc, AddCause::None));
  EXPECT_FALSE(bay.s.srv->EndOperate(inc, AddCause::None));
  auto t = bay.a.caller->Recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(*t), "termination+");
  EXPECT_EQ(bay.Get("GGIO1.INCSO1.stVal", FC::ST), num(3));

  // Ended with a failure: a negative termination with the cause.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO1$Oper", cmd(num(5), 2)), std::vector<std::string>{"ok"});
  EXPECT_TRUE(bay.s.srv->EndOperate(inc, AddCause::BlockedByProcess));
  t = bay.a.caller->Recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(*t), "termination- blocked-by-process");
  EXPECT_EQ(bay.Get("GGIO1.INCSO1.stVal", FC::ST), num(3));

  // Not ended within operTimeout (2 s): time-limit-over.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO1$Oper", cmd(num(6), 3)), std::vector<std::string>{"ok"});
  bay.s.clock.Advance(2s);
  t = bay.a.caller->Recv();
  ASSERT_TRUE(t);
  EXPECT_EQ(describe(*t), "termination- time-limit-over");
  EXPECT_FALSE(bay.s.srv->EndOperate(inc, AddCause::None));
  EXPECT_EQ(bay.Get("LLN0.LastApplError.AddCause", FC::ST), num(static_cast<int64_t>(AddCause::TimeLimitOver)));
  EXPECT_TRUE(bay.Quiet(bay.a));
}

// An operate changes the status as an update does: with quality and time
// stamp, and enabled report control blocks report it.
TEST(ControlCases, OperatesAreReported) {
  Bay bay;
  bay.s.clock.Advance(5s);
  EXPECT_EQ(bay.Do(bay.a, "LLN0$RP$urcbPos01$RptEna", Value::NewBool(true)), std::vector<std::string>{"ok"});
  // The report of the change is made while the Write is handled, so it
  // leaves before the answer.
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$DPCSO1$Oper", cmd(on())), (std::vector<std::string>{"report", "ok"}));
  EXPECT_EQ(bay.Get("GGIO1.DPCSO1.stVal", FC::ST), dbpos(model::Dbpos::On));
  EXPECT_EQ(bay.Get("GGIO1.DPCSO1.q", FC::ST), model::Quality().Value());
  EXPECT_EQ(bay.Get("GGIO1.DPCSO1.t", FC::ST).Time(), kStart.Add(5s));
  EXPECT_EQ(bay.Do(bay.a, "GGIO1$CO$INCSO1$Oper", cmd(num(2)), 1),
            (std::vector<std::string>{"report", "ok", "termination+"}));
}

}  // namespace
}  // namespace ostrel::server
