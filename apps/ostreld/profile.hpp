// Simulation profiles of ostreld (-sim FILE): a JSON file that says, per
// object reference or per glob pattern of references, how a value moves
// instead of the simulator's default: a sine, a ramp, a random walk within
// bounds, a sequence of steps, a constant, or the replay of a CSV column.
// Time is the time elapsed on the simulator's clock since an origin (the
// start of the process), so that a fake clock makes every value
// predictable.
//
// The file:
//   {"profiles": [
//     {"ref": "*/MMXU1.*.mag.f", "kind": "sine", "amplitude": 10, "period": "20s", "offset": 230},
//     {"ref": "IED1LD0/GGIO1.Ind1.stVal", "kind": "steps", "values": [true, false], "dwell": "5s"}
//   ]}
// A reference with '*', '?' or '[' is a pattern (fnmatch(3): '*' also
// matches '.' and '/'); an attribute several entries match is driven by the
// first one listed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "server/server.hpp"

namespace ostreld {

namespace model = ostrel::model;

// One entry of the file: which attributes and how they move.
struct profile {
  enum class Kind { Constant, Sine, Ramp, Walk, Steps, CSV };
  std::string ref;  // an object reference or a pattern
  bool pattern = false;
  Kind kind = Kind::Constant;
  double value = 0;                     // constant
  double amplitude = 0, offset = 0;     // sine
  ostrel::Duration period{};            // sine, ramp
  double from = 0, to = 0;              // ramp
  bool bounce = false;                  // ramp: back from to to from, rather than wrap
  double step = 0, min = 0, max = 0;    // walk
  double start = 0;                     // walk: the value before the first tick
  uint64_t seed = 0;                    // walk
  std::vector<double> values;           // steps; csv: the column's cells
  ostrel::Duration dwell{};             // steps: each value's time; csv: each row's

  // The value after elapsed on the clock, for every kind but Walk.
  double At(ostrel::Duration elapsed) const;
};

// An attribute a profile drives, with what the simulator writes beside it.
struct drivenAttr {
  model::ObjectReference value;
  model::FC fc = model::FC::None;
  model::ObjectReference qRef;  // empty when its data object has no q with that FC
  model::ObjectReference tRef;  // empty when its data object has no t with that FC
  std::shared_ptr<const profile> how;
  // The attribute's type, which the profile's numbers are converted to.
  ostrel::mms::Type kind = ostrel::mms::Type::None;
  bool dbpos = false;
  double lo = 0, hi = 0;  // integer range
  // A random walk's state: its value and its generator's (splitmix64, a
  // few bytes per attribute however many a pattern matches).
  double walked = 0;
  uint64_t rng = 0;
};

class simProfiles {
 public:
  // Reads and checks the file (and the CSV files it names, relative to its
  // directory). Errors read "<file>: <reason>" or "<file>: entry N
  // "<ref>": <reason>" (N counts from 1).
  [[nodiscard]] static ostrel::Result<simProfiles> Load(const std::string& path);

  // The attributes each model of models drives (same order), in model
  // order. An entry that names an attribute that is neither numeric nor
  // boolean (nor a double point), or that matches no such attribute in any
  // of the models, is an error.
  [[nodiscard]] ostrel::Result<std::vector<std::vector<drivenAttr>>> Bind(
      std::span<const model::Model* const> models) const;

  const std::vector<std::shared_ptr<const profile>>& Entries() const { return entries_; }

 private:
  std::string path_;
  std::vector<std::shared_ptr<const profile>> entries_;
};

// Moves the driven attributes of one server every tick.
class profileRunner {
 public:
  // origin is the time the profiles start from; clock must outlive the
  // runner.
  profileRunner(std::vector<drivenAttr> attrs, ostrel::Clock& clock, ostrel::Time origin);

  // Writes each attribute's value for now into tx; an attribute whose
  // value changes gets a good quality and the time stamp now, as the
  // simulator's points do.
  void Apply(ostrel::server::Tx& tx);

  // True when a profile drives the attribute ref names.
  bool Drives(const model::ObjectReference& ref) const { return refs_.contains(ref); }

 private:
  std::vector<drivenAttr> attrs_;
  std::unordered_set<model::ObjectReference> refs_;
  ostrel::Clock& clock_;
  ostrel::Time origin_;
};

}  // namespace ostreld
