// The SCL files under testdata/: every one parses (or fails as its header
// says), and the ones meant to build are self-consistent: every type they
// name exists, every instance value lands on an attribute of the type, every
// enumeration literal is known and every dataset member exists.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "scl/document.hpp"

namespace ostrel::scl {
namespace {

// The value ends in a slash, so the tests append relative names such as "scl/enums.icd" directly.
const std::string kTestData = std::string(OSTREL_SOURCE_DIR) + "/testdata/";

// Functional constraints go through this before they are compared, so " st " and "ST" count as the
// same one.
std::string upperTrim(std::string_view s) { return ToUpper(TrimSpace(s)); }

// Checks that one IED of a document resolves against its templates. Later
// templates of the same id replace earlier ones, as in the model builder.
class Consistency {
 public:
  // Assigning through operator[] is what lets a later template replace an earlier one with the
  // same id. A document without templates leaves the four maps empty, and then each logical node
  // is reported for its missing LNodeType.
  Consistency(const SCL& doc, const IED& ied) : ied_(ied) {
    if (doc.dataTypeTemplates) {
      for (const auto& t : doc.dataTypeTemplates->lNodeTypes) lnTypes_[t.id] = &t;
      for (const auto& t : doc.dataTypeTemplates->doTypes) doTypes_[t.id] = &t;
      for (const auto& t : doc.dataTypeTemplates->daTypes) daTypes_[t.id] = &t;
      for (const auto& t : doc.dataTypeTemplates->enumTypes) enums_[t.id] = &t;
    }
  }

  // Runs the whole check and returns the messages in document order; an empty result means the IED
  // resolved. Call it once per object: problems_ is not cleared, so a second call would list each
  // problem twice. ctlModels is filled during this walk and is empty before it. Access points
  // without a server have nothing to check.
  std::vector<std::string> Problems() {
    for (const AccessPoint& ap : ied_.accessPoints) {
      if (!ap.server) continue;
      for (const LDevice& ld : ap.server->lDevices) {
        if (ld.ln0) checkLN(ld, *ld.ln0);
        for (const LN& ln : ld.lns) checkLN(ld, ln);
      }
    }
    return problems_;
  }

  // Control models (ctlModel values, by number) met in DOIs and templates.
  std::set<int64_t> ctlModels;

 private:
  void fail(std::string s) { problems_.push_back(std::move(s)); }

  // Builds the name under which logical nodes and dataset members are matched: prefix "Q0", class
  // "XCBR" and instance "1" give "Q0XCBR1". LLN0 drops prefix and instance, so a reference to it
  // matches whatever those two fields hold.
  static std::string lnName(std::string_view prefix, std::string_view cls, std::string_view inst) {
    if (cls == "LLN0") return "LLN0";
    return std::string(prefix) + std::string(cls) + std::string(inst);
  }

  // Records the missing type itself, so a caller that gets null only has to stop and must not
  // report it again.
  const DOType* doType(const std::string& id, const std::string& where) {
    auto it = doTypes_.find(id);
    if (it == doTypes_.end()) {
      fail(where + ": DOType " + id + " missing");
      return nullptr;
    }
    return it->second;
  }

  // Accepts either a number or a literal. A number is taken as it stands, without looking up the
  // enumeration or asking whether it has that ordinal; a literal needs the EnumType and an exact,
  // case-sensitive match after trimming.
  void checkEnumText(const std::string& type, const std::string& text, const std::string& where) {
    std::string_view s = TrimSpace(text);
    auto num = ParseInt(s);
    auto it = enums_.find(type);
    if (num) {
      if (type == "CtlModelKind") ctlModels.insert(*num);
      return;
    }
    if (it == enums_.end()) {
      fail(where + ": enumeration " + type + " missing");
      return;
    }
    for (const EnumVal& v : it->second->enumVals) {
      if (TrimSpace(v.name) == s) {
        // The ordinal is stored rather than the literal, so a model written as a number and one
        // written by name end up as the same entry in ctlModels.
        if (type == "CtlModelKind") ctlModels.insert(v.ord);
        return;
      }
    }
    fail(where + ": " + std::string(s) + " is not a literal of " + type);
  }

