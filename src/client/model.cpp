// Discovery of a server's data model (IEC 61850-8-1 name mapping read
// backwards): the domains are the logical devices; the named variables of a
// domain are LN, LN$FC, LN$FC$DO, LN$FC$DO$DA...; the type of each LN$FC$DO
// describes the data object's attributes under that functional constraint.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"
#include "mms/services_var.hpp"

namespace ostrel::client {

namespace {

// The class of a logical node from its name: LLN0 stays LLN0; otherwise the
// name without its trailing instance digits, cut to its last four
// characters (the prefix goes): Q0XCBR1 is an XCBR, MMXU12 an MMXU.
std::string nodeClass(std::string_view name) {
  if (name == "LLN0") return "LLN0";
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  std::string_view cls = name.substr(0, end);
  if (cls.size() > 4) cls = cls.substr(cls.size() - 4);
  return std::string(cls);
}

// The nodes of one device under construction, found by name.
class NodeIndex {
 public:
  explicit NodeIndex(model::LogicalDevice& ld) : ld_(ld) {}

  // The node named name, created and appended when the device has none.
  model::LogicalNode& ensureLN(std::string_view name) {
    if (auto it = byName_.find(name); it != byName_.end()) return *it->second;
    auto n = std::make_unique<model::LogicalNode>();
    n->name = std::string(name);
    n->lnClass = nodeClass(name);
    model::LogicalNode* p = n.get();
    ld_.nodes.push_back(std::move(n));
    byName_.emplace(p->name, p);
    return *p;
  }

 private:
  model::LogicalDevice& ld_;
  std::unordered_map<std::string_view, model::LogicalNode*> byName_;  // keys view the nodes' names
};

// The number of values the default value of t holds (structures, array
// elements and basic values alike), saturating above limit.
uint64_t typeSize(const mms::TypeSpec& t, uint64_t limit) {
  uint64_t n = 1;
  if (t.kind == mms::Type::Structure) {
    for (const mms::Component& c : t.components) {
      if (c.type) n += typeSize(*c.type, limit);
      if (n > limit) return limit + 1;
    }
  } else if (t.kind == mms::Type::Array && t.element && t.elements > 0) {
    const uint64_t each = typeSize(*t.element, limit);
    if (each > limit / t.elements) return limit + 1;
    n += each * t.elements;
  }
  return n > limit ? limit + 1 : n;
}

model::DataAttribute attrFromSpec(std::string_view name, const mms::TypeSpec& type, model::FC fc) {
  model::DataAttribute a;
  a.name = Printable(name);
  a.fc = fc;
  a.kind = type.kind;
  if (type.kind == mms::Type::Structure) {
    a.children.reserve(type.components.size());
    for (const mms::Component& c : type.components) {
      if (c.type) a.children.push_back(attrFromSpec(c.name, *c.type, fc));
    }
    return a;
  }
  if (type.kind == mms::Type::Array) a.count = type.elements;
  a.value = type.DefaultValue();
  return a;
}

// Adds the attributes that type describes under fc to o: the components of
// a structure (sub data objects thus appear as structured attributes), or
// one attribute named like o for any other type.
void expandTypeSpec(model::DataObject& o, const mms::TypeSpec& type, model::FC fc) {
  if (type.kind == mms::Type::Structure) {
    for (const mms::Component& c : type.components) {
      if (c.type) o.attributes.push_back(attrFromSpec(c.name, *c.type, fc));
    }
    return;
  }
  o.attributes.push_back(attrFromSpec(o.name, type, fc));
}

}  // namespace

Result<std::unique_ptr<model::Model>> Client::RetrieveModel(const Context& ctx) {
  auto domains = detail::nameList(ctx, *mc_, mms::kObjectClassDomain, "");
  if (!domains) return Fail(std::move(domains).error());
  auto m = std::make_unique<model::Model>();
  m->devices.reserve(domains->size());
  uint64_t size = 0;
  for (const std::string& d : *domains) {
    auto ld = retrieveDevice(ctx, d, size);
    if (!ld) return Fail(std::move(ld).error());
    m->devices.push_back(std::move(*ld));
  }
  if (!m->devices.empty()) m->name = m->devices.front()->name;
  return m;
}

namespace {

Error modelTooLarge() {
  return Error(fmt::format("client: the device's model has more than {} elements", kMaxModelSize), ErrLimit);
}

}  // namespace

Result<std::unique_ptr<model::LogicalDevice>> Client::retrieveDevice(const Context& ctx, const std::string& domain,
                                                                     uint64_t& size) {
  // Every element is counted before it is built: a device that describes
  // more than the limit gets the error, not the memory.
  auto grow = [&size](uint64_t n) { return n <= kMaxModelSize - size ? (size += n, true) : false; };
  if (!grow(1)) return Fail(modelTooLarge());
  auto names = detail::nameList(ctx, *mc_, mms::kObjectClassNamedVariable, domain);
  if (!names) return Fail(std::move(names).error());
  auto ld = std::make_unique<model::LogicalDevice>();
  ld->name = domain;
  NodeIndex nodes(*ld);

  std::vector<std::string_view> nodeOrder;
  std::unordered_set<std::string_view> nodeSeen;
  auto remember = [&](std::string_view ln) {
    if (!nodeSeen.insert(ln).second) return true;
    nodeOrder.push_back(ln);
    return grow(1);
  };
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> triples;

  for (const std::string& name : *names) {
    auto parts = Split(name, '$');
    if (parts.size() == 1) {
      if (!remember(parts[0])) return Fail(modelTooLarge());
      continue;
    }
    if (parts.size() == 2) continue;
    model::FC fc = model::FC::None;
    if (!model::detail::lookupFC(parts[1], fc)) continue;
    if (!remember(parts[0])) return Fail(modelTooLarge());
    if (!triples.emplace(parts[0], parts[1], parts[2]).second) continue;

    const std::string item = fmt::format("{}${}${}", parts[0], parts[1], parts[2]);
    auto r = mc_->Call(ctx, mms::Encode(mms::GetVariableAccessAttributesRequest{{domain, item}}));
    if (!r) {
      // The server refused this one: its attributes stay out of the model.
      // Anything else (the connection or the context ended) would leave
      // every later request failing too, so discovery fails instead of
      // returning a model with holes that looks complete.
      if (As<mms::ServiceError>(r.error()) != nullptr) continue;
      return Fail(std::move(r).error());
    }
    mms::GetVariableAccessAttributesResponse attrs;
    if (!mms::DecodeResponse(r->Bytes(), attrs)) continue;
    const mms::TypeSpec* type = &attrs.typeSpecification;
    const uint64_t values = typeSize(*type, kMaxTypeSize);
    if (values > kMaxTypeSize) {
      return Fail(Error(fmt::format("client: the type of {}/{} describes more than {} values", domain, item,
                                    kMaxTypeSize),
                        ErrLimit));
    }
    if (!grow(values)) return Fail(modelTooLarge());

    model::LogicalNode& ln = nodes.ensureLN(parts[0]);
    model::DataObject* o = ln.Object(parts[2]);
    if (o == nullptr) {
      auto fresh = std::make_unique<model::DataObject>();
      fresh->name = std::string(parts[2]);
      ln.objects.push_back(std::move(fresh));
      o = ln.objects.back().get();
    }
    expandTypeSpec(*o, *type, fc);
  }

  for (std::string_view ln : nodeOrder) nodes.ensureLN(ln);
  std::stable_sort(ld->nodes.begin(), ld->nodes.end(),
                   [](const auto& a, const auto& b) { return a->name < b->name; });
  return ld;
}

}  // namespace ostrel::client
