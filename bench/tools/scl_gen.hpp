// A generator of large, template-heavy SCD files for load benchmarks.
//
// The document looks like a real substation configuration: one set of
// DataTypeTemplates (LNodeTypes, DOTypes, DATypes, EnumTypes after
// IEC 61850-7-3/7-4) shared by many IEDs, each IED with a Services section,
// logical devices for control, measurement and protection, LLN0s holding
// datasets, report and GOOSE control blocks, and instance values (DOI/SDI/
// DAI, setting groups by sGroup) on a share of the logical nodes; a
// Substation section and a Communication section with the GSE/SMV
// addresses. Nothing is random: the same arguments give the same bytes.
//
// The attribute count is that of the built models: every data attribute,
// members of structures included, of every IED.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrel::sclgen {

// Filled by Writer::Run. Objects and nodes are added up one logical node at a time while the IEDs
// are planned; the other three are set at the end, when the plan and the text are complete.
struct Stats {
  size_t attributes = 0;  // data attributes of all IEDs, members included
  size_t objects = 0;     // data objects, sub data objects included
  size_t nodes = 0;       // logical nodes
  size_t ieds = 0;
  size_t bytes = 0;
};

namespace detail {

// One member of a DAType. For a Struct member, type names another DAType; for an Enum member it
// names an EnumType; for the basic types it is empty and templates() leaves the attribute out.
struct BDA {
  std::string_view name, bType, type, count;
};
struct DAType {
  std::string_view id;
  std::vector<BDA> bdas;
};
// One attribute of a DOType, with the same rule for type as in BDA. fc is the functional
// constraint, which BDA lacks because members of a structure take that of the attribute they
// belong to.
struct DA {
  std::string_view name, fc, bType, type;
  std::string_view trg;  // "d" dchg, "q" qchg, "u" dupd
  std::string_view val;  // template value, may be empty
  std::string_view count = {};
};
struct SDO {
  std::string_view name, type;
};
// A data object type may hold plain attributes, sub data objects, or both: WYE_4 has one attribute
// of its own and four CMV_f sub-objects.
struct DOType {
  std::string_view id, cdc;
  std::vector<DA> das;
  std::vector<SDO> sdos;
};
struct DO {
  std::string_view name, type;
};
struct LNodeType {
  std::string_view id, lnClass;
  std::vector<DO> dos;
};
struct EnumType {
  std::string_view id;
  std::vector<std::pair<int, std::string_view>> vals;
};

// The type tables that all IEDs share. Records refer to each other by id, so a new type needs its
// id spelled the same in each place that uses it. The text is held as string views on literals,
// which makes copies cheap; a view on a temporary std::string would dangle.
struct Templates {
  std::vector<EnumType> enums;
  std::vector<DAType> daTypes;
  std::vector<DOType> doTypes;
  std::vector<LNodeType> lnTypes;

  // Linear search, good enough for tables this short. An unknown id throws, so a misspelt
  // reference stops the generator as soon as a node using it is counted. The returned reference
  // points into the vector and holds only while the vector is not changed.
  const DAType& daType(std::string_view id) const {
    for (const auto& t : daTypes) {
      if (t.id == id) return t;
    }
    throw std::runtime_error("no DAType " + std::string(id));
  }
  const DOType& doType(std::string_view id) const {
    for (const auto& t : doTypes) {
      if (t.id == id) return t;
    }
    throw std::runtime_error("no DOType " + std::string(id));
  }
  const LNodeType& lnType(std::string_view id) const {
    for (const auto& t : lnTypes) {
      if (t.id == id) return t;
    }
    throw std::runtime_error("no LNodeType " + std::string(id));
  }

