// Name resolution in a model of about 100,000 data attributes, and Clone and
// String of a large structure value.
//
// The generated IED has 11 logical devices of 61 logical nodes each (LLN0,
// 20 MMXU with WYE/DEL sub data objects and structured measurands, 20 XCBR
// with control structures, 20 GGIO with 32 status points), which is the
// shape and size of a large substation IED.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "model/nodes.hpp"
#include "model/reference.hpp"

namespace ostrel::model {
namespace {

using mms::Type;
using mms::Value;

// Leaves children empty, which is how collectLeaves later recognises a leaf. kind is the MMS type
// of the value and bType the type name of the model, so one kind can serve several bTypes: Integer
// here carries "Enum".
DataAttribute leaf(std::string name, FC fc, Type kind, Value v, std::string bType) {
  DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = kind;
  a.value = std::move(v);
  a.bType = std::move(bType);
  return a;
}

// The FC is not passed down to the children: each child brings its own, and collectLeaves records
// that one. Callers therefore give the parent and its children the same FC, or a lookup by the
// child's FC would not match its parent.
DataAttribute structure(std::string name, FC fc, std::vector<DataAttribute> children) {
  DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = Type::Structure;
  a.bType = "Struct";
  a.children = std::move(children);
  return a;
}

DataAttribute fl(std::string name, FC fc) {
  return leaf(std::move(name), fc, Type::Float32, Value::NewFloat32(0), "FLOAT32");
}
DataAttribute q(FC fc) { return leaf("q", fc, Type::BitString, Value::NewBitString(13), "Quality"); }
DataAttribute t(FC fc) { return leaf("t", fc, Type::UTCTime, Value::NewUTCTime(Time::Unix(0), 0), "Timestamp"); }
// The value is narrowed to eight bits, so v must lie within -128 to 127.
DataAttribute enumAttr(std::string name, FC fc, int v) {
  return leaf(std::move(name), fc, Type::Integer, Value::NewInt8(static_cast<int8_t>(v)), "Enum");
}

std::unique_ptr<DataObject> obj(std::string name, std::string cdc, std::vector<DataAttribute> attrs) {
  auto o = std::make_unique<DataObject>();
  o->name = std::move(name);
  o->cdc = std::move(cdc);
  o->attributes = std::move(attrs);
  return o;
}

DataAttribute units() {
  return structure("units", FC::CF, {enumAttr("SIUnit", FC::CF, 29), enumAttr("multiplier", FC::CF, 0)});
}

// Adds 9 attributes to the count, 7 of them leaves: mag and units are structures and are counted
// but not listed as leaves.
std::unique_ptr<DataObject> mv(std::string name) {
  return obj(std::move(name), "MV",
             {structure("mag", FC::MX, {fl("f", FC::MX)}), q(FC::MX), t(FC::MX), units(),
              leaf("db", FC::CF, Type::Unsigned, Value::NewUint32(0), "INT32U"),
              leaf("zeroDb", FC::CF, Type::Unsigned, Value::NewUint32(0), "INT32U")});
}

// Adds 12 attributes, 8 of them leaves. The values sit two structures down, as in cVal.mag.f,
// which gives the deep lookup its path.
std::unique_ptr<DataObject> cmv(std::string name) {
  return obj(std::move(name), "CMV",
             {structure("cVal", FC::MX,
                        {structure("mag", FC::MX, {fl("f", FC::MX)}), structure("ang", FC::MX, {fl("f", FC::MX)})}),
              q(FC::MX), t(FC::MX), units(), leaf("db", FC::CF, Type::Unsigned, Value::NewUint32(0), "INT32U"),
              leaf("zeroDb", FC::CF, Type::Unsigned, Value::NewUint32(0), "INT32U")});
}

// The object has no attributes of its own, only sub-objects: three for a delta and four otherwise,
// with neut last. A delta thus adds 36 attributes and the other form 48.
std::unique_ptr<DataObject> wye(std::string name, bool delta) {
  auto o = obj(std::move(name), delta ? "DEL" : "WYE", {});
  for (const char* p : delta ? std::vector<const char*>{"phsAB", "phsBC", "phsCA"}
                             : std::vector<const char*>{"phsA", "phsB", "phsC", "neut"}) {
    o->objects.push_back(cmv(p));
  }
  return o;
}

// The description d stands last in the attribute list, and BM_LookupLast relies on that order to
// reach the end of the list.
std::unique_ptr<DataObject> sps(std::string name) {
  return obj(std::move(name), "SPS",
             {leaf("stVal", FC::ST, Type::Boolean, Value::NewBool(false), "BOOLEAN"), q(FC::ST), t(FC::ST),
              leaf("d", FC::DC, Type::VisibleString, Value::NewVisibleString("status point"), "VisString255")});
}

std::unique_ptr<DataObject> ens(std::string name) {
  return obj(std::move(name), "ENS", {enumAttr("stVal", FC::ST, 1), q(FC::ST), t(FC::ST)});
}

// Counts as 9 attributes with Check and 8 without, including the structure itself and the nested
// origin.
DataAttribute operStruct(std::string name, bool withCheck) {
  std::vector<DataAttribute> c = {
      leaf("ctlVal", FC::CO, Type::Boolean, Value::NewBool(false), "BOOLEAN"),
      structure("origin", FC::CO,
                {enumAttr("orCat", FC::CO, 0),
                 leaf("orIdent", FC::CO, Type::OctetString, Value::NewOctetString(""), "Octet64")}),
      leaf("ctlNum", FC::CO, Type::Unsigned, Value::NewUint8(0), "INT8U"),
      leaf("T", FC::CO, Type::UTCTime, Value::NewUTCTime(Time::Unix(0), 0), "Timestamp"),
      leaf("Test", FC::CO, Type::Boolean, Value::NewBool(false), "BOOLEAN"),
  };
  if (withCheck) c.push_back(leaf("Check", FC::CO, Type::BitString, Value::NewBitString(2), "Check"));
  return structure(std::move(name), FC::CO, std::move(c));
}

// The three control structures make up most of this object: 5 plain attributes plus 9, 9 and 8
// give 31.
std::unique_ptr<DataObject> dpc(std::string name) {
  return obj(std::move(name), "DPC",
             {leaf("stVal", FC::ST, Type::BitString, Value::NewBitString(2), "Dbpos"), q(FC::ST), t(FC::ST),
              enumAttr("ctlModel", FC::CF, 4),
              leaf("sboTimeout", FC::CF, Type::Unsigned, Value::NewUint32(30000), "INT32U"), operStruct("SBOw", true),
              operStruct("Oper", true), operStruct("Cancel", false)});
}

void addNode(LogicalDevice& ld, std::string name, std::string cls, std::vector<std::unique_ptr<DataObject>> objs) {
  auto ln = std::make_unique<LogicalNode>();
  ln->name = std::move(name);
  ln->lnClass = std::move(cls);
  ln->objects = std::move(objs);
  ld.nodes.push_back(std::move(ln));
}

// Takes the objects by value and moves them in one by one, because unique_ptr cannot be copied out
// of an initializer list. The comma fold runs left to right, so the objects keep the order of the
// arguments.
template <class... P>
std::vector<std::unique_ptr<DataObject>> list(P... p) {
  std::vector<std::unique_ptr<DataObject>> v;
  (v.push_back(std::move(p)), ...);
  return v;
}

// These two constants set the size of the model. The names in the lookup benchmarks depend on
// them: IED1LD10 is the last of 11 devices, and GGIO20 and MMXU20 the last of 20 nodes.
constexpr int kDevices = 11;
constexpr int kPerClass = 20;

// Each device holds 11 attributes in LLN0 and 20 × (219 + 103 + 131) in its MMXU, XCBR and GGIO
// nodes, 9,071 together, so 11 devices give 99,781. The order of creation matters as well: the
// GGIO nodes come last, which places GGIO20 at the end of the node list.
Model buildModel() {
  Model m;
  m.name = "IED1";
  for (int d = 0; d < kDevices; ++d) {
    auto ld = std::make_unique<LogicalDevice>();
    ld->inst = "LD" + std::to_string(d);
    // The device name is the IED name followed by inst, so references start with "IED1LD0/" and
    // not with "LD0/".
    ld->name = "IED1" + ld->inst;
    addNode(*ld, "LLN0", "LLN0",
            list(ens("Mod"), ens("Beh"), ens("Health"),
                 obj("NamPlt", "LPL",
                     {leaf("vendor", FC::DC, Type::VisibleString, Value::NewVisibleString("ostrel"), "VisString255"),
                      leaf("swRev", FC::DC, Type::VisibleString, Value::NewVisibleString("1"), "VisString255")})));
    for (int i = 1; i <= kPerClass; ++i) {
      addNode(*ld, "MMXU" + std::to_string(i), "MMXU",
              list(ens("Beh"), mv("TotW"), mv("TotVAr"), mv("TotVA"), mv("Hz"), wye("PhV", false), wye("PPV", true),
                   wye("A", false), wye("W", false)));
    }
    for (int i = 1; i <= kPerClass; ++i) {
      addNode(*ld, "XCBR" + std::to_string(i), "XCBR",
              list(ens("Beh"), sps("Loc"), ens("OpCnt"), dpc("Pos"), dpc("BlkOpn"), dpc("BlkCls")));
    }
    for (int i = 1; i <= kPerClass; ++i) {
      std::vector<std::unique_ptr<DataObject>> objs;
      objs.push_back(ens("Beh"));
      for (int k = 1; k <= 32; ++k) objs.push_back(sps("Ind" + std::to_string(k)));
      addNode(*ld, "GGIO" + std::to_string(i), "GGIO", std::move(objs));
    }
    m.devices.push_back(std::move(ld));
  }
  return m;
}

// Reference and FC of every leaf attribute.
void collectLeaves(const ObjectReference& ref, const DataAttribute& a, std::vector<RefFC>& out, size_t& count) {
  // Every attribute is counted, structures included, but only those without children go into out.
  // For mag with its child f, count grows by 2 and out by 1.
  ++count;
  ObjectReference r = ref.Child(a.name);
  if (a.children.empty()) out.push_back({r, a.fc});
  for (const auto& c : a.children) collectLeaves(r, c, out, count);
}

// Recurses into sub-objects with the extended reference, so phsA under PhV yields names such as
// PhV.phsA.cVal.mag.f.
void collectObject(const ObjectReference& ref, const DataObject& o, std::vector<RefFC>& out, size_t& count) {
  ObjectReference r = ref.Child(o.name);
  for (const auto& a : o.attributes) collectLeaves(r, a, out, count);
  for (const auto& sub : o.objects) collectObject(r, *sub, out, count);
}

// The model is a member initializer and so is complete before the constructor body walks it. The
// walk yields 80,861 leaves out of 99,781 attributes.
struct Fixture {
  Model model = buildModel();
  std::vector<RefFC> leaves;
  size_t attributes = 0;

