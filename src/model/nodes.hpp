// The IEC 61850 data model of one IED: logical devices, logical nodes, data
// objects and data attributes, with the datasets and control blocks that the
// logical nodes carry.
//
// Every parent owns its children. Devices, nodes and data objects are held
// through unique_ptr so that their addresses stay stable while lists grow
// (the server appends data objects to nodes and keeps pointers to earlier
// ones); data attributes, datasets and control blocks are held by value.
// Nothing points upwards. Lists keep the order of the SCL document (or of
// discovery on the client); names compare exactly.
//
// The model has no lock of its own: its owner (the server) guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/btype.hpp"
#include "model/fc.hpp"
#include "model/quality.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::model {

// How a client may change an attribute's value (SCL valKind). Unset when
// the SCL says nothing; RO: never; Set: also while the device runs.
enum class ValKind : uint8_t { Unset, Spec, Conf, RO, Set };
// The valKind of an SCL text ("Spec", "Conf", "RO", "Set"); Unset for any
// other text.
[[nodiscard]] ValKind ParseValKind(std::string_view text);

// The values of an enumeration (an SCL EnumType): its id and each value's
// ord and name, in document order.
struct EnumType {
  std::string id;
  std::vector<std::pair<int64_t, std::string>> values;

  // True when ord is one of the values.
  [[nodiscard]] bool Has(int64_t ord) const;
};

// A data attribute, or a component of a constructed one.
struct DataAttribute {
  std::string name;    // e.g. stVal
  BTypeName bType;     // basic type of the schema: BOOLEAN, Struct, Enum, Dbpos, Quality, Timestamp, ...
  // Components of a structure; for an array of structures, the components
  // of one element.
  std::vector<DataAttribute> children;
  // Current value of a basic attribute, or an array value of `count`
  // elements for an array of a basic type. Absent for structures and arrays
  // of structures.
  mms::Value value;
  uint32_t count = 0;           // array elements; 0 when not an array
  FC fc = FC::None;             // sub-attributes carry the FC of their top-level attribute
  mms::Type kind = mms::Type::None;  // basic kind, structure, or array
  TrgOps trgOps;                // trigger options the attribute raises
  // From SCL (the attribute's DA, BDA or DAI, else the attribute it is a
  // member of).
  ValKind valKind = ValKind::Unset;
  // The enumeration of an Enum attribute built from SCL; null otherwise.
  std::shared_ptr<const EnumType> enumType;

  // The first child with that name, or null.
  const DataAttribute* Child(std::string_view childName) const;
  DataAttribute* Child(std::string_view childName);
};

struct DataObject {
  std::string name;  // e.g. Pos
  std::string cdc;   // common data class, e.g. DPC; may be empty
  std::vector<std::unique_ptr<DataObject>> objects;  // sub data objects
  std::vector<DataAttribute> attributes;

  // The first sub data object with that name, or null.
  const DataObject* Child(std::string_view childName) const;
  DataObject* Child(std::string_view childName);
  // The first attribute with that name, whatever its FC, or null.
  const DataAttribute* Attribute(std::string_view attrName) const;
  DataAttribute* Attribute(std::string_view attrName);
  // The distinct FCs of the top-level attributes of this object and of its
  // sub data objects, ascending by code.
  std::vector<FC> FCs() const;
  // True when fc is among FCs(), found without making the list (the read
  // path asks it for every data object it resolves).
  bool HasFC(FC fc) const {
    for (const auto& a : attributes) {
      if (a.fc == fc) return true;
    }
    for (const auto& sub : objects) {
      if (sub->HasFC(fc)) return true;
    }
    return false;
  }
};

// A dataset member: its full reference and FC.
using FCDA = RefFC;

struct DataSet {
  std::string name;  // within its logical node
  std::vector<FCDA> entries;
};

struct ReportControl {
  std::string name;
  std::string rptID;
  std::string dataSet;  // name of the dataset it reports
  uint32_t confRev = 0;
  bool buffered = false;  // BRCB or URCB
  uint32_t bufTime = 0;   // ms
  TrgOps trgOps;
  OptFlds optFlds;
  uint32_t intgPd = 0;    // ms
  int rptEnabled = 1;     // number of instances offered; at least 1
};

struct GSEControl {
  std::string name;
  std::string goID;
  std::string dataSet;
  uint32_t confRev = 0;
  std::array<uint8_t, 6> dstMAC{};
  uint16_t appID = 0;
  uint16_t vlanID = 0;
  uint8_t vlanPri = 0;
  uint32_t minTime = 0;  // ms
  uint32_t maxTime = 0;  // ms
};

