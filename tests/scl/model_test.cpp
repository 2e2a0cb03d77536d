// Building the model of one IED from SCL: the choice of IED and access
// point, names, basic types and their defaults, template and instance
// values, arrays, nesting limits, datasets, control blocks and addresses,
// every build error, and the bundled files.
#include "scl/model.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "model/control.hpp"

namespace ostrel::scl {
namespace {

using model::FC;

// Ends with a slash, so callers append a relative name such as "scl/enums.icd" without adding a
// separator.
const std::string kTestData = std::string(OSTREL_SOURCE_DIR) + "/testdata/";

// Parses and builds in one step, so a malformed inline document reaches the caller through the
// same Result as a build error. The parsed document is a local that dies on return while the model
// lives on: a model that pointed into the document's storage would break the tests that read it
// afterwards.
Result<std::unique_ptr<model::Model>> build(std::string_view xml, const BuildOptions& opts = {}) {
  auto doc = Parse(xml, "t.scd");
  // The parse result holds a document, not a model, so its error has to be wrapped again to fit
  // this function's return type.
  if (!doc) return Fail(doc.error());
  return BuildModel(*doc, opts);
}

// The error of a build that must fail.
std::string buildError(std::string_view xml, const BuildOptions& opts = {}) {
  // Success is turned into a marker that equals no expected message. A build that should have
  // failed then shows up as a readable string difference, and error() is not asked of a result
  // that holds a model.
  auto m = build(xml, opts);
  return m ? std::string("<built without error>") : m.error().Text();
}

// Returns null after recording a failure, since the ASSERT macros cannot be used in a function
// that returns a value. The test goes on after the call, so callers check the pointer with
// ASSERT_NE before they dereference it.
std::unique_ptr<model::Model> load(const std::string& file, const BuildOptions& opts = {}) {
  auto m = LoadModel(kTestData + file, opts);
  // The streamed part runs only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(m) << file << ": " << m.error().Text();
  return m ? std::move(*m) : nullptr;
}

// An IED IED1 with access point AP1 and device LD0 holding the node GGIO1
// of type T, which has one data object X of DOType X. das are the DA and
// SDO elements of X, more are further templates, lnBody goes inside the LN.
// Build errors in this node begin with kNode.
constexpr std::string_view kNode = "scl: IED1LD0/GGIO1: ";

// An attribute named a in das is found as IED1LD0/GGIO1.X.a: device IED1 + LD0, node GGIO + 1,
// then object X. The three pieces are pasted in without escaping, so each must be well-formed XML
// for its place, and a fault in one piece surfaces as a parse error instead of the build error a
// test expects.
std::string oneDO(std::string_view das, std::string_view more = "", std::string_view lnBody = "") {
  std::string s = "<SCL><IED name='IED1'><AccessPoint name='AP1'><Server><LDevice inst='LD0'>"
                  "<LN lnClass='GGIO' inst='1' lnType='T'>";
  // Instance elements (DOI and what they hold) belong here, before the node closes; with the
  // default empty text the node shows the template values alone.
  s += lnBody;
  s += "</LN></LDevice></Server></AccessPoint></IED><DataTypeTemplates>"
       "<LNodeType id='T' lnClass='GGIO'><DO name='X' type='X'/></LNodeType><DOType id='X' cdc='C'>";
  s += das;
  s += "</DOType>";
  // Added after DOType X has closed, so these are its siblings. X may name them although they come
  // later in the text, which means type references cannot be resolved while reading forward.
  s += more;
  s += "</DataTypeTemplates></SCL>";
  return s;
}

// The attribute ref names (any FC); fails the test when there is none.
const model::DataAttribute& attr(const model::Model& m, std::string_view ref, FC fc = FC::None) {
  // The function returns a reference, so the fallback must outlive the call; a plain local would
  // dangle. With it, a missing attribute fails the test once and the checks that follow read an
  // empty attribute instead of a null pointer.
  static const model::DataAttribute kNone;
  // A specific FC is needed when one object has two attributes of the same name, as with setMag
  // under SG and SE; with FC::None such a name is ambiguous to the reader of the test.
  const model::DataAttribute* a = m.Attribute(model::ObjectReference(ref), fc);
  EXPECT_NE(a, nullptr) << ref;
  return a != nullptr ? *a : kNone;
}

// Throws where attr would fall back, because an empty node would make later indexing meaningless.
// GoogleTest reports the exception as a failure of the running test. The reference points into the
// model, so the model must stay alive while it is used.
const model::LogicalNode& node(const model::Model& m, std::string_view ld, std::string_view ln) {
  const model::LogicalDevice* d = m.Device(ld);
  if (d == nullptr) throw std::runtime_error("no device " + std::string(ld));
  const model::LogicalNode* n = d->Node(ln);
  if (n == nullptr) throw std::runtime_error("no node " + std::string(ln));
  return *n;
}

// "kind = value" of an attribute, or "kind" when it has no value.
std::string shown(const model::DataAttribute& a) {
  // Presence and emptiness are different results: an empty octet string gives "octet-string = "
  // with nothing after the sign, while a structure gives just "structure". The expected strings in
  // the tables below depend on that difference.
  std::string s = mms::String(a.kind);
  if (a.value.Present()) s += " = " + a.value.String();
  return s;
}

// A file that cannot be opened gives an empty string and no error, so callers have to check the
// result before comparing it. Binary mode keeps the line ends as they are in the file, which the
// dump comparison and the text search in the error collection test rely on.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- IED and access point ----------------------------------------------------

TEST(BuildModel, ChoosesTheIEDAndAccessPoint) {
  std::string xml = readFile(kTestData + "scl/multi_ied.scd");
  ASSERT_FALSE(xml.empty());
  // The access point is searched only inside the chosen IED. With .ap = "S1" alone the first IED,
  // IEDA, is chosen and has it; with .ied = "IEDB" added the same name is not found, although IEDA
  // still holds one.
  struct Case {
    BuildOptions opts;
    std::string want;  // the model's name and devices, or the error
  } cases[] = {
      // The first IED; its first access point without a Server is passed over.
      {{}, "IEDA: IEDALD1 IEDALD2"},
      {{.ied = "IEDB"}, "IEDB: IEDBLD0"},
      {{.ied = "IEDA"}, "IEDA: IEDALD1 IEDALD2"},
      // Names compare exactly.
      {{.ied = "iedb"}, "scl: IED \"iedb\" not found"},
      {{.ied = "IEDB "}, "scl: IED \"IEDB \" not found"},
      {{.ied = "IEDC"}, "scl: IED \"IEDC\" has no access point with a Server"},
      {{.ap = "S1"}, "IEDA: IEDALD1 IEDALD2"},
      {{.ap = "Client"}, "scl: access point \"Client\" of IED \"IEDA\" has no Server"},
      {{.ap = "S2"}, "scl: access point \"S2\" not found in IED \"IEDA\""},
      {{.ied = "IEDB", .ap = "S1"}, "scl: access point \"S1\" not found in IED \"IEDB\""},
  };
  // Parsed once and built from in each case, so a build that changed the document would disturb
  // the cases after it.
  auto doc = Parse(xml, "multi_ied.scd");
  ASSERT_TRUE(doc) << doc.error().Text();
  for (const auto& c : cases) {
    auto m = BuildModel(*doc, c.opts);
    std::string got;
    if (m) {
      // Success is flattened to the name, a colon and the devices in model order, so one string
      // column can hold both results and errors, and a wrong device order fails as well.
      got = (*m)->name + ":";
      for (const auto& d : (*m)->devices) got += " " + d->name;
    } else {
      got = m.error().Text();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(BuildModel, DocumentWithoutIED) {
  EXPECT_EQ(buildError("<SCL/>"), "scl: document contains no IED");
  // Asking for an IED by name gives the same text as asking for none: an empty document is
  // reported before the name is looked up.
  EXPECT_EQ(buildError("<SCL/>", {.ied = "X"}), "scl: document contains no IED");
  // An IED without any access point has none with a Server.
  EXPECT_EQ(buildError("<SCL><IED name='E'/></SCL>"), "scl: IED \"E\" has no access point with a Server");
  // An empty Server is a server: the model simply has no devices.
  auto m = build("<SCL><IED name='E'><AccessPoint name='A'><Server/></AccessPoint></IED></SCL>");
  ASSERT_TRUE(m) << m.error().Text();
  // The dump of a model without devices is its heading line alone, which also shows that String()
  // copes with an empty device list.
  EXPECT_EQ((*m)->String(), "IED E\n");
}

// ---- Names ---------------------------------------------------------------------

TEST(BuildModel, NamesDevicesAndNodes) {
  // A device name is the IED name plus inst, a node name is prefix plus lnClass plus inst: "Q0" +
  // "XCBR" + "1" gives Q0XCBR1, and an empty inst leaves MMXU. All nodes share type T, whose
  // lnClass is XCBR, so the build also has to accept a node whose own class differs from that of
  // its type.
  auto m = build(R"(<SCL><IED name="IED1"><AccessPoint name="AP1"><Server>
      <LDevice inst="LD0">
        <LN lnClass="XCBR" inst="1" prefix="Q0" lnType="T"/>
        <LN lnClass="XCBR" inst="2" lnType="T"/>
        <LN0 lnClass="LLN0" inst="7" prefix="P" lnType="T"/>
        <LN lnClass="MMXU" inst="" lnType="T"/>
      </LDevice>
      <LDevice inst="PROT"><LN lnClass="LLN0" inst="1" prefix="X" lnType="T"/></LDevice>
      <LDevice inst=""/>
    </Server></AccessPoint></IED>
    <DataTypeTemplates><LNodeType id="T" lnClass="XCBR"/></DataTypeTemplates></SCL>)");
  ASSERT_TRUE(m) << m.error().Text();
  // Fatal, because the lines below index the devices directly.
  ASSERT_EQ((*m)->devices.size(), 3u);
  const auto& ld0 = *(*m)->devices[0];
  EXPECT_EQ(ld0.name, "IED1LD0");
  EXPECT_EQ(ld0.inst, "LD0");
  // LN0 comes first whatever its place in the file, and a node of class
  // LLN0 is named LLN0 whatever its prefix and inst.
  std::vector<std::pair<std::string, std::string>> nodes;
  // Collected in model order, so the comparison checks the position as well as the names: LLN0
  // moves to the front, the other nodes keep their order from the file.
  for (const auto& n : ld0.nodes) nodes.emplace_back(n->name, n->lnClass);
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, std::string>>{
                       {"LLN0", "LLN0"}, {"Q0XCBR1", "XCBR"}, {"XCBR2", "XCBR"}, {"MMXU", "MMXU"}}));
  EXPECT_EQ((*m)->devices[1]->name, "IED1PROT");
  EXPECT_EQ((*m)->devices[1]->nodes.at(0)->name, "LLN0");
  // With an empty inst nothing is added to the IED name, so the device is called exactly like the
  // IED; inst itself stays empty.
  EXPECT_EQ((*m)->devices[2]->name, "IED1");
  EXPECT_EQ((*m)->devices[2]->inst, "");
}

// ---- Basic types -------------------------------------------------------------------

TEST(BuildModel, BasicTypesAndDefaults) {
  // Many basic types share one value kind: INT8 to INT128 and Enum all become a signed integer.
  // The width is therefore lost in the value and survives only in bType, which the loop below
  // compares separately.
  struct Case {
    std::string bType;
    std::string want;  // kind and default value
  } cases[] = {
      {"BOOLEAN", "boolean = false"},
      {"INT8", "integer = 0"},
      {"INT16", "integer = 0"},
      {"INT24", "integer = 0"},
      {"INT32", "integer = 0"},
      {"INT64", "integer = 0"},
      {"INT128", "integer = 0"},
      {"Enum", "integer = 0"},
      {"INT8U", "unsigned = 0"},
      {"INT16U", "unsigned = 0"},
      {"INT24U", "unsigned = 0"},
      {"INT32U", "unsigned = 0"},
      {"INT64U", "unsigned = 0"},
      {"FLOAT32", "float32 = 0"},
      {"FLOAT64", "float64 = 0"},
      {"Octet6", "octet-string = "},
      {"Octet16", "octet-string = "},
      {"Octet64", "octet-string = "},
      {"EntryID", "octet-string = "},
      {"VisString32", "visible-string = \"\""},
      {"VisString64", "visible-string = \"\""},
      {"VisString65", "visible-string = \"\""},
      {"VisString129", "visible-string = \"\""},
      {"VisString255", "visible-string = \"\""},
      {"ObjRef", "visible-string = \"\""},
      {"Currency", "visible-string = \"\""},
      {"Unicode255", "mms-string = \"\""},
      {"Timestamp", "utc-time = 1970-01-01T00:00:00Z"},
      // 1970 lies before the TimeOfDay epoch: the day count -5113 is kept in
      // 16 bits and reads back unsigned.
      {"EntryTime", "binary-time = 2149-06-07T00:00:00Z"},
      {"Quality", "bit-string = 0000000000000"},
      {"OptFlds", "bit-string = 0000000000"},
      {"TrgOps", "bit-string = 000000"},
      {"Check", "bit-string = 00"},
      {"Dbpos", "bit-string = 00"},
      {"Tcmd", "bit-string = 00"},
  };
  std::string das;
  // Each attribute carries its type in its name (aBOOLEAN, aINT8 and so on), so one document
  // covers the whole table and each row can still be looked up by itself.
  for (const auto& c : cases) das += "<DA name='a" + c.bType + "' fc='ST' bType='" + c.bType + "'/>";
  auto m = build(oneDO(das));
  ASSERT_TRUE(m) << m.error().Text();
  for (const auto& c : cases) {
    const auto& a = attr(**m, "IED1LD0/GGIO1.X.a" + c.bType);
    EXPECT_EQ(shown(a), c.want) << c.bType;
    EXPECT_EQ(a.bType, c.bType);
    // A count of 0 marks an attribute that is not an array.
    EXPECT_EQ(a.count, 0u);
  }
  // The exact octets of the two time defaults: quality 0, and 1970 as
  // MMS TimeOfDay (day -5113 in 16 bits).
  EXPECT_EQ(Hex(attr(**m, "IED1LD0/GGIO1.X.aTimestamp").value.Bytes()), "0000000000000000");
  // Four octets of milliseconds since midnight come first, then two octets of days. 65536 - 5113 =
  // 60423, which is 0xEC07, the last two octets here.
  EXPECT_EQ(Hex(attr(**m, "IED1LD0/GGIO1.X.aEntryTime").value.Bytes()), "00000000ec07");
  // Thirteen quality bits need two octets; the last three bits of the second are padding.
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.aQuality").value.Bytes().size(), 2u);

  // These are exact comparisons: "boolean" fails on its case and "Struct " on its trailing space,
  // unlike the fc attribute, which is trimmed and may be in lower case. The message quotes the
  // text unchanged, so the stray space can be seen.
  for (std::string_view bad : {"FLOAT16", "boolean", "", "Struct "}) {
    EXPECT_EQ(buildError(oneDO("<DA name='a' fc='ST' bType='" + std::string(bad) + "'/>")),
              std::string(kNode) + "DO X: DA a: unsupported bType " + Quote(bad));
  }
}

TEST(BuildModel, StructuresCarryTheFCAndNoTriggerOptions) {
  // The inputs vary on purpose: fc " st " must be trimmed and raised to ST, "dc" must become DC,
  // and dupd="1" must count as true just like "true". The Val inside mag is no number, so reading
  // it at all would fail the build.
  auto m = build(oneDO(R"(<DA name="mag" fc="MX" bType="Struct" type="AV" dchg="true" qchg="true" dupd="true">
                            <Val>ignored</Val></DA>
                          <DA name="stVal" fc=" st " bType="BOOLEAN" dchg="true"/>
                          <DA name="q" fc="ST" bType="Quality" qchg="true"/>
                          <DA name="cnt" fc="ST" bType="INT32" dupd="1"/>
                          <DA name="d" fc="dc" bType="VisString255"/>)",
                       R"(<DAType id="AV"><BDA name="f" bType="FLOAT32"><Val>1.5</Val></BDA>
                            <BDA name="i" bType="INT32"/></DAType>)"));
  ASSERT_TRUE(m) << m.error().Text();
  const auto& mag = attr(**m, "IED1LD0/GGIO1.X.mag");
  // A structure has no value of its own (its Vals are ignored); its members
  // carry its FC and raise no trigger of their own.
  EXPECT_EQ(shown(mag), "structure");
  EXPECT_EQ(mag.fc, FC::MX);
  // Each option is one bit and mag sets all three, so the expected value is their union. stVal, q
  // and cnt further down set a single option each, which would expose two options that were
  // swapped.
  EXPECT_EQ(mag.trgOps.bits, model::TrgOps::kDchg | model::TrgOps::kQchg | model::TrgOps::kDupd);
  // Guards the indexing below; the two members must also keep the order of the DAType, f before i.
  ASSERT_EQ(mag.children.size(), 2u);
  EXPECT_EQ(shown(mag.children[0]), "float32 = 1.5");
  EXPECT_EQ(mag.children[0].fc, FC::MX);
  EXPECT_EQ(mag.children[0].trgOps.bits, 0);
  EXPECT_EQ(mag.children[1].name, "i");
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.stVal").fc, FC::ST);
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.stVal").trgOps.bits, model::TrgOps::kDchg);
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.q").trgOps.bits, model::TrgOps::kQchg);
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.cnt").trgOps.bits, model::TrgOps::kDupd);
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.d").fc, FC::DC);
}

TEST(BuildModel, AttributesAndSubObjectsAreSeparateLists) {
  // The source order is a, s1, b, s2. The model splits it into the attributes a, b and the
  // sub-objects s1, s2, with the file's order kept inside each list; the interleaving itself is
  // not preserved.
  auto m = build(oneDO(R"(<DA name="a" fc="ST" bType="INT32"/><SDO name="s1" type="S"/>
                          <DA name="b" fc="MX" bType="INT32"/><SDO name="s2" type="S"/>)",
                       R"(<DOType id="S" cdc="SUB"><DA name="v" fc="CF" bType="INT8"/></DOType>)"));
  ASSERT_TRUE(m) << m.error().Text();
  const model::DataObject* x = node(**m, "IED1LD0", "GGIO1").Object("X");
  ASSERT_NE(x, nullptr);
  // The common data class comes from the DOType the object refers to, so X has "C" and its
  // sub-object s1 has "SUB".
  EXPECT_EQ(x->cdc, "C");
  ASSERT_EQ(x->attributes.size(), 2u);
  EXPECT_EQ(x->attributes[0].name, "a");
  EXPECT_EQ(x->attributes[1].name, "b");
  ASSERT_EQ(x->objects.size(), 2u);
  EXPECT_EQ(x->objects[0]->name, "s1");
  EXPECT_EQ(x->objects[0]->cdc, "SUB");
  EXPECT_EQ(x->objects[1]->name, "s2");
}

TEST(BuildModel, FunctionalConstraints) {
  // Spaces around the constraint are dropped and its case is ignored, but an inner space is not: "
  // S T" fails. The error quotes the original text with its leading space, not the trimmed form.
  struct Case {
    std::string fc;
    std::string err;  // empty: builds
  } cases[] = {
      {"ST", ""},
      {" mx ", ""},
      {"sg", ""},
      {"XX", "model: unknown functional constraint \"XX\""},
      {"", "model: unknown functional constraint \"\""},
      {" S T", "model: unknown functional constraint \" S T\""},
  };
  for (const auto& c : cases) {
    std::string xml = oneDO("<DA name='a' fc='" + c.fc + "' bType='INT32'/>");
    if (c.err.empty()) {
      auto m = build(xml);
      ASSERT_TRUE(m) << c.fc << ": " << m.error().Text();
      // The expected name is derived from the input the way the build should do it: " mx " is
      // trimmed to "mx" and raised to "MX".
      EXPECT_EQ(String(attr(**m, "IED1LD0/GGIO1.X.a").fc), ToUpper(TrimSpace(c.fc)));
    } else {
      EXPECT_EQ(buildError(xml), std::string(kNode) + "DO X: DA a: " + c.err);
    }
  }
}

// ---- Values ----------------------------------------------------------------------

TEST(BuildModel, TemplateValues) {
  // Each row is a Val on a template attribute. Range checks follow the value kind and not the
  // width in the type's name: INT8 takes 300, while INT64U refuses 4294967296 because unsigned
  // values are limited to 32 bits. A FLOAT32 of 0.1 reads back as 0.10000000149011612, the nearest
  // single precision number shown with double precision digits.
  struct Case {
    std::string bType;
    std::string val;
    std::string want;  // "kind = value", or the cause of the error
    // Says which reading of want applies, since an expected value and an error cause are both
    // plain strings. Rows that build leave it out.
    bool fails = false;
  } cases[] = {
      {"BOOLEAN", "true", "boolean = true"},
      {"BOOLEAN", "T", "boolean = true"},
      {"BOOLEAN", " False ", "boolean = false"},
      {"BOOLEAN", "0", "boolean = false"},
      {"BOOLEAN", "yes", "parsing \"yes\": invalid syntax", true},
      {"BOOLEAN", "", "parsing \"\": invalid syntax", true},
      // Bit strings: bit 0 first, missing bits clear, at most the bit length.
      {"Dbpos", "10", "bit-string = 10"},
      {"Dbpos", "1", "bit-string = 10"},
      {"Dbpos", "01", "bit-string = 01"},
      {"Dbpos", "", "bit-string = 00"},
      {"Dbpos", "100", "expected a 2-bit binary string", true},
      {"Dbpos", "12", "expected a 2-bit binary string", true},
      {"Quality", "0010000000001", "bit-string = 0010000000001"},
      {"Quality", "00000000000000", "expected a 13-bit binary string", true},
      {"TrgOps", "111111", "bit-string = 111111"},
      {"OptFlds", " 01 ", "bit-string = 0100000000"},
      {"Check", "x", "expected a 2-bit binary string", true},
      // Integers of every width take any 64-bit number.
      {"INT32", "-5", "integer = -5"},
      {"INT8", "300", "integer = 300"},
      {"INT64", "+7", "integer = 7"},
      {"INT64", "-9223372036854775808", "integer = -9223372036854775808"},
      {"INT64", "9223372036854775808", "parsing \"9223372036854775808\": value out of range", true},
      {"INT32", "1.5", "parsing \"1.5\": invalid syntax", true},
      // Unsigned ones fit 32 bits, INT64U too.
      {"INT32U", "4294967295", "unsigned = 4294967295"},
      {"INT8U", "300", "unsigned = 300"},
      {"INT32U", "4294967296", "parsing \"4294967296\": value out of range", true},
      {"INT64U", "4294967296", "parsing \"4294967296\": value out of range", true},
      {"INT16U", "-1", "parsing \"-1\": invalid syntax", true},
      {"FLOAT32", "0.1", "float32 = 0.10000000149011612"},
      {"FLOAT32", "-1.5e3", "float32 = -1500"},
      {"FLOAT32", "1e39", "parsing \"1e39\": value out of range", true},
      {"FLOAT64", "0.1", "float64 = 0.1"},
      {"FLOAT64", "abc", "parsing \"abc\": invalid syntax", true},
      {"Octet64", "01aB", "octet-string = 01ab"},
      {"Octet6", "", "octet-string = "},
      {"Octet16", "0g", "invalid hexadecimal digit \"g\"", true},
      {"EntryID", "abc", "odd length hexadecimal text", true},
      {"VisString255", "  two  words  ", "visible-string = \"two  words\""},
      {"ObjRef", "IED1LD0/LLN0", "visible-string = \"IED1LD0/LLN0\""},
      {"Unicode255", "Gr\xC3\xBC\xC3\x9F" "e", "mms-string = \"Gr\xC3\xBC\xC3\x9F" "e\""},
      {"Timestamp", "2024-03-01T08:15:30.25Z", "utc-time = 2024-03-01T08:15:30.25Z"},
      {"Timestamp", "2024-03-01T10:15:30+02:00", "utc-time = 2024-03-01T08:15:30Z"},
      {"Timestamp", "2024-03-01", "cannot parse \"2024-03-01\" as an RFC 3339 time", true},
      {"EntryTime", "2024-01-01T00:00:00Z", "cannot apply Val to kind binary-time", true},
      {"EntryTime", "", "cannot apply Val to kind binary-time", true},
  };
  for (const auto& c : cases) {
    std::string xml = oneDO("<DA name='a' fc='ST' bType='" + c.bType + "'><Val>" + c.val + "</Val></DA>");
    if (c.fails) {
      // The full message names the trimmed text, the attribute and its bType before the cause. For
      // Dbpos with "100" it ends in: DA a: value "100" for a (Dbpos): expected a 2-bit binary
      // string.
      EXPECT_EQ(buildError(xml), std::string(kNode) + "DO X: DA a: value " + Quote(TrimSpace(c.val)) + " for a (" +
                                     c.bType + "): " + c.want)
          << c.bType << " " << c.val;
      continue;
    }
    auto m = build(xml);
    ASSERT_TRUE(m) << c.bType << " " << c.val << ": " << m.error().Text();
    EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.a")), c.want) << c.bType << " " << c.val;
  }
}

TEST(BuildModel, TimestampValuesCarryQualityZero) {
  auto m = build(oneDO("<DA name='t' fc='ST' bType='Timestamp'><Val>1970-01-01T00:00:00.5Z</Val></DA>"));
  ASSERT_TRUE(m) << m.error().Text();
  // Four octets of seconds, three of binary fraction, one of quality. Half a second is half of
  // 2^24, or 0x800000, so the fraction reads 800000 and the final 00 is the quality.
  EXPECT_EQ(Hex(attr(**m, "IED1LD0/GGIO1.X.t").value.Bytes()), "0000000080000000");
}

TEST(BuildModel, OnlyTheFirstValCounts) {
  // Position decides, not sGroup. In a, the second Val is "x", which is no integer, so a build
  // that looked at it would fail. In b, the template gives 6 because that Val comes first,
  // although it is for group 2; the DAI then replaces it with its own first Val, 8, and leaves
  // "bad" unread.
  auto m = build(oneDO(R"(<DA name="a" fc="SG" bType="INT32"><Val sGroup="1">5</Val><Val sGroup="2">x</Val></DA>
                          <DA name="b" fc="SG" bType="INT32"><Val sGroup="2">6</Val><Val sGroup="1">7</Val></DA>)",
                       "",
                       R"(<DOI name="X"><DAI name="b"><Val sGroup="1">8</Val><Val>bad</Val></DAI></DOI>)"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.a")), "integer = 5");
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.b")), "integer = 8");
}

TEST(BuildModel, Enumerations) {
  // Literals are stored without the spaces around them, so "  zero  " matches "zero". K lists "on"
  // twice, with 1 and 7, to show that the first one wins, and Other gives the same text another
  // number to show that only the named enumeration is searched.
  std::string enums = R"(<EnumType id="K"><EnumVal ord="0">  zero  </EnumVal><EnumVal ord="1">on</EnumVal>
                           <EnumVal ord="7">on</EnumVal><EnumVal ord="-1">minus</EnumVal></EnumType>
                         <EnumType id="Other"><EnumVal ord="9">on</EnumVal></EnumType>)";
  // A type that names no enumeration is not an error by itself: with "Missing", the number 3
  // builds and only the literal "on" fails, because there is nothing to look it up in. Literals
  // compare by case, so "On" is unknown in K.
  struct Case {
    std::string type;
    std::string val;
    std::string want;  // the number, or the error cause
  } cases[] = {
      {"K", "on", "1"},  // the first EnumVal of that text
      {"K", "  zero ", "0"},
      {"K", "minus", "-1"},
      {"K", "4", "4"},  // a number is taken without looking at the enumeration
      {"K", "-12", "-12"},
      {"Other", "on", "9"},
      {"Missing", "3", "3"},
      {"Missing", "on", "unknown enum literal"},
      {"K", "off", "unknown enum literal"},
      {"K", "On", "unknown enum literal"},
      {"", "on", "unknown enum literal"},
  };
  for (const auto& c : cases) {
    std::string xml =
        oneDO("<DA name='e' fc='ST' bType='Enum' type='" + c.type + "'><Val>" + c.val + "</Val></DA>", enums);
    auto m = build(xml);
    // The want text doubles as the switch between the two checks. On this path the document is
    // built a second time by buildError; the result m from above goes unused.
    if (c.want == "unknown enum literal") {
      EXPECT_EQ(buildError(xml), std::string(kNode) + "DO X: DA e: value " + Quote(TrimSpace(c.val)) +
                                     " for e (Enum): unknown enum literal");
      continue;
    }
    ASSERT_TRUE(m) << c.type << " " << c.val << ": " << m.error().Text();
    EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.e")), "integer = " + c.want) << c.type << " " << c.val;
  }
}

TEST(BuildModel, InstanceValuesUseTheEnumerationOfTheirOwnTemplate) {
  // The same literal means different numbers in two enumerations; DAIs on
  // attributes, on members of structures and on sub-objects each use the
  // enumeration their template element names.
  auto m = build(oneDO(R"(<DA name="a" fc="ST" bType="Enum" type="E1"/>
                          <DA name="b" fc="ST" bType="Enum" type="E2"/>
                          <DA name="s" fc="ST" bType="Struct" type="S"/>
                          <SDO name="sub" type="Sub"/>)",
                       R"(<DAType id="S"><BDA name="x" bType="INT8"/><BDA name="e" bType="Enum" type="E2"/></DAType>
                          <DOType id="Sub" cdc="ENS"><DA name="e" fc="ST" bType="Enum" type="E1"/></DOType>
                          <EnumType id="E1"><EnumVal ord="1">on</EnumVal></EnumType>
                          <EnumType id="E2"><EnumVal ord="5">off</EnumVal><EnumVal ord="2">on</EnumVal></EnumType>)",
                       R"(<DOI name="X"><DAI name="a"><Val>on</Val></DAI><DAI name="b"><Val>on</Val></DAI>
                            <SDI name="s"><DAI name="e"><Val>on</Val></DAI></SDI>
                            <SDI name="sub"><DAI name="e"><Val>on</Val></DAI></SDI></DOI>)"));
  ASSERT_TRUE(m) << m.error().Text();
  // The literal "on" is 1 in E1 and 2 in E2. E2 lists "off" first, so a lookup that went by
  // position, or one that reused the enumeration of the previous attribute, would give another
  // number in at least one of these four lines.
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.a")), "integer = 1");
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.b")), "integer = 2");
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.s.e")), "integer = 2");
  EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.sub.e")), "integer = 1");
}

// What the server needs to refuse writes: the valKind of DA, BDA and DAI
// (an instance's overrides its template's, a member without one takes its
// attribute's) and the enumeration of every Enum attribute.
TEST(BuildModel, ValKindsAndEnumerationsAreKept) {
  // The values compare exactly, so "ro" is not RO and counts as not given. The DAI of s.x sets
  // only that member: the structure s keeps Conf. For byDAI the instance's Set replaces the
  // template's Spec.
  auto m = build(oneDO(R"(<DA name="plain" fc="CF" bType="INT32"/>
                          <DA name="ro" fc="CF" bType="INT32" valKind="RO"/>
                          <DA name="set" fc="CF" bType="INT32" valKind="Set"/>
                          <DA name="odd" fc="CF" bType="INT32" valKind="ro"/>
                          <DA name="s" fc="SP" bType="Struct" type="S" valKind="Conf"/>
                          <DA name="byDAI" fc="CF" bType="INT32" valKind="Spec"/>
                          <DA name="e" fc="ST" bType="Enum" type="E"/>
                          <DA name="noEnum" fc="ST" bType="Enum" type="Missing"/>)",
                       R"(<DAType id="S"><BDA name="x" bType="INT8"/><BDA name="y" bType="INT8" valKind="RO"/></DAType>
                          <EnumType id="E"><EnumVal ord="1"> on </EnumVal><EnumVal ord="5">off</EnumVal></EnumType>)",
                       R"(<DOI name="X"><DAI name="byDAI" valKind="Set"/><SDI name="s"><DAI name="x" valKind="RO"/></SDI></DOI>)"));
  ASSERT_TRUE(m) << m.error().Text();
  using model::ValKind;
  struct Case {
    std::string ref;
    ValKind want;
  } cases[] = {
      {"IED1LD0/GGIO1.X.plain", ValKind::Unset}, {"IED1LD0/GGIO1.X.ro", ValKind::RO},
      {"IED1LD0/GGIO1.X.set", ValKind::Set},     {"IED1LD0/GGIO1.X.odd", ValKind::Unset},
      {"IED1LD0/GGIO1.X.s", ValKind::Conf},      {"IED1LD0/GGIO1.X.s.x", ValKind::RO},
      {"IED1LD0/GGIO1.X.s.y", ValKind::RO},      {"IED1LD0/GGIO1.X.byDAI", ValKind::Set},
  };
  for (const auto& c : cases) EXPECT_EQ(attr(**m, c.ref).valKind, c.want) << c.ref;

  const model::DataAttribute& e = attr(**m, "IED1LD0/GGIO1.X.e");
  // Fatal, since the pointer is dereferenced next. It is null for an attribute that is no Enum and
  // for one whose type names an enumeration the file does not have, so code that uses it has to
  // allow for null.
  ASSERT_NE(e.enumType, nullptr);
  EXPECT_EQ(e.enumType->id, "E");
  // Pairs of number and literal in file order, with the spaces around " on " removed.
  EXPECT_EQ(e.enumType->values,
            (std::vector<std::pair<int64_t, std::string>>{{1, "on"}, {5, "off"}}));
  // Has goes by the listed numbers and not by a range: 2 lies between 1 and 5 and is still not a
  // member.
  EXPECT_TRUE(e.enumType->Has(5));
  EXPECT_FALSE(e.enumType->Has(2));
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.noEnum").enumType, nullptr);
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.plain").enumType, nullptr);
}