  // The first Val must read as a value of the basic type (the rules the
  // model builder applies); later Vals are not used.
  void checkValue(const std::string& bType, const std::string& type, const std::vector<Val>& vals,
                  const std::string& where) {
    // An attribute without a Val is fine for every type, including those that accept no value at
    // all.
    if (vals.empty()) return;
    const std::string& text = vals[0].value;
    std::string_view s = TrimSpace(text);
    bool ok = true;
    if (bType == "Enum") {
      // Enumerations report their own problems, so this returns before the general message at the
      // end.
      return checkEnumText(type, text, where);
    } else if (bType == "BOOLEAN") {
      ok = bool(ParseBool(s));
    } else if (bType.starts_with("INT") && bType.ends_with("U")) {
      // The unsigned case has to come before the plain INT one: "INT32U" also starts with "INT"
      // and would otherwise be parsed as signed, letting negative numbers through.
      ok = bool(ParseUint(s, 32));
    } else if (bType.starts_with("INT")) {
      // No width is passed on, so the range of INT8 or INT16 is not enforced here.
      ok = bool(ParseInt(s));
    } else if (bType == "FLOAT32" || bType == "FLOAT64") {
      ok = bool(ParseFloat(s));
    } else if (bType == "Dbpos" || bType == "Tcmd" || bType == "Check" || bType == "Quality" ||
               bType == "TrgOps" || bType == "OptFlds") {
      // Bit strings are written as the characters 0 and 1, with a maximum length per type; the
      // final 2 covers Dbpos, Tcmd and Check. For Dbpos "01" passes, while "011" is too long and
      // "0a" has a wrong character. Shorter strings are accepted.
      size_t bits = bType == "Quality" ? 13 : bType == "OptFlds" ? 10 : bType == "TrgOps" ? 6 : 2;
      ok = s.size() <= bits && s.find_first_not_of("01") == std::string_view::npos;
    } else if (bType.starts_with("Octet") || bType == "EntryID") {
      ok = bool(DecodeHex(s));
    } else if (bType == "Timestamp") {
      ok = bool(ParseRFC3339(s));
    } else if (bType == "EntryTime") {
      // No text is accepted as an EntryTime, so giving one any value is a problem in itself.
      ok = false;
    }
    // Types without a branch above, such as the visible strings, keep ok at true and accept any
    // text.
    if (!ok) fail(where + ": value " + text + " does not fit " + bType);
  }

  // Checks the members of a structure, alternating with checkAttr for nested ones. A DA starts at
  // depth 0, so sixteen nested DATypes pass, and the seventeenth arrives with depth 16 and fails
  // because 16 + 1 > 16. The limit also ends the recursion when a DAType contains itself.
  void checkDAType(const std::string& id, int depth, const std::string& where) {
    auto it = daTypes_.find(id);
    if (it == daTypes_.end()) return fail(where + ": DAType " + id + " missing");
    if (depth + 1 > 16) return fail(where + ": attribute nesting too deep");
    for (const BDA& b : it->second->bdas) checkAttr(b.bType, b.type, b.vals, depth + 1, where + "." + b.name);
  }

