/*
 * Builds two things from each GSEControl of the model: a goose::ControlBlock for the publisher and
 * a GoCB object for MMS clients, tied together by a block that points at the object's GoEna
 * attribute. New has to run before Start, which obtains the publisher's id for each block; blocks
 * that get none are skipped by Changed and have GoEna forced back to false by Written. Dataset
 * values are not kept here: Start and Changed read them from the model each time and pass them on.
 */
#include "server/gocb.hpp"

#include <fmt/format.h>

#include "server/access.hpp"

namespace ostrel::server {

namespace {

using model::FC;
using mms::Value;

model::DataAttribute goLeaf(std::string name, std::string bType, Value v, bool writable = false) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.bType = std::move(bType);
  a.fc = FC::GO;
  // Taken before the next line moves v away.
  a.kind = v.Type();
  a.value = std::move(v);
  a.valKind = writable ? model::ValKind::Set : model::ValKind::RO;
  return a;
}

// The publisher owns its sink; the server's options share theirs.
class sharedSink final : public goose::FrameSink {
 public:
  explicit sharedSink(std::shared_ptr<goose::FrameSink> s) : s_(std::move(s)) {}
  Status Send(std::span<const uint8_t> frame) override { return s_->Send(frame); }
  goose::MAC Address() const override { return s_->Address(); }

 private:
  std::shared_ptr<goose::FrameSink> s_;
};

// The GoCB object of g, attributes in the order of the MMS mapping.
std::unique_ptr<model::DataObject> gocbObject(const goose::ControlBlock& cb, const std::string& name) {
  auto o = std::make_unique<model::DataObject>();
  o->name = name;
  o->cdc = "GoCB";
  auto& a = o->attributes;
  // Starts as false; Start sets it to true only once the publisher has enabled the block.
  a.push_back(goLeaf("GoEna", "BOOLEAN", Value::NewBool(false), true));
  a.push_back(goLeaf("GoID", "VisString129", Value::NewVisibleString(cb.goID)));
  a.push_back(goLeaf("DatSet", "ObjRef", Value::NewVisibleString(cb.datSet)));
  a.push_back(goLeaf("ConfRev", "INT32U", Value::NewUint32(cb.confRev)));
  a.push_back(goLeaf("NdsCom", "BOOLEAN", Value::NewBool(cb.ndsCom)));
  // Built by hand because goLeaf makes single values. A structure has no value to take its kind
  // from, so the kind is set explicitly.
  model::DataAttribute dst;
  dst.name = "DstAddress";
  dst.bType = "PhyComAddr";
  dst.fc = FC::GO;
  dst.kind = mms::Type::Structure;
  dst.valKind = model::ValKind::RO;
  dst.children.push_back(goLeaf("Addr", "Octet64", Value::NewOctetString(std::span<const uint8_t>(cb.dst))));
  // Without a VLAN, priority and id show as 0, the same pair that New reads as no VLAN.
  dst.children.push_back(goLeaf("PRIORITY", "INT8U", Value::NewUint8(cb.vlan ? cb.vlan->priority : 0)));
  dst.children.push_back(goLeaf("VID", "INT16U", Value::NewUint16(cb.vlan ? cb.vlan->id : 0)));
  dst.children.push_back(goLeaf("APPID", "INT16U", Value::NewUint16(cb.appID)));
  a.push_back(std::move(dst));
  // Fractions of a millisecond are dropped: 1500 microseconds become 1.
  auto ms = [](Duration d) { return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  a.push_back(goLeaf("MinTime", "INT32U", Value::NewUint32(ms(cb.minTime))));
  a.push_back(goLeaf("MaxTime", "INT32U", Value::NewUint32(ms(cb.maxTime))));
  a.push_back(goLeaf("FixedOffs", "BOOLEAN", Value::NewBool(false)));
  return o;
}

// Presence and type are tested before the value is taken as a boolean, so an absent or differently
// typed GoEna counts as off.
bool isTrue(const Value& v) { return v.Present() && v.Type() == mms::Type::Boolean && v.Bool(); }

}  // namespace

// log_ is declared before pub_ and therefore initialised first; pub_ is given the member because
// the parameter has been moved from by then.
gooseManager::gooseManager(std::shared_ptr<goose::FrameSink> sink, Clock& clock, log::Logger log)
    : log_(std::move(log)),
      pub_(std::make_unique<goose::Publisher>(std::make_unique<sharedSink>(std::move(sink)), clock, log_)) {}

gooseManager::~gooseManager() = default;

std::unique_ptr<gooseManager> gooseManager::New(model::Model& m, std::shared_ptr<goose::FrameSink> sink,
                                                bool simulation, Clock& clock, log::Logger log) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<gooseManager> g(new gooseManager(std::move(sink), clock, std::move(log)));
  for (auto& ld : m.devices) {
    for (auto& ln : ld->nodes) {
      for (const model::GSEControl& gc : ln->gseControls) {
        block b;
        b.domain = ld->name;
        // For node LLN0 and control gcb1 in device LD1 this gives item "LLN0$GO$gcb1" and gocbRef
        // "LD1/LLN0$GO$gcb1".
        b.item = fmt::format("{}$GO${}", ln->name, gc.name);
        b.cb.gocbRef = fmt::format("{}/{}", ld->name, b.item);
        // A configured name that the node does not have ends like no name at all: both dataset
        // strings stay empty and ndsCom becomes true.
        const model::DataSet* ds = gc.dataSet.empty() ? nullptr : ln->DataSet(gc.dataSet);
        if (ds != nullptr) {
          b.dataset = fmt::format("{}${}", ln->name, gc.dataSet);
          b.cb.datSet = fmt::format("{}/{}", ld->name, b.dataset);
        }
        b.cb.goID = gc.goID.empty() ? b.cb.gocbRef : gc.goID;
        b.cb.dst = gc.dstMAC;
        b.cb.appID = gc.appID;
        if (gc.vlanID != 0 || gc.vlanPri != 0) b.cb.vlan = goose::VLAN{.priority = gc.vlanPri, .id = gc.vlanID};
        b.cb.confRev = gc.confRev;
        // A block without a dataset of members needs commissioning.
        b.cb.ndsCom = ds == nullptr || ds->entries.empty();
        b.cb.simulation = simulation;
        // Zero means not configured and keeps the default of goose::ControlBlock.
        if (gc.minTime != 0) b.cb.minTime = std::chrono::milliseconds(gc.minTime);
        if (gc.maxTime != 0) b.cb.maxTime = std::chrono::milliseconds(gc.maxTime);
        ln->objects.push_back(gocbObject(b.cb, gc.name));
        // The pointer survives growth of ln->objects, since the object is held by unique_ptr. It
        // would dangle if the object were removed or its attribute list reallocated, so neither
        // may happen while the manager is in use.
        b.goEna = ln->objects.back()->Attribute("GoEna");
        g->blocks_.push_back(std::move(b));
      }
    }
  }
  if (g->blocks_.empty()) return nullptr;
  return g;
}

