// IEC 61850 setting groups from the client side: the image of a
// setting-group control block (SGCB, IEC 61850-7-2) and the writes that
// switch the active group and confirm an edit.
//
// Obtain one with Client::SettingGroups (client.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::client {

class Client;

// One setting-group control block. The numbers are those read when it was
// made, kept up to date by this object's own successful writes only.
//
// Refers to the Client without owning it: the Client must outlive it. Not
// synchronised: one thread at a time.
class SettingGroup {
 public:
  // Normally made by Client::SettingGroups. domain and item are the MMS
  // names of the block (LLN0$SP$SGCB).
  SettingGroup(Client& c, model::ObjectReference ref, std::string domain, std::string item)
      : ref(std::move(ref)), c_(&c), domain_(std::move(domain)), item_(std::move(item)) {}

  // The control block (LD/LLN0.SP.SGCB).
  model::ObjectReference ref;
  uint8_t numOfSG = 0;
  uint8_t actSG = 0;
  uint8_t editSG = 0;

  // Writes n to ActSG as an unsigned value; actSG becomes n after success.
  // The number is not checked against numOfSG: the server decides. Errors:
  // "client: SGCB write ActSG: <cause>" with the DataAccessError of a refusal;
  // transport, service and context errors unchanged.
  [[nodiscard]] Status SelectActiveSG(const Context& ctx, uint8_t n);

  // Selects group n for editing: writes n to EditSG as an unsigned value
  // (0 ends editing); the server loads the group's values into the edit
  // copy (FC SE). editSG becomes n after success. Errors as for
  // SelectActiveSG ("client: SGCB write EditSG: <cause>").
  [[nodiscard]] Status SelectEditSG(const Context& ctx, uint8_t n);

  // Confirms the edit of the group being edited: writes CnfEdit true. The
  // server then stores the edited (SE) values into that group and ends
  // editing, so editSG becomes 0 after success. Errors as for
  // SelectActiveSG ("client: SGCB write CnfEdit: <cause>").
  [[nodiscard]] Status ConfirmEdit(const Context& ctx);

 private:
  [[nodiscard]] Status write(const Context& ctx, const char* attr, const mms::Value& v);

  Client* c_;  // not owned
  std::string domain_;
  std::string item_;
};

}  // namespace ostrel::client