  // Handles DA and BDA alike, which is why it takes loose fields instead of either type. An
  // unknown bType stops here, because checkValue would let it through as if it were a string.
  void checkAttr(const std::string& bType, const std::string& type, const std::vector<Val>& vals, int depth,
                 const std::string& where) {
    static const std::set<std::string> known = {
        "BOOLEAN",     "INT8",        "INT16",       "INT24",       "INT32",        "INT64",    "INT128",
        "Enum",        "INT8U",       "INT16U",      "INT24U",      "INT32U",       "INT64U",   "FLOAT32",
        "FLOAT64",     "Octet6",      "Octet16",     "Octet64",     "EntryID",      "VisString32",
        "VisString64", "VisString65", "VisString129", "VisString255", "ObjRef",      "Currency", "Unicode255",
        "Timestamp",   "EntryTime",   "Quality",     "OptFlds",     "TrgOps",       "Check",    "Dbpos",
        "Tcmd",        "Struct"};
    if (!known.contains(bType)) return fail(where + ": unknown bType " + bType);
    // A structure has no value of its own; its content is checked through the members of its
    // DAType.
    if (bType == "Struct") return checkDAType(type, depth, where);
    if (bType == "Enum" && !enums_.contains(type) && !vals.empty() && !ParseInt(TrimSpace(vals[0].value))) {
      fail(where + ": enumeration " + type + " missing");
    }
    checkValue(bType, type, vals, where);
  }

  // Checks a data object type and, recursively, its sub-objects. The data object itself is depth
  // 0, so sixteen levels of SDO below it pass and the seventeenth fails. As with attributes, the
  // limit also stops types that refer to each other in a circle.
  void checkDOType(const std::string& id, int depth, const std::string& where) {
    if (depth > 16) return fail(where + ": SDO nesting too deep");
    const DOType* t = doType(id, where);
    if (!t) return;
    for (const DA& da : t->das) {
      static const std::set<std::string> fcs = {"ST", "MX", "CO", "SP", "SG", "SE", "SV", "CF", "DC", "EX",
                                                "OR", "BL", "RP", "BR", "LG", "GO", "GS", "MS", "US"};
      // A bad constraint does not end the check: the type and value of the same attribute are
      // still examined, so one attribute can yield several messages.
      if (!fcs.contains(upperTrim(da.fc))) fail(where + "." + da.name + ": bad fc " + da.fc);
      // Attribute depth starts again at 0 for each DA, independent of how deep the enclosing SDO
      // is.
      checkAttr(da.bType, da.type, da.vals, 0, where + "." + da.name);
    }
    for (const SDO& s : t->sdos) checkDOType(s.type, depth + 1, where + "." + s.name);
  }

  // An SDI or DOI applied to a data object of type t.
  template <class Inst>
  void applyToDO(const DOType& t, const Inst& inst, const std::string& where) {
    // A DOI and an SDI both offer dais and sdis, so one template serves the first call from
    // checkLN and the recursive calls for sub-objects.
    for (const DAI& dai : inst.dais) {
      auto da = std::find_if(t.das.begin(), t.das.end(), [&](const DA& a) { return a.name == dai.name; });
      if (da == t.das.end()) {
        fail(where + ": DAI " + dai.name + " has no DA");
        continue;
      }
      // A structure can only be entered through an SDI; a DAI addresses a single basic value.
      if (da->bType == "Struct") {
        fail(where + ": DAI " + dai.name + " on a structure");
        continue;
      }
      // The instance value is held to the same rules as a template default, using the basic type
      // that the DA declares.
      checkValue(da->bType, da->type, dai.vals, where + "." + dai.name);
    }
    for (const SDI& sdi : inst.sdis) {
      // An SDI may name a sub-object or a structured attribute. Sub-objects are tried first, so an
      // SDO wins if both share the name.
      auto sdo = std::find_if(t.sdos.begin(), t.sdos.end(), [&](const SDO& s) { return s.name == sdi.name; });
      if (sdo != t.sdos.end()) {
        // No depth limit is needed here: each step consumes one level of SDI in the document,
        // which is finite even when the types are circular.
        if (const DOType* st = doType(sdo->type, where)) applyToDO(*st, sdi, where + "." + sdi.name);
        continue;
      }
      auto da = std::find_if(t.das.begin(), t.das.end(), [&](const DA& a) { return a.name == sdi.name; });
      if (da == t.das.end() || da->bType != "Struct") {
        fail(where + ": SDI " + sdi.name + " matches no SDO or structured DA");
        continue;
      }
      applyToStruct(da->type, sdi, where + "." + sdi.name);
    }
  }

