// Building the model of one IED from the SCL records.
//
// Instances of one template are alike until their instance values are
// applied, so each DOType is expanded once (per nesting depth, since the
// depth limits depend on it) into a prototype data object, and every data
// object of that type is a copy of the prototype: no template record is
// looked at, parsed or copied per instance. Instance values are then
// applied by walking the instance and its DOType side by side; attribute i
// of a data object was built from DA i of its type (and member k of a
// structure from BDA k), which gives the enumeration type of an Enum
// attribute without a table per built attribute.
#include "scl/model.hpp"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "model/btype.hpp"
#include "model/fc.hpp"
#include "model/reference.hpp"

namespace ostrel::scl {
namespace {

using model::DataAttribute;
using model::DataObject;
using model::FC;
using model::LogicalNode;
using mms::Value;

// Data objects below a data object, and members below an attribute, nest at
// most this deep (depths 0 to 16 are built).
constexpr int kMaxDepth = 16;

// ---- Basic types ---------------------------------------------------------------

using model::BasicType;

const BasicType* basicType(std::string_view bType) { return model::FindBasicType(bType); }

// Bit length of a bit-string attribute of that basic type.
uint32_t bitLength(std::string_view bType) {
  const BasicType* b = basicType(bType);
  return b != nullptr && b->bits != 0 ? b->bits : 8;
}

Value defaultValue(const BasicType& b) {
  switch (b.kind) {
    case mms::Type::Boolean: return Value::NewBool(false);
    case mms::Type::Integer: return Value::NewInt64(0);
    case mms::Type::Unsigned: return Value::NewUint64(0);
    case mms::Type::Float32: return Value::NewFloat32(0);
    case mms::Type::Float64: return Value::NewFloat64(0);
    case mms::Type::OctetString: return Value::NewOctetString(std::string_view());
    case mms::Type::VisibleString: return Value::NewVisibleString({});
    case mms::Type::MMSString: return Value::NewMMSString({});
    case mms::Type::UTCTime: return Value::NewUTCTime(Time::Unix(0), 0);
    case mms::Type::BinaryTime: {
      // 1970-01-01 as TimeOfDay: 0 ms, day -5113 after 1984-01-01 in 16 bits.
      static constexpr uint8_t kEpoch[] = {0, 0, 0, 0, 0xEC, 0x07};
      return Value::NewBinaryTimeRaw(kEpoch);
    }
    case mms::Type::BitString: return Value::NewBitString(b.bits);
    default: return Value::NewNone();
  }
}

// ---- Lenient readings ----------------------------------------------------------

bool isBoolText(std::string_view s, bool& v) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    v = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    v = false;
    return true;
  }
  return false;
}

// The trimmed text as a boolean; anything else, empty included, gives def.
bool boolAttr(std::string_view text, bool def) {
  bool v = def;
  return isBoolText(TrimSpace(text), v) ? v : def;
}

model::TrgOps trgOpsOf(const std::optional<TrgOps>& t) {
  if (!t) return model::TrgOps(model::TrgOps::kGI);
  unsigned bits = 0;
  if (t->dchg) bits |= model::TrgOps::kDchg;
  if (t->qchg) bits |= model::TrgOps::kQchg;
  if (t->dupd) bits |= model::TrgOps::kDupd;
  if (t->period) bits |= model::TrgOps::kPeriod;
  if (boolAttr(t->gi, true)) bits |= model::TrgOps::kGI;
  return model::TrgOps(bits);
}

model::OptFlds optFldsOf(const std::optional<OptFields>& o) {
  if (!o) return {};
  unsigned bits = 0;
  if (o->seqNum) bits |= model::OptFlds::kSeqNum;
  if (o->timeStamp) bits |= model::OptFlds::kTimeStamp;
  if (o->reasonCode) bits |= model::OptFlds::kReasonCode;
  if (o->dataSet) bits |= model::OptFlds::kDataSet;
  if (o->dataRef) bits |= model::OptFlds::kDataRef;
  if (o->bufOvfl) bits |= model::OptFlds::kBufOvfl;
  if (o->entryID) bits |= model::OptFlds::kEntryID;
  if (o->configRef) bits |= model::OptFlds::kConfRev;
  if (o->segmentation) bits |= model::OptFlds::kSegmentation;
  return model::OptFlds(bits);
}

// Milliseconds of a MinTime/MaxTime, whatever its unit says; 0 when missing
// or not a number.
uint32_t durMS(const std::optional<DurUnits>& d) {
  if (!d) return 0;
  auto v = ParseUint(TrimSpace(d->value), 32);
  return v ? static_cast<uint32_t>(*v) : 0;
}

