/*
 * Finds the nodes of the data model by name, collects functional constraints and prints the tree
 * as text. Model::Lookup cuts a reference at its first "/" and then at its dots, and descends from
 * device to attribute through finders that scan a list in order and take the first match. The
 * const Lookup holds the walk; the mutable one and both Model::Attribute overloads go through it.
 * The pointers handed out lead into the model itself.
 */
#include "model/nodes.hpp"

#include <bitset>

#include <fmt/format.h>

namespace ostrel::model {

namespace {

// First element of a list of owned nodes whose name equals n.
template <class T>
T* findOwned(const std::vector<std::unique_ptr<T>>& list, std::string_view n) {
  for (const auto& p : list) {
    if (p->name == n) return p.get();
  }
  return nullptr;
}

// Counterpart of findOwned for elements held by value. The result points into the vector's own
// storage, so growing that vector can leave it dangling.
template <class T>
const T* findPlain(const std::vector<T>& list, std::string_view n) {
  for (const auto& e : list) {
    if (e.name == n) return &e;
  }
  return nullptr;
}

// Walks the "."-separated components of a path without allocating.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
  bool Done() const { return done_; }
  std::string_view Peek() const { return rest_.substr(0, rest_.find('.')); }
  std::string_view Next() {
    size_t dot = rest_.find('.');
    std::string_view c = rest_.substr(0, dot);
    // The last component has no dot after it, and only taking it turns Done true. An empty path
    // therefore still yields one empty component, and "a." yields "a" and then an empty one.
    if (dot == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(dot + 1);
    }
    return c;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool fcMatches(FC want, FC have) { return want == FC::None || want == FC::Any || want == have; }

void collectFCs(const DataObject& o, std::bitset<256>& seen) {
  for (const auto& a : o.attributes) seen.set(static_cast<size_t>(a.fc));
  for (const auto& sub : o.objects) collectFCs(*sub, seen);
}

void dumpAttribute(std::string& out, const DataAttribute& a, size_t indent) {
  out.append(indent, ' ');
  out += a.name;
  out += " [";
  out += String(a.fc);
  out += "] ";
  out += mms::String(a.kind);
  if (a.value.Present()) {
    out += " = ";
    out += a.value.String();
  }
  out += '\n';
  for (const auto& c : a.children) dumpAttribute(out, c, indent + 2);
}

void dumpObject(std::string& out, const DataObject& o, size_t indent) {
  out.append(indent, ' ');
  out += "DO ";
  out += o.name;
  if (!o.cdc.empty()) {
    out += " (";
    out += o.cdc;
    out += ')';
  }
  out += '\n';
  for (const auto& a : o.attributes) dumpAttribute(out, a, indent + 2);
  for (const auto& sub : o.objects) dumpObject(out, *sub, indent + 2);
}

}  // namespace

ValKind ParseValKind(std::string_view text) {
  if (text == "Spec") return ValKind::Spec;
  if (text == "Conf") return ValKind::Conf;
  if (text == "RO") return ValKind::RO;
  if (text == "Set") return ValKind::Set;
  return ValKind::Unset;
}

bool EnumType::Has(int64_t ord) const {
  for (const auto& v : values) {
    if (v.first == ord) return true;
  }
  return false;
}

const DataAttribute* DataAttribute::Child(std::string_view childName) const {
  return findPlain(children, childName);
}
DataAttribute* DataAttribute::Child(std::string_view childName) {
  // as_const selects the const overload; without it this call would recurse into itself. Casting
  // const away is sound because the object is mutable here.
  return const_cast<DataAttribute*>(std::as_const(*this).Child(childName));
}

const DataObject* DataObject::Child(std::string_view childName) const { return findOwned(objects, childName); }
// unique_ptr::get gives a mutable pointer even through a const list, so findOwned serves both
// overloads without a cast.
DataObject* DataObject::Child(std::string_view childName) { return findOwned(objects, childName); }

const DataAttribute* DataObject::Attribute(std::string_view attrName) const {
  return findPlain(attributes, attrName);
}
DataAttribute* DataObject::Attribute(std::string_view attrName) {
  return const_cast<DataAttribute*>(std::as_const(*this).Attribute(attrName));
}

std::vector<FC> DataObject::FCs() const {
  // One bit for each value a uint8_t code can take, so codes above 20 fit too. The bits drop
  // duplicates and the scan below sorts: attributes with MX, ST, MX give ST, MX.
  std::bitset<256> seen;
  collectFCs(*this, seen);
  std::vector<FC> out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) out.push_back(static_cast<FC>(i));
  }
  return out;
}