  // Continues applyToDO below a structured attribute, where only BDAs can follow. Each DAI must
  // hit a basic member and each SDI a structured one; a mismatch is reported and the remaining
  // siblings are still checked.
  void applyToStruct(const std::string& daType, const SDI& inst, const std::string& where) {
    auto it = daTypes_.find(daType);
    if (it == daTypes_.end()) return fail(where + ": DAType " + daType + " missing");
    const auto& bdas = it->second->bdas;
    for (const DAI& dai : inst.dais) {
      auto b = std::find_if(bdas.begin(), bdas.end(), [&](const BDA& x) { return x.name == dai.name; });
      if (b == bdas.end() || b->bType == "Struct") {
        fail(where + ": DAI " + dai.name + " has no basic member");
        continue;
      }
      checkValue(b->bType, b->type, dai.vals, where + "." + dai.name);
    }
    for (const SDI& sdi : inst.sdis) {
      auto b = std::find_if(bdas.begin(), bdas.end(), [&](const BDA& x) { return x.name == sdi.name; });
      if (b == bdas.end() || b->bType != "Struct") {
        fail(where + ": SDI " + sdi.name + " has no structured member");
        continue;
      }
      applyToStruct(b->type, sdi, where + "." + sdi.name);
    }
  }

  // Returns a pointer into the document, or null if no node has the name. The name must be built
  // by lnName, since that is what the other side is compared with.
  const LN* findLN(const LDevice& ld, const std::string& name) {
    if (ld.ln0 && name == "LLN0") return &*ld.ln0;
    for (const LN& ln : ld.lns) {
      if (lnName(ln.prefix, ln.lnClass, ln.inst) == name) return &ln;
    }
    return nullptr;
  }

  // True when some attribute of the data object (or its sub-objects) has fc.
  bool hasFC(const DOType& t, const std::string& fc, int depth = 0) {
    // Only the attribute side is normalised here, so the caller must pass fc already trimmed and
    // in upper case.
    for (const DA& da : t.das) {
      if (upperTrim(da.fc) == fc) return true;
    }
    for (const SDO& s : t.sdos) {
      auto it = doTypes_.find(s.type);
      // The depth test ends the search in circular types. A missing sub-type is passed over
      // silently because checkDOType reports it.
      if (depth < 17 && it != doTypes_.end() && hasFC(*it->second, fc, depth + 1)) return true;
    }
    return false;
  }