// The count of an array attribute: the trimmed text as a decimal number;
// text that is not a number counts as 0.
Result<int64_t> parseCount(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    if (n <= MaxCount) n = n * 10 + (c - '0');
  }
  if (neg) return 0;
  if (n > MaxCount) return Fail(Errorf("count {} exceeds the limit of {} array elements", s, MaxCount));
  return n;
}

struct Address {
  std::array<uint8_t, 6> mac{};
  uint16_t appID = 0;
  uint16_t vlanID = 0;
  uint8_t vlanPri = 0;
};

// The text of the first P of that type (or "tP_" and the type), trimmed;
// null when there is none.
const std::string* param(const scl::Address& a, std::string_view type) {
  for (const P& p : a.ps) {
    std::string_view t = p.type;
    if (t == type || (t.starts_with("tP_") && t.substr(3) == type)) return &p.value;
  }
  return nullptr;
}

// A missing address, and a parameter that is missing or does not convert,
// give zero.
Address addressOf(const std::optional<scl::Address>& a) {
  Address out;
  if (!a) return out;
  if (const std::string* s = param(*a, "MAC-Address")) {
    if (auto mac = detail::parseMAC(TrimSpace(*s))) out.mac = *mac;
  }
  if (const std::string* s = param(*a, "APPID")) {
    if (auto v = ParseHexUint(TrimSpace(*s), 16)) out.appID = static_cast<uint16_t>(*v);
  }
  if (const std::string* s = param(*a, "VLAN-ID")) {
    if (auto v = ParseHexUint(TrimSpace(*s), 12)) out.vlanID = static_cast<uint16_t>(*v);
  }
  if (const std::string* s = param(*a, "VLAN-PRIORITY")) {
    if (auto v = ParseUint(TrimSpace(*s), 3)) out.vlanPri = static_cast<uint8_t>(*v);
  }
  return out;
}

std::string nodeName(std::string_view prefix, std::string_view lnClass, std::string_view inst) {
  if (lnClass == "LLN0") return "LLN0";
  std::string n;
  n.reserve(prefix.size() + lnClass.size() + inst.size());
  n.append(prefix).append(lnClass).append(inst);
  return n;
}

// A deep copy of a prototype data object under another name.
std::unique_ptr<DataObject> cloneObject(const DataObject& p, std::string_view name) {
  auto o = std::make_unique<DataObject>();
  o->name = name;
  o->cdc = p.cdc;
  o->attributes = p.attributes;
  o->objects.reserve(p.objects.size());
  for (const auto& sub : p.objects) o->objects.push_back(cloneObject(*sub, sub->name));
  return o;
}

