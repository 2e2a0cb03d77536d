// The SCL document (IEC 61850-6 substation configuration language) as plain
// records: the subset of an ICD, CID or SCD file that the model builder
// needs, read by ParseFile or Parse.
//
// Every record is named after its element and holds what the element says,
// unchanged: strings as written, numeric and boolean attributes converted,
// text content (Val, P, MinTime, MaxTime, EnumVal) exactly as written,
// white space included. Repeated children are kept in document order; an
// element that may be missing is a std::optional. Elements and attributes
// that are not listed here (Substation, Services, Private, ...) are skipped.
//
// Several records share a name with records of the data model (DataSet,
// ReportControl, SettingControl, TrgOps, ...): these are the file's view,
// the model's own records are built from them.
//
// The records are plain values owned by whoever holds the SCL; nothing
// refers to the text that was parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrel::scl {

// ---- Communication section ----------------------------------------------

// <P type="MAC-Address">01-0C-CD-01-00-01</P>
struct P {
  std::string type;
  std::string value;  // text
};

struct Address {
  std::vector<P> ps;
};

// <MinTime>/<MaxTime> of a GSE. The text is a number of milliseconds;
// unit and multiplier are kept but not used.
struct DurUnits {
  std::string unit;
  std::string multiplier;
  std::string value;  // text
};

// Multicast address of a GOOSE control block.
struct GSE {
  std::string ldInst;
  std::string cbName;
  std::optional<Address> address;
  std::optional<DurUnits> minTime;
  std::optional<DurUnits> maxTime;
};

// Address of a sampled-value control block.
struct SMV {
  std::string ldInst;
  std::string cbName;
  std::optional<Address> address;
};

struct ConnectedAP {
  std::string iedName;
  std::string apName;
  std::optional<Address> address;  // the access point's own address (IP, MMS-Port: ostreld -bind scd)
  std::vector<GSE> gses;
  std::vector<SMV> smvs;
};

struct SubNetwork {
  std::string name;
  std::string type;
  std::vector<ConnectedAP> connectedAPs;
};

struct Communication {
  std::vector<SubNetwork> subNetworks;
};

// ---- IED section ---------------------------------------------------------

// <Val sGroup="1">text</Val>
struct Val {
  std::string sGroup;
  std::string value;  // text
};

struct DAI {
  std::string name;
  std::string valKind;  // Spec, Conf, RO, Set; empty when not given
  std::vector<Val> vals;
};

// Structured instance value; nests like DOI. Parse refuses nesting deeper
// than MaxSDIDepth.
struct SDI {
  std::string name;
  std::vector<DAI> dais;
  std::vector<SDI> sdis;
};

struct DOI {
  std::string name;
  std::vector<DAI> dais;
  std::vector<SDI> sdis;
};

struct FCDA {
  std::string ldInst;
  std::string prefix;
  std::string lnClass;
  std::string lnInst;
  std::string doName;
  std::string daName;
  std::string fc;
};

struct DataSet {
  std::string name;
  std::string desc;
  std::vector<FCDA> fcdas;
};

// Trigger options of a report or log control block. gi is kept as text: it
// is judged leniently when the model is built.
struct TrgOps {
  bool dchg = false;
  bool qchg = false;
  bool dupd = false;
  bool period = false;
  std::string gi;
};

struct OptFields {
  bool seqNum = false;
  bool timeStamp = false;
  bool dataSet = false;
  bool reasonCode = false;
  bool dataRef = false;
  bool entryID = false;
  bool configRef = false;
  bool bufOvfl = false;
  bool segmentation = false;
};

struct RptEnabled {
  int64_t max = 0;
};

struct ReportControl {
  std::string name;
  std::string desc;
  std::string rptID;
  std::string datSet;
  uint32_t confRev = 0;
  bool buffered = false;
  uint32_t bufTime = 0;  // milliseconds
  uint32_t intgPd = 0;   // milliseconds
  std::optional<TrgOps> trgOps;
  std::optional<OptFields> optFields;
  std::optional<RptEnabled> rptEnab;
};

struct GSEControl {
  std::string name;
  std::string desc;
  std::string appID;
  std::string datSet;
  uint32_t confRev = 0;
  std::string type;
};

struct SampledValueControl {
  std::string name;
  std::string smvID;
  std::string datSet;
  uint32_t confRev = 0;
  uint32_t smpRate = 0;
  uint32_t nofASDU = 0;
  std::string multicast;  // judged leniently when the model is built
};

struct LogControl {
  std::string name;
  std::string datSet;
  std::string logName;
  std::string logEna;  // judged leniently when the model is built
  uint32_t intgPd = 0;
  std::optional<TrgOps> trgOps;
};

struct SettingControl {
  uint8_t numOfSGs = 0;
  uint8_t actSG = 0;
};