// The fixture of controls: each object keeps its common data class, control
// model, time-outs and limits, the CO structures their members in order, and
// a double point its 2-bit position.
TEST(BuildModel, ControlsFixture) {
  auto m = load("scl/controls.icd");
  ASSERT_NE(m, nullptr);
  // A row is one controllable object with the value of its ctlModel and the members of its Oper.
  // Member order is part of the check because the members of an MMS structure are told apart by
  // position: INCSO2 has operTm second, which shifts each member after it.
  struct Case {
    std::string object, cdc;
    int64_t ctlModel;
    std::vector<std::string> oper;  // members of Oper; empty: none
  };
  const std::vector<std::string> plain = {"ctlVal", "origin", "ctlNum", "T", "Test", "Check"};
  const std::vector<Case> cases = {
      {"GGIO1.SPCSO1", "SPC", 1, plain},
      {"GGIO1.SPCSO2", "SPC", 2, plain},
      {"GGIO1.SPCSO4", "SPC", 4, plain},
      {"GGIO1.SPCSO5", "SPC", 0, {}},
      {"GGIO1.DPCSO2", "DPC", 4, plain},
      {"GGIO1.INCSO1", "INC", 3, plain},
      {"GGIO1.INCSO2", "INC", 3, {"ctlVal", "operTm", "origin", "ctlNum", "T", "Test", "Check"}},
      {"GGIO1.APCSO1", "APC", 3, plain},
      {"GGIO1.BSCSO1", "BSC", 1, plain},
      {"LLN0.Mod", "ENC", 1, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    const model::ObjectReference ref("CTL1LD0/" + c.object);
    auto found = m->Lookup(ref, FC::None);
    // Fatal, because found.object is read on the next line and is meaningful only when the
    // reference led to a data object.
    ASSERT_EQ(found.kind, model::NodeKind::Object);
    EXPECT_EQ(found.object->cdc, c.cdc);
    EXPECT_EQ(attr(*m, ref.Child("ctlModel").String(), FC::CF).value, mms::Value::NewInt64(c.ctlModel));
    // A null pointer is a valid answer here. SPCSO5 has no Oper, so members stays empty and equals
    // the empty list of its row; using attr instead would fail the test for it.
    const model::DataAttribute* oper = m->Attribute(ref.Child("Oper"), FC::CO);
    std::vector<std::string> members;
    if (oper != nullptr) {
      for (const auto& x : oper->children) members.push_back(x.name);
    }
    EXPECT_EQ(members, c.oper);
  }
  // Comparing whole values covers the kind as well as the number: the two time-outs are unsigned,
  // while ctlModel and minVal are signed integers.
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.SPCSO4.sboTimeout", FC::CF).value, mms::Value::NewUint32(5000));
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.INCSO1.operTimeout", FC::CF).value, mms::Value::NewUint32(2000));
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.BSCSO1.minVal", FC::CF).value, mms::Value::NewInt64(-2));
  // Three outcomes of valKind from one file: Set, not given, and RO. Not given stays a state of
  // its own, so the server can tell it from a kind that was chosen.
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.SPCSO1.ctlModel", FC::CF).valKind, model::ValKind::Set);
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.SPCSO3.ctlModel", FC::CF).valKind, model::ValKind::Unset);
  EXPECT_EQ(attr(*m, "CTL1LD0/GGIO1.AnIn1.zeroDb", FC::CF).valKind, model::ValKind::RO);
  const model::DataAttribute& dbpos = attr(*m, "CTL1LD0/GGIO1.DPCSO1.stVal", FC::ST);
  EXPECT_EQ(dbpos.bType, "Dbpos");
  EXPECT_EQ(dbpos.value, model::TwoBitValue(static_cast<uint8_t>(model::Dbpos::Off)));
  const model::DataAttribute& tcmd = attr(*m, "CTL1LD0/GGIO1.BSCSO1.Oper.ctlVal", FC::CO);
  // The control value of a step command is a bit string of two bits, not an integer, and it keeps
  // that length without an instance value.
  EXPECT_EQ(tcmd.value.BitLen(), 2u);
}

TEST(BuildModel, EnumsFixture) {
  auto m = load("scl/enums.icd");
  ASSERT_NE(m, nullptr);
  // Each row is one way to write an enumeration value. The results are signed, so -1 and -2 have
  // to come through unchanged.
  struct Case {
    std::string da;
    int64_t want;
  } cases[] = {{"byName", 1},   {"byNameSpaced", 7}, {"trimmedOrd", 0}, {"negative", -1},
               {"byNumber", -2}, {"noType", 3},       {"ctlModel", 4}};
  for (const auto& c : cases) {
    const auto& a = attr(*m, "ENUMLD0/GGIO1.E." + c.da);
    // Int64() below is meaningful only for an integer value, so a wrong kind is reported here
    // under the attribute's name.
    EXPECT_EQ(a.kind, mms::Type::Integer) << c.da;
    EXPECT_EQ(a.value.Int64(), c.want) << c.da;
  }
}

// ---- Instance values -----------------------------------------------------------------

constexpr std::string_view kPosType = R"(
  <DA name="Oper" fc="CO" bType="Struct" type="Oper"/>
  <DA name="stVal" fc="ST" bType="Dbpos"/>
  <DA name="ctlModel" fc="CF" bType="Enum" type="CtlModelKind"><Val>status-only</Val></DA>
  <DA name="sboTimeout" fc="CF" bType="INT32U"><Val>100</Val></DA>
  <DA name="setMag" fc="SG" bType="INT32"/>
  <DA name="setMag" fc="SE" bType="INT32"/>
  <DA name="both" fc="ST" bType="Struct" type="Both"/>
  <SDO name="both" type="Sub"/>
  <SDO name="phsA" type="Sub"/>)";