// First index of an element named n in a list of attributes or objects; -1
// when there is none.
template <class T>
ptrdiff_t indexOf(const std::vector<T>& list, std::string_view n) {
  for (size_t i = 0; i < list.size(); ++i) {
    if constexpr (requires { list[i]->name; }) {
      if (list[i]->name == n) return static_cast<ptrdiff_t>(i);
    } else {
      if (list[i].name == n) return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

// ---- The builder -----------------------------------------------------------------

template <class T>
using Table = std::unordered_map<std::string_view, const T*>;

class Builder {
 public:
  Builder(const SCL& doc, const IED& ied, const AccessPoint& ap, std::vector<NodeError>* errors)
      : doc_(doc), ied_(ied), ap_(ap), errors_(errors) {
    // Later templates of one id replace earlier ones.
    if (const auto& t = doc.dataTypeTemplates) {
      for (const auto& x : t->lNodeTypes) lnTypes_[x.id] = &x;
      for (const auto& x : t->doTypes) doTypes_[x.id] = &x;
      for (const auto& x : t->daTypes) daTypes_[x.id] = &x;
      for (const auto& x : t->enumTypes) enums_[x.id] = &x;
    }
  }

  Result<std::unique_ptr<model::Model>> Run() {
    auto m = std::make_unique<model::Model>();
    m->name = ied_.name;
    m->reportOwner = ied_.reportOwner;
    const Server& server = *ap_.server;
    m->devices.reserve(server.lDevices.size());
    for (const LDevice& ld : server.lDevices) {
      auto dev = std::make_unique<model::LogicalDevice>();
      dev->name = ied_.name + ld.inst;
      dev->inst = ld.inst;
      dev->nodes.reserve(ld.lns.size() + (ld.ln0 ? 1 : 0));
      auto add = [&](const LN& ln) -> Status {
        std::string name = nodeName(ln.prefix, ln.lnClass, ln.inst);
        auto node = buildLN(ln, ld.inst, name);
        if (!node) {
          if (tooLarge_) {
            return Fail(Errorf("scl: IED {} is too large: more than {} data objects, attributes and array elements",
                               Quote(ied_.name), MaxModelSize));
          }
          Error err = Wrapf(node.error(), "scl: {}/{}", dev->name, name);
          if (errors_ == nullptr) return Fail(std::move(err));
          errors_->push_back(NodeError{std::move(err), ln.line});
          return {};
        }
        dev->nodes.push_back(std::move(*node));
        return {};
      };
      if (ld.ln0) {
        if (auto st = add(*ld.ln0); !st) return Fail(st.error());
      }
      for (const LN& ln : ld.lns) {
        if (auto st = add(ln); !st) return Fail(st.error());
      }
      m->devices.push_back(std::move(dev));
    }
    if (errors_ != nullptr && !errors_->empty()) return Fail(errors_->front().err);
    return m;
  }

 private:
  struct Proto {
    std::unique_ptr<DataObject> obj;
    size_t size = 0;  // data objects, attributes and array elements in obj
  };
  struct ProtoKey {
    std::string_view type;
    int depth;
    bool operator==(const ProtoKey&) const = default;
  };
  struct ProtoKeyHash {
    size_t operator()(const ProtoKey& k) const noexcept {
      return std::hash<std::string_view>()(k.type) * 31 + static_cast<size_t>(k.depth);
    }
  };

  // Counts n more elements against a limit: used_ for the model itself,
  // protoUsed_ for the prototypes, which stay out of the model but take
  // memory all the same.
  Status charge(size_t& counter, size_t n) {
    counter += n;
    if (counter > MaxModelSize) {
      tooLarge_ = true;
      return Fail(Error("model too large"));
    }
    return {};
  }

  template <class T>
  static const T* find(const Table<T>& t, std::string_view id) {
    auto it = t.find(id);
    return it == t.end() ? nullptr : it->second;
  }

  Result<std::unique_ptr<LogicalNode>> buildLN(const LN& ln, const std::string& ldInst, const std::string& name) {
    const LNodeType* type = find(lnTypes_, ln.lnType);
    if (type == nullptr) return Fail(Errorf("LNodeType {} not found", Quote(ln.lnType)));
    auto node = std::make_unique<LogicalNode>();
    node->name = name;
    node->lnClass = ln.lnClass;
    node->objects.reserve(type->dos.size());
    for (const DO& d : type->dos) {
      // Refuse an oversized object before building any of it.
      if (size_t n = sizeOfDO(d.type, 0); n > 0 && used_ + n > MaxModelSize) {
        tooLarge_ = true;
        return Fail(Error("model too large"));
      }
      auto proto = buildDO(d.type, 0);
      if (!proto) return Fail(Wrapf(proto.error(), "DO {}", d.name));
      if (auto st = charge(used_, (*proto)->size); !st) return Fail(st.error());
      node->objects.push_back(cloneObject(*(*proto)->obj, d.name));
    }
    building_ = node.get();
    for (const DOI& doi : ln.dois) {
      ptrdiff_t i = indexOf(node->objects, doi.name);
      if (i < 0) return Fail(Errorf("DOI {} has no matching DO in type {}", Quote(doi.name), Quote(ln.lnType)));
      const DOType& t = *find(doTypes_, type->dos[static_cast<size_t>(i)].type);
      if (auto st = applyDOI(*node->objects[static_cast<size_t>(i)], t, doi); !st) {
        return Fail(Wrapf(st.error(), "DOI {}", doi.name));
      }
    }
    node->dataSets.reserve(ln.dataSets.size());
    for (const DataSet& ds : ln.dataSets) {
      auto set = buildDataSet(ds, ldInst);
      if (!set) return Fail(set.error());
      node->dataSets.push_back(std::move(*set));
    }
    node->reportControls.reserve(ln.reportControls.size());
    for (const ReportControl& rc : ln.reportControls) {
      // Instances are numbered with two digits (name01..name99).
      if (rc.rptEnab && rc.rptEnab->max > kMaxReportInstances) {
        return Fail(Errorf("ReportControl {}: RptEnabled max {} exceeds {} instances", Quote(rc.name),
                           rc.rptEnab->max, kMaxReportInstances));
      }
      node->reportControls.push_back(buildReport(rc));
    }
    node->gseControls.reserve(ln.gseControls.size());
    for (const GSEControl& gc : ln.gseControls) node->gseControls.push_back(buildGSE(gc, ldInst));
    node->svControls.reserve(ln.sampledValueControls.size());
    for (const SampledValueControl& sc : ln.sampledValueControls) node->svControls.push_back(buildSV(sc, ldInst));
    node->logControls.reserve(ln.logControls.size());
    for (const LogControl& lc : ln.logControls) node->logControls.push_back(buildLog(lc));
    if (ln.settingControl) {
      node->settingControl = model::SettingControl{ln.settingControl->numOfSGs, ln.settingControl->actSG};
    }
    return node;
  }

  // The data objects, attributes and array elements that a data object of
  // DOType t at depth d will hold, from the templates alone, saturating
  // above MaxModelSize; 0 when the templates cannot tell (a missing or
  // too deep template, a bad count): building then fails with its own
  // error.
  size_t sizeOfDO(std::string_view t, int depth) {
    if (depth > kMaxDepth) return 0;
    if (auto it = doSizes_.find({t, depth}); it != doSizes_.end()) return it->second;
    const DOType* type = find(doTypes_, t);
    // Memoised per type and depth, so that templates that repeat each other
    // are counted in time linear in the templates.
    size_t n = type == nullptr ? 0 : 1;
    if (type != nullptr) {
      for (const DA& da : type->das) n = addSize(n, sizeOfDA(da, 0));
      for (const SDO& sdo : type->sdos) n = addSize(n, sizeOfDO(sdo.type, depth + 1));
    }
    doSizes_[{t, depth}] = n;
    return n;
  }

  template <class D>
  size_t sizeOfDA(const D& d, int depth) {
    if (depth > kMaxDepth) return 0;
    auto count = parseCount(d.count);
    if (!count) return 0;
    if (d.bType != "Struct") return 1 + (*count > 0 ? static_cast<size_t>(*count) : 0);
    if (auto it = daSizes_.find({d.type, depth}); it != daSizes_.end()) return it->second;
    const DAType* type = find(daTypes_, d.type);
    size_t n = type == nullptr ? 0 : 1;
    if (type != nullptr) {
      for (const BDA& b : type->bdas) n = addSize(n, sizeOfDA(b, depth + 1));
    }
    daSizes_[{d.type, depth}] = n;
    return n;
  }

  // a + b, where 0 means unknown, saturating above the model-size limit.
  static size_t addSize(size_t a, size_t b) {
    if (a == 0 || b == 0) return 0;
    return std::min(a + b, MaxModelSize + 1);
  }

  // buildDO: the prototype of a data object of DOType t at depth d, built
  // on first use and then copied for every data object of that type at that
  // depth (the caller names the copy).
  Result<const Proto*> buildDO(std::string_view t, int depth) {
    if (depth > kMaxDepth) return Fail(Errorf("SDO nesting too deep at {}", Quote(t)));
    if (auto it = protos_.find({t, depth}); it != protos_.end()) return &it->second;
    const DOType* type = find(doTypes_, t);
    if (type == nullptr) return Fail(Errorf("DOType {} not found", Quote(t)));
    Proto p;
    p.obj = std::make_unique<DataObject>();
    p.obj->cdc = type->cdc;
    p.size = 1;
    if (auto st = charge(protoUsed_, 1); !st) return Fail(st.error());
    p.obj->attributes.reserve(type->das.size());
    for (const DA& da : type->das) {
      FC fc{};
      if (!model::detail::lookupFC(da.fc, fc)) {
        auto err = model::ParseFC(da.fc);
        return Fail(Wrapf(err.error(), "DA {}", da.name));
      }
      unsigned trg = 0;
      if (da.dchg) trg |= model::TrgOps::kDchg;
      if (da.qchg) trg |= model::TrgOps::kQchg;
      if (da.dupd) trg |= model::TrgOps::kDupd;
      DataAttribute& a = p.obj->attributes.emplace_back();
      auto n = buildDA(a, da, fc, model::TrgOps(trg), model::ValKind::Unset, 0);
      if (!n) return Fail(Wrapf(n.error(), "DA {}", da.name));
      p.size += *n;
    }
    p.obj->objects.reserve(type->sdos.size());
    for (const SDO& sdo : type->sdos) {
      auto sub = buildDO(sdo.type, depth + 1);
      if (!sub) return Fail(Wrapf(sub.error(), "SDO {}", sdo.name));
      if (auto st = charge(protoUsed_, (*sub)->size); !st) return Fail(st.error());
      p.obj->objects.push_back(cloneObject(*(*sub)->obj, sdo.name));
      p.size += (*sub)->size;
    }
    return &protos_.emplace(ProtoKey{t, depth}, std::move(p)).first->second;
  }

  // Builds a DA or BDA into a; returns the number of attributes and array
  // elements it made. A member without a valKind of its own takes that of
  // the attribute it belongs to (outer).
  template <class D>
  Result<size_t> buildDA(DataAttribute& a, const D& d, FC fc, model::TrgOps trg, model::ValKind outer, int depth) {
    if (depth > kMaxDepth) return Fail(Errorf("attribute nesting too deep at {}", Quote(d.name)));
    a.name = d.name;
    a.fc = fc;
    a.bType = d.bType;
    a.trgOps = trg;
    a.valKind = d.valKind.empty() ? outer : model::ParseValKind(d.valKind);
    auto n = parseCount(d.count);
    if (!n) return Fail(n.error());
    size_t made = 1;
    if (auto st = charge(protoUsed_, 1); !st) return Fail(st.error());
    if (d.bType == "Struct") {
      const DAType* type = find(daTypes_, d.type);
      if (type == nullptr) return Fail(Errorf("DAType {} not found", Quote(d.type)));
      a.kind = mms::Type::Structure;
      a.children.reserve(type->bdas.size());
      for (const BDA& b : type->bdas) {
        DataAttribute& c = a.children.emplace_back();
        auto m = buildDA(c, b, fc, model::TrgOps(), a.valKind, depth + 1);
        if (!m) return Fail(Wrapf(m.error(), "BDA {}", b.name));
        made += *m;
      }
      if (*n > 0) {
        a.kind = mms::Type::Array;
        a.count = static_cast<uint32_t>(*n);
      }
      return made;
    }
    const BasicType* b = basicType(d.bType);
    if (b == nullptr) return Fail(Errorf("unsupported bType {}", Quote(d.bType)));
    a.kind = b->kind;
    if (d.bType == "Enum") a.enumType = enumType(d.type);
    if (*n <= 0) {
      a.value = defaultValue(*b);
      if (!d.vals.empty()) {
        if (auto st = setValue(a, d.vals.front().value, d.type); !st) return Fail(st.error());
      }
      return made;
    }
    if (auto st = charge(protoUsed_, static_cast<size_t>(*n)); !st) return Fail(st.error());
    a.kind = mms::Type::Array;
    a.count = static_cast<uint32_t>(*n);
    std::vector<Value> elems(static_cast<size_t>(*n), defaultValue(*b));
    a.value = Value::NewArray(std::move(elems));
    return made + static_cast<size_t>(*n);
  }

  // The instance's valKind (a DAI's) for a and its members.
  static void setValKind(DataAttribute& a, model::ValKind k) {
    a.valKind = k;
    for (DataAttribute& c : a.children) setValKind(c, k);
  }

  // The enumeration of that id, shared by every attribute of the model that
  // uses it; null when the document has none of that id.
  std::shared_ptr<const model::EnumType> enumType(std::string_view id) {
    if (auto it = enumShared_.find(id); it != enumShared_.end()) return it->second;
    std::shared_ptr<const model::EnumType> out;
    if (const EnumType* e = find(enums_, id)) {
      auto t = std::make_shared<model::EnumType>();
      t->id = e->id;
      t->values.reserve(e->enumVals.size());
      for (const EnumVal& v : e->enumVals) t->values.emplace_back(v.ord, std::string(TrimSpace(v.name)));
      out = std::move(t);
    }
    enumShared_.emplace(id, out);
    return out;
  }

  // Applies the text of a Val to a; enumType is the type of the template
  // element a was built from (used when a is an Enum).
  Status setValue(DataAttribute& a, std::string_view text, std::string_view enumType) {
    std::string_view s = TrimSpace(text);
    if (a.kind == mms::Type::Array && a.children.empty()) {
      // A value given to an array of a basic type is every element's.
      const BasicType* b = basicType(a.bType);
      if (b == nullptr) return Fail(Errorf("cannot apply Val to {} ({})", a.name, a.bType));
      DataAttribute elem;
      elem.name = a.name;
      elem.bType = a.bType;
      elem.kind = b->kind;
      auto v = valueOf(elem, s, enumType);
      if (!v) return Fail(Wrapf(v.error(), "value {} for {} ({})", Quote(s), a.name, a.bType));
      a.value = Value::NewArray(std::vector<Value>(a.count, *v));
      return {};
    }
    auto v = valueOf(a, s, enumType);
    if (!v) {
      return Fail(Wrapf(v.error(), "value {} for {} ({})", Quote(s), a.name, a.bType));
    }
    a.value = std::move(*v);
    return {};
  }

  // The Vals of a DAI onto a (not empty): the first is its value; each one
  // with an sGroup (1 to 255; any other is passed over) is also the value
  // of that setting group.
  Status applyVals(DataAttribute& a, const std::vector<Val>& vals, std::string_view enumType) {
    std::vector<Value> groups;
    for (const Val& v : vals) {
      if (v.sGroup.empty()) continue;
      auto g = ParseUint(TrimSpace(v.sGroup), 8);
      if (!g || *g == 0) continue;
      std::string_view s = TrimSpace(v.value);
      auto val = valueOf(a, s, enumType);
      if (!val) return Fail(Wrapf(val.error(), "value {} for {} ({}) of setting group {}", Quote(s), a.name, a.bType, *g));
      if (groups.size() < *g) groups.resize(*g);
      groups[*g - 1] = std::move(*val);
    }
    if (!groups.empty() && building_ != nullptr) building_->groupValues.emplace_back(&a, std::move(groups));
    return setValue(a, vals.front().value, enumType);
  }

  Result<Value> valueOf(const DataAttribute& a, std::string_view s, std::string_view enumType) {
    if (a.bType == "Enum") {
      if (auto n = ParseInt(s, 64)) return Value::NewInt64(*n);
      if (const EnumType* e = find(enums_, enumType)) {
        for (const EnumVal& ev : e->enumVals) {
          if (TrimSpace(ev.name) == s) return Value::NewInt64(ev.ord);
        }
      }
      return Fail(Error("unknown enum literal"));
    }
    switch (a.kind) {
      case mms::Type::Boolean: {
        auto b = ParseBool(s);
        if (!b) return Fail(b.error());
        return Value::NewBool(*b);
      }
      case mms::Type::BitString: {
        uint32_t bits = bitLength(a.bType);
        bool ok = s.size() <= bits;
        for (char c : s) ok = ok && (c == '0' || c == '1');
        if (!ok) return Fail(Errorf("expected a {}-bit binary string", bits));
        Value v = Value::NewBitString(bits);
        for (size_t i = 0; i < s.size(); ++i) v.SetBit(static_cast<uint32_t>(i), s[i] == '1');
        return v;
      }
      case mms::Type::Integer: {
        auto n = ParseInt(s, 64);
        if (!n) return Fail(n.error());
        return Value::NewInt64(*n);
      }
      case mms::Type::Unsigned: {
        auto n = ParseUint(s, 32);
        if (!n) return Fail(n.error());
        return Value::NewUint64(*n);
      }
      case mms::Type::Float32: {
        auto f = ParseFloat(s, 32);
        if (!f) return Fail(f.error());
        return Value::NewFloat32(static_cast<float>(*f));
      }
      case mms::Type::Float64: {
        auto f = ParseFloat(s, 64);
        if (!f) return Fail(f.error());
        return Value::NewFloat64(*f);
      }
      case mms::Type::OctetString: {
        auto b = DecodeHex(s);
        if (!b) return Fail(b.error());
        return Value::NewOctetString(std::string_view(*b));
      }
      case mms::Type::VisibleString: return Value::NewVisibleString(s);
      case mms::Type::MMSString: return Value::NewMMSString(s);
      case mms::Type::UTCTime: {
        auto t = ParseRFC3339(s);
        if (!t) return Fail(t.error());
        return Value::NewUTCTime(*t, 0);
      }
      default: return Fail(Errorf("cannot apply Val to kind {}", mms::String(a.kind)));
    }
  }

  // A DOI or SDI onto data object o, built from DOType t.
  template <class X>
  Status applyDOI(DataObject& o, const DOType& t, const X& x) {
    for (const DAI& dai : x.dais) {
      ptrdiff_t i = indexOf(o.attributes, dai.name);
      if (i < 0) return Fail(Errorf("DAI {} has no matching DA", Quote(dai.name)));
      if (!dai.valKind.empty()) setValKind(o.attributes[static_cast<size_t>(i)], model::ParseValKind(dai.valKind));
      if (dai.vals.empty()) continue;
      if (auto st = applyVals(o.attributes[static_cast<size_t>(i)], dai.vals, t.das[static_cast<size_t>(i)].type);
          !st) {
        return st;
      }
    }
    for (const SDI& sdi : x.sdis) {
      Status st;
      if (ptrdiff_t k = indexOf(o.objects, sdi.name); k >= 0) {
        const DOType& sub = *find(doTypes_, t.sdos[static_cast<size_t>(k)].type);
        st = applyDOI(*o.objects[static_cast<size_t>(k)], sub, sdi);
      } else if (ptrdiff_t i = indexOf(o.attributes, sdi.name); i >= 0) {
        st = applySDIonDA(o.attributes[static_cast<size_t>(i)], t.das[static_cast<size_t>(i)], sdi);
      } else {
        return Fail(Errorf("SDI {} matches neither an SDO nor a DA", Quote(sdi.name)));
      }
      if (!st) return Fail(Wrapf(st.error(), "SDI {}", sdi.name));
    }
    return {};
  }

  // An SDI onto the members of attribute d, built from the DA or BDA src.
  template <class D>
  Status applySDIonDA(DataAttribute& d, const D& src, const SDI& sdi) {
    // The members of a structure were built from the BDAs of its DAType;
    // any other attribute has no members, so nothing can match.
    const DAType* type = d.bType == "Struct" ? find(daTypes_, src.type) : nullptr;
    for (const DAI& dai : sdi.dais) {
      ptrdiff_t i = indexOf(d.children, dai.name);
      if (i < 0) return Fail(Errorf("DAI {} has no matching member", Quote(dai.name)));
      if (!dai.valKind.empty()) setValKind(d.children[static_cast<size_t>(i)], model::ParseValKind(dai.valKind));
      if (dai.vals.empty()) continue;
      if (auto st = applyVals(d.children[static_cast<size_t>(i)], dai.vals, type->bdas[static_cast<size_t>(i)].type);
          !st) {
        return st;
      }
    }
    for (const SDI& sub : sdi.sdis) {
      ptrdiff_t i = indexOf(d.children, sub.name);
      if (i < 0) return Fail(Errorf("SDI {} has no matching member", Quote(sub.name)));
      if (auto st = applySDIonDA(d.children[static_cast<size_t>(i)], type->bdas[static_cast<size_t>(i)], sub); !st) {
        return Fail(Wrapf(st.error(), "SDI {}", sub.name));
      }
    }
    return {};
  }

  // ---- Datasets and control blocks ----

  Result<model::DataSet> buildDataSet(const DataSet& ds, const std::string& ldInst) {
    model::DataSet out;
    out.name = ds.name;
    out.entries.reserve(ds.fcdas.size());
    std::string ref;
    for (const FCDA& f : ds.fcdas) {
      FC fc{};
      if (!model::detail::lookupFC(f.fc, fc)) {
        auto err = model::ParseFC(f.fc);
        return Fail(Wrapf(err.error(), "dataset {}", ds.name));
      }
      ref.clear();
      ref.append(ied_.name).append(f.ldInst.empty() ? ldInst : f.ldInst).append("/");
      if (f.lnClass == "LLN0") {
        ref.append("LLN0");
      } else {
        ref.append(f.prefix).append(f.lnClass).append(f.lnInst);
      }
      if (!f.doName.empty()) ref.append(".").append(f.doName);
      if (!f.daName.empty()) ref.append(".").append(f.daName);
      model::ObjectReference r(ref);
      if (auto st = r.Valid(); !st) return Fail(Wrapf(st.error(), "dataset {}", ds.name));
      out.entries.push_back({std::move(r), fc});
    }
    return out;
  }

  static constexpr int64_t kMaxReportInstances = 99;

  static model::ReportControl buildReport(const ReportControl& rc) {
    model::ReportControl r;
    r.name = rc.name;
    r.rptID = rc.rptID;
    r.dataSet = rc.datSet;
    r.confRev = rc.confRev;
    r.buffered = rc.buffered;
    r.bufTime = rc.bufTime;
    r.trgOps = trgOpsOf(rc.trgOps);
    r.optFlds = optFldsOf(rc.optFields);
    r.intgPd = rc.intgPd;
    int64_t max = rc.rptEnab ? rc.rptEnab->max : 0;
    r.rptEnabled = max > 0 ? static_cast<int>(std::min<int64_t>(max, kMaxReportInstances)) : 1;
    return r;
  }

  model::GSEControl buildGSE(const GSEControl& gc, const std::string& ldInst) const {
    model::GSEControl g;
    g.name = gc.name;
    g.goID = gc.appID.empty() ? gc.name : gc.appID;
    g.dataSet = gc.datSet;
    g.confRev = gc.confRev;
    if (const GSE* e = findGSE(gc.name, ldInst)) {
      Address a = addressOf(e->address);
      g.dstMAC = a.mac;
      g.appID = a.appID;
      g.vlanID = a.vlanID;
      g.vlanPri = a.vlanPri;
      g.minTime = durMS(e->minTime);
      g.maxTime = durMS(e->maxTime);
    }
    return g;
  }

  model::SVControl buildSV(const SampledValueControl& sc, const std::string& ldInst) const {
    model::SVControl s;
    s.name = sc.name;
    s.svID = sc.smvID;
    s.dataSet = sc.datSet;
    s.confRev = sc.confRev;
    s.smpRate = sc.smpRate;
    s.noASDU = sc.nofASDU;
    s.multicast = boolAttr(sc.multicast, true);
    if (const SMV* e = findSMV(sc.name, ldInst)) {
      Address a = addressOf(e->address);
      s.dstMAC = a.mac;
      s.appID = a.appID;
      s.vlanID = a.vlanID;
      s.vlanPri = a.vlanPri;
    }
    return s;
  }

  static model::LogControl buildLog(const LogControl& lc) {
    model::LogControl l;
    l.name = lc.name;
    l.dataSet = lc.datSet;
    l.logName = lc.logName;
    l.trgOps = trgOpsOf(lc.trgOps);
    l.intgPd = lc.intgPd;
    l.logEna = boolAttr(lc.logEna, true);
    return l;
  }

  const GSE* findGSE(std::string_view cb, std::string_view ldInst) const {
    return findComm(&ConnectedAP::gses, cb, ldInst);
  }
  const SMV* findSMV(std::string_view cb, std::string_view ldInst) const {
    return findComm(&ConnectedAP::smvs, cb, ldInst);
  }

  // The GSE (or SMV) entry of the control block cb in the device ldInst of
  // this IED: an entry with an empty ldInst matches every device. An entry
  // under the chosen access point wins; otherwise the first one under any
  // access point of the IED.
  template <class E>
  const E* findComm(std::vector<E> ConnectedAP::*list, std::string_view cb, std::string_view ldInst) const {
    if (!doc_.communication) return nullptr;
    const E* first = nullptr;
    for (const SubNetwork& sn : doc_.communication->subNetworks) {
      for (const ConnectedAP& cap : sn.connectedAPs) {
        if (cap.iedName != ied_.name) continue;
        for (const E& e : cap.*list) {
          if (e.cbName != cb || !(e.ldInst.empty() || e.ldInst == ldInst)) continue;
          if (cap.apName == ap_.name) return &e;
          if (first == nullptr) first = &e;
        }
      }
    }
    return first;
  }

  const SCL& doc_;
  const IED& ied_;
  const AccessPoint& ap_;
  std::vector<NodeError>* errors_;  // CollectErrors: not owned; null to end at the first error
  Table<LNodeType> lnTypes_;
  Table<DOType> doTypes_;
  Table<DAType> daTypes_;
  Table<EnumType> enums_;
  std::unordered_map<std::string_view, std::shared_ptr<const model::EnumType>> enumShared_;
  std::unordered_map<ProtoKey, Proto, ProtoKeyHash> protos_;
  std::unordered_map<ProtoKey, size_t, ProtoKeyHash> doSizes_;
  std::unordered_map<ProtoKey, size_t, ProtoKeyHash> daSizes_;
  // The node whose DOIs are being applied: it keeps the values per setting group.
  model::LogicalNode* building_ = nullptr;
  size_t used_ = 0;
  size_t protoUsed_ = 0;
  bool tooLarge_ = false;
};

}  // namespace

namespace detail {

Result<std::array<uint8_t, 6>> parseMAC(std::string_view text) {
  std::array<uint8_t, 6> mac{};
  size_t n = 0;
  size_t start = 0;
  // Pieces between "-" and ":"; empty ones are dropped.
  std::string_view pieces[7];
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '-' && text[i] != ':') continue;
    if (i > start) {
      if (n == 6) return Fail(Errorf("scl: bad MAC address {}", Quote(text)));
      pieces[n++] = text.substr(start, i - start);
    }
    start = i + 1;
  }
  if (n != 6) return Fail(Errorf("scl: bad MAC address {}", Quote(text)));
  for (size_t i = 0; i < 6; ++i) {
    auto b = ParseHexUint(pieces[i], 8);
    if (!b) return Fail(Wrapf(b.error(), "scl: bad MAC address {}", Quote(text)));
    mac[i] = static_cast<uint8_t>(*b);
  }
  return mac;
}

}  // namespace detail