  // Resolves a dataset member from the outside in: logical device, logical node, data object,
  // sub-objects, attribute, structure members. Each step needs the result of the one before, so
  // the first failure ends the check and a member yields at most one message.
  void checkFCDA(const LDevice& here, const FCDA& f, const std::string& where) {
    const LDevice* ld = &here;
    // An empty ldInst refers to the device that holds the dataset. Otherwise the device may sit
    // under any access point of this IED, but not in another IED.
    if (!f.ldInst.empty()) {
      ld = nullptr;
      for (const AccessPoint& ap : ied_.accessPoints) {
        if (!ap.server) continue;
        for (const LDevice& d : ap.server->lDevices) {
          if (d.inst == f.ldInst) ld = &d;
        }
      }
      if (!ld) return fail(where + ": no LDevice " + f.ldInst);
    }
    std::string name = lnName(f.prefix, f.lnClass, f.lnInst);
    const LN* ln = findLN(*ld, name);
    if (!ln) return fail(where + ": no LN " + name);
    // Without a data object the member stands for the whole logical node, so finding the node is
    // enough and its fc is not examined.
    if (f.doName.empty()) return;
    auto lt = lnTypes_.find(ln->lnType);
    if (lt == lnTypes_.end()) return;  // reported for the LN itself
    // The pieces are views into f.doName. The first names a DO of the node type and each further
    // one an SDO, so "A.b" looks up DO "A" and then SDO "b" in its type.
    std::vector<std::string_view> doPath = Split(f.doName, '.');
    auto d = std::find_if(lt->second->dos.begin(), lt->second->dos.end(),
                          [&](const DO& x) { return x.name == doPath[0]; });
    if (d == lt->second->dos.end()) return fail(where + ": no DO " + f.doName);
    const DOType* t = doType(d->type, where);
    // Testing t in the condition stops the walk once doType has returned null; that problem is
    // already recorded, hence the silent return below.
    for (size_t i = 1; t && i < doPath.size(); ++i) {
      auto s = std::find_if(t->sdos.begin(), t->sdos.end(), [&](const SDO& x) { return x.name == doPath[i]; });
      if (s == t->sdos.end()) return fail(where + ": no SDO " + std::string(doPath[i]));
      t = doType(s->type, where);
    }
    if (!t) return;
    std::string fc = upperTrim(f.fc);
    // A member without an attribute name selects everything under that constraint, so at least one
    // attribute of the object or its sub-objects must carry it.
    if (f.daName.empty()) {
      if (!hasFC(*t, fc)) fail(where + ": " + f.doName + " has nothing in " + fc);
      return;
    }
    std::vector<std::string_view> daPath = Split(f.daName, '.');
    // Name and constraint must match on the same DA. The constraint is tested only at this level;
    // deeper members are found by name alone.
    auto da = std::find_if(t->das.begin(), t->das.end(),
                           [&](const DA& x) { return x.name == daPath[0] && upperTrim(x.fc) == fc; });
    if (da == t->das.end()) return fail(where + ": no DA " + std::string(daPath[0]) + " in " + fc);
    // Holds the type id used for the next lookup. For "mag.f" it starts as the type of DA "mag",
    // whose DAType must have a member "f"; the type of the last name is not looked up.
    std::string type = da->type;
    for (size_t i = 1; i < daPath.size(); ++i) {
      auto it = daTypes_.find(type);
      if (it == daTypes_.end()) return fail(where + ": no DAType " + type);
      const auto& bdas = it->second->bdas;
      auto b = std::find_if(bdas.begin(), bdas.end(), [&](const BDA& x) { return x.name == daPath[i]; });
      if (b == bdas.end()) return fail(where + ": no member " + std::string(daPath[i]));
      type = b->type;
    }
  }

  // Checks one logical node: first its templates, then the instance values laid over them, then
  // datasets and control blocks. Messages start with a path such as "IED1LD0/LLN0". If the
  // LNodeType is missing, nothing else about the node is checked.
  void checkLN(const LDevice& ld, const LN& ln) {
    std::string where = ied_.name + ld.inst + "/" + lnName(ln.prefix, ln.lnClass, ln.inst);
    auto lt = lnTypes_.find(ln.lnType);
    if (lt == lnTypes_.end()) return fail(where + ": LNodeType " + ln.lnType + " missing");
    // The type is walked again for each node that uses it, so one faulty template can be reported
    // under several paths.
    for (const DO& d : lt->second->dos) checkDOType(d.type, 0, where + "." + d.name);
    for (const DOI& doi : ln.dois) {
      auto d = std::find_if(lt->second->dos.begin(), lt->second->dos.end(),
                            [&](const DO& x) { return x.name == doi.name; });
      if (d == lt->second->dos.end()) {
        fail(where + ": DOI " + doi.name + " has no DO");
        continue;
      }
      if (const DOType* t = doType(d->type, where)) applyToDO(*t, doi, where + "." + doi.name);
    }
    // Control models given only by the template.
    for (const DO& d : lt->second->dos) {
      auto t = doTypes_.find(d.type);
      // Already reported by the walk over the types above.
      if (t == doTypes_.end()) continue;
      for (const DA& da : t->second->das) {
        // The template default is collected even where a DOI overrides it, so ctlModels is the
        // union of template and instance values.
        if (da.name == "ctlModel" && !da.vals.empty()) checkEnumText(da.type, da.vals[0].value, where);
      }
    }
    // All names must be collected before the control blocks are looked at. Only datasets of this
    // same logical node count, so a block naming one in another node is reported.
    std::set<std::string> dataSets;
    for (const DataSet& ds : ln.dataSets) {
      dataSets.insert(ds.name);
      for (const FCDA& f : ds.fcdas) checkFCDA(ld, f, where + " dataset " + ds.name);
    }
    // A control block may leave its dataset empty; only a name that leads nowhere is a problem.
    auto needDataSet = [&](const std::string& cb, const std::string& ds) {
      if (!ds.empty() && !dataSets.contains(ds)) fail(where + ": " + cb + " names missing dataset " + ds);
    };
    for (const auto& c : ln.reportControls) needDataSet(c.name, c.datSet);
    for (const auto& c : ln.gseControls) needDataSet(c.name, c.datSet);
    for (const auto& c : ln.sampledValueControls) needDataSet(c.name, c.datSet);
    for (const auto& c : ln.logControls) needDataSet(c.name, c.datSet);
  }

