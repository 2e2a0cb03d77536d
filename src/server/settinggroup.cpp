/*
 * Keeps the values of a device's settings once per group and moves them between those copies and
 * the model's SG and SE attributes. sgManager::New pairs the SG and SE leaves of each logical node
 * by path, adds the control block to LLN0 and activates the starting group. A client write of that
 * block is found through Server::sgcbTarget, vetted by Check and carried out by Written, which
 * reads the value already stored in the block. Editing goes through SE: EditSG loads a group into
 * it, CnfEdit copies it back. mu_ guards the group copies and the active and edit numbers.
 */
#include "server/settinggroup.hpp"

#include <string>
#include <unordered_map>

#include "server/server.hpp"

namespace ostrel::server {

namespace {

using model::FC;

// The leaf attributes of one FC under their paths; a later leaf with the
// same path replaces an earlier one. Paths keep their first-seen order.
struct leafTable {
  // Pointers into the model, so the attributes must not move in memory while a table or a setting
  // made from it is in use.
  std::vector<std::pair<std::string, model::DataAttribute*>> leaves;
  std::unordered_map<std::string, size_t> index;

  void put(std::string path, model::DataAttribute* a) {
    if (auto it = index.find(path); it != index.end()) {
      leaves[it->second].second = a;
      return;
    }
    // The index copies path before the next line moves it; the size is the position the new leaf
    // is about to get.
    index.emplace(path, leaves.size());
    leaves.emplace_back(std::move(path), a);
  }
  model::DataAttribute* get(const std::string& path) const {
    auto it = index.find(path);
    return it == index.end() ? nullptr : leaves[it->second].second;
  }
};

// path is the name of the parent; the walk appends to it and gives it back
// unchanged, so that only the leaves kept cost a string of their own.
void walkAttribute(model::DataAttribute& a, std::string& path, leafTable& sg, leafTable& se) {
  const size_t len = path.size();
  path += '.';
  path += a.name;
  // Only attributes without children hold a value to keep; structured ones just lengthen the path.
  if (a.children.empty()) {
    if (a.fc == FC::SG) sg.put(path, &a);
    else if (a.fc == FC::SE) se.put(path, &a);
  }
  for (auto& c : a.children) walkAttribute(c, path, sg, se);
  path.resize(len);
}

void walkObject(model::DataObject& o, std::string& path, leafTable& sg, leafTable& se) {
  const size_t len = path.size();
  path += '.';
  path += o.name;
  // Members carry the FC of their top-level attribute: only SG and SE
  // attributes can have leaves to keep.
  for (auto& a : o.attributes) {
    if (a.fc == FC::SG || a.fc == FC::SE) walkAttribute(a, path, sg, se);
  }
  for (auto& sub : o.objects) walkObject(*sub, path, sg, se);
  path.resize(len);
}

// Reads the kind from v before v is moved into the attribute.
model::DataAttribute spLeaf(std::string name, std::string bType, mms::Value v) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.bType = std::move(bType);
  a.fc = FC::SP;
  a.kind = v.Type();
  a.value = std::move(v);
  return a;
}

// An absent value or one of another type counts as false, so Bool() is only reached on a boolean.
bool isTrue(const mms::Value& v) { return v.Present() && v.Type() == mms::Type::Boolean && v.Bool(); }

}  // namespace

std::unique_ptr<sgManager> sgManager::New(model::LogicalDevice& ld, uint8_t count, Clock& clock, log::Logger log,
                                          ActiveChanged activeChanged) {
  // At least one group must exist, because activate(1) reads the first entry of groups.
  if (count == 0) count = 1;
  struct found {
    model::DataAttribute* sg;
    model::DataAttribute* se;
  };
  std::vector<found> settings;
  for (auto& ln : ld.nodes) {
    leafTable sg, se;
    std::string path = ln->name;
    for (auto& o : ln->objects) walkObject(*o, path, sg, se);
    // An SG leaf without an SE leaf of the same path gets a null se and cannot be edited; an SE
    // leaf alone is dropped.
    for (auto& [path, a] : sg.leaves) settings.push_back({a, se.get(path)});
  }
  model::LogicalNode* lln0 = ld.Node("LLN0");
  // Returns before anything is added, so a device without settings or LLN0 keeps its model
  // unchanged.
  if (settings.empty() || lln0 == nullptr) return nullptr;

  auto sgcb = std::make_unique<model::DataObject>();
  sgcb->name = std::string(kSGCBName);
  sgcb->cdc = "SGCB";
  sgcb->attributes.push_back(spLeaf("NumOfSG", "INT8U", mms::Value::NewUint64(count)));
  sgcb->attributes.push_back(spLeaf("ActSG", "INT8U", mms::Value::NewUint64(1)));
  sgcb->attributes.push_back(spLeaf("EditSG", "INT8U", mms::Value::NewUint64(0)));
  sgcb->attributes.push_back(spLeaf("CnfEdit", "BOOLEAN", mms::Value::NewBool(false)));
  sgcb->attributes.push_back(spLeaf("LActTm", "Timestamp", mms::Value::NewUTCTime(clock.Now(), 0x8A)));
  // The reference stays valid after the move, since the object itself lives on the heap and only
  // its pointer changes hands.
  model::DataObject& obj = *sgcb;
  lln0->objects.push_back(std::move(sgcb));

  std::unique_ptr<sgManager> m(new sgManager(obj, count, clock));
  m->ld_ = ld.name;
  m->log_ = std::move(log);
  m->activeChanged_ = std::move(activeChanged);
  m->settings_.reserve(settings.size());
  // Keyed by the address of the SG attribute; emplace keeps the first entry if one attribute
  // appears twice.
  std::unordered_map<const model::DataAttribute*, const std::vector<mms::Value>*> given;
  for (const auto& ln : ld.nodes) {
    for (const auto& [a, values] : ln->groupValues) given.emplace(a, &values);
  }
  for (const found& f : settings) {
    sgSetting s{f.sg, f.se, {}};
    s.groups.reserve(count);
    auto it = given.find(f.sg);
    const std::vector<mms::Value>* values = it == given.end() ? nullptr : it->second;
    for (uint8_t g = 0; g < count; ++g) {
      // Groups without a given value start from the model's SG value: with count 3 and two values
      // given, group 3 gets a clone of it.
      const bool has = values != nullptr && g < values->size() && (*values)[g].Present();
      s.groups.push_back(has ? (*values)[g].Clone() : f.sg->value.Clone());
    }
    m->settings_.push_back(std::move(s));
  }
  // A starting group out of range falls back to 1, for example 5 with a count of 4. Activating
  // here does not call activeChanged_.
  const uint8_t act = lln0->settingControl ? lln0->settingControl->actSG : 1;
  m->activate(act >= 1 && act <= count ? act : 1);
  return m;
}

