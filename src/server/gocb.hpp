// GOOSE control blocks served over MMS and published on the station bus.
//
// For every GSEControl of the model a GoCB object appears in its logical
// node under FC GO (LLN0$GO$<name>: GoEna, GoID, DatSet, ConfRev, NdsCom,
// DstAddress, MinTime, MaxTime, FixedOffs), and a goose::Publisher sends
// the values of its dataset. GoEna is the one attribute clients may
// write: it starts and stops the block's frames. Every other attribute is
// read-only (object-access-denied).
//
// Internal to the server. New appends the objects (before the name index is
// built); Start, once the index exists, adds the blocks to the publisher
// and enables them. Changed, Written and Start run under the exclusive model
// lock and read the dataset values from the model; the publisher takes its
// own locks inside it (model lock, then the publisher's), and its frame
// leaves without blocking (a full transmit queue is an error, logged).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "goose/publisher.hpp"
#include "model/nodes.hpp"

namespace ostrel::server {

namespace detail {
struct modelIndex;
}  // namespace detail

class gooseManager {
 public:
  // The manager of every GSEControl of m, publishing through sink; the
  // GoCB objects have been appended to their logical nodes. Null when m has
  // no GSEControl. clock must outlive the manager.
  [[nodiscard]] static std::unique_ptr<gooseManager> New(model::Model& m, std::shared_ptr<goose::FrameSink> sink,
                                                         bool simulation, Clock& clock, log::Logger log);
  ~gooseManager();

  // Adds the blocks with their datasets' current values and enables them
  // (GoEna true): the first frame of each leaves now.
  void Start(const model::Model& m, const detail::modelIndex& ix);
  // Some attributes changed: every block whose dataset values differ
  // starts a new state.
  void Changed(const model::Model& m, const detail::modelIndex& ix);
  // A client stored a value at item in domain: GoEna turns the block on or off.
  void Written(std::string_view domain, std::string_view item);

  // The publisher's view of the block named domain/LN$GO$name (tests).
  [[nodiscard]] std::optional<goose::BlockState> State(std::string_view gocbRef) const;

 private:
  struct block {
    std::string domain;
    std::string item;  // LN$GO$name
    std::string dataset;  // LN$name within domain; empty when the block has none
    goose::ControlBlock cb;
    model::DataAttribute* goEna = nullptr;
    goose::Publisher::BlockID id = 0;
    bool added = false;
  };

  gooseManager(std::shared_ptr<goose::FrameSink> sink, Clock& clock, log::Logger log);
  std::vector<mms::Value> values(const model::Model& m, const detail::modelIndex& ix, const block& b) const;

  log::Logger log_;
  std::vector<block> blocks_;
  std::unique_ptr<goose::Publisher> pub_;
};

}  // namespace ostrel::server