  Fixture() {
    for (const auto& ld : model.devices) {
      for (const auto& ln : ld->nodes) {
        ObjectReference lnRef(ld->name + "/" + ln->name);
        for (const auto& o : ln->objects) collectObject(lnRef, *o, leaves, attributes);
      }
    }
    // The fixed seed repeats the same order from run to run with the same standard library.
    // Shuffling keeps successive lookups from walking through neighbouring attributes.
    std::mt19937 rng(1);
    std::shuffle(leaves.begin(), leaves.end(), rng);
  }
};

// Built on the first call and then shared read-only. Benchmarks fetch it before their timing loop,
// so the cost of building the model stays out of the results.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void lookupOne(benchmark::State& state, const char* ref, FC fc, NodeKind want) {
  const Fixture& f = fixture();
  ObjectReference r(ref);
  // Checked before the timing starts, so a reference that no longer fits the generated model is
  // reported as an error instead of being timed as a quick miss. BM_LookupMiss passes None, since
  // there the miss is the expected result.
  if (f.model.Lookup(r, fc).kind != want) {
    state.SkipWithError("unexpected lookup result");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.model.Lookup(r, fc));
  state.counters["attributes"] = static_cast<double>(f.attributes);
}

// First device, first nodes: the cheapest case.
void BM_LookupFirst(benchmark::State& state) {
  // MMXU1 is the second node, after LLN0, and TotW the second object, after Beh.
  lookupOne(state, "IED1LD0/MMXU1.TotW.mag.f", FC::MX, NodeKind::Attribute);
}
BENCHMARK(BM_LookupFirst);

// The last leaf of the last node of the last device: every list is scanned to its end.
void BM_LookupLast(benchmark::State& state) {
  // The target is the 11th device, 61st node, 33rd object and 4th attribute, each the last of its
  // list. Adding anything after them in buildModel or sps would change what this measures.
  lookupOne(state, "IED1LD10/GGIO20.Ind32.d", FC::DC, NodeKind::Attribute);
}
BENCHMARK(BM_LookupLast);

// A deep leaf through a sub data object and two structure levels.
void BM_LookupDeep(benchmark::State& state) {
  // W, neut and ang are also the last entries of their lists, at the levels of object, sub-object
  // and structure member.
  lookupOne(state, "IED1LD10/MMXU20.W.neut.cVal.ang.f", FC::MX, NodeKind::Attribute);
}
BENCHMARK(BM_LookupDeep);

// A missing data object in the last node: the whole object list is scanned.
void BM_LookupMiss(benchmark::State& state) {
  // The indications stop at Ind32, so the device and node are found and the search fails at the
  // object level.
  lookupOne(state, "IED1LD10/GGIO20.Ind33.stVal", FC::ST, NodeKind::None);
}
BENCHMARK(BM_LookupMiss);

// Leaves in random order, as a client polling many points makes the server resolve them.
void BM_LookupRandom(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t i = 0;
  for (auto _ : state) {
    const RefFC& l = f.leaves[i];
    benchmark::DoNotOptimize(f.model.Lookup(l.ref, l.fc));
    // Wraps to the start so that the loop can run for more iterations than there are leaves.
    if (++i == f.leaves.size()) i = 0;
  }
  state.counters["attributes"] = static_cast<double>(f.attributes);
  state.counters["leaves"] = static_cast<double>(f.leaves.size());
}
BENCHMARK(BM_LookupRandom);

// What a server does per variable: map the MMS name back, then resolve it.
void BM_FromMMSLookupRandom(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<MMSName> names;
  names.reserve(4096);
  // The MMS names are prepared outside the timing, so the loop measures FromMMS and Lookup but not
  // ToMMS. As the leaves are already shuffled, the first 4,096 are a sample spread over the whole
  // model.
  for (size_t k = 0; k < 4096 && k < f.leaves.size(); ++k) names.push_back(f.leaves[k].ref.ToMMS(f.leaves[k].fc));
  size_t i = 0;
  for (auto _ : state) {
    const MMSName& n = names[i];
    RefFC rf = FromMMS(n.domain, n.item);
    benchmark::DoNotOptimize(f.model.Lookup(rf.ref, rf.fc));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_FromMMSLookupRandom);

void BM_ModelString(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = f.model.String();
    // Each pass gives the same text, so the size from the last one stands for all of them in the
    // throughput figure.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ModelString)->Unit(benchmark::kMillisecond);

// A structure of 1,000 members of mixed kinds, as a large dataset read returns.
Value bigStructure() {
  // The remainder by 8 gives 125 members of each of the eight kinds. The default case nests a
  // float two structures deep, the shape of cVal.mag.f, so that Clone and String also have to
  // recurse.
  std::vector<Value> members;
  members.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    switch (i % 8) {
      case 0: members.push_back(Value::NewFloat32(static_cast<float>(i) * 0.1f)); break;
      case 1: members.push_back(Value::NewInt32(-i)); break;
      case 2: members.push_back(Value::NewBool(i % 3 == 0)); break;
      case 3: members.push_back(Value::NewBitString(13)); break;
      case 4: members.push_back(Value::NewUTCTime(Time::Unix(1'700'000'000 + i, 250'000'000), 0x8A)); break;
      case 5: members.push_back(Value::NewVisibleString("IED1LD0/GGIO1.Ind" + std::to_string(i))); break;
      case 6: members.push_back(Value::NewUint32(static_cast<uint32_t>(i) * 1000u)); break;
      default: {
        std::vector<Value> mag;
        mag.push_back(Value::NewFloat32(230.25f));
        std::vector<Value> cval;
        cval.push_back(Value::NewStructure(std::move(mag)));
        members.push_back(Value::NewStructure(std::move(cval)));
      }
    }
  }
  return Value::NewStructure(std::move(members));
}

void BM_StructureClone(benchmark::State& state) {
  Value v = bigStructure();
  for (auto _ : state) {
    // The copy is destroyed at the end of each pass, so the figure includes freeing it as well as
    // making it.
    Value c = v.Clone();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_StructureClone);

void BM_StructureString(benchmark::State& state) {
  Value v = bigStructure();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = v.String();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StructureString);

}  // namespace
}  // namespace ostrel::model

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
