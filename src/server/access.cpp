/*
 * Resolves "$"-separated item names to nodes of the model tree and turns those nodes into values,
 * encoded elements, type descriptions and name lists. buildIndex makes the maps that findDomain
 * and splitLN search; resolveTarget (reads, types) or resolveWrite then follows the remaining
 * parts inside the logical node. Values, elements and types are built by parallel recursions that
 * visit attributes before sub-objects, so their components line up and must be changed together.
 * The index and the resolved targets hold pointers and views into the model, so they last only
 * while its structure stays unchanged.
 */
#include "server/access.hpp"

#include <bitset>

#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "server/server.hpp"
#include "value/value_codec.hpp"

namespace ostrel::server {

namespace {

using model::FC;

// Walks the "$"-separated parts of an item without allocating. An empty
// item is one empty part.
class parts {
 public:
  explicit parts(std::string_view item) : rest_(item) {}
  // Turns true only after the last part was taken, which tells a trailing empty part from the end:
  // "LN$" gives "LN", then "", and only then is done.
  bool Done() const { return done_; }
  // Looks at the next part without consuming it, so a caller can test it as a sub-object and still
  // use it as an attribute name.
  std::string_view Peek() const { return rest_.substr(0, rest_.find('$')); }
  std::string_view Next() {
    size_t sep = rest_.find('$');
    std::string_view p = rest_.substr(0, sep);
    if (sep == std::string_view::npos) {
      done_ = true;
      rest_ = {};
    } else {
      rest_.remove_prefix(sep + 1);
    }
    return p;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// One more than the number of separators, so it agrees with what parts yields: an empty item
// counts as 1, "LN$ST" as 2.
size_t countParts(std::string_view item) {
  size_t n = 1;
  for (char c : item) n += c == '$';
  return n;
}

bool parseFC(std::string_view s, FC& fc) { return model::detail::lookupFC(s, fc); }

// The FC set of a logical node: every FC of its data objects, in code order.
std::bitset<256> nodeFCs(const model::LogicalNode& ln) {
  std::bitset<256> seen;
  struct walk {
    static void object(const model::DataObject& o, std::bitset<256>& s) {
      for (const auto& a : o.attributes) s.set(static_cast<size_t>(a.fc));
      // Sub-objects add to the same set, so an FC found only deep in an object still counts for
      // the node.
      for (const auto& sub : o.objects) object(*sub, s);
    }
  };
  for (const auto& o : ln.objects) walk::object(*o, seen);
  return seen;
}

std::string fcText(FC fc) { return model::String(fc); }

// ---- values ----

asn1::Element leafElement(const mms::Value& v) {
  // A value that can't be encoded, or that holds an access error, becomes boolean false instead of
  // being skipped: a missing component would shift the ones after it against the type description.
  if (auto e = mms::DataElement(v); e && v.Type() != mms::Type::DataAccessError) return std::move(*e);
  return mms::BooleanElement(false);
}

asn1::Element attrElement(const model::DataAttribute& a) {
  if (a.children.empty()) return leafElement(a.value);
  asn1::Element s = mms::StructureElement();
  s.Reserve(a.children.size());
  for (const auto& c : a.children) s.AddWith([&] { return attrElement(c); });
  return s;
}

// Attributes of the FC come first, then sub-objects that have it, the order objectType and doValue
// use as well. The reserved size is an upper bound, since other FCs are filtered out.
asn1::Element objectElement(const model::DataObject& o, FC fc) {
  asn1::Element s = mms::StructureElement();
  s.Reserve(o.attributes.size() + o.objects.size());
  for (const auto& a : o.attributes) {
    if (a.fc == fc) s.AddWith([&] { return attrElement(a); });
  }
  for (const auto& sub : o.objects) {
    if (sub->HasFC(fc)) s.AddWith([&] { return objectElement(*sub, fc); });
  }
  return s;
}

// The value counterpart of leafElement: absent, None and error values read as false, and valueType
// describes them as boolean to match.
mms::Value leafValue(const mms::Value& v) {
  if (!v.Present() || v.Type() == mms::Type::None || v.Type() == mms::Type::DataAccessError) {
    return mms::Value::NewBool(false);
  }
  return v.Clone();
}

// ---- types ----

mms::TypeSpec attrType(const model::DataAttribute& a) {
  // The coded enumerations of IEC 61850-8-1 are bit strings of exactly two
  // bits, whatever a value written once might have held.
  if (a.bType == "Dbpos" || a.bType == "Tcmd") return mms::TypeSpec::Of(mms::Type::BitString, 2);
  // A leaf has no declared width here; its type is derived from the value it holds at the moment.
  if (a.children.empty()) return valueType(a.value);
  std::vector<mms::Component> comps;
  comps.reserve(a.children.size());
  for (const auto& c : a.children) comps.emplace_back(c.name, attrType(c));
  return mms::TypeSpec::StructOf(std::move(comps));
}

// Component names are taken in the same order in which objectElement emits the data, so a client
// can match the two by position.
mms::TypeSpec objectType(const model::DataObject& o, FC fc) {
  std::vector<mms::Component> comps;
  for (const auto& a : o.attributes) {
    if (a.fc == fc) comps.emplace_back(a.name, attrType(a));
  }
  for (const auto& sub : o.objects) {
    if (sub->HasFC(fc)) comps.emplace_back(sub->name, objectType(*sub, fc));
  }
  return mms::TypeSpec::StructOf(std::move(comps));
}

mms::TypeSpec fcGroupType(const model::LogicalNode& ln, FC fc) {
  std::vector<mms::Component> comps;
  for (const auto& o : ln.objects) {
    if (o->HasFC(fc)) comps.emplace_back(o->name, objectType(*o, fc));
  }
  return mms::TypeSpec::StructOf(std::move(comps));
}

}  // namespace

// ---- index ----

namespace detail {

const std::shared_ptr<const nameList>& domainIndex::Names() const {
  // Readers holding the lock shared may arrive here together; call_once lets one build the list
  // while the others wait. If the build throws, the flag stays unset and the next call tries
  // again.
  std::call_once(namesOnce_, [this] { names_ = std::make_shared<const nameList>(domainNames(*ld)); });
  return names_;
}

std::unique_ptr<modelIndex> buildIndex(model::Model& m) {
  auto ix = std::make_unique<modelIndex>();
  for (const auto& ld : m.devices) {
    // The key is a view of the device's own name, so renaming or removing a device leaves the map
    // dangling until the index is rebuilt. The entry is constructed in place because its once_flag
    // can't be moved.
    auto [it, fresh] = ix->domains.try_emplace(ld->name);
    // Skipping the whole device keeps the nodes of a later duplicate from mixing with those of the
    // first.
    if (!fresh) continue;
    domainIndex& d = it->second;
    d.ld = ld.get();
    d.nodes.reserve(ld->nodes.size());
    for (const auto& ln : ld->nodes) d.nodes.try_emplace(ln->name, ln.get());
  }
  return ix;
}

}  // namespace detail

const detail::domainIndex* findDomain(const detail::modelIndex& ix, std::string_view domain) {
  auto it = ix.domains.find(domain);
  return it == ix.domains.end() ? nullptr : &it->second;
}

model::LogicalNode* splitLN(const detail::domainIndex& d, std::string_view item) {
  auto it = d.nodes.find(item.substr(0, item.find('$')));
  return it == d.nodes.end() ? nullptr : it->second;
}

// ---- reads ----

readTarget resolveTarget(const model::LogicalNode& ln, std::string_view item) {
  parts p(item);
  p.Next();  // the node itself, matched by splitLN
  // A node name alone has no FC to read by; typeSpecFor handles that case itself before it calls
  // here.
  if (p.Done()) return {};
  readTarget t;
  if (!parseFC(p.Next(), t.fc)) return {};
  if (p.Done()) {
    t.kind = readTarget::Kind::FCGroup;
    return t;
  }
  const model::DataObject* o = ln.Object(p.Next());
  if (o == nullptr) return {};
  // Descends while the next part names a sub-object, so a sub-object wins over an attribute of the
  // same name. For LN$MX$A$phsA$cVal$mag, with phsA a sub-object and cVal an attribute, the loop
  // takes phsA and stops with cVal still unread.
  while (!p.Done()) {
    const model::DataObject* sub = o->Child(p.Peek());
    if (sub == nullptr) break;
    o = sub;
    p.Next();
  }
  if (p.Done()) {
    if (!o->HasFC(t.fc)) return {};
    t.kind = readTarget::Kind::Object;
    t.object = o;
    return t;
  }
  std::string_view name = p.Next();
  const model::DataAttribute* a = nullptr;
  for (const auto& cand : o->attributes) {
    // Both must match, because an object may carry the same attribute name under different FCs.
    if (cand.fc == t.fc && cand.name == name) {
      a = &cand;
      break;
    }
  }
  while (a != nullptr && !p.Done()) a = a->Child(p.Next());
  // Reached with null when the first attribute name had no match or when a later part named no
  // child.
  if (a == nullptr) return {};
  t.kind = readTarget::Kind::Attribute;
  t.object = o;
  t.attribute = a;
  return t;
}

mms::Value daValue(const model::DataAttribute& a) {
  if (a.children.empty()) return leafValue(a.value);
  std::vector<mms::Value> comps;
  comps.reserve(a.children.size());
  for (const auto& c : a.children) comps.push_back(daValue(c));
  return mms::Value::NewStructure(std::move(comps));
}

// Returns nothing, rather than an empty structure, when neither the object nor its sub-objects
// have an attribute of the FC; callers then leave the object out of the enclosing structure.
std::optional<mms::Value> doValue(const model::DataObject& o, FC fc) {
  std::vector<mms::Value> comps;
  for (const auto& a : o.attributes) {
    if (a.fc == fc) comps.push_back(daValue(a));
  }
  for (const auto& sub : o.objects) {
    auto v = doValue(*sub, fc);
    if (v && v->Len() > 0) comps.push_back(std::move(*v));
  }
  if (comps.empty()) return std::nullopt;
  return mms::Value::NewStructure(std::move(comps));
}

std::optional<mms::Value> resolveRead(const model::LogicalNode& ln, std::string_view item) {
  readTarget t = resolveTarget(ln, item);
  switch (t.kind) {
    case readTarget::Kind::FCGroup: {
      std::vector<mms::Value> comps;
      for (const auto& o : ln.objects) {
        if (auto v = doValue(*o, t.fc)) comps.push_back(std::move(*v));
      }
      // Differs from an object: a known FC that the node doesn't use gives an empty structure, not
      // a failed read.
      return mms::Value::NewStructure(std::move(comps));
    }
    case readTarget::Kind::Object:
      return doValue(*t.object, t.fc);
    case readTarget::Kind::Attribute:
      return daValue(*t.attribute);
    default:
      return std::nullopt;
  }
}

// Expects t to come from resolveTarget on this same ln, since an FC group is walked from ln and
// not from a pointer in t. An unresolved target becomes an access error element, where resolveRead
// returns nothing.
asn1::Element targetElement(const model::LogicalNode& ln, const readTarget& t) {
  switch (t.kind) {
    case readTarget::Kind::FCGroup: {
      asn1::Element s = mms::StructureElement();
      for (const auto& o : ln.objects) {
        if (o->HasFC(t.fc)) s.AddWith([&] { return objectElement(*o, t.fc); });
      }
      return s;
    }
    case readTarget::Kind::Object:
      return objectElement(*t.object, t.fc);
    case readTarget::Kind::Attribute:
      return attrElement(*t.attribute);
    default:
      return mms::FailureElement(mms::DataAccessError::ObjectNonExistent);
  }
}

// ---- writes ----

model::DataAttribute* resolveWrite(model::LogicalNode& ln, std::string_view item) {
  size_t left = countParts(item);
  // The shortest writable item is LN$FC$DO$DA, so FC groups and whole data objects can't be write
  // targets.
  if (left < 4) return nullptr;
  parts p(item);
  p.Next();  // the node itself, matched by splitLN
  FC fc{};
  if (!parseFC(p.Next(), fc)) return nullptr;
  model::DataObject* o = ln.Object(p.Next());
  if (o == nullptr) return nullptr;
  // From here left is the number of parts not yet consumed. LN$CF$A$phsA$db has 5, so 2 remain:
  // phsA is taken as a sub-object, leaving 1, and db must be the attribute.
  left -= 3;
  // Sub-objects as long as an attribute name is left after them.
  while (left >= 2) {
    model::DataObject* sub = o->Child(p.Peek());
    if (sub == nullptr) break;
    o = sub;
    p.Next();
    --left;
  }
  const std::string_view name = p.Next();
  --left;
  model::DataAttribute* a = nullptr;
  for (auto& cand : o->attributes) {
    if (cand.fc == fc && cand.name == name) {
      a = &cand;
      break;
    }
  }
  // Each remaining part goes one level down into a structured attribute; a part without a matching
  // child ends the loop with null.
  for (; a != nullptr && left > 0; --left) a = a->Child(p.Next());
  return a;
}

// ---- types ----

mms::TypeSpec valueType(const mms::Value& v) {
  if (!v.Present()) return mms::TypeSpec::Of(mms::Type::Boolean);
  switch (v.Type()) {
    case mms::Type::BitString:
      // A negative size is the MMS way to say "up to this many bits": a stored value of 13 bits is
      // described as -13. The fixed two-bit enumerations are dealt with earlier, in attrType.
      return mms::TypeSpec::Of(mms::Type::BitString, -static_cast<int64_t>(v.BitLen()));
    case mms::Type::Integer:
      // The width is constant whatever number is stored, so the description a client has read
      // doesn't change with the value.
      return mms::TypeSpec::Of(mms::Type::Integer, 32);
    case mms::Type::Unsigned:
      return mms::TypeSpec::Of(mms::Type::Unsigned, 32);
    case mms::Type::OctetString:
      return mms::TypeSpec::Of(mms::Type::OctetString, 64);
    case mms::Type::VisibleString:
      return mms::TypeSpec::Of(mms::Type::VisibleString, 129);
    case mms::Type::Array:
      // An array is described by its first element; an empty one as an
      // array of booleans, so that the description stays encodable.
      return mms::TypeSpec::ArrayOf(static_cast<uint32_t>(v.Len()),
                                    v.Len() > 0 ? valueType(v.Index(0)) : mms::TypeSpec::Of(mms::Type::Boolean));
    case mms::Type::None:
    case mms::Type::DataAccessError:
      // Read answers these as boolean false.
      return mms::TypeSpec::Of(mms::Type::Boolean);
    default:
      return mms::TypeSpec::Of(v.Type());
  }
}

std::optional<mms::TypeSpec> typeSpecFor(const model::LogicalNode& ln, std::string_view item) {
  size_t n = countParts(item);
  // The whole node is a structure with one component per FC in use, each of which is the type of
  // that FC group.
  if (n == 1) {
    auto fcs = nodeFCs(ln);
    std::vector<mms::Component> comps;
    // Ascending code order matches domainNamesTo, so the components appear in the order of the FC
    // names in the name list.
    for (size_t code = 0; code < fcs.size(); ++code) {
      if (fcs[code]) comps.emplace_back(fcText(static_cast<FC>(code)), fcGroupType(ln, static_cast<FC>(code)));
    }
    return mms::TypeSpec::StructOf(std::move(comps));
  }
  readTarget t = resolveTarget(ln, item);
  switch (t.kind) {
    case readTarget::Kind::FCGroup:
      return fcGroupType(ln, t.fc);
    case readTarget::Kind::Object:
      return objectType(*t.object, t.fc);
    case readTarget::Kind::Attribute:
      return attrType(*t.attribute);
    default:
      return std::nullopt;
  }
}

// ---- datasets ----

std::optional<std::vector<dsMember>> datasetMembers(const model::Model& m, std::string_view domain,
                                                    std::string_view item) {
  const model::LogicalDevice* ld = m.Device(domain);
  if (ld == nullptr) return std::nullopt;
  size_t sep = item.find('$');
  if (sep == std::string_view::npos) return std::nullopt;
  const model::LogicalNode* ln = ld->Node(item.substr(0, sep));
  if (ln == nullptr) return std::nullopt;
  // Only the first "$" separates node and dataset; any further one stays part of the dataset name.
  const model::DataSet* ds = ln->DataSet(item.substr(sep + 1));
  if (ds == nullptr || ds->entries.empty()) return std::nullopt;
  std::vector<dsMember> out;
  out.reserve(ds->entries.size());
  for (const auto& e : ds->entries) out.push_back(e.ref.ToMMS(e.fc));
  return out;
}

// ---- control items ----

std::optional<controlItem> parseControlItem(std::string_view item) {
  size_t first = item.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = item.substr(first + 1);
  // Checking the second part first lets items of other FCs return before Split builds its vector.
  if (rest.substr(0, rest.find('$')) != "CO") return std::nullopt;
  std::vector<std::string_view> ps = Split(item, '$');
  if (ps.size() < 4) return std::nullopt;
  // Searches from the last part back to index 3, so a phase name in the LN, CO or DO position is
  // never taken for the phase, and the last match wins.
  for (size_t i = ps.size(); i-- > 3;) {
    std::string_view p = ps[i];
    if (p == "SBO" || p == "SBOw" || p == "Oper" || p == "Cancel") {
      // Relies on Split returning views into item, not copies, so the pointer difference is an
      // offset. In LN$CO$Pos$Oper$ctlVal, Oper starts at 10, and the first 9 characters,
      // LN$CO$Pos, are the object.
      size_t at = static_cast<size_t>(p.data() - item.data());
      return controlItem{p, item.substr(0, at - 1)};
    }
  }
  return std::nullopt;
}

model::ObjectReference controlRef(std::string_view domain, std::string_view object) {
  std::string r;
  r.reserve(domain.size() + 1 + object.size());
  r += domain;
  r += '/';
  parts p(object);
  r += p.Next();  // LN
  // Dropped without a check, as parseControlItem has already matched it: domain D with LN$CO$Pos
  // gives D/LN.Pos.
  p.Next();       // CO
  while (!p.Done()) {
    r += '.';
    r += p.Next();
  }
  return model::ObjectReference(std::move(r));
}

// ---- name lists ----
// (Kept apart from the read path: they run once per domain.)

namespace {

// The names of a domain are walked twice: once to count them and their
// octets, so that the list is allocated once, and once to store them. The
// sink is the counter or the list; path holds the name of the parent and
// is given back unchanged.
struct nameCounter {
  size_t names = 0;
  size_t bytes = 0;
  void Add(std::string_view name) {
    ++names;
    bytes += name.size();
  }
};

// Appends to the shared path and cuts it back to its old length on the way out, so siblings start
// from the same parent. The sink gets a view of path that is valid only during Add: the counter
// takes its size, the list copies it.
template <class Sink>
void attributeNames(Sink& out, std::string& path, const model::DataAttribute& a, FC fc) {
  if (a.fc != fc) return;
  const size_t len = path.size();
  path += '$';
  path += a.name;
  out.Add(path);
  for (const auto& c : a.children) attributeNames(out, path, c, fc);
  path.resize(len);
}

template <class Sink>
void objectNames(Sink& out, std::string& path, const model::DataObject& o, FC fc) {
  const size_t len = path.size();
  path += '$';
  path += o.name;
  // The object goes in ahead of its attributes and sub-objects, so a parent always precedes its
  // descendants in the list.
  out.Add(path);
  for (const auto& a : o.attributes) attributeNames(out, path, a, fc);
  for (const auto& sub : o.objects) {
    if (sub->HasFC(fc)) objectNames(out, path, *sub, fc);
  }
  path.resize(len);
}

template <class Sink>
void domainNamesTo(Sink& out, const model::LogicalDevice& ld) {
  std::string path;
  for (const auto& ln : ld.nodes) {
    out.Add(ln->name);
    auto fcs = nodeFCs(*ln);
    for (size_t code = 0; code < fcs.size(); ++code) {
      if (!fcs[code]) continue;
      auto fc = static_cast<FC>(code);
      // Assigned afresh for each FC, since the FC suffix of the previous round is still on the
      // path.
      path = ln->name;
      path += '$';
      path += fcText(fc);
      out.Add(path);
      for (const auto& o : ln->objects) {
        if (o->HasFC(fc)) objectNames(out, path, *o, fc);
      }
    }
  }
}

}  // namespace

namespace detail {

void nameList::Reserve(size_t names, size_t bytes) {
  ends_.reserve(names);
  text_.reserve(bytes);
}

// Stores only the end offset, as a name begins where the one before it ends: LN and LN$ST give the
// text LNLN$ST with ends 2 and 7. Offsets have 32 bits, so the text has to stay below 4 GiB.
void nameList::Add(std::string_view name) {
  text_.append(name);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

void nameList::Index() {
  // At most two names in three slots.
  size_t cap = 16;
  while (cap * 2 < ends_.size() * 3) cap <<= 1;
  // 10 names still fit the minimum of 16 slots; 11 need 32. Some slots therefore stay free, which
  // is what ends a probe for an absent name.
  slots_.assign(cap, 0);
  // Works as a modulo only because the capacity is a power of two.
  const size_t mask = cap - 1;
  for (size_t i = 0; i < ends_.size(); ++i) {
    const std::string_view name = Name(i);
    for (size_t at = std::hash<std::string_view>{}(name) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (Name(slots_[at] - 1) == name) break;  // the first occurrence keeps its place
    }
  }
}

std::optional<size_t> nameList::Find(std::string_view name) const {
  // No table was built, so scan from the front, which also finds the first occurrence.
  if (slots_.empty()) {
    for (size_t i = 0; i < Size(); ++i) {
      if (Name(i) == name) return i;
    }
    return std::nullopt;
  }
  const size_t mask = slots_.size() - 1;
  // Must probe exactly as Index does. Names are never removed from the table, so reaching a free
  // slot proves the name is absent.
  for (size_t at = std::hash<std::string_view>{}(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (Name(slots_[at] - 1) == name) return slots_[at] - 1;
  }
  return std::nullopt;
}

}  // namespace detail

detail::nameList domainNames(const model::LogicalDevice& ld) {
  // Both passes use the same walk and need the model unchanged between them, or the reserved sizes
  // no longer fit and the buffers reallocate.
  nameCounter n;
  domainNamesTo(n, ld);
  detail::nameList out;
  out.Reserve(n.names, n.bytes);
  domainNamesTo(out, ld);
  // Last, because the table covers just the names present when it is built.
  out.Index();
  return out;
}

// Copies each name into its own string, so the result doesn't depend on the temporary list or the
// model.
std::vector<std::string> namesForDomain(const model::LogicalDevice& ld) {
  const detail::nameList names = domainNames(ld);
  std::vector<std::string> out;
  out.reserve(names.Size());
  for (size_t i = 0; i < names.Size(); ++i) out.emplace_back(names.Name(i));
  return out;
}

}  // namespace ostrel::server
