// Setting groups (IEC 61850-7-2 setting-group control, IEC 61850-8-1
// SGCB): per logical device a number of complete sets of the setting values
// (FC SG), of which one is active, and an edit copy (FC SE) through which a
// client changes one group. The setting-group control block object
// LLN0.SGCB (FC SP: NumOfSG, ActSG, EditSG, CnfEdit, LActTm) selects the
// active group, selects the group to edit and confirms the edit.
//
// Internal to the server. A manager is made by New for each logical device
// that has SG attributes and an LLN0; it appends the SGCB object to LLN0
// (before the name index is built). Clients drive it by writing the SGCB
// attributes: Write asks Check before it stores a value, and calls Written
// after the value was stored. Both run under the exclusive model lock and
// take the manager's own lock inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "model/nodes.hpp"
#include "server/lockorder.hpp"
#include "value/value.hpp"

namespace ostrel::server {

// The name of the setting-group control block object in LLN0.
inline constexpr std::string_view kSGCBName = "SGCB";

class sgManager {
 public:
  // Called with the new active group after a client switched it, with no
  // lock of the manager held (the model lock is).
  using ActiveChanged = std::function<void(uint8_t actSG)>;

  // The manager of ld with count groups (0 counts as 1), or null when the
  // device has no leaf attribute of FC SG or no logical node LLN0. On
  // success the SGCB object has been appended to LLN0's data objects.
  // The active group is the actSG of LLN0's SettingControl when that is
  // one of the groups, else 1; a setting's value in a group is the one its
  // groupValues give, else the value it has. clock gives LActTm; it must
  // outlive the manager. Switches, edits and confirmations are logged.
  [[nodiscard]] static std::unique_ptr<sgManager> New(model::LogicalDevice& ld, uint8_t count, Clock& clock,
                                                      log::Logger log = {}, ActiveChanged activeChanged = {});

  // Whether a write of value to the SGCB attribute may be stored. Refused
  // with object-value-invalid: an ActSG outside 1..NumOfSG, and a CnfEdit
  // of boolean true while no group between 1 and NumOfSG is being edited.
  // Those writes would change nothing, so they are not stored and not
  // answered as success. Everything else may be stored.
  [[nodiscard]] std::optional<mms::DataAccessError> Check(std::string_view attribute, const mms::Value& value);
  // Carries out a stored write of the SGCB attribute (its value is read
  // from the SGCB object): ActSG switches the active group, EditSG loads
  // the edit copy, CnfEdit true saves it.
  void Written(std::string_view attribute);

 private:
  struct sgSetting {
    model::DataAttribute* sg = nullptr;  // the active value
    model::DataAttribute* se = nullptr;  // the edit copy, or null
    std::vector<mms::Value> groups;      // entry g-1 holds group g
  };

  sgManager(model::DataObject& sgcb, uint8_t count, Clock& clock) : sgcb_(sgcb), numOfSG_(count), clock_(clock) {}
  // Makes group n (1..numOfSG_) the active one: the SG values and ActSG.
  void activate(uint8_t n);
  void setAttr(std::string_view name, mms::Value v);
  bool editing() const { return editSG_ >= 1 && editSG_ <= numOfSG_; }

  model::DataObject& sgcb_;  // in the device's LLN0; the model outlives the server
  const uint8_t numOfSG_;
  Clock& clock_;
  std::string ld_;  // the device's name, for the log
  log::Logger log_;
  ActiveChanged activeChanged_;

  // Guards the fields below and the group values. Taken inside the model
  // lock only.
  mutable Mutex mu_{lockorder::kSettingGroup};
  uint8_t actSG_ = 1;
  uint8_t editSG_ = 0;
  std::vector<sgSetting> settings_;
};

}  // namespace ostrel::server
