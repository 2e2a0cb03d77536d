// GOOSE inputs of ostreld: the ExtRefs (Inputs of a logical node) of the
// served IED that name a member of another IED's published dataset. Each
// one subscribes to that IED's control block on the -goose interface and
// writes the received member into the attribute its intAddr names, as an
// update that reporting and publishing see; when the stream goes stale, the
// attribute's quality turns invalid until frames come again.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "goose/subscriber.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "scl/document.hpp"
#include "server/server.hpp"

namespace ostreld {

namespace model = ostrel::model;

// One ExtRef bound to a dataset member.
struct gooseInput {
  ostrel::goose::Subscription sub;  // the publisher's control block
  size_t member = 0;                // its index in allData
  model::ObjectReference target;    // the attribute written (LD/LN.DO.DA)
  model::FC fc = model::FC::None;
  model::ObjectReference quality;   // q of the target's data object; empty when it has none
};

// The inputs of the served model's IED (m->name) in doc. ExtRefs that are
// not of GOOSE, that name the IED itself, or whose source or target cannot
// be found are left out; each of the last ones is logged at warn level
// with the reason.
std::vector<gooseInput> collectInputs(const ostrel::scl::SCL& doc, const model::Model& m,
                                      const ostrel::log::Logger& log);

// Runs the inputs on a subscriber: takes its events until stop is requested
// and applies them to the server.
class InputRunner {
 public:
  InputRunner(ostrel::server::Server& s, std::vector<gooseInput> inputs,
              std::unique_ptr<ostrel::goose::Subscriber> sub, ostrel::log::Logger log);
  ~InputRunner();

  // The subscriptions a subscriber for these inputs needs, one per
  // control block, in the order the runner expects them.
  static std::vector<ostrel::goose::Subscription> Subscriptions(const std::vector<gooseInput>& inputs);

 private:
  void run(std::stop_token st);

  ostrel::server::Server& s_;
  std::vector<gooseInput> inputs_;
  std::vector<int> subOf_;  // the subscription index of each input
  std::unique_ptr<ostrel::goose::Subscriber> sub_;
  ostrel::log::Logger log_;
  std::jthread worker_;
};

}  // namespace ostreld