// The types behind kPosType. Sub and Both each have something called i, so the path X.both.i fits
// the sub-object and the structure alike, which lets the tests see which one is taken. Oper nests
// the structure Orig and the array arr, giving two levels to descend and an array member to fill.
constexpr std::string_view kPosTemplates = R"(
  <DOType id="Sub" cdc="CMV"><DA name="mag" fc="MX" bType="Struct" type="AV"/><DA name="i" fc="MX" bType="INT32"/></DOType>
  <DAType id="AV"><BDA name="f" bType="FLOAT32"/></DAType>
  <DAType id="Both"><BDA name="i" bType="INT32"/></DAType>
  <DAType id="Oper"><BDA name="ctlVal" bType="BOOLEAN"/><BDA name="origin" bType="Struct" type="Orig"/>
    <BDA name="arr" bType="INT8" count="2"/></DAType>
  <DAType id="Orig"><BDA name="orCat" bType="Enum" type="OrCat"/><BDA name="orIdent" bType="Octet64"/></DAType>
  <EnumType id="CtlModelKind"><EnumVal ord="0">status-only</EnumVal><EnumVal ord="4">sbo-with-enhanced-security</EnumVal></EnumType>
  <EnumType id="OrCat"><EnumVal ord="2">station-control</EnumVal></EnumType>)";

