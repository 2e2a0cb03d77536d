#include "ostreld/simulator.hpp"

#include <cmath>

#include "model/control.hpp"

namespace ostreld {

namespace {

using model::FC;
using model::ObjectReference;

// The top-level attribute of obj that the reference of obj extended by
// name finds under fc: none when name is that of a sub-object, whose
// reference it would be.
const model::DataAttribute* attribute(const model::DataObject& obj, std::string_view name, FC fc) {
  if (obj.Child(name) != nullptr) return nullptr;
  for (const auto& a : obj.attributes) {
    if (a.name == name && a.fc == fc) return &a;
  }
  return nullptr;
}

}  // namespace

bool Controlled(const model::DataObject& obj) {
  bool co = false;
  for (const auto& a : obj.attributes) co = co || a.fc == FC::CO;
  if (!co) return false;
  const model::DataAttribute* cm = obj.Attribute("ctlModel");
  return cm == nullptr || cm->fc != FC::CF || !cm->value.Present() ||
         cm->value.Int64() != static_cast<int64_t>(model::CtlModel::StatusOnly);
}

namespace {

// The points of the object at path (LD/LN.DO[.SDO...]); references are
// made for the points only.
void collectPoint(const std::string& path, const model::DataObject& obj, std::vector<simPoint>& out) {
  auto ref = [&](std::string_view leaf) {
    std::string r;
    r.reserve(path.size() + 1 + leaf.size());
    r += path;
    r += '.';
    r += leaf;
    return ObjectReference(std::move(r));
  };
  // A measured value: mag.f in MX, of any value kind.
  const model::DataAttribute* mag = attribute(obj, "mag", FC::MX);
  if (mag != nullptr && mag->Child("f") != nullptr) {
    simPoint p{ref("mag.f"), FC::MX, true, {}, {}};
    if (attribute(obj, "q", FC::MX) != nullptr) p.qRef = ref("q");
    if (attribute(obj, "t", FC::MX) != nullptr) p.tRef = ref("t");
    out.push_back(std::move(p));
  }
  // A status point: a boolean or double-point stVal in ST.
  const model::DataAttribute* a = attribute(obj, "stVal", FC::ST);
  const bool dbpos = a != nullptr && a->bType == "Dbpos";
  if (a != nullptr && (a->kind == ostrel::mms::Type::Boolean || dbpos)) {
    simPoint p{ref("stVal"), FC::ST, false, {}, {}, dbpos};
    if (attribute(obj, "q", FC::ST) != nullptr) p.qRef = ref("q");
    if (attribute(obj, "t", FC::ST) != nullptr) p.tRef = ref("t");
    out.push_back(std::move(p));
  }
}

// The points of an object, then of its sub-objects; path is the object's
// reference and is given back unchanged.
void collectObject(std::string& path, const model::DataObject& obj, std::vector<simPoint>& out) {
  if (!Controlled(obj)) collectPoint(path, obj, out);
  for (const auto& sub : obj.objects) {
    const size_t len = path.size();
    path += '.';
    path += sub->name;
    collectObject(path, *sub, out);
    path.resize(len);
  }
}

}  // namespace

std::vector<simPoint> collectPoints(const model::Model& m) {
  std::vector<simPoint> out;
  std::string path;
  for (const auto& ld : m.devices) {
    for (const auto& ln : ld->nodes) {
      for (const auto& obj : ln->objects) {
        path = ld->name;
        path += '/';
        path += ln->name;
        path += '.';
        path += obj->name;
        collectObject(path, *obj, out);
      }
    }
  }
  return out;
}

// One step of a double point: off, intermediate-state, on, intermediate-state, off, ...
void Simulator::step(ostrel::server::Tx& tx, simPoint& p) {
  using model::Dbpos;
  const ostrel::mms::Value* cur = tx.Get(p.value, FC::ST);
  const auto code = cur ? model::TwoBitCode(*cur) : std::nullopt;
  Dbpos next = Dbpos::Intermediate;
  if (code == static_cast<uint8_t>(Dbpos::On)) {
    p.rising = false;
  } else if (code == static_cast<uint8_t>(Dbpos::Off)) {
    p.rising = true;
  } else {
    next = p.rising ? Dbpos::On : Dbpos::Off;
  }
  tx.Set(p.value, FC::ST, model::TwoBitValue(static_cast<uint8_t>(next)));
}

void Simulator::Drive(std::unique_ptr<profileRunner> profiles) {
  driven_.assign(points_.size(), false);
  for (size_t i = 0; i < points_.size(); ++i) driven_[i] = profiles->Drives(points_[i].value);
  profiles_ = std::move(profiles);
}

void Simulator::Tick() {
  phase_ += 0.1;
  ++tick_;
  const bool toggle = tick_ % 6 == 0;
  const double phase = phase_;
  s_.Update([&](ostrel::server::Tx& tx) {
    for (size_t i = 0; i < points_.size(); ++i) {
      const simPoint& p = points_[i];
      if (!driven_.empty() && driven_[i]) {
        continue;
      } else if (p.isFloat) {
        tx.SetFloat32(p.value, model::FC::MX, static_cast<float>(std::sin(static_cast<double>(i) + phase)));
      } else if (!toggle) {
        continue;
      } else if (p.dbpos) {
        step(tx, points_[i]);
      } else {
        tx.Toggle(p.value, model::FC::ST);
      }
      if (!p.qRef.Empty()) tx.SetQuality(p.qRef, p.fc, model::Quality());
      if (!p.tRef.Empty()) tx.SetTimestampNow(p.tRef, p.fc);
    }
    if (profiles_) profiles_->Apply(tx);
  });
}

void Simulator::Run(std::stop_token st, ostrel::Clock& clock, ostrel::Duration period) {
  RunTicks(std::move(st), clock, period, [this] { Tick(); });
}

void RunTicks(std::stop_token st, ostrel::Clock& clock, ostrel::Duration period, const std::function<void()>& tick) {
  ostrel::Time next = clock.Now().Add(period);
  while (clock.SleepUntil(st, next)) {
    tick();
    next = next.Add(period);
    ostrel::Time now = clock.Now();
    if (next < now) next = now.Add(period);
  }
}

}  // namespace ostreld