std::vector<mms::Value> gooseManager::values(const model::Model& m, const detail::modelIndex& ix,
                                             const block& b) const {
  std::vector<mms::Value> out;
  if (b.dataset.empty()) return out;
  auto names = datasetMembers(m, b.domain, b.dataset);
  if (!names) return out;
  // One value is produced per member, in dataset order, even for members that cannot be read;
  // skipping one would shift the meaning of all that follow.
  out.reserve(names->size());
  for (const dsMember& n : *names) {
    std::optional<mms::Value> v;
    if (const detail::domainIndex* di = findDomain(ix, n.domain)) {
      if (const model::LogicalNode* ln = splitLN(*di, n.item)) v = resolveRead(*ln, n.item);
    }
    // A member that names nothing goes as false, as in a report.
    out.push_back(v && !goose::NotData(*v) ? std::move(*v) : mms::Value::NewBool(false));
  }
  return out;
}

void gooseManager::Start(const model::Model& m, const detail::modelIndex& ix) {
  for (block& b : blocks_) {
    auto id = pub_->Add(b.cb, values(m, ix, b));
    // A block that cannot be added keeps added false and the loop goes on, so one bad block does
    // not stop the others.
    if (!id) {
      log_.Warn("goose: control block not published", {{"gocb", b.cb.gocbRef}, {"err", id.error()}});
      continue;
    }
    b.id = *id;
    b.added = true;
    // If only enabling fails, the block stays added with GoEna false, and a client can try again
    // by writing GoEna.
    if (auto st = pub_->Enable(b.id, true); !st) {
      log_.Warn("goose: enable", {{"gocb", b.cb.gocbRef}, {"err", st.error()}});
      continue;
    }
    b.goEna->value = mms::Value::NewBool(true);
  }
}

void gooseManager::Changed(const model::Model& m, const detail::modelIndex& ix) {
  for (block& b : blocks_) {
    if (!b.added) continue;
    std::vector<mms::Value> v = values(m, ix, b);
    if (auto st = pub_->Update(b.id, v); !st) log_.Warn("goose: update", {{"gocb", b.cb.gocbRef}, {"err", st.error()}});
  }
}

void gooseManager::Written(std::string_view domain, std::string_view item) {
  for (block& b : blocks_) {
    // Compares the full name without building it. For block "LLN0$GO$gcb1", the item
    // "LLN0$GO$gcb10$GoEna" shares the prefix but leaves "0$GoEna" and does not match.
    if (b.domain != domain || !item.starts_with(b.item) || item.substr(b.item.size()) != "$GoEna") continue;
    // The new value is read from the model, so it must be stored there before this method is
    // called.
    const bool on = isTrue(b.goEna->value);
    if (!b.added) {
      // Never published: GoEna stays off.
      b.goEna->value = mms::Value::NewBool(false);
      return;
    }
    // Writing the state the block already has does not reach the publisher.
    if (pub_->State(b.id).enabled == on) return;
    if (auto st = pub_->Enable(b.id, on); !st) log_.Warn("goose: enable", {{"gocb", b.cb.gocbRef}, {"err", st.error()}});
    return;
  }
}

std::optional<goose::BlockState> gooseManager::State(std::string_view gocbRef) const {
  for (const block& b : blocks_) {
    // The default id of 0 says nothing about a block that was not added, so added is tested first.
    if (b.added && b.cb.gocbRef == gocbRef) return pub_->State(b.id);
  }
  return std::nullopt;
}

}  // namespace ostrel::server