Result<std::unique_ptr<model::Model>> BuildModel(const SCL& doc, const BuildOptions& opts) {
  if (doc.ieds.empty()) return Fail(Error("scl: document contains no IED"));
  const IED* ied = nullptr;
  if (opts.ied.empty()) {
    ied = &doc.ieds.front();
  } else {
    for (const IED& i : doc.ieds) {
      if (i.name == opts.ied) {
        ied = &i;
        break;
      }
    }
    if (ied == nullptr) return Fail(Errorf("scl: IED {} not found", Quote(opts.ied)));
  }
  const AccessPoint* ap = nullptr;
  if (opts.ap.empty()) {
    for (const AccessPoint& a : ied->accessPoints) {
      if (a.server) {
        ap = &a;
        break;
      }
    }
    if (ap == nullptr) return Fail(Errorf("scl: IED {} has no access point with a Server", Quote(ied->name)));
  } else {
    for (const AccessPoint& a : ied->accessPoints) {
      if (a.name == opts.ap) {
        ap = &a;
        break;
      }
    }
    if (ap == nullptr) {
      return Fail(Errorf("scl: access point {} not found in IED {}", Quote(opts.ap), Quote(ied->name)));
    }
    if (!ap->server) {
      return Fail(Errorf("scl: access point {} of IED {} has no Server", Quote(opts.ap), Quote(ied->name)));
    }
  }
  return Builder(doc, *ied, *ap, opts.errors).Run();
}

Result<std::unique_ptr<model::Model>> LoadModel(const std::string& path, const BuildOptions& options) {
  auto doc = ParseFile(path);
  if (!doc) return Fail(doc.error());
  return BuildModel(*doc, options);
}

}  // namespace ostrel::scl