// Object X with the types above and doi as its instance data. Without any instance value ctlModel
// is 0 (status-only) and sboTimeout is 100, so a test can tell a template value that was kept from
// one that was replaced.
std::string posDoc(std::string_view doi) { return oneDO(kPosType, kPosTemplates, doi); }

TEST(BuildModel, InstanceValuesLandWhereTheyName) {
  // A DAI names an attribute or member at the current level; an SDI goes one level down, through a
  // sub-object or a structure alike. The value 1.25 takes the path X, then phsA (a sub-object),
  // then mag (a structure), then f.
  auto m = build(posDoc(R"(
    <DOI name="X" desc="x">
      <DAI name="stVal"><Val>10</Val></DAI>
      <DAI name="ctlModel"><Val>sbo-with-enhanced-security</Val></DAI>
      <DAI name="sboTimeout"/>
      <DAI name="setMag"><Val>3</Val></DAI>
      <SDI name="Oper">
        <DAI name="ctlVal"><Val>true</Val></DAI>
        <SDI name="origin"><DAI name="orCat"><Val>station-control</Val></DAI><DAI name="orIdent"><Val>0a0B</Val></DAI></SDI>
      </SDI>
      <SDI name="phsA"><SDI name="mag"><DAI name="f"><Val>1.25</Val></DAI></SDI><DAI name="i"><Val>-4</Val></DAI></SDI>
      <SDI name="both"><DAI name="i"><Val>9</Val></DAI></SDI>
    </DOI>)"));
  ASSERT_TRUE(m) << m.error().Text();
  const model::Model& mm = **m;
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.stVal")), "bit-string = 10");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.ctlModel")), "integer = 4");
  // A DAI without Val changes nothing.
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.sboTimeout")), "unsigned = 100");
  // The first attribute of the name takes the value, whatever its FC.
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.setMag", FC::SG)), "integer = 3");
  // The second setMag keeps the default 0: one DAI sets one attribute and does not spread to
  // others of the same name.
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.setMag", FC::SE)), "integer = 0");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.Oper.ctlVal")), "boolean = true");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.Oper.origin.orCat")), "integer = 2");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.Oper.origin.orIdent")), "octet-string = 0a0b");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.phsA.mag.f")), "float32 = 1.25");
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.phsA.i")), "integer = -4");
  // A sub-object wins over an attribute of the same name.
  EXPECT_EQ(shown(attr(mm, "IED1LD0/GGIO1.X.both.i")), "integer = 9");
  const model::DataObject* x = node(mm, "IED1LD0", "GGIO1").Object("X");
  ASSERT_NE(x, nullptr);
  // A path lookup of both.i leads to the sub-object, so the structure of that name is reached
  // through the object's own attribute list. Its member still has the default, which proves that
  // the 9 went to one place only.
  EXPECT_EQ(shown(x->Attribute("both")->children.at(0)), "integer = 0");
}

