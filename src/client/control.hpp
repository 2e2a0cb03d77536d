// IEC 61850 controls from the client side (IEC 61850-7-2 control models
// mapped onto MMS by IEC 61850-8-1): a ControlObject operates one
// controllable data object, selecting it first when its control model asks
// for that (a read of SBO for normal security, a write of SBOw for enhanced
// security), writing the Oper structure, and reading the logical device's
// LastApplError when the server refuses.
//
// Obtain a ControlObject with Client::ControlFor (client.hpp).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "model/control.hpp"
#include "model/reference.hpp"
#include "value/typespec.hpp"
#include "value/value.hpp"

namespace ostrel::client {

class Client;

// The parameters of one select-with-value or operate (designated
// initialisers: {.test = true, .interlock = true}).
struct ControlParams {
  // The originator: its category and identification (octets).
  model::OrCat orCat = model::OrCat::StationControl;
  std::string orIdent{};
  // The Test flag of the command.
  bool test = false;
  bool interlock = false;  // Check bit 1: asks the server to check interlocking
  bool synchro = false;    // Check bit 0: asks the server to check synchronism
  // The time of a time-activated operate, for an object whose Oper has an
  // operTm; absent: now (carried out at once).
  std::optional<Time> operTm{};
  // When set, replaces the object's control model from this operation on
  // (for a device whose ctlModel cannot be read).
  std::optional<model::CtlModel> model{};
};

// Why a select or operate failed. It travels as the payload of an Error
// (As<ControlError>(err)) whose text is
//   "client: control <stage> failed: <addCause text>"   when addCause is neither 0 nor 255
//   "client: control <stage> failed: <err text>"        otherwise
// and whose cause (Error::Cause) is err when there is one.
struct ControlError {
  // The additional cause: that of the LastApplError report the server sent
  // with its refusal (else read from the device's LLN0.LastApplError), 3
  // (select-failed) after an SBO read that gave no selection, 0 otherwise.
  model::AddCause addCause = model::AddCause::Unknown;
  // "select", "operate" or "cancel".
  std::string stage;
  // The lower error: the transport, service or context error of the
  // request, or the DataAccessError (mms::ToError) of a refused write or
  // read. Empty when the server simply did not select.
  std::optional<Error> err;

  // The text of the Error that carries it.
  [[nodiscard]] std::string Text() const;
};

// The Error that carries ce (text, payload and cause as described above).
[[nodiscard]] Error ToError(const ControlError& ce);

// Waits for the command termination of one control object (IEC 61850-8-1:
// an information report of the object's Oper; a negative one also carries
// LastApplError). Made by ControlObject::WatchTermination before the
// operate, so that a termination sent right after the write response is
// seen. Reports of the client's subscription keep coming meanwhile.
class TerminationWatch {
 public:
  // The added cause of a negative termination (AddCause::None for a
  // positive one), or the context's error when none came in time
  // ("client: no command termination" for a context without an end).
  [[nodiscard]] Result<model::AddCause> Wait(const Context& ctx);

  struct state;
  explicit TerminationWatch(std::shared_ptr<state> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<state> st_;
};

// One controllable data object of a server.
//
// Refers to the Client without owning it: the Client must outlive it.
// Threads: Select, Operate and Cancel may be called from several threads
// at once; every command takes its own control number (1 for the first
// command of a new object, then 2, ..., 255, 0, 1, ...), which its SBOw
// and its Oper share (the server checks that they match).
class ControlObject {
 public:
  // Normally made by Client::ControlFor. domain is the MMS domain (the
  // logical device of ref), doItem the item prefix of the object's CO data
  // (CSWI1$CO$Pos); oper the type of its Oper when the server described it.
  ControlObject(Client& c, model::ObjectReference ref, model::CtlModel m, std::string domain, std::string doItem,
                std::optional<mms::TypeSpec> oper = std::nullopt);

  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  // The control model in force.
  [[nodiscard]] model::CtlModel Model() const { return model_.load(); }
  // The controlled data object.
  [[nodiscard]] const model::ObjectReference& Ref() const { return ref_; }
  // The type of the control value (ctlVal), as the server describes its
  // Oper; absent when it did not (the caller then chooses).
  [[nodiscard]] const std::optional<mms::TypeSpec>& CtlValType() const { return ctlVal_; }

  // Selects the object by reading its SBO attribute (normal security). A
  // non-empty text in the answer means selected. Errors: a ControlError at
  // stage "select" carrying the request's error or the DataAccessError of
  // the answer, or with addCause select-failed when the answer gives no
  // text.
  [[nodiscard]] Status Select(const Context& ctx);

  // Selects the object for the command ctlVal with params by writing SBOw
  // (enhanced security); the next Operate of this object with them uses the
  // selection instead of selecting again. Errors: ControlError at stage
  // "select", as for Operate.
  [[nodiscard]] Status SelectWithValue(const Context& ctx, const mms::Value& ctlVal, const ControlParams& params = {});

  // Operates the object with ctlVal: selects first when the model is
  // select-before-operate (2: Select; 4: a write of SBOw) and this object
  // holds no selection of its own, then writes Oper. Does not wait for a
  // command termination; status-only objects are not refused here (the
  // server answers). Errors: ControlError at stage "select" or "operate";
  // a refused write carries the DataAccessError and the cause of the
  // server's LastApplError.
  [[nodiscard]] Status Operate(const Context& ctx, const mms::Value& ctlVal, const ControlParams& params = {});

  // Cancels the object's selection, or its time-activated operate that
  // waits, by writing Cancel with ctlVal and the number of the last
  // command. Errors: ControlError at stage "cancel", as for Operate.
  [[nodiscard]] Status Cancel(const Context& ctx, const mms::Value& ctlVal, const ControlParams& params = {});

  // Starts watching for this object's command termination (see
  // TerminationWatch).
  [[nodiscard]] TerminationWatch WatchTermination();

 private:
  // Reads SBO: Select without noting the selection.
  [[nodiscard]] Status readSBO(const Context& ctx);
  // Writes the structure to doItem$attr; a failure is a ControlError at stage.
  [[nodiscard]] Status writeStructure(const Context& ctx, const char* attr, const char* stage, const mms::Value& v);
  // The next control number.
  uint8_t nextNumber();
  // An Oper, SBOw (check) or Cancel (no check) structure with control number num.
  [[nodiscard]] mms::Value buildCommand(const mms::Value& ctlVal, const ControlParams& p, uint8_t num, bool check) const;
  // The cause of a refusal of the write to item: from the LastApplError
  // report that came with it (seq: the reports' count before the write),
  // else LLN0$ST$LastApplError$AddCause of the domain; 0 when neither.
  [[nodiscard]] model::AddCause lastApplError(const Context& ctx, uint64_t seq);

  Client* c_;  // not owned
  const model::ObjectReference ref_;
  std::atomic<model::CtlModel> model_;
  const std::string domain_;
  const std::string do_;
  // From the server's type of Oper: ctlVal's type, and whether there is an operTm.
  std::optional<mms::TypeSpec> ctlVal_;
  bool operTm_ = false;

  std::mutex mu_;  // guards ctlNum_ and selected_
  uint8_t ctlNum_ = 0;
  // Set by a successful Select or SelectWithValue until the next Operate
  // or Cancel: the number of the selected command.
  std::optional<uint8_t> selected_;
};

}  // namespace ostrel::client
