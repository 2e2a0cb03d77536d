#include "ostreld/simulator.hpp"

#include <cmath>

#include "model/control.hpp"

namespace ostreld {

namespace {

using model::FC;
using model::ObjectReference;

bool hasAttribute(const model::Model& m, const ObjectReference& ref, FC fc) {
  return m.Attribute(ref, fc) != nullptr;
}

// True when clients control the object: it has CO data and a control
// model other than status-only (no ctlModel: operated directly).
bool controlled(const model::DataObject& obj) {
  bool co = false;
  for (const auto& a : obj.attributes) co = co || a.fc == FC::CO;
  if (!co) return false;
  const model::DataAttribute* cm = obj.Attribute("ctlModel");
  return cm == nullptr || cm->fc != FC::CF || !cm->value.Present() ||
         cm->value.Int64() != static_cast<int64_t>(model::CtlModel::StatusOnly);
}

void collectPoint(const model::Model& m, const ObjectReference& path, std::vector<simPoint>& out) {
  // A measured value: mag.f in MX, of any value kind.
  ObjectReference magF = path.Child("mag").Child("f");
  if (hasAttribute(m, magF, FC::MX)) {
    simPoint p{magF, FC::MX, true, {}, {}};
    if (hasAttribute(m, path.Child("q"), FC::MX)) p.qRef = path.Child("q");
    if (hasAttribute(m, path.Child("t"), FC::MX)) p.tRef = path.Child("t");
    out.push_back(std::move(p));
  }
  // A status point: a boolean or double-point stVal in ST.
  ObjectReference stVal = path.Child("stVal");
  const model::DataAttribute* a = m.Attribute(stVal, FC::ST);
  const bool dbpos = a != nullptr && a->bType == "Dbpos";
  if (a != nullptr && (a->kind == ostrel::mms::Type::Boolean || dbpos)) {
    simPoint p{stVal, FC::ST, false, {}, {}, dbpos};
    if (hasAttribute(m, path.Child("q"), FC::ST)) p.qRef = path.Child("q");
    if (hasAttribute(m, path.Child("t"), FC::ST)) p.tRef = path.Child("t");
    out.push_back(std::move(p));
  }
}

// The points of an object, then of its sub-objects.
void collectObject(const model::Model& m, const ObjectReference& path, const model::DataObject& obj,
                   std::vector<simPoint>& out) {
  if (!controlled(obj)) collectPoint(m, path, out);
  for (const auto& sub : obj.objects) collectObject(m, path.Child(sub->name), *sub, out);
}

}  // namespace

std::vector<simPoint> collectPoints(const model::Model& m) {
  std::vector<simPoint> out;
  for (const auto& ld : m.devices) {
    for (const auto& ln : ld->nodes) {
      for (const auto& obj : ln->objects) {
        collectObject(m, ObjectReference(ld->name + "/" + ln->name + "." + obj->name), *obj, out);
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

void Simulator::Tick() {
  phase_ += 0.1;
  ++tick_;
  const bool toggle = tick_ % 6 == 0;
  const double phase = phase_;
  s_.Update([&](ostrel::server::Tx& tx) {
    for (size_t i = 0; i < points_.size(); ++i) {
      const simPoint& p = points_[i];
      if (p.isFloat) {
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
  });
}

void Simulator::Run(std::stop_token st, ostrel::Clock& clock, ostrel::Duration period) {
  ostrel::Time next = clock.Now().Add(period);
  while (clock.SleepUntil(st, next)) {
    Tick();
    next = next.Add(period);
    // After a long stall, resume the rhythm from now rather than firing a
    // burst of catch-up ticks.
    ostrel::Time now = clock.Now();
    if (next < now) next = now.Add(period);
  }
}

}  // namespace ostreld