TEST(BuildModel, InstanceValueErrors) {
  struct Case {
    // Names are checked even when there is nothing to apply: an empty DOI and a DAI without a Val
    // still fail when nothing matches. Each SDI adds its name to the prefix, so "7x" for orCat is
    // reported under DOI X: SDI Oper: SDI origin. Inside an object the text says "no matching DA",
    // inside a structure "no matching member".
    std::string doi;
    std::string err;  // after kNode
  } cases[] = {
      {"<DOI name='Pos'/>", "DOI \"Pos\" has no matching DO in type \"T\""},
      {"<DOI name='x'/>", "DOI \"x\" has no matching DO in type \"T\""},
      {"<DOI name='X'><DAI name='stval'><Val>1</Val></DAI></DOI>", "DOI X: DAI \"stval\" has no matching DA"},
      // Only the object's own attributes: a member of a structure is not one.
      {"<DOI name='X'><DAI name='ctlVal'/></DOI>", "DOI X: DAI \"ctlVal\" has no matching DA"},
      {"<DOI name='X'><SDI name='origin'/></DOI>", "DOI X: SDI \"origin\" matches neither an SDO nor a DA"},
      {"<DOI name='X'><DAI name='stVal'><Val>100</Val></DAI></DOI>",
       "DOI X: value \"100\" for stVal (Dbpos): expected a 2-bit binary string"},
      {"<DOI name='X'><DAI name='ctlModel'><Val> sbo </Val></DAI></DOI>",
       "DOI X: value \"sbo\" for ctlModel (Enum): unknown enum literal"},
      {"<DOI name='X'><SDI name='Oper'><DAI name='ctlval'><Val>1</Val></DAI></SDI></DOI>",
       "DOI X: SDI Oper: DAI \"ctlval\" has no matching member"},
      {"<DOI name='X'><SDI name='Oper'><SDI name='orign'/></SDI></DOI>",
       "DOI X: SDI Oper: SDI \"orign\" has no matching member"},
      {"<DOI name='X'><SDI name='Oper'><SDI name='origin'><SDI name='deeper'/></SDI></SDI></DOI>",
       "DOI X: SDI Oper: SDI origin: SDI \"deeper\" has no matching member"},
      {"<DOI name='X'><SDI name='Oper'><SDI name='origin'><DAI name='orCat'><Val>7x</Val></DAI></SDI></SDI></DOI>",
       "DOI X: SDI Oper: SDI origin: value \"7x\" for orCat (Enum): unknown enum literal"},
      // A basic attribute has no members.
      {"<DOI name='X'><SDI name='stVal'><DAI name='x'/></SDI></DOI>", "DOI X: SDI stVal: DAI \"x\" has no matching member"},
      {"<DOI name='X'><SDI name='phsA'><DAI name='f'><Val>1</Val></DAI></SDI></DOI>",
       "DOI X: SDI phsA: DAI \"f\" has no matching DA"},
      {"<DOI name='X'><SDI name='phsA'><SDI name='mag'><DAI name='f'><Val>x</Val></DAI></SDI></SDI></DOI>",
       "DOI X: SDI phsA: SDI mag: value \"x\" for f (FLOAT32): parsing \"x\": invalid syntax"},
      // A structure takes no value (an array of a basic type fills its
      // elements with one: ArraysTakeAnInstanceValueInEveryElement).
      {"<DOI name='X'><DAI name='Oper'><Val>1</Val></DAI></DOI>",
       "DOI X: value \"1\" for Oper (Struct): cannot apply Val to kind structure"},
      {"<DOI name='X'><SDI name='Oper'><DAI name='arr'><Val>x</Val></DAI></SDI></DOI>",
       "DOI X: SDI Oper: value \"x\" for arr (INT8): parsing \"x\": invalid syntax"},
      // DAIs are applied before SDIs, whatever the order in the file.
      {"<DOI name='X'><SDI name='nope'/><DAI name='nada'/></DOI>", "DOI X: DAI \"nada\" has no matching DA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildError(posDoc(c.doi)), std::string(kNode) + c.err) << c.doi;
  }
}

TEST(BuildModel, InstancesOfOneTypeAreIndependent) {
  // Two nodes of one type, two objects of one DOType, and the same DOType
  // used as a sub-object: a value set on one instance shows on no other.
  auto m = build(R"(<SCL><IED name="I"><AccessPoint name="A"><Server><LDevice inst="L">
      <LN lnClass="GGIO" inst="1" lnType="T">
        <DOI name="A"><DAI name="v"><Val>1</Val></DAI><SDI name="s"><DAI name="f"><Val>2</Val></DAI></SDI></DOI>
        <DOI name="C"><SDI name="sub"><DAI name="v"><Val>3</Val></DAI></SDI></DOI>
      </LN>
      <LN lnClass="GGIO" inst="2" lnType="T"/>
    </LDevice></Server></AccessPoint></IED><DataTypeTemplates>
      <LNodeType id="T" lnClass="GGIO"><DO name="A" type="D"/><DO name="B" type="D"/><DO name="C" type="W"/></LNodeType>
      <DOType id="D" cdc="X"><DA name="v" fc="ST" bType="INT32"><Val>7</Val></DA>
        <DA name="s" fc="MX" bType="Struct" type="S"/><DA name="arr" fc="MX" bType="INT8" count="2"/></DOType>
      <DOType id="W" cdc="Y"><SDO name="sub" type="D"/></DOType>
      <DAType id="S"><BDA name="f" bType="FLOAT32"/></DAType>
    </DataTypeTemplates></SCL>)");
  ASSERT_TRUE(m) << m.error().Text();
  // Object A of GGIO1 sets v to 1, and C.sub, which uses the same DOType D, sets it to 3. Wherever
  // nothing was set, the template's 7 must still show, in B of the same node and in A and C of the
  // other node.
  struct Case {
    std::string ref;
    std::string want;
  } cases[] = {
      {"IL/GGIO1.A.v", "integer = 1"},      {"IL/GGIO1.A.s.f", "float32 = 2"}, {"IL/GGIO1.B.v", "integer = 7"},
      {"IL/GGIO1.B.s.f", "float32 = 0"},    {"IL/GGIO1.C.sub.v", "integer = 3"}, {"IL/GGIO1.C.sub.s.f", "float32 = 0"},
      {"IL/GGIO2.A.v", "integer = 7"},      {"IL/GGIO2.A.s.f", "float32 = 0"}, {"IL/GGIO2.C.sub.v", "integer = 7"},
      {"IL/GGIO2.B.arr", "array = [0, 0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(attr(**m, c.ref)), c.want) << c.ref;
  // Changing a value of one instance in the model leaves the others alone.
  model::Model& mm = **m;
  // Changes the finished model through a mutable pointer. If instances of a type shared their
  // attributes, the new integer would show up in the arrays checked below.
  mm.Attribute(model::ObjectReference("IL/GGIO1.B.arr"), FC::None)->value = mms::Value::NewInt64(5);
  EXPECT_EQ(shown(attr(mm, "IL/GGIO2.B.arr")), "array = [0, 0]");
  EXPECT_EQ(shown(attr(mm, "IL/GGIO1.A.arr")), "array = [0, 0]");
}

// ---- Templates ---------------------------------------------------------------------

TEST(BuildModel, TemplateErrors) {
  // Each file fails for one reason, and the message leads to it from the outside in: node, object,
  // attribute, cause. Build errors carry no file name; that appears only when opening or parsing
  // fails, as the LoadModel test shows.
  struct Case {
    std::string file;
    std::string err;
  } cases[] = {
      {"scl/no_templates.scd", "scl: NOTPLD0/LLN0: LNodeType \"NoTp_LLN0\" not found"},
      {"scl/bad_missing_dotype.icd", "scl: BADLD0/CSWI1: DO Pos: DOType \"B_DPC_v2\" not found"},
      {"scl/bad_missing_datype.icd", "scl: BADLD0/CSWI1: DO Pos: DA Oper: DAType \"B_Oper_v2\" not found"},
      {"scl/bad_btype.icd", "scl: BADLD0/CSWI1: DO Pos: DA opCnt: unsupported bType \"FLOAT16\""},
      {"scl/bad_fc.icd", "scl: BADLD0/CSWI1: DO Pos: DA stVal: model: unknown functional constraint \"XX\""},
      {"scl/bad_doi.icd", "scl: BADLD0/CSWI1: DOI \"Position\" has no matching DO in type \"B_CSWI\""},
      {"scl/bad_dai.icd", "scl: BADLD0/CSWI1: DOI Pos: DAI \"ctlModell\" has no matching DA"},
      {"scl/bad_sdi.icd", "scl: BADLD0/CSWI1: DOI Pos: SDI \"origin\" matches neither an SDO nor a DA"},
      {"scl/bad_dbpos.icd",
       "scl: BADLD0/CSWI1: DOI Pos: value \"100\" for stVal (Dbpos): expected a 2-bit binary string"},
      {"scl/bad_enum_literal.icd",
       "scl: BADLD0/CSWI1: DOI Pos: value \"sbo-with-extra-security\" for ctlModel (Enum): unknown enum literal"},
      {"scl/bad_int32u.icd",
       "scl: BADLD0/CSWI1: DOI Pos: value \"4294967296\" for sboTimeout (INT32U): parsing \"4294967296\": value out of "
       "range"},
      {"scl/bad_entrytime.icd",
       "scl: BADLD0/CSWI1: DOI Pos: value \"2024-01-01T00:00:00Z\" for opTm (EntryTime): cannot apply Val to kind "
       "binary-time"},
      {"scl/bad_fcda.icd", "scl: BADLD0/LLN0: dataset DS: model: reference \"BADLD0/.Pos\" has empty component"},
  };
  for (const auto& c : cases) {
    // Not done with load, which would record a failure for the very errors this loop expects.
    auto m = LoadModel(kTestData + c.file);
    EXPECT_EQ(m ? std::string("<built>") : m.error().Text(), c.err) << c.file;
  }
  // Inline: a missing DOType of a sub-object names its path.
  EXPECT_EQ(buildError(oneDO("<SDO name='s' type='Nope'/>")), std::string(kNode) + "DO X: SDO s: DOType \"Nope\" not found");
  // The failing type is named by the innermost element, with the whole path in front of it: DA a,
  // then BDA b, then the DAType that is absent.
  EXPECT_EQ(buildError(oneDO("<DA name='a' fc='ST' bType='Struct' type='S'/>",
                             "<DAType id='S'><BDA name='b' bType='Struct' type='Nope'/></DAType>")),
            std::string(kNode) + "DO X: DA a: BDA b: DAType \"Nope\" not found");
  EXPECT_EQ(buildError(oneDO("<DA name='a' fc='ST' bType='Struct' type='S'/>",
                             "<DAType id='S'><BDA name='b' bType='INT9'/></DAType>")),
            std::string(kNode) + "DO X: DA a: BDA b: unsupported bType \"INT9\"");
}

TEST(BuildModel, CollectErrorsGoesOnAndGivesEveryNodesErrorWithItsLine) {
  // bad_doi.icd with a second failing node (line 23) and a good one after it.
  std::string xml = readFile(kTestData + "scl/bad_doi.icd");
  // The spaces and the line break are part of the search text, so the insertion starts at the
  // beginning of a line. The first match is the end of the failing node CSWI1.
  const std::string end = "          </LN>\n";
  const size_t at = xml.find(end);
  ASSERT_NE(at, std::string::npos);
  xml.insert(at + end.size(),
             "          <LN lnClass=\"CSWI\" inst=\"2\" lnType=\"NOPE\"/>\n"
             "          <LN lnClass=\"CSWI\" inst=\"3\" lnType=\"B_CSWI\"/>\n");
  const std::string first = "scl: BADLD0/CSWI1: DOI \"Position\" has no matching DO in type \"B_CSWI\"";
  // Without the option the build ends at the first.
  EXPECT_EQ(buildError(xml), first);
  std::vector<NodeError> errors;
  // The option takes the address of the caller's vector, which must outlive the build. Collecting
  // changes how far the build goes, not its result: it still fails, and still with the first
  // error.
  EXPECT_EQ(buildError(xml, {.errors = &errors}), first);
  // Exactly two: the third node, of the valid type B_CSWI, adds no entry although it follows two
  // failures. The size is checked fatally because both entries are indexed below.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].err.Text(), first);
  EXPECT_EQ(errors[0].line, 18);
  EXPECT_EQ(errors[1].err.Text(), "scl: BADLD0/CSWI2: LNodeType \"NOPE\" not found");
  EXPECT_EQ(errors[1].line, 23);
  // A file that builds leaves the list empty.
  std::vector<NodeError> none;
  EXPECT_NE(load("simpleIO_direct_control.cid", {.errors = &none}), nullptr);
  EXPECT_TRUE(none.empty());
}

TEST(BuildModel, LaterTemplatesOfOneIdWin) {
  auto m = load("scl/duplicate_ids.icd");
  ASSERT_NE(m, nullptr);
  const model::DataObject* ind = node(*m, "DUPLD0", "GGIO1").Object("Ind1");
  ASSERT_NE(ind, nullptr);
  EXPECT_EQ(ind->cdc, "SPS");
  // The later definition replaces the earlier one as a whole. If the two were merged, the
  // attribute "old" would still be found.
  EXPECT_EQ(ind->Attribute("old"), nullptr);
  EXPECT_EQ(shown(attr(*m, "DUPLD0/GGIO1.Ind1.stVal")), "boolean = true");
  EXPECT_EQ(shown(attr(*m, "DUPLD0/GGIO1.Mode.stVal")), "integer = 2");
}

TEST(BuildModel, NestingLimits) {
  auto m = load("scl/deep_nesting.icd");
  ASSERT_NE(m, nullptr);
  std::string sdo = "DEEPLD0/GGIO1.Deep";
  // Builds the path Deep.sub1.sub2 and so on to sub16, the deepest chain of sub-objects that is
  // accepted; one more level is the failing file below.
  for (int i = 1; i <= 16; ++i) sdo += ".sub" + std::to_string(i);
  EXPECT_EQ(shown(attr(*m, sdo + ".stVal")), "boolean = true");
  std::string bda = "DEEPLD0/GGIO1.DeepDA.st";
  // Fifteen structures n1 to n15 and the leaf f make sixteen levels of members under st. The
  // failing file has n1 to n16, which puts f on the seventeenth.
  for (int i = 1; i <= 15; ++i) bda += ".n" + std::to_string(i);
  EXPECT_EQ(shown(attr(*m, bda + ".f")), "float32 = 1.5");

  std::string want = "scl: DEEPLD0/GGIO1: DO Deep: ";
  // The error path lists all seventeen sub-objects, the refused one included, and then quotes the
  // DOType that was not entered. The message for attributes further down quotes the attribute's
  // name instead.
  for (int i = 1; i <= 17; ++i) want += "SDO sub" + std::to_string(i) + ": ";
  auto bad = LoadModel(kTestData + "scl/deep_sdo_17.icd");
  EXPECT_EQ(bad ? "<built>" : bad.error().Text(), want + "SDO nesting too deep at \"DeepL17\"");

  want = "scl: DEEPLD0/GGIO1: DO DeepDA: DA st: ";
  for (int i = 1; i <= 16; ++i) want += "BDA n" + std::to_string(i) + ": ";
  bad = LoadModel(kTestData + "scl/deep_bda_17.icd");
  EXPECT_EQ(bad ? "<built>" : bad.error().Text(), want + "BDA f: attribute nesting too deep at \"f\"");

  // A type that contains itself ends at the same limit.
  std::string loop = "scl: IED1LD0/GGIO1: DO X: ";
  // X holds a sub-object "me" of type X. There is no separate check for cycles: the depth limit
  // stops the descent at the seventeenth "me", so the error looks like that of any chain that is
  // too deep.
  for (int i = 1; i <= 17; ++i) loop += "SDO me: ";
  EXPECT_EQ(buildError(oneDO("<DA name='v' fc='ST' bType='INT8'/><SDO name='me' type='X'/>")),
            loop + "SDO nesting too deep at \"X\"");
}

// ---- Arrays --------------------------------------------------------------------------

TEST(BuildModel, Arrays) {
  auto m = load("scl/arrays.icd");
  ASSERT_NE(m, nullptr);
  const auto& vals = attr(*m, "ARRLD0/GGIO1.Arr.vals");
  EXPECT_EQ(shown(vals), "array = [0, 0, 0]");
  EXPECT_EQ(vals.count, 3u);
  // The text "0" looks the same for integers and floats, so the element type is checked
  // separately.
  EXPECT_EQ(vals.value.Index(0).Type(), mms::Type::Float32);
  const auto& items = attr(*m, "ARRLD0/GGIO1.Arr.items");
  // An array of structures has no value of its own. It is described by its count and by the
  // members of a single element, which is why there are two children and not two for each of the
  // four elements.
  EXPECT_EQ(shown(items), "array");
  EXPECT_EQ(items.count, 4u);
  EXPECT_EQ(items.bType, "Struct");
  ASSERT_EQ(items.children.size(), 2u);
  EXPECT_EQ(shown(items.children[0]), "unsigned = 5");
  EXPECT_EQ(shown(items.children[1]), "array = [0, 0]");
  // A member may be an array itself and then has its own count, independent of the count of the
  // array around it.
  EXPECT_EQ(items.children[1].count, 2u);
  EXPECT_EQ(shown(attr(*m, "ARRLD0/GGIO1.Arr.notANumber")), "integer = 7");
  EXPECT_EQ(shown(attr(*m, "ARRLD0/GGIO1.Arr.emptyCount")), "integer = -3");
  EXPECT_EQ(shown(attr(*m, "ARRLD0/GGIO1.Arr.zeroCount")), "boolean = true");
}

TEST(BuildModel, ArrayCounts) {
  // A count that is not a positive number makes a plain attribute, not an error: "-3", "0x2" and
  // "2 3" all do. A number above the limit is refused even when it has far too many digits for 64
  // bits, so overflow is not mistaken for bad syntax.
  struct Case {
    std::string count;
    std::string want;  // the attribute, or the error cause
  } cases[] = {
      {"2", "array = [false, false]"},
      {"+1", "array = [false]"},
      {"-3", "boolean = true"},
      {"0x2", "boolean = true"},
      {"2 3", "boolean = true"},
      {"65537", "count 65537 exceeds the limit of 65536 array elements"},
      {" 4294967296 ", "count 4294967296 exceeds the limit of 65536 array elements"},
      {"99999999999999999999999", "count 99999999999999999999999 exceeds the limit of 65536 array elements"},
  };
  for (const auto& c : cases) {
    // Val is 1 in each case. A plain attribute takes it and shows true, while the elements of an
    // array keep the default false: a template's Val does not fill an array, in contrast to the
    // Val of a DAI.
    std::string xml = oneDO("<DA name='a' fc='ST' bType='BOOLEAN' count='" + c.count + "'><Val>1</Val></DA>");
    // The error causes are the rows whose text begins with "count"; no expected attribute text
    // does, so no extra flag is needed.
    if (c.want.starts_with("count")) {
      EXPECT_EQ(buildError(xml), std::string(kNode) + "DO X: DA a: " + c.want) << c.count;
      continue;
    }
    auto m = build(xml);
    ASSERT_TRUE(m) << c.count << ": " << m.error().Text();
    EXPECT_EQ(shown(attr(**m, "IED1LD0/GGIO1.X.a")), c.want) << c.count;
  }
  // The limit itself builds; a member or a structure above it fails too.
  auto m = build(oneDO("<DA name='a' fc='ST' bType='INT8U' count='65536'/>"));
  ASSERT_TRUE(m) << m.error().Text();
  // 65536 is the last count allowed and 65537 in the table is the first refused, so the two
  // together fix the boundary.
  EXPECT_EQ(attr(**m, "IED1LD0/GGIO1.X.a").value.Len(), 65536u);
  EXPECT_EQ(buildError(oneDO("<DA name='a' fc='ST' bType='Struct' type='S'/>",
                             "<DAType id='S'><BDA name='b' bType='INT8' count='70000'/></DAType>")),
            std::string(kNode) + "DO X: DA a: BDA b: count 70000 exceeds the limit of 65536 array elements");
  EXPECT_EQ(buildError(oneDO("<DA name='a' fc='ST' bType='Struct' type='S' count='70000'/>",
                             "<DAType id='S'><BDA name='b' bType='INT8'/></DAType>")),
            std::string(kNode) + "DO X: DA a: count 70000 exceeds the limit of 65536 array elements");
}

TEST(BuildModel, ArraysTakeAnInstanceValueInEveryElement) {
  // A Val given to an array of a basic type fills its elements; the
  // attribute stays an array of its count.
  struct arrayCase {
    const char* da;
    const char* val;
    mms::Type elem;
    const char* want;  // each element's value
  };
  const arrayCase cases[] = {
      {"<DA name='e' fc='ST' bType='Enum' type='K' count='2'/>", "c", mms::Type::Integer, "3"},
      {"<DA name='e' fc='ST' bType='INT32' count='3'/>", "-7", mms::Type::Integer, "-7"},
      {"<DA name='e' fc='ST' bType='BOOLEAN' count='2'/>", "true", mms::Type::Boolean, "true"},
  };
  for (const arrayCase& c : cases) {
    SCOPED_TRACE(c.da);
    // All rows get the enumeration K, though only the first refers to it; an unused template does
    // not disturb the build.
    auto m = build(oneDO(c.da, "<EnumType id='K'><EnumVal ord='3'>c</EnumVal></EnumType>",
                         std::string("<DOI name='X'><DAI name='e'><Val>") + c.val + "</Val></DAI></DOI>"));
    ASSERT_TRUE(m) << m.error().Text();
    const auto& e = attr(**m, "IED1LD0/GGIO1.X.e");
    EXPECT_EQ(e.kind, mms::Type::Array);
    ASSERT_EQ(e.value.Type(), mms::Type::Array);
    // Filling must keep the length. Had the single value replaced the array, the type check before
    // this line would fail; an array of the wrong length fails here.
    ASSERT_EQ(e.value.Len(), e.count);
    for (const auto& el : e.value.Children()) {
      EXPECT_EQ(el.Type(), c.elem);
      EXPECT_EQ(el.String(), c.want);
    }
  }
  // A value that is not one of the element type's is refused.
  EXPECT_FALSE(build(oneDO("<DA name='e' fc='ST' bType='INT32' count='2'/>", "",
                           "<DOI name='X'><DAI name='e'><Val>x</Val></DAI></DOI>")));
}

// ---- Size limit ------------------------------------------------------------------------

TEST(BuildModel, RefusesModelsThatDoNotFit) {
  const std::string want =
      "scl: IED \"IED1\" is too large: more than 2000000 data objects, attributes and array elements";
  // Templates that multiply: ten levels of eight sub-objects each ask for
  // more than a billion data objects. The build stops without building them.
  std::string tpl;
  // L0 to L9 each hold eight sub-objects of the next type, so the deepest level alone asks for
  // 8^10 = 1,073,741,824 objects. With top in front the chain is eleven levels deep, below the
  // nesting limit of sixteen, so it is the size limit that has to stop it.
  for (int i = 0; i < 10; ++i) {
    tpl += "<DOType id='L" + std::to_string(i) + "' cdc='C'><DA name='v' fc='ST' bType='INT8'/>";
    for (int k = 0; k < 8; ++k) tpl += "<SDO name='s" + std::to_string(k) + "' type='L" + std::to_string(i + 1) + "'/>";
    tpl += "</DOType>";
  }
  tpl += "<DOType id='L10' cdc='C'><DA name='v' fc='ST' bType='INT8'/></DOType>";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(buildError(oneDO("<SDO name='top' type='L0'/>", tpl)), want);
  // The time bound is the real check: counting only after the expansion would give the same
  // message, but much too late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Large arrays count by their elements: 31 of the largest are too many.
  // 16 of them, more than half the limit, fit: the template expanded once
  // to be copied does not count against the model.
  std::string das;
  // 31 x 65536 = 2,031,616 elements, just above 2,000,000; thirty such arrays would have 1,966,080
  // and still be below it.
  for (int i = 0; i < 31; ++i) das += "<DA name='a" + std::to_string(i) + "' fc='ST' bType='INT8' count='65536'/>";
  EXPECT_EQ(buildError(oneDO(das)), want);
  das.clear();
  // 16 x 65536 = 1,048,576 elements. Counted twice, once for the template and once for the copy,
  // they would come to 2,097,152 and be refused.
  for (int i = 0; i < 16; ++i) das += "<DA name='a" + std::to_string(i) + "' fc='ST' bType='INT8' count='65536'/>";
  auto m = build(oneDO(das));
  EXPECT_TRUE(m) << m.error().Text();

  // The limit is for the whole IED: many small nodes add up.
  std::string lns;
  // Each node has 60,000 elements, far below the limit. 33 nodes make 1,980,000 and the 34th
  // passes 2,000,000, so a counter that started again at each node would let all forty through.
  for (int i = 0; i < 40; ++i) lns += "<LN lnClass='GGIO' inst='" + std::to_string(i) + "' lnType='T'/>";
  std::string many = "<SCL><IED name='IED1'><AccessPoint name='A'><Server><LDevice inst='LD0'>" + lns +
                     "</LDevice></Server></AccessPoint></IED><DataTypeTemplates><LNodeType id='T' lnClass='GGIO'>"
                     "<DO name='X' type='X'/></LNodeType><DOType id='X' cdc='C'>"
                     "<DA name='a' fc='ST' bType='INT8' count='60000'/></DOType></DataTypeTemplates></SCL>";
  EXPECT_EQ(buildError(many), want);
}

// ---- Datasets ------------------------------------------------------------------------

TEST(BuildModel, DataSets) {
  auto m = build(R"(<SCL><IED name="IED1"><AccessPoint name="AP1"><Server><LDevice inst="LD0">
      <LN0 lnClass="LLN0" inst="" lnType="T">
        <DataSet name="DS" desc="members">
          <FCDA ldInst="" lnClass="LLN0" doName="Mod" daName="stVal" fc="ST"/>
          <FCDA ldInst="PROT" prefix="Q0" lnClass="XCBR" lnInst="1" fc="ST"/>
          <FCDA prefix="Q0" lnClass="LLN0" lnInst="1" doName="Beh" fc="st"/>
          <FCDA lnClass="MMXU" lnInst="1" doName="PhV.phsA" daName="cVal.mag.f" fc=" mx "/>
          <FCDA lnClass="GGIO" lnInst="1" daName="q" fc="*"/>
        </DataSet>
        <DataSet name="Empty"/>
      </LN0>
    </LDevice></Server></AccessPoint></IED>
    <DataTypeTemplates><LNodeType id="T" lnClass="LLN0"/></DataTypeTemplates></SCL>)");
  // Members are turned into references without looking them up. The device IED1PROT and the nodes
  // XCBR, MMXU and GGIO do not exist in this document, and it still has to build.
  ASSERT_TRUE(m) << m.error().Text();
  const model::LogicalNode& lln0 = node(**m, "IED1LD0", "LLN0");
  ASSERT_EQ(lln0.dataSets.size(), 2u);
  EXPECT_EQ(lln0.dataSets[0].name, "DS");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : lln0.dataSets[0].entries) got.emplace_back(e.ref.String(), String(e.fc));
  // An empty or absent ldInst means the device that holds the dataset, and PROT becomes IED1PROT.
  // A prefix or lnInst on class LLN0 is dropped, so the third member is plain LLN0. The constraint
  // is trimmed and put in upper case, and "*" is kept as it is.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"IED1LD0/LLN0.Mod.stVal", "ST"},
                     {"IED1PROT/Q0XCBR1", "ST"},
                     {"IED1LD0/LLN0.Beh", "ST"},
                     {"IED1LD0/MMXU1.PhV.phsA.cVal.mag.f", "MX"},
                     {"IED1LD0/GGIO1.q", "*"},
                 }));
  EXPECT_EQ(lln0.dataSets[1].name, "Empty");
  EXPECT_TRUE(lln0.dataSets[1].entries.empty());
}