  // The object keeps a reference to the IED and raw pointers to the templates, so the parsed
  // document must outlive it and must not be changed meanwhile.
  const IED& ied_;
  std::map<std::string, const LNodeType*> lnTypes_;
  std::map<std::string, const DOType*> doTypes_;
  std::map<std::string, const DAType*> daTypes_;
  std::map<std::string, const EnumType*> enums_;
  std::vector<std::string> problems_;
};

// Comparing this text with an empty string, rather than testing the vector, makes a failing test
// print all problems, one per line.
std::string joined(const std::vector<std::string>& v) { return Join(std::span<const std::string>(v), "\n"); }

// Covers parsing only, for all SCL files at any depth of the directory. Only names starting with
// "bad_encoding_" must fail; other broken fixtures have to parse, because their faults lie in the
// content.
TEST(TestData, EveryFileParses) {
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kTestData)) {
    std::string ext = e.path().extension();
    if (ext != ".scd" && ext != ".icd" && ext != ".cid") continue;
    ++files;
    std::string name = e.path().filename();
    auto r = ParseFile(e.path());
    if (name.starts_with("bad_encoding_")) {
      EXPECT_FALSE(r) << name;
    } else {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << name << ": " << r.error().Text();
    }
  }
  // Guards against passing without work: a directory with few or no matching files would otherwise
  // satisfy the loop.
  EXPECT_GT(files, 20);
}

TEST(TestData, BuildableFilesAreConsistent) {
  for (std::string file : {"simpleIO_direct_control.cid", "scl/namespaces.scd", "scl/multi_ied.scd",
                           "scl/deep_nesting.icd", "scl/arrays.icd", "scl/enums.icd", "scl/duplicate_ids.icd",
                           "scl/control_blocks.scd", "scl/controls.icd"}) {
    auto r = ParseFile(kTestData + file);
    // A file that does not parse ends the test, so the files after it in the list are not tried.
    ASSERT_TRUE(r) << file << ": " << r.error().Text();
    for (const IED& ied : r->ieds) {
      // A fresh object per IED keeps its problems and control models apart from those of the
      // others.
      Consistency c(*r, ied);
      EXPECT_EQ(joined(c.Problems()), "") << file << " IED " << ied.name;
    }
  }
}

TEST(TestData, BrokenFixturesAreCaught) {
  // The consistency check itself finds the fault that each fixture for the
  // model builder carries.
  for (std::string file : {"bad_doi.icd", "bad_dai.icd", "bad_sdi.icd", "bad_enum_literal.icd", "bad_btype.icd",
                           "bad_fc.icd", "bad_missing_dotype.icd", "bad_missing_datype.icd", "bad_fcda.icd",
                           "bad_dbpos.icd", "bad_int32u.icd", "bad_entrytime.icd", "deep_sdo_17.icd",
                           "deep_bda_17.icd", "no_templates.scd"}) {
    auto r = ParseFile(kTestData + "scl/" + file);
    ASSERT_TRUE(r) << file << ": " << r.error().Text();
    // Only the first IED is examined, so a fixture must carry its fault there; at() throws, and so
    // fails the test, if there is none.
    Consistency c(*r, r->ieds.at(0));
    // Any problem satisfies this. The text is not compared, so a fixture that broke in a different
    // way would still pass.
    EXPECT_NE(joined(c.Problems()), "") << file;
  }
}