// n must be from 1 to the number of groups, as it indexes groups with n - 1. Takes no lock:
// Written calls it with mu_ held, New before anyone else has the manager.
void sgManager::activate(uint8_t n) {
  actSG_ = n;
  setAttr("ActSG", mms::Value::NewUint64(n));
  for (auto& s : settings_) s.sg->value = s.groups[n - 1].Clone();
}

void sgManager::setAttr(std::string_view name, mms::Value v) {
  if (model::DataAttribute* a = sgcb_.Attribute(name)) a->value = std::move(v);
}

std::optional<mms::DataAccessError> sgManager::Check(std::string_view attribute, const mms::Value& value) {
  std::lock_guard lk(mu_);
  if (attribute == "ActSG") {
    // The number as written, before it is cut to 8 bits: 257 is no group.
    int64_t n = value.Int64();
    if (n < 1 || n > numOfSG_) return mms::DataAccessError::ObjectValueInvalid;
  } else if (attribute == "CnfEdit") {
    // Confirming needs an open edit; writing false is accepted at any time.
    if (isTrue(value) && !editing()) return mms::DataAccessError::ObjectValueInvalid;
  }
  return std::nullopt;
}

void sgManager::Written(std::string_view attribute) {
  const model::DataAttribute* a = sgcb_.Attribute(attribute);
  if (a == nullptr) return;
  // Carries the new group out of the locked block; 0 means no switch took place.
  uint8_t activated = 0;
  {
    std::lock_guard lk(mu_);
    if (attribute == "ActSG") {
      auto n = static_cast<uint8_t>(a->value.Int64());
      if (n < 1 || n > numOfSG_) return;
      activate(n);
      setAttr("LActTm", mms::Value::NewUTCTime(clock_.Now(), 0x8A));
      activated = n;
    } else if (attribute == "EditSG") {
      auto n = static_cast<uint8_t>(a->value.Int64());
      editSG_ = n;
      setAttr("EditSG", mms::Value::NewUint64(n));
      log_.Info("setting group edit", {{"ld", ld_}, {"sg", n}});
      // Without an open edit there is no group to load, so this must come before n - 1 is used as
      // an index.
      if (!editing()) return;
      for (auto& s : settings_) {
        // Clones, so that client writes to SE leave the stored group untouched until it is
        // confirmed.
        if (s.se != nullptr) s.se->value = s.groups[n - 1].Clone();
      }
    } else if (attribute == "CnfEdit") {
      if (!isTrue(a->value) || !editing()) return;
      for (auto& s : settings_) {
        if (s.se == nullptr) continue;
        s.groups[editSG_ - 1] = s.se->value.Clone();
        // When the edited group is also the active one, the values in force must follow:
        // confirming group 2 while 2 is active updates SG at once, otherwise SG changes only at
        // the next activation.
        if (editSG_ == actSG_) s.sg->value = s.se->value.Clone();
      }
      log_.Info("setting group confirmed", {{"ld", ld_}, {"sg", editSG_}});
      // Ends the edit, so a second confirm needs a new EditSG first. The log line above comes
      // earlier because it still needs the number.
      editSG_ = 0;
      setAttr("EditSG", mms::Value::NewUint64(0));
      setAttr("CnfEdit", mms::Value::NewBool(false));
    }
  }
  if (activated == 0) return;
  log_.Info("setting group active", {{"ld", ld_}, {"sg", activated}});
  // Runs after mu_ is released, so the callback does not hold up or deadlock on this manager's
  // lock.
  if (activeChanged_) activeChanged_(activated);
}

// ---- the server's side ----

sgManager* Server::sgcbTarget(std::string_view domain, std::string_view item, std::string_view& attribute) const {
  if (sgs_.empty()) return nullptr;
  // Exactly LLN0$SP$SGCB$<attribute>.
  constexpr std::string_view prefix = "LLN0$SP$SGCB$";
  if (!item.starts_with(prefix)) return nullptr;
  std::string_view rest = item.substr(prefix.size());
  // A further $ would name something below an attribute. LLN0$SP$SGCB$ActSG yields ActSG, a view
  // into item that lives only as long as item's text; attribute is set only on success.
  if (rest.find('$') != std::string_view::npos) return nullptr;
  auto it = sgs_.find(std::string(domain));
  if (it == sgs_.end()) return nullptr;
  attribute = rest;
  return it->second.get();
}

}  // namespace ostrel::server