TEST(BuildModel, DataSetErrors) {
  // A dataset without members stands before the failing one, so the message has to name DS by
  // looking at the set being built and not simply at the first.
  auto doc = [](std::string_view fcda) {
    return "<SCL><IED name='IED1'><AccessPoint name='AP1'><Server><LDevice inst='LD0'>"
           "<LN0 lnClass='LLN0' lnType='T'><DataSet name='Good'/><DataSet name='DS'>" +
           std::string(fcda) +
           "</DataSet></LN0></LDevice></Server></AccessPoint></IED>"
           "<DataTypeTemplates><LNodeType id='T' lnClass='LLN0'/></DataTypeTemplates></SCL>";
  };
  // Absent parts are left out when the reference is put together, and the result is then checked
  // as a reference. An empty lnClass with doName Pos gives "IED1LD0/.Pos", whose node part is
  // empty; with nothing but an fc only "IED1LD0/" is left.
  struct Case {
    std::string fcda;
    std::string err;
  } cases[] = {
      {"<FCDA lnClass='' doName='Pos' fc='ST'/>", "model: reference \"IED1LD0/.Pos\" has empty component"},
      {"<FCDA lnClass='GGIO' doName='Pos..x' fc='ST'/>", "model: reference \"IED1LD0/GGIO.Pos..x\" has empty component"},
      {"<FCDA lnClass='GGIO' daName='q.' fc='ST'/>", "model: reference \"IED1LD0/GGIO.q.\" has empty component"},
      {"<FCDA fc='ST'/>", "model: reference \"IED1LD0/\" must be LD/LN.DO..."},
      {"<FCDA lnClass='GGIO' fc='XX'/>", "model: unknown functional constraint \"XX\""},
      {"<FCDA lnClass='GGIO'/>", "model: unknown functional constraint \"\""},
      // The FC is judged before the reference.
      {"<FCDA lnClass='' fc=''/>", "model: unknown functional constraint \"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(buildError(doc(c.fcda)), "scl: IED1LD0/LLN0: dataset DS: " + c.err) << c.fcda;
  }
}

// ---- Control blocks -------------------------------------------------------------------

TEST(BuildModel, ReportLogAndSettingControls) {
  auto m = load("scl/control_blocks.scd");
  ASSERT_NE(m, nullptr);
  const model::LogicalNode& lln0 = node(*m, "CB1LD0", "LLN0");

  ASSERT_EQ(lln0.dataSets.size(), 1u);
  std::vector<std::string> members;
  for (const auto& e : lln0.dataSets[0].entries) members.push_back(e.ref.String() + " " + String(e.fc));
  EXPECT_EQ(members, (std::vector<std::string>{"CB1LD0/LLN0.Mod.stVal ST", "CB1LD0/Q0XCBR1 ST",
                                               "CB1LD0/Q0XCBR1.Pos.stVal ST", "CB1LD0/Q0XCBR1.Pos ST"}));

  // trgOps and optFlds are bit masks. 32 is the general interrogation bit, which is set unless gi
  // says false; 34 adds bit 2 to it, and 62 is 2 + 4 + 8 + 16 + 32. 1022 sets the bits from 2 up
  // to 512.
  struct Rcb {
    std::string name;
    unsigned trgOps;
    unsigned optFlds;
    int rptEnabled;
  } rcbs[] = {
      {"rcbNoTrg", 32, 0, 1}, {"rcbDchg", 34, 0, 5}, {"rcbGiFalse", 2, 0, 1},
      {"rcbGiYes", 32, 0, 1}, {"brcbAll", 62, 1022, 1},
  };
  // Fatal, since the loop walks both lists with one index and the lines after it take the fifth
  // block directly.
  ASSERT_EQ(lln0.reportControls.size(), std::size(rcbs));
  for (size_t i = 0; i < std::size(rcbs); ++i) {
    const model::ReportControl& r = lln0.reportControls[i];
    EXPECT_EQ(r.name, rcbs[i].name);
    EXPECT_EQ(r.trgOps.bits, rcbs[i].trgOps) << r.name;
    EXPECT_EQ(r.optFlds.bits, rcbs[i].optFlds) << r.name;
    EXPECT_EQ(r.rptEnabled, rcbs[i].rptEnabled) << r.name;
    EXPECT_EQ(r.dataSet, "DS");
  }
  const model::ReportControl& all = lln0.reportControls[4];
  EXPECT_EQ(all.rptID, "CB1_All");
  EXPECT_TRUE(all.buffered);
  EXPECT_EQ(all.bufTime, 100u);
  EXPECT_EQ(all.intgPd, 2000u);
  EXPECT_EQ(all.confRev, 7u);
  EXPECT_FALSE(lln0.reportControls[0].buffered);
  // An rptID that is not given stays empty in the model; the block's name is not put in its place.
  EXPECT_EQ(lln0.reportControls[0].rptID, "");

  ASSERT_EQ(lln0.logControls.size(), 2u);
  EXPECT_EQ(lln0.logControls[0].name, "logMaybe");
  EXPECT_TRUE(lln0.logControls[0].logEna);
  EXPECT_EQ(lln0.logControls[0].trgOps.bits, 32);
  EXPECT_EQ(lln0.logControls[0].logName, "Log1");
  EXPECT_EQ(lln0.logControls[0].dataSet, "DS");
  EXPECT_FALSE(lln0.logControls[1].logEna);
  EXPECT_EQ(lln0.logControls[1].trgOps.bits, 62);
  EXPECT_EQ(lln0.logControls[1].intgPd, 1000u);

  // Setting control is optional for a node, so it is tested before it is dereferenced.
  ASSERT_TRUE(lln0.settingControl);
  EXPECT_EQ(lln0.settingControl->numOfSGs, 4);
  // The active group is kept as it stands in the file. Here it is 7 with only four groups, and the
  // model still builds, so code that uses actSG as an index has to compare it with numOfSGs first.
  EXPECT_EQ(lln0.settingControl->actSG, 7);
  // A node without any of them has none.
  const model::LogicalNode& xcbr = node(*m, "CB1LD0", "Q0XCBR1");
  EXPECT_FALSE(xcbr.settingControl);
  EXPECT_TRUE(xcbr.reportControls.empty());
  EXPECT_TRUE(xcbr.dataSets.empty());
}

TEST(BuildModel, LenientSettings) {
  // gi of TrgOps, multicast and logEna: a boolean text (trimmed) is taken,
  // anything else gives the default, true.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"", true},     {"yes", true},     {"maybe", true}, {"true", true},  {"1", true},
               {" T ", true},  {"false", false},  {" 0", false},   {"F", false},    {"FALSE", false},
               {"False", false}, {"fAlse", true}, {"no", true}};
  // The same text goes into gi, multicast and logEna, so one row checks all three. Only a
  // recognised false turns a setting off: "fAlse" and "no" are not recognised and therefore leave
  // it on.
  for (const auto& c : cases) {
    auto m = build("<SCL><IED name='I'><AccessPoint name='A'><Server><LDevice inst='L'><LN0 lnClass='LLN0' "
                   "lnType='T'><ReportControl name='r'><TrgOps gi='" + c.text + "'/></ReportControl>"
                   "<SampledValueControl name='s' multicast='" + c.text + "'/><LogControl name='l' logEna='" +
                   c.text + "'/></LN0></LDevice></Server></AccessPoint></IED><DataTypeTemplates>"
                   "<LNodeType id='T' lnClass='LLN0'/></DataTypeTemplates></SCL>");
    ASSERT_TRUE(m) << c.text << ": " << m.error().Text();
    const model::LogicalNode& n = node(**m, "IL", "LLN0");
    // No other trigger option is given, so the mask is either the general interrogation bit, 32,
    // or empty.
    EXPECT_EQ(n.reportControls.at(0).trgOps.bits, c.want ? 32 : 0) << c.text;
    EXPECT_EQ(n.svControls.at(0).multicast, c.want) << c.text;
    EXPECT_EQ(n.logControls.at(0).logEna, c.want) << c.text;
  }
}