// Pins down the content of the default configuration. Counts are asserted before elements are
// indexed, so a changed file stops the test instead of reading past the end of a list.
TEST(TestData, DefaultConfiguration) {
  auto r = ParseFile(kTestData + "simpleIO_direct_control.cid");
  ASSERT_TRUE(r) << r.error().Text();
  const SCL& d = *r;
  ASSERT_EQ(d.ieds.size(), 1u);
  const IED& ied = d.ieds[0];
  EXPECT_EQ(ied.name, "IED1");
  ASSERT_EQ(ied.accessPoints.size(), 1u);
  ASSERT_TRUE(ied.accessPoints[0].server);
  const auto& lds = ied.accessPoints[0].server->lDevices;
  ASSERT_EQ(lds.size(), 2u);
  EXPECT_EQ(lds[0].inst, "LD0");
  EXPECT_EQ(lds[1].inst, "PROT");

  Consistency c(d, ied);
  // Has to come before the next check, because Problems() is what fills ctlModels.
  ASSERT_EQ(joined(c.Problems()), "");
  // The file must use each of the control models 0 to 4, with no other value present.
  EXPECT_EQ(c.ctlModels, (std::set<int64_t>{0, 1, 2, 3, 4}));

  const LN& ln0 = *lds[0].ln0;
  bool buffered = false, unbuffered = false, several = false;
  for (const ReportControl& rc : ln0.reportControls) {
    (rc.buffered ? buffered : unbuffered) = true;
    // Set when one report control offers at least two instances and also states its trigger
    // options and optional fields; these must occur together in the same block.
    if (rc.rptEnab && rc.rptEnab->max >= 2 && rc.trgOps && rc.optFields) several = true;
    // Reports of this server carry neither data references nor segmentation.
    if (rc.optFields) {
      EXPECT_FALSE(rc.optFields->dataRef || rc.optFields->segmentation) << rc.name;
    }
  }
  EXPECT_TRUE(buffered && unbuffered && several);
  EXPECT_EQ(ln0.logControls.size(), 1u);
  ASSERT_EQ(ln0.gseControls.size(), 1u);
  ASSERT_EQ(ln0.sampledValueControls.size(), 1u);

  // Each GOOSE and sampled-value control block has its address, with every
  // parameter present.
  ASSERT_TRUE(d.communication);
  const ConnectedAP& cap = d.communication->subNetworks.at(0).connectedAPs.at(0);
  EXPECT_EQ(cap.iedName, "IED1");
  EXPECT_EQ(cap.apName, ied.accessPoints[0].name);
  // Collects the parameter names of an address. A missing address gives an empty set, which then
  // fails the comparison with want; extra parameters fail it too, while order does not matter.
  auto types = [](const std::optional<Address>& a) {
    std::set<std::string> s;
    if (a) {
      for (const P& p : a->ps) s.insert(p.type);
    }
    return s;
  };
  const std::set<std::string> want = {"MAC-Address", "APPID", "VLAN-ID", "VLAN-PRIORITY"};
  ASSERT_EQ(cap.gses.size(), 1u);
  // The address belongs to its control block only through this name, so the two must agree.
  EXPECT_EQ(cap.gses[0].cbName, ln0.gseControls[0].name);
  EXPECT_EQ(types(cap.gses[0].address), want);
  EXPECT_TRUE(cap.gses[0].minTime && cap.gses[0].maxTime);
  ASSERT_EQ(cap.smvs.size(), 1u);
  EXPECT_EQ(cap.smvs[0].cbName, ln0.sampledValueControls[0].name);
  EXPECT_EQ(types(cap.smvs[0].address), want);

  // Settings: the protection device has a setting-group control and
  // attributes in both SG and SE at the same paths.
  ASSERT_TRUE(lds[1].ln0 && lds[1].ln0->settingControl);
  EXPECT_EQ(lds[1].ln0->settingControl->numOfSGs, 2);
  EXPECT_EQ(lds[1].ln0->settingControl->actSG, 1);
  // Counts the direct attributes of all DOTypes under each constraint. The test requires equal,
  // non-zero totals; it does not compare names or paths.
  int sg = 0, se = 0;
  for (const DOType& t : d.dataTypeTemplates->doTypes) {
    for (const DA& da : t.das) {
      sg += da.fc == "SG";
      se += da.fc == "SE";
    }
  }
  EXPECT_GT(sg, 0);
  EXPECT_EQ(sg, se);
}

