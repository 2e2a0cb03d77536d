// Building small data models by hand, for tests and benchmarks: attributes,
// structures and data objects, and the two common shapes of object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "value/value.hpp"

namespace ostrel::testing {

// A basic attribute holding v (an absent v gives a boolean attribute).
inline model::DataAttribute leaf(std::string name, model::FC fc, mms::Value v) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = v.Present() ? v.Type() : mms::Type::Boolean;
  a.value = std::move(v);
  return a;
}

inline model::DataAttribute structure(std::string name, model::FC fc, std::vector<model::DataAttribute> children) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = mms::Type::Structure;
  a.children = std::move(children);
  return a;
}

inline std::unique_ptr<model::DataObject> object(std::string name, std::vector<model::DataAttribute> attrs,
                                                 std::vector<std::unique_ptr<model::DataObject>> subs = {}) {
  auto o = std::make_unique<model::DataObject>();
  o->name = std::move(name);
  o->attributes = std::move(attrs);
  o->objects = std::move(subs);
  return o;
}

// A single point status (stVal true, q, t in ST).
inline std::unique_ptr<model::DataObject> statusPoint(std::string name) {
  using model::FC;
  return object(std::move(name), {leaf("stVal", FC::ST, mms::Value::NewBool(true)),
                                  leaf("q", FC::ST, mms::Value::NewBitString(13)),
                                  leaf("t", FC::ST, mms::Value::NewUTCTime(Time::Unix(0), 0))});
}

// A measured value (mag.f 1.5, q, t in MX).
inline std::unique_ptr<model::DataObject> measuredValue(std::string name) {
  using model::FC;
  return object(std::move(name), {structure("mag", FC::MX, {leaf("f", FC::MX, mms::Value::NewFloat32(1.5f))}),
                                  leaf("q", FC::MX, mms::Value::NewBitString(13)),
                                  leaf("t", FC::MX, mms::Value::NewUTCTime(Time::Unix(0), 0))});
}

}  // namespace ostrel::testing