TEST(BuildModel, RptEnabledMax) {
  // A want of 0 stands for a build error, which is free to use because the smallest number a block
  // can get is 1: an absent element, an absent max, zero and negative numbers all end there. 99 is
  // the largest accepted.
  struct Case {
    std::string elem;
    int want;
  } cases[] = {{"", 1},
               {"<RptEnabled/>", 1},
               {"<RptEnabled max='0'/>", 1},
               {"<RptEnabled max='-4'/>", 1},
               {"<RptEnabled max='5'/>", 5},
               {"<RptEnabled max='99'/>", 99},
               // Two-digit instance numbers: more is a load error.
               {"<RptEnabled max='100'/>", 0},
               {"<RptEnabled max='99999999999'/>", 0}};
  for (const auto& c : cases) {
    auto m = build("<SCL><IED name='I'><AccessPoint name='A'><Server><LDevice inst='L'><LN0 lnClass='LLN0' "
                   "lnType='T'><ReportControl name='r'>" + c.elem + "</ReportControl></LN0></LDevice></Server>"
                   "</AccessPoint></IED><DataTypeTemplates><LNodeType id='T' lnClass='LLN0'/></DataTypeTemplates>"
                   "</SCL>");
    if (c.want == 0) {
      ASSERT_FALSE(m) << c.elem;
      // Only the part that names the block and the setting is compared, so the rest of the message
      // may be reworded.
      EXPECT_NE(m.error().Text().find("ReportControl \"r\": RptEnabled max"), std::string::npos) << m.error().Text();
      continue;
    }
    ASSERT_TRUE(m) << c.elem << ": " << m.error().Text();
    EXPECT_EQ(node(**m, "IL", "LLN0").reportControls.at(0).rptEnabled, c.want) << c.elem;
  }
}

// Twelve lower-case hex digits without separators. An address that was not given or could not be
// read shows as twelve zeros.
std::string mac(const std::array<uint8_t, 6>& m) { return Hex(std::span<const uint8_t>(m)); }

TEST(BuildModel, GOOSEAndSampledValueControls) {
  auto m = load("scl/control_blocks.scd");
  ASSERT_NE(m, nullptr);
  const model::LogicalNode& lln0 = node(*m, "CB1LD0", "LLN0");
  struct Gcb {
    std::string name, goID, mac;
    uint16_t appID, vlanID;
    uint8_t vlanPri;
    uint32_t minTime, maxTime, confRev;
  } gcbs[] = {
      {"gcbNoAppID", "gcbNoAppID", "010ccd010001", 0x3FFF, 0, 0, 0, 1000, 1},
      {"gcbOddAddr", "CB1_odd", "000000000000", 0, 4095, 7, 8, 60000, 2},
      {"gcbNoComm", "CB1_nocomm", "000000000000", 0, 0, 0, 0, 0, 3},
  };
  ASSERT_EQ(lln0.gseControls.size(), std::size(gcbs));
  // An address that cannot be used does not fail the build. gcbOddAddr keeps its zero MAC address
  // and appID next to a valid VLAN and valid times, so each field is converted by itself and one
  // bad field leaves the others alone.
  for (size_t i = 0; i < std::size(gcbs); ++i) {
    const model::GSEControl& g = lln0.gseControls[i];
    EXPECT_EQ(g.name, gcbs[i].name);
    EXPECT_EQ(g.goID, gcbs[i].goID);
    EXPECT_EQ(mac(g.dstMAC), gcbs[i].mac) << g.name;
    EXPECT_EQ(g.appID, gcbs[i].appID) << g.name;
    EXPECT_EQ(g.vlanID, gcbs[i].vlanID) << g.name;
    EXPECT_EQ(g.vlanPri, gcbs[i].vlanPri) << g.name;
    EXPECT_EQ(g.minTime, gcbs[i].minTime) << g.name;
    EXPECT_EQ(g.maxTime, gcbs[i].maxTime) << g.name;
    EXPECT_EQ(g.confRev, gcbs[i].confRev) << g.name;
    EXPECT_EQ(g.dataSet, "DS");
  }
  ASSERT_EQ(lln0.svControls.size(), 2u);
  const model::SVControl& yes = lln0.svControls[0];
  EXPECT_EQ(yes.name, "svcbYes");
  EXPECT_EQ(yes.svID, "CB1_sv");
  EXPECT_TRUE(yes.multicast);
  EXPECT_EQ(yes.smpRate, 4000u);
  EXPECT_EQ(yes.noASDU, 8u);
  EXPECT_EQ(yes.confRev, 1u);
  EXPECT_EQ(mac(yes.dstMAC), "010ccd040001");
  EXPECT_EQ(yes.appID, 0x4000);
  EXPECT_EQ(yes.vlanID, 5);
  EXPECT_EQ(yes.vlanPri, 5);
  const model::SVControl& uni = lln0.svControls[1];
  // The second block is not multicast and has no address: the destination and the appID stay at
  // zero.
  EXPECT_FALSE(uni.multicast);
  EXPECT_EQ(mac(uni.dstMAC), "000000000000");
  EXPECT_EQ(uni.appID, 0);
}