TEST(TestData, LastApplErrorAndControlStructures) {
  auto r = ParseFile(kTestData + "simpleIO_direct_control.cid");
  ASSERT_TRUE(r) << r.error().Text();
  const auto& t = *r->dataTypeTemplates;
  // Takes the first type with the id, whereas Consistency keeps the last, so both see the same
  // type only while ids in this file are unique.
  auto doType = [&](std::string_view id) -> const DOType& {
    return *std::find_if(t.doTypes.begin(), t.doTypes.end(), [&](const DOType& x) { return x.id == id; });
  };
  // Keeps the order of the list, so the comparisons below fix the sequence of the members as well
  // as their names.
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.name);
    return out;
  };
  // LLN0 of both devices carries LastApplError with the ST attributes a
  // client reads and the server fills.
  const LNodeType& lln0 = *std::find_if(t.lNodeTypes.begin(), t.lNodeTypes.end(),
                                        [](const LNodeType& x) { return x.lnClass == "LLN0"; });
  auto lae = std::find_if(lln0.dos.begin(), lln0.dos.end(), [](const DO& x) { return x.name == "LastApplError"; });
  ASSERT_NE(lae, lln0.dos.end());
  const DOType& laeType = doType(lae->type);
  EXPECT_EQ(names(laeType.das), (std::vector<std::string>{"CntrlObj", "Error", "Origin", "ctlNum", "AddCause"}));
  for (const DA& da : laeType.das) EXPECT_EQ(da.fc, "ST") << da.name;

  // Oper and SBOw structures: ctlVal, origin, ctlNum, T, Test, Check.
  const DAType& oper = *std::find_if(t.daTypes.begin(), t.daTypes.end(), [](const DAType& x) {
    return x.id == "Oper_BOOLEAN";
  });
  EXPECT_EQ(names(oper.bdas), (std::vector<std::string>{"ctlVal", "origin", "ctlNum", "T", "Test", "Check"}));
  // The checks in the loop apply only to attributes that are present: a type without SBO or SBOw
  // passes, as the direct ones may. Oper and SBOw must share one structure, SBO is a plain string,
  // and for Cancel only the constraint is checked.
  for (std::string id : {"SPC_Direct", "SPC_SBO", "SPC_SBOEnh", "DPC_Direct", "DPC_SBOEnh"}) {
    for (const DA& da : doType(id).das) {
      if (da.name == "Oper" || da.name == "SBOw") {
        EXPECT_EQ(da.type, "Oper_BOOLEAN") << id;
      }
      if (da.name == "SBO") {
        EXPECT_EQ(da.bType, "VisString65") << id;
      }
      if (da.name == "Oper" || da.name == "SBOw" || da.name == "SBO" || da.name == "Cancel") {
        EXPECT_EQ(da.fc, "CO") << id << " " << da.name;
      }
      if (da.name == "ctlModel") {
        EXPECT_EQ(da.fc, "CF") << id;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::scl
