// The signal simulator of ostreld: every measured value (mag.f in MX) moves
// along a sine every tick, every boolean status point (stVal in ST) toggles
// every sixth tick and every double point (a Dbpos stVal) steps between off
// and on through intermediate-state, each with its quality and time stamp,
// all in one update transaction per tick so that reporting sees them
// together. Objects that clients control (CO data and a control model other
// than status-only) are left alone: they keep what the last operate set.
// Integer statuses and enumerations stay put. Simulation profiles
// (profile.hpp) replace that movement for the attributes they name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "model/nodes.hpp"
#include "ostreld/profile.hpp"
#include "server/server.hpp"

namespace ostreld {

namespace model = ostrel::model;

struct simPoint {
  model::ObjectReference value;  // mag.f of a measured value, stVal of a status point
  model::FC fc = model::FC::None;
  bool isFloat = false;
  model::ObjectReference qRef;  // empty when the object has no q with that FC
  model::ObjectReference tRef;  // empty when the object has no t with that FC
  // A double point (Dbpos stVal), and the way it moves: towards on or off.
  bool dbpos = false;
  bool rising = true;
};

// True when clients control the object: it has CO data and a control
// model other than status-only (no ctlModel: operated directly).
bool Controlled(const model::DataObject& obj);

// The points of a model, in model order (devices, nodes, objects, then each
// object's sub-objects depth first, after the object itself).
std::vector<simPoint> collectPoints(const model::Model& m);

class Simulator {
 public:
  Simulator(ostrel::server::Server& s, std::vector<simPoint> points) : s_(s), points_(std::move(points)) {}

  // Hands the attributes that profiles drive to the simulator: from the
  // next tick on they move as their profiles say, and the points among
  // them no longer move the default way. Call before ticking.
  void Drive(std::unique_ptr<profileRunner> profiles);

  // One tick: advances the phase and the counter, then applies one update.
  void Tick();
  // Ticks every period until stop is requested. Ticks keep to a fixed
  // schedule (a late tick does not shift the following ones).
  void Run(std::stop_token st, ostrel::Clock& clock, ostrel::Duration period);

  const std::vector<simPoint>& Points() const { return points_; }
  uint64_t Ticks() const { return tick_; }

 private:
  void step(ostrel::server::Tx& tx, simPoint& p);

  ostrel::server::Server& s_;
  std::vector<simPoint> points_;
  std::unique_ptr<profileRunner> profiles_;  // null: no profiles
  std::vector<bool> driven_;                  // by point: a profile moves it
  double phase_ = 0;
  uint64_t tick_ = 0;
};

// Calls tick every period until stop is requested, on a fixed schedule (a
// late tick does not shift the following ones; after a long stall the
// rhythm resumes from now rather than with a burst of catch-up ticks).
// The simulators of all IEDs of a process tick together through one call.
void RunTicks(std::stop_token st, ostrel::Clock& clock, ostrel::Duration period, const std::function<void()>& tick);

}  // namespace ostreld