struct SVControl {
  std::string name;
  std::string svID;
  std::string dataSet;
  uint32_t confRev = 0;
  uint32_t smpRate = 0;
  uint32_t noASDU = 0;
  bool multicast = false;  // MSVCB or USVCB
  std::array<uint8_t, 6> dstMAC{};
  uint16_t appID = 0;
  uint16_t vlanID = 0;
  uint8_t vlanPri = 0;
};

struct LogControl {
  std::string name;
  std::string dataSet;
  std::string logName;
  TrgOps trgOps;
  uint32_t intgPd = 0;  // ms
  bool logEna = false;
};

struct SettingControl {
  uint8_t numOfSGs = 0;  // number of setting groups
  uint8_t actSG = 0;     // active setting group, from 1
};

struct LogicalNode {
  std::string name;     // prefix, class and instance run together (MMXU1), or LLN0
  std::string lnClass;  // e.g. MMXU, LLN0
  std::vector<std::unique_ptr<DataObject>> objects;
  std::vector<model::DataSet> dataSets;
  std::vector<ReportControl> reportControls;
  std::vector<GSEControl> gseControls;
  std::vector<SVControl> svControls;
  std::vector<LogControl> logControls;
  std::optional<model::SettingControl> settingControl;
  // The settings of this node whose SCL gives values per setting group
  // (Val sGroup="g"), each with them: entry g-1 holds group g's value,
  // absent for a group the file leaves out. The attributes are the node's
  // own (kept apart so that every attribute stays small).
  std::vector<std::pair<const DataAttribute*, std::vector<mms::Value>>> groupValues;

  const DataObject* Object(std::string_view objName) const;
  DataObject* Object(std::string_view objName);
  const model::DataSet* DataSet(std::string_view setName) const;
  model::DataSet* DataSet(std::string_view setName);
};

struct LogicalDevice {
  std::string name;  // the MMS domain name: IED name followed by inst (IED1LD0)
  std::string inst;  // as written in SCL
  std::vector<std::unique_ptr<LogicalNode>> nodes;

  const LogicalNode* Node(std::string_view nodeName) const;
  LogicalNode* Node(std::string_view nodeName);
};

// What a reference resolves to.
enum class NodeKind : uint8_t { None, Device, Node, Object, Attribute };

// The result of Model::Lookup. kind says what was found; the pointers of
// that node and of its ancestors on the path are set (object is the
// innermost data object, a sub data object when the path went through one);
// the others are null. Everything is null for NodeKind::None.
template <bool Const>
struct BasicLookupResult {
  template <class T>
  using Ptr = std::conditional_t<Const, const T*, T*>;

  NodeKind kind = NodeKind::None;
  Ptr<LogicalDevice> device = nullptr;
  Ptr<LogicalNode> node = nullptr;
  Ptr<DataObject> object = nullptr;
  Ptr<DataAttribute> attribute = nullptr;

  explicit operator bool() const { return kind != NodeKind::None; }

  // A mutable result reads as a const one.
  operator BasicLookupResult<true>() const
    requires(!Const)
  {
    return {kind, device, node, object, attribute};
  }
};
using LookupResult = BasicLookupResult<false>;
using ConstLookupResult = BasicLookupResult<true>;

struct Model {
  std::string name;  // IED name
  // Report control blocks have an Owner attribute (the SCL's
  // ReportSettings owner="true").
  bool reportOwner = false;
  std::vector<std::unique_ptr<LogicalDevice>> devices;

  const LogicalDevice* Device(std::string_view deviceName) const;
  LogicalDevice* Device(std::string_view deviceName);

  // Resolves ref: the device named by its LD, the node named by the first
  // path component, the data object named by the second, then as many sub
  // data objects as the following components name, then the first
  // attribute with the next name whose FC matches fc (0 and "*" match every
  // FC), then its sub-attributes by name. Each step takes the first match
  // in list order; sub data objects win over attributes of the same name.
  ConstLookupResult Lookup(const ObjectReference& ref, FC fc) const;
  LookupResult Lookup(const ObjectReference& ref, FC fc);

  // The attribute ref names, or null when it names nothing or another kind of node.
  const DataAttribute* Attribute(const ObjectReference& ref, FC fc) const;
  DataAttribute* Attribute(const ObjectReference& ref, FC fc);

  // The indented text dump: one line per device, node, object and
  // attribute ("IED n", "  LD n", "    LN n", "      DO n (CDC)",
  // "        name [FC] kind = value"). Datasets and control blocks are left out.
  std::string String() const;
};

}  // namespace ostrel::model
