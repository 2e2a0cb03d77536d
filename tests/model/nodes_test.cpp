/*
 * Builds a small device model by hand and checks name lookups, reference lookups, the collection
 * of functional constraints, the text dump and the size of an attribute. The helpers assemble
 * attributes, objects, nodes and devices, and sampleModel joins them into one tree that the
 * fixture builds anew for each test. The sample repeats names at several levels, with different
 * contents behind them, so that a result shows which of the duplicates was taken. Changing the
 * sample therefore means changing the lookup table and the expected dump along with it.
 */
#include "model/nodes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::model {
namespace {

using mms::Type;
using mms::Value;

// Without v the attribute has no value, which String gives as <nil> and the dump leaves out.
DataAttribute da(std::string name, FC fc, Type kind, Value v = {}, std::vector<DataAttribute> children = {}) {
  DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = kind;
  a.value = std::move(v);
  a.children = std::move(children);
  return a;
}

// A structure carries no value of its own. The children keep the FC they were built with; fc is
// not passed down to them.
DataAttribute st(std::string name, FC fc, std::vector<DataAttribute> children) {
  return da(std::move(name), fc, Type::Structure, {}, std::move(children));
}

// Returned by pointer because the object lists own their elements through unique_ptr; an empty cdc
// is left out of the dump.
std::unique_ptr<DataObject> dobj(std::string name, std::string cdc, std::vector<DataAttribute> attrs) {
  auto o = std::make_unique<DataObject>();
  o->name = std::move(name);
  o->cdc = std::move(cdc);
  o->attributes = std::move(attrs);
  return o;
}

// The node lives on the heap, so the returned reference stays valid when more nodes are appended
// to the device. The name is not checked for duplicates, which the sample relies on.
LogicalNode& addNode(LogicalDevice& ld, std::string name, std::string cls) {
  auto ln = std::make_unique<LogicalNode>();
  ln->name = std::move(name);
  ln->lnClass = std::move(cls);
  ld.nodes.push_back(std::move(ln));
  return *ld.nodes.back();
}

// As with nodes, the reference survives later appends, and a repeated name is accepted.
LogicalDevice& addDevice(Model& m, std::string name, std::string inst) {
  auto ld = std::make_unique<LogicalDevice>();
  ld->name = std::move(name);
  ld->inst = std::move(inst);
  m.devices.push_back(std::move(ld));
  return *m.devices.back();
}

// A bit string of n bits with the listed ones set, bit 0 being the leftmost in the text: bits(2,
// {0}) prints as 10 and bits(2, {1}) as 01.
Value bits(uint32_t n, std::initializer_list<uint32_t> set) {
  Value v = Value::NewBitString(n);
  for (uint32_t i : set) v.SetBit(i, true);
  return v;
}

// The magnitude sits three attributes deep (cVal, mag, f), and ang has an f as well, so a lookup
// has to follow the whole path to reach the right one.
std::unique_ptr<DataObject> cmv(std::string name, float mag) {
  return dobj(std::move(name), "CMV",
              {st("cVal", FC::MX,
                  {st("mag", FC::MX, {da("f", FC::MX, Type::Float32, Value::NewFloat32(mag))}),
                   st("ang", FC::MX, {da("f", FC::MX, Type::Float32, Value::NewFloat32(0))})}),
               da("q", FC::MX, Type::BitString, bits(13, {})),
               da("t", FC::MX, Type::UTCTime, Value::NewUTCTime(Time::Unix(0), 0))});
}

// A small IED with the shapes that matter: nested sub data objects,
// structured attributes, an attribute shadowed by a sub data object,
// repeated names and an attribute name used under two FCs.
Model sampleModel() {
  Model m;
  m.name = "IED1";
  LogicalDevice& ld = addDevice(m, "IED1LD0", "LD0");

  LogicalNode& lln0 = addNode(ld, "LLN0", "LLN0");
  lln0.objects.push_back(dobj("Mod", "ENC",
                              {da("stVal", FC::ST, Type::Integer, Value::NewInt32(1)),
                               da("ctlModel", FC::CF, Type::Integer, Value::NewInt8(0))}));
  lln0.objects.push_back(dobj("NamPlt", "", {da("vendor", FC::DC, Type::VisibleString, Value::NewVisibleString("x"))}));
  // Of the two sets named ds1 this one has an entry and the later one has none, so the entry count
  // tells them apart.
  lln0.dataSets.push_back(DataSet{"ds1", {{ObjectReference("IED1LD0/XCBR1.Pos"), FC::ST}}});
  lln0.dataSets.push_back(DataSet{"ds2", {}});
  lln0.dataSets.push_back(DataSet{"ds1", {}});

  // Oper nests two levels of structure with CO throughout, which gives references such as
  // Pos.Oper.origin.orCat something to descend into.
  LogicalNode& xcbr = addNode(ld, "XCBR1", "XCBR");
  xcbr.objects.push_back(dobj("Pos", "DPC",
                              {da("stVal", FC::ST, Type::BitString, bits(2, {0})),
                               da("q", FC::ST, Type::BitString, bits(13, {})),
                               da("t", FC::ST, Type::UTCTime, Value::NewUTCTime(Time::Unix(0), 0)),
                               da("ctlModel", FC::CF, Type::Integer, Value::NewInt8(1)),
                               st("Oper", FC::CO,
                                  {da("ctlVal", FC::CO, Type::Boolean, Value::NewBool(false)),
                                   st("origin", FC::CO,
                                      {da("orCat", FC::CO, Type::Integer, Value::NewInt8(0)),
                                       da("orIdent", FC::CO, Type::OctetString, Value::NewOctetString("")) }),
                                   da("ctlNum", FC::CO, Type::Unsigned, Value::NewUint8(0))})}));

  LogicalNode& mmxu = addNode(ld, "MMXU1", "MMXU");
  // This phsA is an attribute under DC; the sub data object added below has the same name. noFC
  // has neither a constraint nor a value.
  auto phv = dobj("PhV", "WYE", {da("phsA", FC::DC, Type::VisibleString, Value::NewVisibleString("shadowed")),
                                 da("noFC", FC::None, Type::Integer)});
  phv->objects.push_back(cmv("phsA", 230.5f));
  phv->objects.push_back(cmv("phsB", 231.0f));
  mmxu.objects.push_back(std::move(phv));
  // Three attributes named x, with the values 1, 2 and 3 to tell which one a lookup took; the
  // first and third share an FC.
  mmxu.objects.push_back(dobj("Dup", "",
                              {da("x", FC::ST, Type::Integer, Value::NewInt32(1)),
                               da("x", FC::MX, Type::Integer, Value::NewInt32(2)),
                               da("x", FC::ST, Type::Integer, Value::NewInt32(3))}));
  // A second Dup, whose y must stay out of reach of lookups by name.
  mmxu.objects.push_back(dobj("Dup", "", {da("y", FC::ST, Type::Integer, Value::NewInt32(4))}));

  LogicalNode& ggio = addNode(ld, "GGIO1", "GGIO");
  auto arr = st("arr", FC::SP, {da("val", FC::SP, Type::Integer)});
  // Built as a structure and then turned into an array of three. The single child describes the
  // element: it is found by name without an index and dumped once, whatever the count.
  arr.kind = Type::Array;
  arr.count = 3;
  ggio.objects.push_back(dobj("Arr", "", {arr}));
  // A second GGIO1: lookups stop at the first, while the dump prints both.
  addNode(ld, "GGIO1", "GGIO").objects.push_back(dobj("Other", "", {}));

  LogicalDevice& ld1 = addDevice(m, "IED1LD1", "LD1");
  addNode(ld1, "LLN0", "LLN0");
  addDevice(m, "IED1LD0", "again");  // shadowed by the first IED1LD0
  return m;
}

// Each test gets its own fixture object and so its own model, which lets a test change the tree
// without affecting the others.
class ModelTest : public ::testing::Test {
 protected:
  Model m = sampleModel();
};

TEST_F(ModelTest, NameLookupsTakeTheFirstMatch) {
  const Model& c = m;
  ASSERT_NE(c.Device("IED1LD0"), nullptr);
  EXPECT_EQ(c.Device("IED1LD0")->inst, "LD0");
  EXPECT_EQ(c.Device("ied1ld0"), nullptr);  // case-sensitive
  EXPECT_EQ(c.Device(""), nullptr);
  const LogicalDevice* ld = c.Device("IED1LD0");
  ASSERT_NE(ld->Node("GGIO1"), nullptr);
  // Arr is in the first GGIO1 and Other in the second. The search does not go on to the second
  // node when the first lacks the object.
  EXPECT_NE(ld->Node("GGIO1")->Object("Arr"), nullptr);
  EXPECT_EQ(ld->Node("GGIO1")->Object("Other"), nullptr);
  // XCBR is the class of the node and a prefix of its name; neither is enough for a match.
  EXPECT_EQ(ld->Node("XCBR"), nullptr);
  const LogicalNode* lln0 = ld->Node("LLN0");
  ASSERT_NE(lln0->DataSet("ds1"), nullptr);
  // One entry means the first ds1 was returned.
  EXPECT_EQ(lln0->DataSet("ds1")->entries.size(), 1u);
  EXPECT_EQ(lln0->DataSet("ds3"), nullptr);
  const DataObject* dup = ld->Node("MMXU1")->Object("Dup");
  EXPECT_NE(dup->Attribute("x"), nullptr);
  // y exists only in the second Dup.
  EXPECT_EQ(dup->Attribute("y"), nullptr);
  EXPECT_EQ(dup->Attribute("x")->value.Int64(), 1);  // whatever the FC
  const DataObject* phv = ld->Node("MMXU1")->Object("PhV");
  EXPECT_EQ(phv->Child("phsB")->name, "phsB");
  EXPECT_EQ(phv->Child("noFC"), nullptr);  // attributes are not sub data objects
  EXPECT_EQ(phv->Attribute("phsA")->fc, FC::DC);
  const DataAttribute* oper = ld->Node("XCBR1")->Object("Pos")->Attribute("Oper");
  EXPECT_EQ(oper->Child("origin")->Child("orCat")->name, "orCat");
  // Child looks one level down: orCat is below origin, not directly below Oper.
  EXPECT_EQ(oper->Child("orCat"), nullptr);
}

TEST_F(ModelTest, Lookup) {
  // One row per reference and FC, with the kind of node expected. Rows of kind None leave name and
  // value empty, as neither is compared for them.
  struct Case {
    const char* ref;
    FC fc;
    NodeKind kind;
    const char* name;   // name of the node found
    std::string value;  // for attributes: String of the value
  } cases[] = {
      {"IED1LD0", FC::None, NodeKind::Device, "IED1LD0", ""},
      {"IED1LD0/XCBR1", FC::ST, NodeKind::Node, "XCBR1", ""},
      {"IED1LD0/XCBR1.Pos", FC::MX, NodeKind::Object, "Pos", ""},  // the FC filters attributes only
      {"IED1LD0/XCBR1.Pos.stVal", FC::ST, NodeKind::Attribute, "stVal", "10"},
      {"IED1LD0/XCBR1.Pos.stVal", FC::MX, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.Pos.stVal", FC::None, NodeKind::Attribute, "stVal", "10"},
      {"IED1LD0/XCBR1.Pos.stVal", FC::Any, NodeKind::Attribute, "stVal", "10"},
      {"IED1LD0/XCBR1.Pos.Oper.origin.orCat", FC::CO, NodeKind::Attribute, "orCat", "0"},
      {"IED1LD0/XCBR1.Pos.Oper.origin", FC::CO, NodeKind::Attribute, "origin", ""},
      // Sub-attributes are found by name alone; the FC applies to Oper.
      {"IED1LD0/XCBR1.Pos.Oper.ctlVal", FC::ST, NodeKind::None, "", ""},
      {"IED1LD0/MMXU1.PhV.phsA.cVal.mag.f", FC::MX, NodeKind::Attribute, "f", "230.5"},
      {"IED1LD0/MMXU1.PhV.phsB.cVal.mag.f", FC::Any, NodeKind::Attribute, "f", "231"},
      {"IED1LD0/MMXU1.PhV.phsA.cVal", FC::MX, NodeKind::Attribute, "cVal", ""},
      // A sub data object wins over an attribute of the same name.
      {"IED1LD0/MMXU1.PhV.phsA", FC::DC, NodeKind::Object, "phsA", ""},
      {"IED1LD0/MMXU1.PhV.noFC", FC::None, NodeKind::Attribute, "noFC", "<nil>"},
      {"IED1LD0/MMXU1.PhV.noFC", FC::ST, NodeKind::None, "", ""},
      // The first attribute of that name whose FC matches.
      {"IED1LD0/MMXU1.Dup.x", FC::ST, NodeKind::Attribute, "x", "1"},
      {"IED1LD0/MMXU1.Dup.x", FC::MX, NodeKind::Attribute, "x", "2"},
      {"IED1LD0/MMXU1.Dup.x", FC::None, NodeKind::Attribute, "x", "1"},
      {"IED1LD0/MMXU1.Dup.x", FC::CF, NodeKind::None, "", ""},
      {"IED1LD0/MMXU1.Dup.y", FC::ST, NodeKind::None, "", ""},  // the second Dup is never reached
      {"IED1LD0/GGIO1.Arr.arr.val", FC::SP, NodeKind::Attribute, "val", "<nil>"},
      {"IED1LD0/GGIO1.Other", FC::None, NodeKind::None, "", ""},
      {"IED1LD1/LLN0", FC::None, NodeKind::Node, "LLN0", ""},
      // Missing pieces at every level.
      {"IED9LD0/XCBR1.Pos.stVal", FC::ST, NodeKind::None, "", ""},
      {"IED1LD0/XCBR2.Pos.stVal", FC::ST, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.Pas.stVal", FC::ST, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.Pos.stVal2", FC::ST, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.Pos.Oper.origin.orCat.x", FC::CO, NodeKind::None, "", ""},
      {"IED1LD0/MMXU1.PhV.phsC.cVal", FC::MX, NodeKind::None, "", ""},
      {"IED1LD0/MMXU1.PhV.phsA.cVal.mag.g", FC::MX, NodeKind::None, "", ""},
      {"IED1LD0/", FC::None, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.", FC::None, NodeKind::None, "", ""},
      {"IED1LD0/XCBR1.Pos.", FC::None, NodeKind::None, "", ""},
      {"", FC::None, NodeKind::None, "", ""},
      {"ied1ld0/XCBR1", FC::None, NodeKind::None, "", ""},
  };
  const Model& c = m;
  for (const auto& tc : cases) {
    ObjectReference ref(tc.ref);
    ConstLookupResult r = c.Lookup(ref, tc.fc);
    // Names the row in failure messages, as the checks below are shared by the whole table.
    SCOPED_TRACE(std::string(tc.ref) + " " + String(tc.fc));
    EXPECT_EQ(r.kind, tc.kind);
    EXPECT_EQ(static_cast<bool>(r), tc.kind != NodeKind::None);
    const DataAttribute* attr = c.Attribute(ref, tc.fc);
    // Attribute must agree with Lookup: the same pointer when an attribute is found, and null for
    // a device, node or object as well as for a miss.
    EXPECT_EQ(attr, r.attribute);
    switch (tc.kind) {
      case NodeKind::None:
        // A miss clears the whole result, even where the first steps succeeded. For
        // IED1LD0/XCBR1.Pas.stVal the device and node exist, yet both are expected to be null.
        EXPECT_EQ(r.device, nullptr);
        EXPECT_EQ(r.node, nullptr);
        EXPECT_EQ(r.object, nullptr);
        EXPECT_EQ(r.attribute, nullptr);
        break;
      case NodeKind::Device:
        ASSERT_NE(r.device, nullptr);
        EXPECT_EQ(r.device->name, tc.name);
        EXPECT_EQ(r.node, nullptr);
        EXPECT_EQ(attr, nullptr);
        break;
      case NodeKind::Node:
        ASSERT_NE(r.node, nullptr);
        EXPECT_EQ(r.node->name, tc.name);
        // Compares pointers, so the result must refer to the model's own device and not to a copy.
        EXPECT_EQ(r.device, c.Device(ref.LD()));
        EXPECT_EQ(r.object, nullptr);
        EXPECT_EQ(attr, nullptr);
        break;
      case NodeKind::Object:
        ASSERT_NE(r.object, nullptr);
        EXPECT_EQ(r.object->name, tc.name);
        EXPECT_EQ(r.node, c.Device(ref.LD())->Node(ref.LN()));
        EXPECT_EQ(r.attribute, nullptr);
        EXPECT_EQ(attr, nullptr);
        break;
      case NodeKind::Attribute:
        ASSERT_NE(r.attribute, nullptr);
        EXPECT_EQ(r.attribute->name, tc.name);
        // Structure rows leave the value empty in the table, and a structure has no value, so
        // <nil> is expected for them just as for a leaf without one.
        EXPECT_EQ(r.attribute->value.String(), tc.value.empty() ? "<nil>" : tc.value);
        EXPECT_NE(r.object, nullptr);
        EXPECT_EQ(r.node, c.Device(ref.LD())->Node(ref.LN()));
        break;
    }
  }
}

// The path crosses two data objects, PhV and phsB. The result holds the last one, recognisable by
// its CMV where PhV has WYE.
TEST_F(ModelTest, LookupReportsTheInnermostObject) {
  ObjectReference ref("IED1LD0/MMXU1.PhV.phsB.cVal.mag.f");
  auto r = std::as_const(m).Lookup(ref, FC::MX);
  ASSERT_EQ(r.kind, NodeKind::Attribute);
  EXPECT_EQ(r.object->name, "phsB");
  EXPECT_EQ(r.object->cdc, "CMV");
  EXPECT_EQ(r.node->name, "MMXU1");
  EXPECT_EQ(r.device->name, "IED1LD0");
}

TEST_F(ModelTest, MutableLookupChangesTheModel) {
  ObjectReference ref("IED1LD0/XCBR1.Pos.stVal");
  LookupResult r = m.Lookup(ref, FC::ST);
  ASSERT_EQ(r.kind, NodeKind::Attribute);
  // Writes through the result into the model itself; the const lookup that follows starts afresh
  // and must see 01 instead of the former 10.
  r.attribute->value = bits(2, {1});
  EXPECT_EQ(std::as_const(m).Attribute(ref, FC::ST)->value.String(), "01");
  m.Attribute(ObjectReference("IED1LD0/LLN0.Mod.stVal"), FC::ST)->value = Value::NewInt32(5);
  EXPECT_EQ(std::as_const(m).Lookup(ObjectReference("IED1LD0/LLN0.Mod.stVal"), FC::Any).attribute->value.Int64(), 5);
  ConstLookupResult cr = r;  // a mutable result reads as a const one
  EXPECT_EQ(cr.attribute, r.attribute);
  EXPECT_EQ(cr.kind, NodeKind::Attribute);
  // The reference names a data object, so there is no attribute to return.
  EXPECT_EQ(m.Attribute(ObjectReference("IED1LD0/XCBR1.Pos"), FC::ST), nullptr);

  // Objects appended later (as the server does for its control blocks) do
  // not move the ones found before.
  DataObject* pos = m.Lookup(ObjectReference("IED1LD0/XCBR1.Pos"), FC::None).object;
  // Appends straight to the node's list, without telling the model. The thousand appends make the
  // list of pointers reallocate, but the objects they own stay where they are.
  LogicalNode* xcbr = m.Device("IED1LD0")->Node("XCBR1");
  for (int i = 0; i < 1000; ++i) xcbr->objects.push_back(dobj("rcb" + std::to_string(i), "", {}));
  EXPECT_EQ(m.Lookup(ObjectReference("IED1LD0/XCBR1.Pos"), FC::None).object, pos);
  // The last object appended must be found too, so a name index built at an earlier lookup would
  // have to notice direct changes to the list.
  EXPECT_EQ(m.Lookup(ObjectReference("IED1LD0/XCBR1.rcb999"), FC::None).object, xcbr->objects.back().get());
}

TEST_F(ModelTest, FCs) {
  const LogicalNode* mmxu = m.Device("IED1LD0")->Node("MMXU1");
  // PhV: DC and none on the object itself, MX below.
  EXPECT_EQ(mmxu->Object("PhV")->FCs(), (std::vector<FC>{FC::None, FC::MX, FC::DC}));
  // ST occurs twice among the x attributes but is reported once.
  EXPECT_EQ(mmxu->Object("Dup")->FCs(), (std::vector<FC>{FC::ST, FC::MX}));
  // Sub-attributes are not visited: Oper's components carry CO anyway, but
  // a stray FC below a top-level attribute does not count.
  DataObject o;
  // Covers what the sample lacks: a code outside the named ones, a repeat across levels and an
  // object nested two deep.
  o.attributes.push_back(da("a", FC::ST, Type::Integer));
  o.attributes.push_back(da("b", FC::MX, Type::Integer));
  // BL occurs only on d, below c, and must be missing from the result.
  o.attributes.push_back(st("c", FC::ST, {da("d", FC::BL, Type::Integer)}));
  // Code 30 has no name but is still reported.
  o.attributes.push_back(da("e", static_cast<FC>(30), Type::Integer));
  o.objects.push_back(dobj("sub", "", {da("f", FC::CF, Type::Integer), da("g", FC::ST, Type::Integer)}));
  // SP is found only at the second level of sub data objects, so the collection has to recurse.
  o.objects.back()->objects.push_back(dobj("subsub", "", {da("h", FC::SP, Type::Integer)}));
  // Ascending by code, not in the order of discovery: SP (4) comes before CF (8) although it lies
  // deeper.
  EXPECT_EQ(o.FCs(), (std::vector<FC>{FC::ST, FC::MX, FC::SP, FC::CF, static_cast<FC>(30)}));
  EXPECT_TRUE(DataObject().FCs().empty());
}

TEST_F(ModelTest, Dump) {
  // Each level indents by two spaces, and an object's attributes come before its sub data objects.
  // The equals sign appears when there is a value, even an empty one: orIdent ends in an equals
  // sign and a blank, while noFC stops after its type. Unlike the lookups, the dump shows the
  // duplicates and the shadowed phsA.
  const char* want =
      "IED IED1\n"
      "  LD IED1LD0\n"
      "    LN LLN0\n"
      "      DO Mod (ENC)\n"
      "        stVal [ST] integer = 1\n"
      "        ctlModel [CF] integer = 0\n"
      "      DO NamPlt\n"
      "        vendor [DC] visible-string = \"x\"\n"
      "    LN XCBR1\n"
      "      DO Pos (DPC)\n"
      "        stVal [ST] bit-string = 10\n"
      "        q [ST] bit-string = 0000000000000\n"
      "        t [ST] utc-time = 1970-01-01T00:00:00Z\n"
      "        ctlModel [CF] integer = 1\n"
      "        Oper [CO] structure\n"
      "          ctlVal [CO] boolean = false\n"
      "          origin [CO] structure\n"
      "            orCat [CO] integer = 0\n"
      "            orIdent [CO] octet-string = \n"
      "          ctlNum [CO] unsigned = 0\n"
      "    LN MMXU1\n"
      "      DO PhV (WYE)\n"
      "        phsA [DC] visible-string = \"shadowed\"\n"
      "        noFC [] integer\n"
      "        DO phsA (CMV)\n"
      "          cVal [MX] structure\n"
      "            mag [MX] structure\n"
      "              f [MX] float32 = 230.5\n"
      "            ang [MX] structure\n"
      "              f [MX] float32 = 0\n"
      "          q [MX] bit-string = 0000000000000\n"
      "          t [MX] utc-time = 1970-01-01T00:00:00Z\n"
      "        DO phsB (CMV)\n"
      "          cVal [MX] structure\n"
      "            mag [MX] structure\n"
      "              f [MX] float32 = 231\n"
      "            ang [MX] structure\n"
      "              f [MX] float32 = 0\n"
      "          q [MX] bit-string = 0000000000000\n"
      "          t [MX] utc-time = 1970-01-01T00:00:00Z\n"
      "      DO Dup\n"
      "        x [ST] integer = 1\n"
      "        x [MX] integer = 2\n"
      "        x [ST] integer = 3\n"
      "      DO Dup\n"
      "        y [ST] integer = 4\n"
      "    LN GGIO1\n"
      "      DO Arr\n"
      "        arr [SP] array\n"
      "          val [SP] integer\n"
      "    LN GGIO1\n"
      "      DO Other\n"
      "  LD IED1LD1\n"
      "    LN LLN0\n"
      "  LD IED1LD0\n";
  EXPECT_EQ(m.String(), want);
  // With no name the blank after IED remains, and no device lines follow.
  Model empty;
  EXPECT_EQ(empty.String(), "IED \n");
}

// An upper bound, so a platform with smaller pointers passes as well. A new field that pushes the
// size past 160 bytes fails here.
TEST(DataAttribute, StaysCompact) {
  // The server holds hundreds of thousands of leaf attributes.
  EXPECT_LE(sizeof(DataAttribute), 160u);
}

}  // namespace
}  // namespace ostrel::model