const DataObject* LogicalNode::Object(std::string_view objName) const { return findOwned(objects, objName); }
DataObject* LogicalNode::Object(std::string_view objName) { return findOwned(objects, objName); }

const DataSet* LogicalNode::DataSet(std::string_view setName) const { return findPlain(dataSets, setName); }
DataSet* LogicalNode::DataSet(std::string_view setName) {
  // The type is qualified because inside LogicalNode the plain name DataSet means this method.
  return const_cast<model::DataSet*>(std::as_const(*this).DataSet(setName));
}

const LogicalNode* LogicalDevice::Node(std::string_view nodeName) const { return findOwned(nodes, nodeName); }
LogicalNode* LogicalDevice::Node(std::string_view nodeName) { return findOwned(nodes, nodeName); }

const LogicalDevice* Model::Device(std::string_view deviceName) const { return findOwned(devices, deviceName); }
LogicalDevice* Model::Device(std::string_view deviceName) { return findOwned(devices, deviceName); }

ConstLookupResult Model::Lookup(const ObjectReference& ref, FC fc) const {
  std::string_view s = ref.String();
  size_t slash = s.find('/');
  ConstLookupResult r;
  r.device = Device(s.substr(0, slash));
  // A failed step returns a fresh result instead of r, so the ancestors found so far are not
  // reported.
  if (r.device == nullptr) return {};
  if (slash == std::string_view::npos) {
    r.kind = NodeKind::Device;
    return r;
  }
  Components path(s.substr(slash + 1));
  r.node = r.device->Node(path.Next());
  if (r.node == nullptr) return {};
  if (path.Done()) {
    r.kind = NodeKind::Node;
    return r;
  }
  r.object = r.node->Object(path.Next());
  if (r.object == nullptr) return {};
  // Sub data objects first: the walk stops at the first component that
  // names none.
  while (!path.Done()) {
    // Peek leaves the component in place, since one that names no sub data object must still be
    // there for the attribute step. For IED1LD0/XCBR1.Pos.stVal, Pos has no sub data object stVal,
    // so the loop stops and stVal is taken as the attribute name.
    const DataObject* sub = r.object->Child(path.Peek());
    if (sub == nullptr) break;
    r.object = sub;
    path.Next();
  }
  // The path ran out on data objects. fc is not consulted here, so an object is found whatever FC
  // was asked for.
  if (path.Done()) {
    r.kind = NodeKind::Object;
    return r;
  }
  // Only the top-level attribute is filtered by FC; its components carry
  // the same FC and are found by name.
  std::string_view attrName = path.Next();
  for (const auto& a : r.object->attributes) {
    // Name and FC are tested together, so an attribute with the right name but another FC is
    // passed over and the scan goes on; DataObject::Attribute would stop at it.
    if (a.name == attrName && fcMatches(fc, a.fc)) {
      r.attribute = &a;
      break;
    }
  }
  if (r.attribute == nullptr) return {};
  while (!path.Done()) {
    r.attribute = r.attribute->Child(path.Next());
    if (r.attribute == nullptr) return {};
  }
  r.kind = NodeKind::Attribute;
  return r;
}

LookupResult Model::Lookup(const ObjectReference& ref, FC fc) {
  // The model itself is mutable here, so are the nodes found in it.
  ConstLookupResult c = std::as_const(*this).Lookup(ref, fc);
  return {c.kind, const_cast<LogicalDevice*>(c.device), const_cast<LogicalNode*>(c.node),
          const_cast<DataObject*>(c.object), const_cast<DataAttribute*>(c.attribute)};
}

const DataAttribute* Model::Attribute(const ObjectReference& ref, FC fc) const {
  return Lookup(ref, fc).attribute;
}
DataAttribute* Model::Attribute(const ObjectReference& ref, FC fc) { return Lookup(ref, fc).attribute; }

std::string Model::String() const {
  std::string out;
  out += "IED ";
  out += name;
  out += '\n';
  for (const auto& ld : devices) {
    out += "  LD ";
    out += ld->name;
    out += '\n';
    for (const auto& ln : ld->nodes) {
      out += "    LN ";
      out += ln->name;
      out += '\n';
      // Objects start at 6 columns and each level below adds 2, attributes before sub data
      // objects.
      for (const auto& o : ln->objects) dumpObject(out, *o, 6);
    }
  }
  return out;
}

}  // namespace ostrel::model