struct ExtRef {
  std::string iedName;
  std::string ldInst;
  std::string prefix;
  std::string lnClass;
  std::string lnInst;
  std::string doName;
  std::string daName;
  std::string intAddr;
  std::string serviceType;
  std::string srcLDInst;
  std::string srcPrefix;
  std::string srcLNClass;
  std::string srcLNInst;
  std::string srcCBName;
};

struct Inputs {
  std::vector<ExtRef> extRefs;
};

// An LN0 or LN element.
struct LN {
  std::string lnClass;
  std::string inst;
  std::string lnType;
  std::string prefix;
  std::vector<DOI> dois;
  std::vector<DataSet> dataSets;
  std::vector<ReportControl> reportControls;
  std::vector<GSEControl> gseControls;
  std::vector<SampledValueControl> sampledValueControls;
  std::vector<LogControl> logControls;
  std::optional<SettingControl> settingControl;
  std::optional<Inputs> inputs;
  int line = 0;  // where the element starts in the file; 0 when unknown
};

struct LDevice {
  std::string inst;
  std::optional<LN> ln0;
  std::vector<LN> lns;
};

struct Server {
  std::vector<LDevice> lDevices;
};

struct AccessPoint {
  std::string name;
  std::optional<Server> server;
};

struct IED {
  std::string name;
  std::string type;
  std::string manufacturer;
  std::string configVersion;
  // Services/ReportSettings owner="true": report control blocks show their
  // owner (the Owner attribute).
  bool reportOwner = false;
  std::vector<AccessPoint> accessPoints;
};

// ---- Data type templates ---------------------------------------------------

struct DO {
  std::string name;
  std::string type;
  bool transient = false;
};

struct LNodeType {
  std::string id;
  std::string lnClass;
  std::vector<DO> dos;
};

struct DA {
  std::string name;
  std::string fc;
  std::string bType;
  std::string type;
  std::string count;  // as written; read as a number when the model is built
  std::string valKind;  // Spec, Conf, RO, Set; empty when not given
  bool dchg = false;
  bool qchg = false;
  bool dupd = false;
  std::vector<Val> vals;
};

struct SDO {
  std::string name;
  std::string type;
};

struct DOType {
  std::string id;
  std::string cdc;
  std::vector<DA> das;
  std::vector<SDO> sdos;
};

struct BDA {
  std::string name;
  std::string bType;
  std::string type;
  std::string count;  // as for DA
  std::string valKind;  // as for DA
  std::vector<Val> vals;
};

struct DAType {
  std::string id;
  std::vector<BDA> bdas;
};

struct EnumVal {
  int64_t ord = 0;
  std::string name;  // text
};

struct EnumType {
  std::string id;
  std::vector<EnumVal> enumVals;
};

struct DataTypeTemplates {
  std::vector<LNodeType> lNodeTypes;
  std::vector<DOType> doTypes;
  std::vector<DAType> daTypes;
  std::vector<EnumType> enumTypes;
};

// ---- Document root ---------------------------------------------------------

struct Header {
  std::string id;
  std::string version;
  std::string revision;
  std::string toolID;
};

struct SCL {
  std::string xmlName;  // local name of the root element: always "SCL"
  std::string version;
  std::string revision;
  Header header;
  std::optional<Communication> communication;
  std::vector<IED> ieds;
  std::optional<DataTypeTemplates> dataTypeTemplates;
};

// ---- Reading -----------------------------------------------------------------

namespace detail {
// The pugixml parse options of the reader, for measuring the XML parse
// apart from the rest.
extern const unsigned xmlParseOptions;
}  // namespace detail

// SDI elements nest; Parse refuses an SDI more deeply nested than this (the
// SDI directly under a DOI is level 1). Real files need far fewer levels; the
// limit keeps a hostile file from exhausting the stack.
inline constexpr int MaxSDIDepth = 64;

// Reads and decodes the SCL file at path. The file is read whole and closed
// on every path. Errors:
//   "scl: <os error>"                 the file cannot be opened or read
//                                     (e.g. "scl: open x.cid: No such file or directory")
//   "scl: parse <path>: <reason>"     as for Parse
[[nodiscard]] Result<SCL> ParseFile(const std::string& path);

// Decodes an SCL document held in memory. pathForMessages names the document
// in error texts. Element and attribute names match by local name (prefixes
// and namespaces are ignored). The document must be UTF-8: a declaration of
// any other encoding, a UTF-16 or UTF-32 byte order mark, an invalid UTF-8
// sequence or a NUL character fails. The root element must be SCL. Numeric
// attributes are decimal, surrounding white space ignored, empty reads as 0,
// and must fit their field; booleans accept true/false, 1/0, t/f and the
// capitalised forms, empty reads as false. Any failure gives
// "scl: parse <pathForMessages>: <reason>" wrapping the reason, which names
// the line and, for a bad attribute, the element, the attribute and its
// text. No partial document is returned.
[[nodiscard]] Result<SCL> Parse(std::string_view xml, std::string_view pathForMessages);

}  // namespace ostrel::scl