  // Counts an attribute as one and adds its members recursively. Example: cVal of CMV_f is a
  // Vector_ma, so 1 for itself, 2 for mag (itself and f) and 2 for ang give 5. Only Struct is
  // followed, and an Enum counts as one. A DAType that contained itself would recurse without end.
  size_t daCount(std::string_view bType, std::string_view type) const {
    size_t n = 1;
    if (bType == "Struct") {
      for (const auto& b : daType(type).bdas) n += daCount(b.bType, b.type);
    }
    return n;
  }
  // Attributes and data objects of one DOType, sub-objects included.
  void doCount(std::string_view type, size_t& attrs, size_t& objs) const {
    // Both counters are added to and not reset, so one pair can collect a whole node. CMV_f holds
    // 11 attributes (cVal 5, q 1, t 1, units 3, db 1); WYE_4 therefore adds 1 + 4 x 11 = 45
    // attributes and 5 objects.
    const DOType& t = doType(type);
    ++objs;
    for (const auto& a : t.das) attrs += daCount(a.bType, a.type);
    for (const auto& s : t.sdos) doCount(s.type, attrs, objs);
  }
  // The caller must zero the counters first. LLN0_G gives 3 + 3 + 4 + 5 = 15 attributes in 4
  // objects. planIED() relies on these figures to decide when an IED is full, so they have to
  // follow any change to the templates.
  void lnCount(std::string_view type, size_t& attrs, size_t& objs) const {
    for (const auto& d : lnType(type).dos) doCount(d.type, attrs, objs);
  }
};

// Builds the tables that drive both the attribute count and the written DataTypeTemplates, so the
// two cannot drift apart. Changing an entry changes the size of the nodes using it, and with it
// how many nodes an IED needs for a given target.
inline Templates makeTemplates() {
  Templates t;
  // Instance and template values name enumeration members by their text and not by their number.
  // Renaming a member here means changing the matching values in the DOTypes below and in the DOI
  // writers too.
  t.enums = {
      {"BehModeKind", {{1, "on"}, {2, "blocked"}, {3, "test"}, {4, "test/blocked"}, {5, "off"}}},
      {"HealthKind", {{1, "Ok"}, {2, "Warning"}, {3, "Alarm"}}},
      {"CtlModelKind",
       {{0, "status-only"},
        {1, "direct-with-normal-security"},
        {2, "sbo-with-normal-security"},
        {3, "direct-with-enhanced-security"},
        {4, "sbo-with-enhanced-security"}}},
      {"OrCategoryKind",
       {{0, "not-supported"},
        {1, "bay-control"},
        {2, "station-control"},
        {3, "remote-control"},
        {4, "automatic-bay"},
        {5, "automatic-station"},
        {6, "automatic-remote"},
        {7, "maintenance"},
        {8, "process"}}},
      {"SIUnitKind",
       {{1, ""}, {4, "s"}, {5, "A"}, {9, "deg"}, {29, "V"}, {30, "ohm"}, {33, "Hz"}, {38, "W"}, {61, "VA"},
        {63, "VAr"}, {65, "cos(phi)"}, {72, "Wh"}}},
      {"MultiplierKind", {{-3, "m"}, {0, ""}, {3, "k"}, {6, "M"}}},
      {"FaultDirectionKind", {{0, "unknown"}, {1, "forward"}, {2, "backward"}, {3, "both"}}},
      {"PhaseFaultDirectionKind", {{0, "unknown"}, {1, "forward"}, {2, "backward"}}},
      {"CBOpCapKind", {{1, "None"}, {2, "Open"}, {3, "Close-Open"}, {4, "Open-Close-Open"}}},
      {"SwitchFunctionKind", {{1, "Load Break"}, {2, "Disconnector"}, {3, "Earthing Switch"}}},
      {"OutputSignalKind", {{0, "pulse"}, {1, "persistent"}, {2, "persistent-feedback"}}},
  };
  // Structures may use other structures in this table in either order, since references are
  // resolved by id when they are needed and not while the table is built.
  t.daTypes = {
      {"AnalogueValue_f", {{"f", "FLOAT32", "", ""}}},
      {"Vector_ma", {{"mag", "Struct", "AnalogueValue_f", ""}, {"ang", "Struct", "AnalogueValue_f", ""}}},
      {"Unit_SM", {{"SIUnit", "Enum", "SIUnitKind", ""}, {"multiplier", "Enum", "MultiplierKind", ""}}},
      {"Originator_oi", {{"orCat", "Enum", "OrCategoryKind", ""}, {"orIdent", "Octet64", "", ""}}},
      {"SPC_Oper",
       {{"ctlVal", "BOOLEAN", "", ""},
        {"origin", "Struct", "Originator_oi", ""},
        {"ctlNum", "INT8U", "", ""},
        {"T", "Timestamp", "", ""},
        {"Test", "BOOLEAN", "", ""},
        {"Check", "Check", "", ""}}},
      {"SPC_Cancel",
       {{"ctlVal", "BOOLEAN", "", ""},
        {"origin", "Struct", "Originator_oi", ""},
        {"ctlNum", "INT8U", "", ""},
        {"T", "Timestamp", "", ""},
        {"Test", "BOOLEAN", "", ""}}},
      {"PulseConfig_co",
       {{"cmdQual", "Enum", "OutputSignalKind", ""},
        {"onDur", "INT32U", "", ""},
        {"offDur", "INT32U", "", ""},
        {"numPls", "INT32U", "", ""}}},
      {"RangeConfig_5",
       {{"hhLim", "Struct", "AnalogueValue_f", ""},
        {"hLim", "Struct", "AnalogueValue_f", ""},
        {"lLim", "Struct", "AnalogueValue_f", ""},
        {"llLim", "Struct", "AnalogueValue_f", ""},
        {"min", "Struct", "AnalogueValue_f", ""},
        {"max", "Struct", "AnalogueValue_f", ""}}},
  };
  // Common pieces of the DOTypes.
  const DA q{"q", "ST", "Quality", "", "q", ""};
  // The trailing underscore keeps this name apart from t, the Templates being built.
  const DA t_{"t", "ST", "Timestamp", "", "", ""};
  // Measured values carry their quality and time under MX, status values under ST. The pairs
  // differ only in that constraint, and a DOType must take the pair that goes with its main value.
  const DA qMX{"q", "MX", "Quality", "", "q", ""};
  const DA tMX{"t", "MX", "Timestamp", "", "", ""};
  const DA unitsCF{"units", "CF", "Struct", "Unit_SM", "", ""};
  const DA dDC{"d", "DC", "VisString255", "", "", ""};
  // The first attribute of each type matters beyond its place in the list: dois() gives it the
  // short address of the data object. Reordering the attributes changes those addresses.
  t.doTypes = {
      {"ENS_Beh", "ENS", {{"stVal", "ST", "Enum", "BehModeKind", "d", "on"}, q, t_}, {}},
      {"ENS_Health", "ENS", {{"stVal", "ST", "Enum", "HealthKind", "d", "Ok"}, q, t_}, {}},
      {"ENC_Mod",
       "ENC",
       {{"stVal", "ST", "Enum", "BehModeKind", "d", "on"},
        q,
        t_,
        {"ctlModel", "CF", "Enum", "CtlModelKind", "", "status-only"}},
       {}},
      {"LPL_LLN0",
       "LPL",
       {{"vendor", "DC", "VisString255", "", "", ""},
        {"swRev", "DC", "VisString255", "", "", ""},
        dDC,
        {"configRev", "DC", "VisString255", "", "", ""},
        {"ldNs", "EX", "VisString255", "", "", "IEC 61850-7-4:2007B"}},
       {}},
      {"LPL_LN",
       "LPL",
       {{"vendor", "DC", "VisString255", "", "", ""}, {"swRev", "DC", "VisString255", "", "", ""}, dDC},
       {}},
      {"DPL_Phy",
       "DPL",
       {{"vendor", "DC", "VisString255", "", "", ""},
        {"hwRev", "DC", "VisString255", "", "", ""},
        {"swRev", "DC", "VisString255", "", "", ""},
        {"serNum", "DC", "VisString255", "", "", ""},
        {"model", "DC", "VisString255", "", "", ""},
        {"location", "DC", "VisString255", "", "", ""}},
       {}},
      {"SPS_s", "SPS", {{"stVal", "ST", "BOOLEAN", "", "d", ""}, q, t_, dDC}, {}},
      {"INS_s", "INS", {{"stVal", "ST", "INT32", "", "d", ""}, q, t_}, {}},
      {"ENS_CBOpCap", "ENS", {{"stVal", "ST", "Enum", "CBOpCapKind", "d", "Open-Close-Open"}, q, t_}, {}},
      {"ENS_SwTyp", "ENS", {{"stVal", "ST", "Enum", "SwitchFunctionKind", "d", "Disconnector"}, q, t_}, {}},
      {"ACT_3ph",
       "ACT",
       {{"general", "ST", "BOOLEAN", "", "d", ""},
        {"phsA", "ST", "BOOLEAN", "", "d", ""},
        {"phsB", "ST", "BOOLEAN", "", "d", ""},
        {"phsC", "ST", "BOOLEAN", "", "d", ""},
        q,
        t_},
       {}},
      {"ACD_3ph",
       "ACD",
       {{"general", "ST", "BOOLEAN", "", "d", ""},
        {"dirGeneral", "ST", "Enum", "FaultDirectionKind", "d", ""},
        {"phsA", "ST", "BOOLEAN", "", "d", ""},
        {"dirPhsA", "ST", "Enum", "PhaseFaultDirectionKind", "d", ""},
        {"phsB", "ST", "BOOLEAN", "", "d", ""},
        {"dirPhsB", "ST", "Enum", "PhaseFaultDirectionKind", "d", ""},
        {"phsC", "ST", "BOOLEAN", "", "d", ""},
        {"dirPhsC", "ST", "Enum", "PhaseFaultDirectionKind", "d", ""},
        q,
        t_},
       {}},
      {"SPC_ctl",
       "SPC",
       {{"SBOw", "CO", "Struct", "SPC_Oper", "", ""},
        {"Oper", "CO", "Struct", "SPC_Oper", "", ""},
        {"Cancel", "CO", "Struct", "SPC_Cancel", "", ""},
        {"origin", "ST", "Struct", "Originator_oi", "", ""},
        {"ctlNum", "ST", "INT8U", "", "", ""},
        {"stVal", "ST", "BOOLEAN", "", "d", ""},
        q,
        t_,
        {"stSeld", "ST", "BOOLEAN", "", "d", ""},
        {"ctlModel", "CF", "Enum", "CtlModelKind", "", "direct-with-normal-security"},
        {"sboTimeout", "CF", "INT32U", "", "", "30000"},
        {"pulseConfig", "CF", "Struct", "PulseConfig_co", "", ""},
        dDC},
       {}},
      {"DPC_ctl",
       "DPC",
       {{"SBOw", "CO", "Struct", "SPC_Oper", "", ""},
        {"Oper", "CO", "Struct", "SPC_Oper", "", ""},
        {"Cancel", "CO", "Struct", "SPC_Cancel", "", ""},
        {"origin", "ST", "Struct", "Originator_oi", "", ""},
        {"ctlNum", "ST", "INT8U", "", "", ""},
        {"stVal", "ST", "Dbpos", "", "d", "01"},
        q,
        t_,
        {"stSeld", "ST", "BOOLEAN", "", "d", ""},
        {"opRcvd", "OR", "BOOLEAN", "", "d", ""},
        {"opOk", "OR", "BOOLEAN", "", "d", ""},
        {"tOpOk", "OR", "Timestamp", "", "", ""},
        {"ctlModel", "CF", "Enum", "CtlModelKind", "", "sbo-with-enhanced-security"},
        {"sboTimeout", "CF", "INT32U", "", "", "30000"},
        {"operTimeout", "CF", "INT32U", "", "", "10000"},
        dDC},
       {}},
      {"MV_f",
       "MV",
       {{"mag", "MX", "Struct", "AnalogueValue_f", "d", ""},
        qMX,
        tMX,
        unitsCF,
        {"db", "CF", "INT32U", "", "", "500"},
        {"zeroDb", "CF", "INT32U", "", "", "0"},
        {"rangeC", "CF", "Struct", "RangeConfig_5", "", ""},
        dDC},
       {}},
      {"CMV_f",
       "CMV",
       {{"cVal", "MX", "Struct", "Vector_ma", "d", ""}, qMX, tMX, unitsCF, {"db", "CF", "INT32U", "", "", "500"}},
       {}},
      {"WYE_4", "WYE", {dDC}, {{"phsA", "CMV_f"}, {"phsB", "CMV_f"}, {"phsC", "CMV_f"}, {"neut", "CMV_f"}}},
      {"DEL_3", "DEL", {dDC}, {{"phsAB", "CMV_f"}, {"phsBC", "CMV_f"}, {"phsCA", "CMV_f"}}},
      {"SAV_i",
       "SAV",
       {{"instMag", "MX", "Struct", "AnalogueValue_f", "", ""}, qMX, tMX, unitsCF},
       {}},
      {"ASG_SG",
       "ASG",
       {{"setMag", "SG", "Struct", "AnalogueValue_f", "", ""},
        unitsCF,
        {"minVal", "CF", "Struct", "AnalogueValue_f", "", ""},
        {"maxVal", "CF", "Struct", "AnalogueValue_f", "", ""},
        {"stepSize", "CF", "Struct", "AnalogueValue_f", "", ""},
        dDC},
       {}},
      {"ING_SG", "ING", {{"setVal", "SG", "INT32", "", "", ""}, dDC}, {}},
  };
  // The data objects that with() puts in front of a node's own. LLN0_G spells out its list because
  // its NamPlt has another type, and LPHD_G does without them. They add 3 + 3 + 4 + 3 = 13
  // attributes to a node.
  const std::vector<DO> common = {{"Beh", "ENS_Beh"}, {"Health", "ENS_Health"}, {"Mod", "ENC_Mod"},
                                  {"NamPlt", "LPL_LN"}};
  // Copies common before appending, so each node type starts from the same unchanged four objects.
  auto with = [&](std::vector<DO> more) {
    std::vector<DO> all = common;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The DO names here are repeated as text in statusDO(), lln0() and specificDOIs(). Renaming or
  // removing one means changing those too, or datasets and instance values would refer to objects
  // the type does not have.
  t.lnTypes = {
      {"LLN0_G", "LLN0", {{"Beh", "ENS_Beh"}, {"Health", "ENS_Health"}, {"Mod", "ENC_Mod"}, {"NamPlt", "LPL_LLN0"}}},
      {"LPHD_G", "LPHD", {{"PhyNam", "DPL_Phy"}, {"PhyHealth", "ENS_Health"}, {"Proxy", "SPS_s"}}},
      {"GGIO_G",
       "GGIO",
       with({{"AnIn1", "MV_f"},
             {"AnIn2", "MV_f"},
             {"SPCSO1", "SPC_ctl"},
             {"SPCSO2", "SPC_ctl"},
             {"Ind1", "SPS_s"},
             {"Ind2", "SPS_s"},
             {"Ind3", "SPS_s"},
             {"Ind4", "SPS_s"}})},
      {"MMXU_G",
       "MMXU",
       with({{"TotW", "MV_f"},
             {"TotVAr", "MV_f"},
             {"TotVA", "MV_f"},
             {"TotPF", "MV_f"},
             {"Hz", "MV_f"},
             {"PPV", "DEL_3"},
             {"PhV", "WYE_4"},
             {"A", "WYE_4"}})},
      {"XCBR_G",
       "XCBR",
       with({{"Loc", "SPS_s"},
             {"OpCnt", "INS_s"},
             {"Pos", "DPC_ctl"},
             {"BlkOpn", "SPC_ctl"},
             {"BlkCls", "SPC_ctl"},
             {"CBOpCap", "ENS_CBOpCap"}})},
      {"XSWI_G",
       "XSWI",
       with({{"Loc", "SPS_s"},
             {"OpCnt", "INS_s"},
             {"Pos", "DPC_ctl"},
             {"BlkOpn", "SPC_ctl"},
             {"BlkCls", "SPC_ctl"},
             {"SwTyp", "ENS_SwTyp"}})},
      {"CSWI_G", "CSWI", with({{"Loc", "SPS_s"}, {"Pos", "DPC_ctl"}})},
      {"PTOC_G",
       "PTOC",
       with({{"Str", "ACD_3ph"}, {"Op", "ACT_3ph"}, {"StrVal", "ASG_SG"}, {"OpDlTmms", "ING_SG"}})},
      {"PTRC_G", "PTRC", with({{"Tr", "ACT_3ph"}, {"Op", "ACT_3ph"}, {"Str", "ACD_3ph"}})},
      {"TCTR_G", "TCTR", with({{"AmpSv", "SAV_i"}})},
      {"TVTR_G", "TVTR", with({{"VolSv", "SAV_i"}})},
  };
  return t;
}

// One logical node of an IED.
struct LNInst {
  // Views on literals in planIED(). type is the LNodeType id, looked up again for counting and for
  // the DOIs.
  std::string_view prefix, lnClass, type;
  // Unique within an IED for one prefix and class. LLN0 carries 0, which is not printed, since
  // lln0() writes an empty inst itself.
  int inst;
};

// Builds one document in memory and is meant for a single Run: that call moves the text out, and
// the number sequence and address counter carry on from where they stopped.
class Writer {
 public:
  // A count below 1 becomes 1, so the plan has at least one IED and the divisor in Run is not
  // zero.
  explicit Writer(size_t targetAttrs, int iedCount) : target_(targetAttrs), ieds_(iedCount < 1 ? 1 : iedCount) {}

  std::string Run(Stats& st) {
    // A first guess of 24 bytes per attribute plus 64 KiB, to save regrowing the buffer. It is no
    // limit; the string still grows when the text is longer.
    out_.reserve(target_ * 24 + (1 << 16));
    header();
    // Decide the logical nodes of every IED first: the communication and
    // substation sections need them.
    // What is left is spread over the IEDs still to come, so that an IED
    // that overshoots its share does not leave the last one out: there are
    // always as many IEDs as asked for.
    std::vector<std::vector<std::vector<LNInst>>> plan;  // IED, LD, LN
    size_t total = 0;
    for (int i = 0; i < ieds_; ++i) {
      // An IED may overshoot its share, so total can pass the target. Without this test the
      // unsigned subtraction would wrap to a huge number and the next IED would be planned almost
      // without end.
      const size_t left = target_ > total ? target_ - total : 0;
      const size_t rest = static_cast<size_t>(ieds_ - i);
      // The rest divided by the IEDs still to come, rounded up, and at least 1. Example with a
      // target of 1000 and two IEDs: the first wants 500 and stops at 586 attributes; the second
      // wants the remaining 414 and stops at 438, for 1024 in all.
      const size_t want = std::max<size_t>((left + rest - 1) / rest, 1);
      plan.push_back(planIED(want, total, st));
    }
    // The calls append to one buffer, so their order is the order of the sections, which the SCL
    // schema fixes: Substation, Communication, the IEDs, then DataTypeTemplates.
    substation(plan);
    communication(plan);
    for (size_t i = 0; i < plan.size(); ++i) ied(i, plan[i]);
    templates();
    out_ += "</SCL>\n";
    // The planned count stands for the written one, because the plan and the templates come from
    // the same tables.
    st.attributes = total;
    st.ieds = plan.size();
    st.bytes = out_.size();
    // The move is needed: returning a member by name would copy the whole document. The size has
    // been taken above, before the string is emptied.
    return std::move(out_);
  }

 private:
  // Indexed by the LD position in a plan. planIED() places nodes by these positions, lln0() tests
  // for 1, 2 and 3, and communication() spells out CTRL and MEAS, so the order and the names are
  // fixed by all three.
  static constexpr std::string_view kLDs[] = {"LD0", "CTRL", "MEAS", "PROT"};

  // Appends formatted text directly to the buffer, with the format string checked against its
  // arguments at compile time. Nothing is escaped for XML, so arguments must not hold characters
  // such as & or <.
  template <class... A>
  void put(fmt::format_string<A...> f, A&&... args) {
    fmt::format_to(std::back_inserter(out_), f, std::forward<A>(args)...);
  }

  // A deterministic sequence for the choices that vary between nodes.
  uint32_t next() {
    // A linear congruential step, modulo 2^32 through unsigned overflow. The low 8 bits are
    // dropped because they repeat after short periods in such a generator, and callers take small
    // remainders. All choices share one seed, so an added or removed call shifts every choice
    // after it.
    seed_ = seed_ * 1664525u + 1013904223u;
    return seed_ >> 8;
  }

  // Takes a zero-based index: 0 gives IED001. The width is a minimum, so 999 gives IED1000. The
  // Substation and Communication sections refer to IEDs by this name and must get it from this
  // method.
  std::string iedName(size_t i) const { return fmt::format("IED{:03}", i + 1); }

  // Plans one IED of at least want attributes, returning its nodes by logical device. It adds to
  // total and to the node and object counts in st, but writes no text.
  std::vector<std::vector<LNInst>> planIED(size_t want, size_t& total, Stats& st) {
    std::vector<std::vector<LNInst>> lds(4);
    size_t have = 0;
    // The only way a node enters the plan, so that the counts cover exactly the nodes placed. a
    // and o start at zero for each node because lnCount() adds to what it is given.
    auto add = [&](size_t ld, LNInst ln) {
      size_t a = 0, o = 0;
      tpl_.lnCount(ln.type, a, o);
      have += a;
      st.objects += o;
      ++st.nodes;
      lds[ld].push_back(ln);
    };
    // A fixed base, whatever want is: four LLN0 with 15 attributes each, LPHD with 13 and GGIO
    // with 159 make 232. A smaller share therefore still yields 232 attributes.
    for (size_t ld = 0; ld < 4; ++ld) add(ld, {"", "LLN0", "LLN0_G", 0});
    add(0, {"", "LPHD", "LPHD_G", 1});
    add(0, {"", "GGIO", "GGIO_G", 1});
    // Bays: each round adds a breaker with its controller and two
    // disconnectors, a measurement set and a protection function.
    for (int r = 1; have < want; ++r) {
      const LNInst round[] = {
          {"", "CSWI", "CSWI_G", r},      {"Q0", "XCBR", "XCBR_G", r}, {"Q1", "XSWI", "XSWI_G", r},
          {"Q2", "XSWI", "XSWI_G", r},    {"", "MMXU", "MMXU_G", r},   {"", "TCTR", "TCTR_G", r},
          {"", "TVTR", "TVTR_G", r},      {"", "PTOC", "PTOC_G", r},   {"", "PTRC", "PTRC_G", r},
      };
      // The logical device of each entry of round, position by position: switchgear to CTRL,
      // measurement to MEAS, protection to PROT. Both lists must keep the same length.
      const size_t ldOf[] = {1, 1, 1, 1, 2, 2, 2, 3, 3};
      // Testing have for each node, and not once a round, limits the overshoot to less than one
      // node; the last round may stay incomplete. With want 500 the first round ends after its
      // third node: 232 + 58 + 148 + 148 = 586.
      for (size_t k = 0; k < std::size(round) && have < want; ++k) add(ldOf[k], round[k]);
    }
    total += have;
    return lds;
  }

  void header() {
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ +=
        "<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "version=\"2007\" revision=\"B\" release=\"4\">\n";
    out_ += "  <Header id=\"generated\" version=\"1\" revision=\"0\" toolID=\"scl_gen\" nameStructure=\"IEDName\">\n";
    out_ += "    <History>\n";
    // A constant time instead of the clock, so that the header does not differ between runs.
    out_ += "      <Hitem version=\"1\" revision=\"0\" when=\"2024-01-01T00:00:00Z\" who=\"scl_gen\" what=\"generated\"/>\n";
    out_ += "    </History>\n";
    out_ += "  </Header>\n";
  }

  void substation(const std::vector<std::vector<std::vector<LNInst>>>& plan) {
    out_ += "  <Substation name=\"S1\" desc=\"generated substation\">\n";
    out_ += "    <VoltageLevel name=\"E1\">\n";
    out_ += "      <Voltage unit=\"V\" multiplier=\"k\">110</Voltage>\n";
    // One bay per IED, numbered like it: index 0 is bay Q01 and belongs to IED001.
    for (size_t i = 0; i < plan.size(); ++i) {
      put("      <Bay name=\"Q{:02}\">\n", i + 1);
      // Starts at 1 because LD0 holds no switchgear.
      for (size_t ld = 1; ld < plan[i].size(); ++ld) {
        for (const LNInst& ln : plan[i][ld]) {
          if (ln.lnClass != "XCBR" && ln.lnClass != "XSWI") continue;
          put("        <ConductingEquipment name=\"{}{}{}\" type=\"{}\">\n", ln.prefix, ln.lnClass, ln.inst,
              ln.lnClass == "XCBR" ? "CBR" : "DIS");
          // These five attributes identify the node and must match the LN that ied() writes. The
          // breaker of the first round, for example, is equipment Q0XCBR1 with prefix Q0, class
          // XCBR and instance 1.
          put("          <LNode iedName=\"{}\" ldInst=\"{}\" prefix=\"{}\" lnClass=\"{}\" lnInst=\"{}\"/>\n",
              iedName(i), kLDs[ld], ln.prefix, ln.lnClass, ln.inst);
          out_ += "        </ConductingEquipment>\n";
        }
      }
      out_ += "      </Bay>\n";
    }
    out_ += "    </VoltageLevel>\n";
    out_ += "  </Substation>\n";
  }

  void communication(const std::vector<std::vector<std::vector<LNInst>>>& plan) {
    out_ += "  <Communication>\n";
    out_ += "    <SubNetwork name=\"StationBus\" type=\"8-MMS\">\n";
    out_ += "      <BitRate unit=\"b/s\" multiplier=\"M\">100</BitRate>\n";
    for (size_t i = 0; i < plan.size(); ++i) {
      put("      <ConnectedAP iedName=\"{}\" apName=\"S1\">\n", iedName(i));
      out_ += "        <Address>\n";
      // The index is spread over the last two octets, with the last one kept between 1 and 250.
      // Index 0 gives 0 and 2, index 248 gives 0 and 250, and index 249 moves on to 1 and 1.
      put("          <P type=\"IP\" xsi:type=\"tP_IP\">10.0.{}.{}</P>\n", (i + 1) / 250, (i + 1) % 250 + 1);
      out_ += "          <P type=\"IP-SUBNET\" xsi:type=\"tP_IP-SUBNET\">255.255.0.0</P>\n";
      out_ += "          <P type=\"OSI-AP-Title\" xsi:type=\"tP_OSI-AP-Title\">1,3,9999,23</P>\n";
      out_ += "          <P type=\"OSI-PSEL\" xsi:type=\"tP_OSI-PSEL\">00000001</P>\n";
      out_ += "        </Address>\n";
      put("        <GSE ldInst=\"CTRL\" cbName=\"gcbPos\">\n");
      out_ += "          <Address>\n";
      // The low 16 bits of the index fill the last two octets, high octet first: index 258 is
      // 0x0102 and gives 01 and 02.
      put("            <P type=\"MAC-Address\" xsi:type=\"tP_MAC-Address\">01-0C-CD-01-{:02X}-{:02X}</P>\n",
          (i >> 8) & 0xFF, i & 0xFF);
      // GOOSE ids count up from 0x1000 and the sampled value ids below from 0x4000, which leaves
      // 0x3000, or 12288, numbers before the two ranges meet.
      put("            <P type=\"APPID\" xsi:type=\"tP_APPID\">{:04X}</P>\n", 0x1000 + i);
      out_ += "            <P type=\"VLAN-ID\" xsi:type=\"tP_VLAN-ID\">005</P>\n";
      out_ += "            <P type=\"VLAN-PRIORITY\" xsi:type=\"tP_VLAN-PRIORITY\">4</P>\n";
      out_ += "          </Address>\n";
      out_ += "          <MinTime unit=\"s\" multiplier=\"m\">4</MinTime>\n";
      out_ += "          <MaxTime unit=\"s\" multiplier=\"m\">1000</MaxTime>\n";
      out_ += "        </GSE>\n";
      out_ += "      </ConnectedAP>\n";
    }
    out_ += "    </SubNetwork>\n";
    out_ += "    <SubNetwork name=\"ProcessBus\" type=\"8-MMS\">\n";
    // A second pass over the same IEDs and access point, because a ConnectedAP belongs to one
    // SubNetwork and the sampled values go on the process bus.
    for (size_t i = 0; i < plan.size(); ++i) {
      put("      <ConnectedAP iedName=\"{}\" apName=\"S1\">\n", iedName(i));
      put("        <SMV ldInst=\"MEAS\" cbName=\"svcbAmp\">\n");
      out_ += "          <Address>\n";
      put("            <P type=\"MAC-Address\">01-0C-CD-04-{:02X}-{:02X}</P>\n", (i >> 8) & 0xFF, i & 0xFF);
      put("            <P type=\"APPID\">{:04X}</P>\n", 0x4000 + i);
      out_ += "            <P type=\"VLAN-PRIORITY\">4</P>\n";
      out_ += "          </Address>\n";
      out_ += "        </SMV>\n";
      out_ += "      </ConnectedAP>\n";
    }
    out_ += "    </SubNetwork>\n";
    out_ += "  </Communication>\n";
  }

  void services() {
    out_ +=
        "    <Services>\n"
        "      <DynAssociation/>\n"
        "      <GetDirectory/>\n"
        "      <GetDataObjectDefinition/>\n"
        "      <DataObjectDirectory/>\n"
        "      <GetDataSetValue/>\n"
        "      <SetDataSetValue/>\n"
        "      <DataSetDirectory/>\n"
        "      <ConfDataSet max=\"32\" maxAttributes=\"100\"/>\n"
        "      <DynDataSet max=\"16\"/>\n"
        "      <ReadWrite/>\n"
        "      <ConfReportControl max=\"16\"/>\n"
        "      <GetCBValues/>\n"
        "      <ReportSettings rptID=\"Dyn\" optFields=\"Dyn\" bufTime=\"Dyn\" trgOps=\"Dyn\" intgPd=\"Dyn\"/>\n"
        "      <GSESettings appID=\"Conf\" dataLabel=\"Fix\"/>\n"
        "      <GOOSE max=\"4\"/>\n"
        "      <FileHandling/>\n"
        "      <ConfLNs fixPrefix=\"true\" fixLnInst=\"true\"/>\n"
        "    </Services>\n";
  }

  // The data objects of a node that go into its LD's status dataset.
  static std::string_view statusDO(std::string_view cls) {
    if (cls == "CSWI" || cls == "XCBR" || cls == "XSWI") return "Pos";
    if (cls == "PTOC" || cls == "PTRC") return "Op";
    if (cls == "GGIO") return "Ind1";
    if (cls == "LPHD") return "PhyHealth";
    return {};
  }

  // Writes the LN0 of one logical device. ld selects what goes in: 2 reports measurands, the
  // others status; 1 adds the GOOSE block, 2 the sampled value block and 3 the setting groups. lns
  // is the whole device, LLN0 included.
  void lln0(size_t ied, size_t ld, const std::vector<LNInst>& lns) {
    out_ += "          <LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"LLN0_G\">\n";
    // Datasets of at most 64 members: status of the switchgear and
    // protection, measurands of the measurement nodes.
    int ds = 0;
    size_t members = 0;
    std::string_view fc = ld == 2 ? "MX" : "ST";
    for (const LNInst& ln : lns) {
      // In MEAS only the MMXU nodes count, each with its TotW; the transformer nodes there are
      // passed over.
      std::string_view doName = ld == 2 ? (ln.lnClass == "MMXU" ? "TotW" : std::string_view())
                                        : statusDO(ln.lnClass);
      if (doName.empty()) continue;
      // True for the first member and again after each full 64, when the open dataset is closed
      // before the next begins. With 65 members, Status1 takes 64 and Status2 takes 1.
      if (members % 64 == 0) {
        if (members > 0) out_ += "            </DataSet>\n";
        put("            <DataSet name=\"{}{}\" desc=\"generated\">\n", ld == 2 ? "Meas" : "Status", ++ds);
      }
      ++members;
      put("              <FCDA ldInst=\"{}\" prefix=\"{}\" lnClass=\"{}\" lnInst=\"{}\" doName=\"{}\" fc=\"{}\"/>\n",
          kLDs[ld], ln.prefix, ln.lnClass, ln.inst, doName, fc);
    }
    // Closes the last dataset. A device without fitting nodes opened none, so nothing may be
    // closed and ds stays 0.
    if (members > 0) out_ += "            </DataSet>\n";
    // Two report blocks for each dataset, one unbuffered and one buffered, sharing its number.
    // Dataset names have no leading zero but block names have two digits: Status1 is reported by
    // urcbStatus01 and brcbStatus01.
    for (int d = 1; d <= ds; ++d) {
      std::string_view dsName = ld == 2 ? "Meas" : "Status";
      // Only the measurand reports have an integrity period, 5000 ms; the status reports get 0 and
      // rely on changes and general interrogation.
      put("            <ReportControl name=\"urcb{}{:02}\" rptID=\"{}{}/LLN0$RP$urcb{}{:02}\" datSet=\"{}{}\" "
          "confRev=\"1\" buffered=\"false\" bufTime=\"50\" intgPd=\"{}\">\n",
          dsName, d, iedName(ied), kLDs[ld], dsName, d, dsName, d, ld == 2 ? 5000 : 0);
      out_ += "              <TrgOps dchg=\"true\" qchg=\"true\" period=\"true\" gi=\"true\"/>\n";
      out_ +=
          "              <OptFields seqNum=\"true\" timeStamp=\"true\" dataSet=\"true\" reasonCode=\"true\" "
          "entryID=\"false\" configRef=\"true\"/>\n";
      out_ += "              <RptEnabled max=\"5\"/>\n";
      out_ += "            </ReportControl>\n";
      put("            <ReportControl name=\"brcb{}{:02}\" datSet=\"{}{}\" confRev=\"1\" buffered=\"true\" "
          "bufTime=\"100\" intgPd=\"0\">\n",
          dsName, d, dsName, d);
      out_ += "              <TrgOps dchg=\"true\" qchg=\"true\"/>\n";
      out_ +=
          "              <OptFields seqNum=\"true\" timeStamp=\"true\" dataSet=\"true\" reasonCode=\"true\" "
          "entryID=\"true\" bufOvfl=\"true\" configRef=\"true\"/>\n";
      out_ += "              <RptEnabled max=\"2\"/>\n";
      out_ += "            </ReportControl>\n";
    }
    // The block names dataset Status1, which exists only if the device has at least one status
    // member, hence the test on ds. Members beyond the first 64 are in later datasets and not in
    // this message.
    if (ld == 1 && ds > 0) {
      put("            <GSEControl name=\"gcbPos\" appID=\"{}CTRL/LLN0.gcbPos\" datSet=\"Status1\" confRev=\"1\" "
          "type=\"GOOSE\"/>\n",
          iedName(ied));
    }
    // The name must stay equal to the cbName that communication() writes for MEAS.
    if (ld == 2) {
      out_ +=
          "            <SampledValueControl name=\"svcbAmp\" smvID=\"AmpSv\" confRev=\"1\" smpRate=\"4000\" "
          "nofASDU=\"1\" multicast=\"true\"/>\n";
    }
    // Two groups, matching the sGroup 1 and 2 values that specificDOIs() gives the PTOC settings
    // in this device.
    if (ld == 3) out_ += "            <SettingControl numOfSGs=\"2\" actSG=\"1\"/>\n";
    out_ += "            <DOI name=\"Mod\">\n";
    out_ += "              <DAI name=\"ctlModel\"><Val>status-only</Val></DAI>\n";
    out_ += "            </DOI>\n";
    out_ += "            <DOI name=\"NamPlt\">\n";
    out_ += "              <DAI name=\"vendor\"><Val>Generated Devices Inc.</Val></DAI>\n";
    out_ += "              <DAI name=\"swRev\"><Val>4.2.1</Val></DAI>\n";
    put("              <DAI name=\"configRev\"><Val>{}-rev-17</Val></DAI>\n", iedName(ied));
    out_ += "            </DOI>\n";
    out_ += "          </LN0>\n";
  }

  // Writes the units of a data object or of one phase. The caller must have the enclosing DOI or
  // SDI open, and both names must be members of SIUnitKind and MultiplierKind. indent affects only
  // the layout.
  void units(std::string_view indent, std::string_view unit, std::string_view mult) {
    put("{}<SDI name=\"units\"><DAI name=\"SIUnit\"><Val>{}</Val></DAI><DAI name=\"multiplier\"><Val>{}</Val></DAI>"
        "</SDI>\n",
        indent, unit, mult);
  }

  // Instance values of a node; about two nodes in three carry some.
  // Like the files of vendor tools, every data object of such a node then
  // has a DOI with a description and the short address of its first
  // attribute (a DAI without Val, which changes nothing).
  void dois(const LNInst& ln) {
    // Drawn before anything is written, so a node is either left bare or fully described. The draw
    // uses up one number in both cases.
    if (next() % 3 == 0) return;
    std::string_view cls = ln.lnClass;
    // An offset and not a pointer, because the buffer may move while text is appended.
    size_t start = out_.size();
    // LPHD_G has no NamPlt, so its name plate values go to PhyNam instead.
    if (cls == "LPHD") {
      out_ += "            <DOI name=\"PhyNam\"><DAI name=\"vendor\"><Val>Generated Devices Inc.</Val></DAI>"
              "<DAI name=\"model\"><Val>BayUnit 3000</Val></DAI></DOI>\n";
    } else {
      put("            <DOI name=\"NamPlt\"><DAI name=\"d\"><Val>{}{}{} in bay {}</Val></DAI></DOI>\n", ln.prefix,
          cls, ln.inst, ln.inst);
    }
    specificDOIs(ln);
    // What this node has received so far. The loop below searches it, so that a data object
    // already described does not get a second DOI.
    std::string_view written(out_.data() + start, out_.size() - start);
    for (const DO& d : tpl_.lnType(ln.type).dos) {
      // The closing quote is part of the search text; without it, Op would be found in OpCnt and A
      // in AnIn1, and their DOIs would be missing.
      if (written.find(fmt::format("<DOI name=\"{}\"", d.name)) != std::string_view::npos) continue;
      const DOType& t = tpl_.doType(d.type);
      std::string_view first = t.das.empty() ? std::string_view("d") : t.das.front().name;
      // The address number rises with each DOI over the whole document, so no two short addresses
      // are equal. The 17th, if it were for Beh, would read 17.Beh.stVal.
      put("            <DOI name=\"{}\" desc=\"{} of {}{}{}\"><DAI name=\"{}\" sAddr=\"{}.{}.{}\"/></DOI>\n", d.name,
          d.name, ln.prefix, cls, ln.inst, first, ++addr_, d.name, first);
      // Appending may have moved the buffer, which leaves the old view dangling, so it is taken
      // again before the next search.
      written = std::string_view(out_.data() + start, out_.size() - start);
    }
  }

  // Adds values that fit the class of the node. The names of objects and attributes must exist in
  // the node's LNodeType, and each DOI must start with its name attribute, because dois() searches
  // for that text to avoid duplicates.
  void specificDOIs(const LNInst& ln) {
    std::string_view cls = ln.lnClass;
    if (cls == "CSWI" || cls == "XCBR" || cls == "XSWI") {
      static constexpr std::string_view models[] = {"direct-with-normal-security", "sbo-with-normal-security",
                                                    "direct-with-enhanced-security", "sbo-with-enhanced-security"};
      put("            <DOI name=\"Pos\" desc=\"position\">\n");
      // Replaces the model from the DPC_ctl template. status-only is not among the choices, so
      // each of these positions can be operated.
      put("              <DAI name=\"ctlModel\"><Val>{}</Val></DAI>\n", models[next() % 4]);
      // Evaluated left to right: the remainder 0 to 3 is multiplied, which gives 10000, 20000,
      // 30000 or 40000. A draw of 7 leaves 3 and so 40000.
      put("              <DAI name=\"sboTimeout\"><Val>{}</Val></DAI>\n", 10000 + next() % 4 * 10000);
      out_ += "              <SDI name=\"origin\"><DAI name=\"orCat\"><Val>station-control</Val></DAI></SDI>\n";
      out_ += "            </DOI>\n";
      // CSWI_G has no BlkOpn; only the breaker and the disconnectors do.
      if (cls != "CSWI") {
        out_ += "            <DOI name=\"BlkOpn\"><DAI name=\"ctlModel\"><Val>direct-with-normal-security</Val></DAI>"
                "</DOI>\n";
      }
    } else if (cls == "MMXU") {
      out_ += "            <DOI name=\"TotW\">\n";
      units("              ", "W", "M");
      // Overrides the dead band of 500 that the MV_f template sets.
      out_ += "              <DAI name=\"db\"><Val>1000</Val></DAI>\n";
      out_ += "              <SDI name=\"rangeC\"><SDI name=\"max\"><DAI name=\"f\"><Val>1.5e3</Val></DAI></SDI>"
              "<SDI name=\"min\"><DAI name=\"f\"><Val>-1.5e3</Val></DAI></SDI></SDI>\n";
      out_ += "            </DOI>\n";
      out_ += "            <DOI name=\"Hz\">\n";
      units("              ", "Hz", "");
      out_ += "            </DOI>\n";
      out_ += "            <DOI name=\"PhV\">\n";
      // The phases are sub data objects, so each is an SDI inside the DOI. neut is left out and
      // keeps its template values.
      for (std::string_view ph : {"phsA", "phsB", "phsC"}) {
        put("              <SDI name=\"{}\">\n", ph);
        units("                ", "V", "k");
        out_ += "                <DAI name=\"db\"><Val>250</Val></DAI>\n";
        out_ += "              </SDI>\n";
      }
      out_ += "            </DOI>\n";
    } else if (cls == "PTOC") {
      out_ += "            <DOI name=\"StrVal\">\n";
      put("              <SDI name=\"setMag\"><DAI name=\"f\"><Val sGroup=\"1\">{}</Val><Val sGroup=\"2\">{}</Val>"
          "</DAI></SDI>\n",
          400 + next() % 200, 800 + next() % 200);
      units("              ", "A", "");
      out_ += "            </DOI>\n";
      // Group 1 gets a multiple of 50 from 50 to 500, while group 2 is always 100, so either group
      // may hold the longer time.
      put("            <DOI name=\"OpDlTmms\"><DAI name=\"setVal\"><Val sGroup=\"1\">{}</Val>"
          "<Val sGroup=\"2\">100</Val></DAI></DOI>\n",
          50 * (1 + next() % 10));
    } else if (cls == "TCTR" || cls == "TVTR") {
      // The two transformer classes share a layout and differ in object name and unit: current in
      // A, voltage in kV.
      put("            <DOI name=\"{}\">\n", cls == "TCTR" ? "AmpSv" : "VolSv");
      units("              ", cls == "TCTR" ? "A" : "V", cls == "TCTR" ? "" : "k");
      out_ += "            </DOI>\n";
    } else if (cls == "GGIO") {
      out_ += "            <DOI name=\"SPCSO1\"><DAI name=\"ctlModel\"><Val>sbo-with-normal-security</Val></DAI>"
              "</DOI>\n";
      out_ += "            <DOI name=\"AnIn1\">\n";
      units("              ", "A", "");
      out_ += "            </DOI>\n";
    }
  }

  // Writes one planned IED. i must be its position in the plan, since its name, and through it the
  // references from the Substation and Communication sections, depend on it.
  void ied(size_t i, const std::vector<std::vector<LNInst>>& lds) {
    put("  <IED name=\"{}\" type=\"BayUnit\" manufacturer=\"Generated Devices Inc.\" configVersion=\"1.0\" "
        "desc=\"bay {}\">\n",
        iedName(i), i + 1);
    services();
    out_ += "    <AccessPoint name=\"S1\">\n";
    out_ += "      <Server>\n";
    out_ += "        <Authentication none=\"true\"/>\n";
    for (size_t ld = 0; ld < lds.size(); ++ld) {
      put("        <LDevice inst=\"{}\" desc=\"{}\">\n", kLDs[ld], ld == 0 ? "system" : kLDs[ld]);
      // The LN0 has to come before the other nodes of its LDevice in SCL. It gets the whole node
      // list because its datasets refer to those nodes.
      lln0(i, ld, lds[ld]);
      for (const LNInst& ln : lds[ld]) {
        // Already written as LN0 by the call above; an LN as well would make it appear twice.
        if (ln.lnClass == "LLN0") continue;
        put("          <LN prefix=\"{}\" lnClass=\"{}\" inst=\"{}\" lnType=\"{}\" desc=\"{} {}\">\n", ln.prefix,
            ln.lnClass, ln.inst, ln.type, ln.lnClass, ln.inst);
        // Advances the shared number sequence, so the values of a node depend on all nodes written
        // before it.
        dois(ln);
        out_ += "          </LN>\n";
      }
      out_ += "        </LDevice>\n";
    }
    out_ += "      </Server>\n";
    out_ += "    </AccessPoint>\n";
    out_ += "    <Private type=\"Vendor-Settings\">\n";
    out_ += "      <Setting name=\"firmware\" value=\"4.2.1\"/>\n";
    out_ += "    </Private>\n";
    out_ += "  </IED>\n";
  }

  // Writes the shared tables once for the whole document, whatever the number of IEDs, in the
  // order SCL expects: node types, object types, attribute types, enumerations. All types are
  // written, including those no planned node uses.
  void templates() {
    out_ += "  <DataTypeTemplates>\n";
    for (const auto& t : tpl_.lnTypes) {
      put("    <LNodeType id=\"{}\" lnClass=\"{}\">\n", t.id, t.lnClass);
      for (const auto& d : t.dos) put("      <DO name=\"{}\" type=\"{}\"/>\n", d.name, d.type);
      out_ += "    </LNodeType>\n";
    }
    for (const auto& t : tpl_.doTypes) {
      put("    <DOType id=\"{}\" cdc=\"{}\">\n", t.id, t.cdc);
      for (const auto& a : t.das) {
        put("      <DA name=\"{}\" fc=\"{}\" bType=\"{}\"", a.name, a.fc, a.bType);
        if (!a.type.empty()) put(" type=\"{}\"", a.type);
        // trg is a set of letters, so an attribute can have several triggers; one without letters
        // gets no trigger attribute at all.
        if (a.trg.find('d') != std::string_view::npos) out_ += " dchg=\"true\"";
        if (a.trg.find('q') != std::string_view::npos) out_ += " qchg=\"true\"";
        if (a.trg.find('u') != std::string_view::npos) out_ += " dupd=\"true\"";
        // A Val element is written only for a type with a default; the others close the tag at
        // once.
        if (a.val.empty()) {
          out_ += "/>\n";
        } else {
          put("><Val>{}</Val></DA>\n", a.val);
        }
      }
      for (const auto& s : t.sdos) put("      <SDO name=\"{}\" type=\"{}\"/>\n", s.name, s.type);
      out_ += "    </DOType>\n";
    }
    for (const auto& t : tpl_.daTypes) {
      put("    <DAType id=\"{}\">\n", t.id);
      for (const auto& b : t.bdas) {
        put("      <BDA name=\"{}\" bType=\"{}\"", b.name, b.bType);
        if (!b.type.empty()) put(" type=\"{}\"", b.type);
        out_ += "/>\n";
      }
      out_ += "    </DAType>\n";
    }
    for (const auto& t : tpl_.enums) {
      put("    <EnumType id=\"{}\">\n", t.id);
      // The number is written beside the text, so gaps and negative numbers, such as -3 for m, are
      // kept as they stand in the table.
      for (const auto& [ord, name] : t.vals) put("      <EnumVal ord=\"{}\">{}</EnumVal>\n", ord, name);
      out_ += "    </EnumType>\n";
    }
    out_ += "  </DataTypeTemplates>\n";
  }

  // Looked up by id while planning and writing, and not changed after construction, so references
  // into it stay valid.
  Templates tpl_ = makeTemplates();
  size_t target_;
  int ieds_;
  // A fixed start value, so each Writer begins the same sequence.
  uint32_t seed_ = 12345;
  // The last short address given out; the first one is 1.
  uint32_t addr_ = 0;
  std::string out_;
};

}  // namespace detail

// An SCD whose IEDs together hold about `attributes` data attributes (never
// fewer; the last IED stops at the first logical node that reaches the
// count), spread evenly over `ieds` IEDs named IED001, IED002, ...
inline std::string Generate(size_t attributes, int ieds, Stats* stats = nullptr) {
  // A local record, so that Run can count even if the caller wants no figures and passes null.
  Stats st;
  // A new Writer for each call, so that the number sequence and the addresses start afresh and one
  // document does not influence the next.
  std::string doc = detail::Writer(attributes, ieds).Run(st);
  if (stats != nullptr) *stats = st;
  return doc;
}

}  // namespace ostrel::sclgen