TEST(BuildModel, Addresses) {
  // One GSE entry holding ps; what the control block gets from it.
  auto gcb = [](std::string_view ps, std::string_view times = "") {
    auto m = build("<SCL><Communication><SubNetwork><ConnectedAP iedName='I' apName='A'><GSE cbName='g'>"
                   "<Address>" + std::string(ps) + "</Address>" + std::string(times) +
                   "</GSE></ConnectedAP></SubNetwork></Communication>"
                   "<IED name='I'><AccessPoint name='A'><Server><LDevice inst='L'><LN0 lnClass='LLN0' lnType='T'>"
                   "<GSEControl name='g'/></LN0></LDevice></Server></AccessPoint></IED><DataTypeTemplates>"
                   "<LNodeType id='T' lnClass='LLN0'/></DataTypeTemplates></SCL>");
    // Throws because a lambda that returns a string cannot use the ASSERT macros; GoogleTest turns
    // the exception into a failure of the test.
    if (!m) throw std::runtime_error(m.error().Text());
    // The reference points into m, which dies when the lambda returns, so the fields are copied
    // into text before that.
    const model::GSEControl& g = node(**m, "IL", "LLN0").gseControls.at(0);
    return fmt::format("{} {:x} {} {} {} {}", mac(g.dstMAC), g.appID, g.vlanID, g.vlanPri, g.minTime, g.maxTime);
  };
  // APPID and VLAN-ID are read as hex, so FFF comes out as 4095. Values that do not fit give 0:
  // APPID 10000 is 65536, above 16 bits, and VLAN-ID 1000 is 4096, above 12 bits. A MAC address
  // needs exactly six parts of at most 0xFF each, and empty parts between separators are skipped.
  struct Case {
    std::string ps;
    std::string want;
  } cases[] = {
      {"<P type='MAC-Address'>01-0C-CD-01-00-01</P>", "010ccd010001 0 0 0 0 0"},
      {"<P type='MAC-Address'> 01:0c:cd:01:00:01 </P>", "010ccd010001 0 0 0 0 0"},
      {"<P type='tP_MAC-Address'>1-2-3-4-5-6</P>", "010203040506 0 0 0 0 0"},
      {"<P type='MAC-Address'>01--0C-CD-01-00-01-</P>", "010ccd010001 0 0 0 0 0"},
      {"<P type='MAC-Address'>01-0C-CD-01-00</P>", "000000000000 0 0 0 0 0"},
      {"<P type='MAC-Address'>01-0C-CD-01-00-01-02</P>", "000000000000 0 0 0 0 0"},
      {"<P type='MAC-Address'>01-0C-CD-01-00-100</P>", "000000000000 0 0 0 0 0"},
      {"<P type='MAC-Address'>010CCD010001</P>", "000000000000 0 0 0 0 0"},
      {"<P type='APPID'>3FFF</P>", "000000000000 3fff 0 0 0 0"},
      {"<P type='tP_APPID'>3fff</P>", "000000000000 3fff 0 0 0 0"},
      {"<P type='APPID'>0x3FFF</P>", "000000000000 0 0 0 0 0"},
      {"<P type='APPID'>10000</P>", "000000000000 0 0 0 0 0"},
      {"<P type='VLAN-ID'>FFF</P>", "000000000000 0 4095 0 0 0"},
      {"<P type='VLAN-ID'>1000</P>", "000000000000 0 0 0 0 0"},
      {"<P type='VLAN-PRIORITY'>7</P>", "000000000000 0 0 7 0 0"},
      {"<P type='VLAN-PRIORITY'>8</P>", "000000000000 0 0 0 0 0"},
      {"<P type='VLAN-PRIORITY'>A</P>", "000000000000 0 0 0 0 0"},
      // The first P of a type counts, also when it does not convert.
      {"<P type='APPID'>x</P><P type='APPID'>1</P>", "000000000000 0 0 0 0 0"},
      {"<P type='tP_APPID'>2</P><P type='APPID'>1</P>", "000000000000 2 0 0 0 0"},
      // Types compare exactly.
      {"<P type='appid'>1</P><P type='tp_APPID'>2</P><P type=' APPID'>3</P>", "000000000000 0 0 0 0 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(gcb(c.ps), c.want) << c.ps;
  // Times are decimal and fit 32 bits: 4294967295 is taken, one more gives 0, and so do a
  // fraction, a sign or an empty element. The unit and multiplier attributes do not change the
  // number.
  struct Times {
    std::string xml;
    std::string want;
  } times[] = {
      {"<MinTime unit='s' multiplier='m'>4</MinTime><MaxTime unit='s'>1000</MaxTime>", "4 1000"},
      {"<MinTime> 8 </MinTime><MaxTime>4294967295</MaxTime>", "8 4294967295"},
      {"<MinTime>abc</MinTime><MaxTime>4294967296</MaxTime>", "0 0"},
      {"<MinTime>1.5</MinTime><MaxTime>-1</MaxTime>", "0 0"},
      {"<MinTime/>", "0 0"},
  };
  // The address is left empty, so the first four fields are zero and only the times can vary.
  for (const auto& t : times) EXPECT_EQ(gcb("", t.xml), "000000000000 0 0 0 " + t.want) << t.xml;
}

TEST(BuildModel, ParseMAC) {
  // Dashes and colons may be mixed, and empty parts are skipped, so leading and doubled separators
  // do no harm. The number of parts is judged first and has no further cause in its message; with
  // six parts, a part that does not convert adds its own. The model build above turns these same
  // errors into a zero address.
  struct Case {
    std::string text;
    std::string want;  // hex, or the error
  } cases[] = {
      {"01-0C-CD-01-00-01", "010ccd010001"},
      {"01:0c:cd:01:00:01", "010ccd010001"},
      {"0-0:0-0:0-ff", "0000000000ff"},
      {"::01:02:03:04:05:06::", "010203040506"},
      {"01-0C-CD-01-00", "scl: bad MAC address \"01-0C-CD-01-00\""},
      {"01-0C-CD-01-00-01-02", "scl: bad MAC address \"01-0C-CD-01-00-01-02\""},
      {"", "scl: bad MAC address \"\""},
      {"01-0C-CD-01-00-1FF", "scl: bad MAC address \"01-0C-CD-01-00-1FF\": parsing \"1FF\": value out of range"},
      {"01-0C-CD-01-00-0x", "scl: bad MAC address \"01-0C-CD-01-00-0x\": parsing \"0x\": invalid syntax"},
      {"01 0C CD 01 00 01", "scl: bad MAC address \"01 0C CD 01 00 01\""},
  };
  for (const auto& c : cases) {
    auto r = detail::parseMAC(c.text);
    EXPECT_EQ(r ? mac(*r) : r.error().Text(), c.want) << c.text;
  }
}

TEST(BuildModel, CommunicationEntriesOfTheRightIEDAndDevice) {
  auto m = load("scl/multi_ied.scd");
  ASSERT_NE(m, nullptr);
  // gcb1 has entries with an empty ldInst under "Client" and under "S1":
  // both devices match, and the chosen access point S1 wins. svcb1 has an
  // entry only under "Client", which is then taken.
  for (std::string_view ld : {"IEDALD1", "IEDALD2"}) {
    // The same expectations hold for both devices, because an entry with an empty ldInst is valid
    // for each of them.
    const model::LogicalNode& n = node(*m, ld, "LLN0");
    const model::GSEControl& g = n.gseControls.at(0);
    EXPECT_EQ(mac(g.dstMAC), "010ccd010002") << ld;
    EXPECT_EQ(g.appID, 0x1002) << ld;
    EXPECT_EQ(g.minTime, 10u);
    EXPECT_EQ(g.maxTime, 2000u);
    const model::SVControl& s = n.svControls.at(0);
    // The address comes from the entry under "Client", which is not the chosen access point: a
    // match elsewhere in the same IED is better than no address.
    EXPECT_EQ(mac(s.dstMAC), "010ccd040009") << ld;
    EXPECT_EQ(s.appID, 0x4009) << ld;
    EXPECT_TRUE(s.multicast);
  }
  // Both IEDs have a block called gcb1, so building IEDB shows that the IED name is part of the
  // match: it must get the address ending in 0b and not that of IEDA.
  auto b = load("scl/multi_ied.scd", {.ied = "IEDB"});
  ASSERT_NE(b, nullptr);
  const model::GSEControl& g = node(*b, "IEDBLD0", "LLN0").gseControls.at(0);
  EXPECT_EQ(g.goID, "gcb1");
  EXPECT_EQ(g.confRev, 2u);
  EXPECT_EQ(mac(g.dstMAC), "010ccd01000b");
  EXPECT_EQ(g.appID, 0x100B);

  // An entry of another device or another IED does not match; of two
  // entries under access points other than the chosen one, the first wins.
  auto o = build(R"(<SCL><Communication>
      <SubNetwork><ConnectedAP iedName="J" apName="A"><GSE ldInst="L" cbName="g"><Address>
        <P type="APPID">1</P></Address></GSE></ConnectedAP>
        <ConnectedAP iedName="I" apName="A"><GSE ldInst="M" cbName="g"><Address><P type="APPID">2</P></Address></GSE>
          <GSE ldInst="L" cbName="G"><Address><P type="APPID">3</P></Address></GSE></ConnectedAP>
        <ConnectedAP iedName="I" apName="B"><GSE ldInst="L" cbName="g"><Address><P type="APPID">4</P></Address></GSE></ConnectedAP>
      </SubNetwork>
      <SubNetwork><ConnectedAP iedName="I" apName="C"><GSE cbName="g"><Address><P type="APPID">5</P></Address></GSE>
        </ConnectedAP></SubNetwork>
    </Communication>
    <IED name="I"><AccessPoint name="A"><Server><LDevice inst="L"><LN0 lnClass="LLN0" lnType="T">
      <GSEControl name="g"/></LN0></LDevice></Server></AccessPoint></IED>
    <DataTypeTemplates><LNodeType id="T" lnClass="LLN0"/></DataTypeTemplates></SCL>)");
  ASSERT_TRUE(o) << o.error().Text();
  // Entry 1 belongs to IED J, entry 2 to device M, and entry 3 is for "G", which differs from "g"
  // by case. Entries 4 and 5 both match, one by its ldInst and one by leaving it out, but neither
  // is under the chosen access point A. The earlier one wins, hence 4.
  EXPECT_EQ(node(**o, "IL", "LLN0").gseControls.at(0).appID, 4);
}

// ---- The bundled files ---------------------------------------------------------------------

TEST(BuildModel, NamespacedFileBuilds) {
  // The same kind of content with XML namespaces in the file; the names in the model must come out
  // without any trace of them.
  auto m = load("scl/namespaces.scd");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "NS1");
  EXPECT_EQ(shown(attr(*m, "NS1LD0/GGIO1.Ind1.stVal")), "boolean = true");
  const model::LogicalNode& lln0 = node(*m, "NS1LD0", "LLN0");
  ASSERT_EQ(lln0.dataSets.size(), 1u);
  EXPECT_EQ(lln0.dataSets[0].entries.at(0).ref.String(), "NS1LD0/GGIO1.Ind1");
  ASSERT_EQ(lln0.reportControls.size(), 1u);
  EXPECT_EQ(lln0.reportControls[0].trgOps.bits, 34);
}

// The text dump of the default configuration, compared with the reviewed
// reference. OSTREL_UPDATE_GOLDEN=1 rewrites the reference instead.
TEST(BuildModel, DefaultConfigurationDump) {
  auto m = load("simpleIO_direct_control.cid");
  ASSERT_NE(m, nullptr);
  const std::string golden = kTestData + "simpleIO_direct_control.dump";
  // Only the exact value "1" rewrites the reference, so an empty variable or "0" still compares.
  if (const char* u = std::getenv("OSTREL_UPDATE_GOLDEN"); u != nullptr && std::string_view(u) == "1") {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the test is skipped. Skipping instead of passing keeps a rewriting run from looking like a
    // comparison that succeeded.
    std::ofstream(golden, std::ios::binary) << m->String();
    GTEST_SKIP() << "rewrote " << golden;
  }
  std::string want = readFile(golden);
  // A missing reference reads as an empty string; stopping here names the file instead of printing
  // the whole dump as a difference.
  ASSERT_FALSE(want.empty()) << golden;
  EXPECT_EQ(m->String(), want);
}

TEST(BuildModel, DefaultConfigurationControlBlocks) {
  auto m = load("simpleIO_direct_control.cid");
  ASSERT_NE(m, nullptr);
  const model::LogicalNode& ld0 = node(*m, "IED1LD0", "LLN0");
  // Each dataset is reduced to its name and number of members, so a set that was added, lost or
  // moved shows in one comparison.
  std::vector<std::string> sets;
  for (const auto& d : ld0.dataSets) sets.push_back(d.name + " " + std::to_string(d.entries.size()));
  EXPECT_EQ(sets, (std::vector<std::string>{"Measurements 6", "Events 11", "DeviceState 4", "GooseEvents 4",
                                            "SvMeas 4"}));
  EXPECT_EQ(ld0.dataSets[0].entries[5].ref.String(), "IED1LD0/MMXU1.PhV.phsA.cVal.mag.f");
  EXPECT_EQ(ld0.dataSets[2].entries[0].ref.String(), "IED1LD0/LLN0.Mod.stVal");
  EXPECT_EQ(ld0.dataSets[2].entries[3].ref.String(), "IED1LD0/LPHD1.PhyHealth");
  // Every member names something in the model.
  for (const auto& d : ld0.dataSets) {
    // Building does not check that members exist, as the dataset test above shows, so for the
    // bundled file it is done here, with the constraint taken into account.
    for (const auto& e : d.entries) EXPECT_TRUE(m->Lookup(e.ref, e.fc)) << e.ref.String();
  }

  ASSERT_EQ(ld0.reportControls.size(), 3u);
  // The three blocks have 2, 3 and 1 instances. The soak test lists them by name, from urcbMeas01
  // and urcbMeas02 over brcbEvents01 to 03 to urcbState01, so a changed count in the file needs a
  // change to that list as well.
  EXPECT_EQ(ld0.reportControls[0].rptEnabled, 2);
  EXPECT_EQ(ld0.reportControls[0].trgOps.String(), "dchg|qchg|period|gi");
  EXPECT_EQ(ld0.reportControls[0].intgPd, 5000u);
  // The option fields are spelled out bit by bit: 2, 4, 8, 16 and 256 add up to 286, which leaves
  // out 32, 64 and 128.
  EXPECT_EQ(ld0.reportControls[0].optFlds.bits, 2 | 4 | 8 | 16 | 256);
  EXPECT_TRUE(ld0.reportControls[1].buffered);
  EXPECT_EQ(ld0.reportControls[1].trgOps.String(), "dchg|qchg|gi");
  EXPECT_EQ(ld0.reportControls[1].rptEnabled, 3);
  EXPECT_EQ(ld0.reportControls[2].trgOps.String(), "gi");
  EXPECT_EQ(ld0.reportControls[2].rptEnabled, 1);
  ASSERT_EQ(ld0.logControls.size(), 1u);
  EXPECT_EQ(ld0.logControls[0].trgOps.String(), "dchg|qchg|gi");
  EXPECT_TRUE(ld0.logControls[0].logEna);

  const model::GSEControl& g = ld0.gseControls.at(0);
  EXPECT_EQ(g.goID, "IED1_GOOSE_Events");
  EXPECT_EQ(mac(g.dstMAC), "010ccd010001");
  EXPECT_EQ(g.appID, 1);
  EXPECT_EQ(g.vlanID, 10);
  EXPECT_EQ(g.vlanPri, 4);
  EXPECT_EQ(g.minTime, 4u);
  EXPECT_EQ(g.maxTime, 1000u);
  const model::SVControl& s = ld0.svControls.at(0);
  EXPECT_EQ(s.svID, "IED1_SV_Meas");
  EXPECT_EQ(s.appID, 0x4000);
  EXPECT_EQ(s.smpRate, 80u);

  const model::LogicalNode& prot = node(*m, "IED1PROT", "LLN0");
  // Fatal, because the optional is dereferenced on the next lines. In this file the setting groups
  // belong to the PROT device; LD0 has none, as checked below.
  ASSERT_TRUE(prot.settingControl);
  EXPECT_EQ(prot.settingControl->numOfSGs, 2);
  EXPECT_EQ(prot.settingControl->actSG, 1);
  EXPECT_FALSE(ld0.settingControl);
  // Trigger options of attributes reach the model.
  EXPECT_EQ(attr(*m, "IED1LD0/GGIO1.Ind1.stVal").trgOps.String(), "dchg");
  EXPECT_EQ(attr(*m, "IED1LD0/GGIO1.Ind1.q").trgOps.String(), "qchg");
  // A time stamp raises no report by itself: it has no trigger option, while the value beside it
  // triggers on data change and q on quality change.
  EXPECT_EQ(attr(*m, "IED1LD0/GGIO1.Ind1.t").trgOps.String(), "none");
}

TEST(LoadModel, PassesErrorsAndOptionsThrough) {
  auto missing = LoadModel(kTestData + "scl/no_such_file.scd");
  ASSERT_FALSE(missing);
  // The path is quoted in full and followed by the system's text for the failed open, so the
  // expected string depends on the platform's wording.
  EXPECT_EQ(missing.error().Text(), "scl: open " + kTestData + "scl/no_such_file.scd: No such file or directory");
  auto latin1 = LoadModel(kTestData + "scl/bad_encoding_latin1.scd");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().Text(), "scl: parse " + kTestData +
                                       "scl/bad_encoding_latin1.scd: line 1: encoding \"ISO-8859-1\" declared: the "
                                       "document must be UTF-8");
  auto c = LoadModel(kTestData + "scl/multi_ied.scd", {.ied = "IEDC"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "scl: IED \"IEDC\" has no access point with a Server");
  auto b = LoadModel(kTestData + "scl/multi_ied.scd", {.ied = "IEDB"});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->name, "IEDB");
  // A unique_ptr hands the model over to a shared owner.
  std::shared_ptr<model::Model> shared = std::move(*b);
  EXPECT_EQ(shared->devices.at(0)->name, "IEDBLD0");
}

TEST(BuildModel, TheDocumentCanBeBuiltAgain) {
  // One document feeds two builds, once with the default choice and once with IED1 by name. Equal
  // dumps show that the first build left the document as it was and that the default is the same
  // IED.
  auto doc = ParseFile(kTestData + "simpleIO_direct_control.cid");
  ASSERT_TRUE(doc) << doc.error().Text();
  auto a = BuildModel(*doc);
  auto b = BuildModel(*doc, {.ied = "IED1"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->String(), (*b)->String());
  // Equal content but separate objects: the models share no device, so one can be changed or
  // destroyed without touching the other.
  EXPECT_NE((*a)->devices[0].get(), (*b)->devices[0].get());
}

}  // namespace
}  // namespace ostrel::scl
