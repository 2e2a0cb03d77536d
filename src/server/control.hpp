// IEC 61850 controls on the server (IEC 61850-7-2 clause 20, mapped onto
// MMS by IEC 61850-8-1): the CO data of a controllable data object are
// written (Oper operates, SBOw selects with value, Cancel cancels) and read
// (SBO selects with normal security). The controlManager keeps the
// applications' handlers, the selections and the operates in execution,
// checks every command against the object's control model, common data
// class and state, writes the new status as an update, and sends
// LastApplError and CommandTermination.
//
// Internal to the server. Locking (the model lock is Server::mu_):
//   - write runs with the model locked exclusively (inside Write), read with
//     it shared or exclusive (inside Read);
//   - executions_ is guarded by the model lock (changed only with it held
//     exclusively); the timer's functions, endOperate and release take it
//     exclusively themselves;
//   - hMu_ (handlers) and selMu_ (selections) are taken inside the model
//     lock, never around it, never together, and neither is held while a
//     handler runs or a PDU is handed to the MMS layer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mms/server_conn.hpp"
#include "model/control.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "server/access.hpp"
#include "server/lockorder.hpp"
#include "server/server.hpp"
#include "server/timer.hpp"
#include "value/value.hpp"

namespace ostrel::server {

class controlManager {
 public:
  // s must outlive this (it does: the server owns it and destroys it first).
  explicit controlManager(Server& s);
  // Stops the timer; no timer function runs afterwards.
  ~controlManager();
  controlManager(const controlManager&) = delete;
  controlManager& operator=(const controlManager&) = delete;

  void onControl(const model::ObjectReference& ref, ControlHandler h);

  // The write of the control item ci (of item) in domain by c (null: no
  // association): success or the DataAccessError that refuses it; a
  // refused command also sends LastApplError to c first. Model locked
  // exclusively.
  [[nodiscard]] mms::WriteResult write(std::string_view domain, std::string_view item, const controlItem& ci,
                                       const mms::Value& v, mms::ServerConn* c);

  // The read of the control item ci (of item) in domain by c: for exactly
  // LN$CO$DO$SBO the selection of normal security (a VisibleString with the
  // object's reference when c now holds the selection, an empty one when it
  // was refused); the failure object-non-existent for an object that does
  // not exist, object-access-denied for any other control item. Model
  // locked, shared or exclusive.
  [[nodiscard]] mms::Value read(std::string_view domain, std::string_view item, const controlItem& ci,
                                mms::ServerConn* c);

  // The association c ended: drops its selections and its operates that
  // wait or run (nothing more is sent to it). Takes the model lock: call
  // with no lock held, before c is closed.
  void release(const mms::ServerConn* c);

  // Server::EndOperate. Takes the model lock.
  bool endOperate(const model::ObjectReference& ref, model::AddCause cause);

  // What the server knows of one control object of the model.
  struct object;
  // An accepted operate that waits for its operTm or runs in the
  // application (ControlDecision::later).
  struct execution;

 private:
  // Why a command is refused: the access result and the LastApplError cause.
  struct refusal {
    mms::DataAccessError code;
    model::AddCause cause;
  };

  [[nodiscard]] std::optional<object> find(std::string_view domain, std::string_view objectItem);
  [[nodiscard]] ControlDecision decide(const ControlCtx& ctx);
  // Refuses the command: records LastApplError in the model (model locked
  // exclusively: updateModel), sends it to c when the object asks for it,
  // and gives the access result.
  mms::DataAccessError refuse(const object& o, std::string_view phase, const ControlCtx& ctx, refusal r,
                              mms::ServerConn* c, bool updateModel);
  // Carries out an accepted operate: at once, or as an execution that the
  // application ends. termination: send a positive CommandTermination after
  // the answer being made (true), or from another thread (false).
  void execute(const object& o, ControlCtx ctx, const ControlDecision& d, const mms::Value& oper,
               mms::ServerConn* c, bool afterAnswer);
  // Writes the new status of the object for ctlVal, with q and t.
  void applyStatus(const object& o, const ControlCtx& ctx);
  // The CommandTermination of an operate (IEC 61850-8-1): positive for
  // AddCause::None, else negative with LastApplError.
  void terminate(const execution& e, model::AddCause cause, bool afterAnswer);
  // Timer functions; they take the model lock.
  void activate(const model::ObjectReference& ref, uint64_t id);
  void timeOut(const model::ObjectReference& ref, uint64_t id);

  Server& s_;

  // Guards handlers_.
  SharedMutex hMu_{lockorder::kControlHandlers};
  std::unordered_map<model::ObjectReference, ControlHandler> handlers_;

  // Select-before-operate reservations, one per object, held by one
  // association until expiry; expired ones are swept whenever selections
  // are looked at and when an association ends.
  struct selection {
    const mms::ServerConn* conn = nullptr;  // identity only, never dereferenced
    Time expiry;
    // SBOw: the command whose parameters the Oper must repeat.
    std::optional<ControlCtx> withValue;
  };
  // Guards selections_.
  Mutex selMu_{lockorder::kSelections};
  std::unordered_map<model::ObjectReference, selection> selections_ GUARDED_BY(selMu_);
  // Drops expired selections.
  void sweepLocked(Time now) REQUIRES(selMu_);

  // Guarded by the model lock.
  std::unordered_map<model::ObjectReference, std::unique_ptr<execution>> executions_;

  // The server's timer (not owned; it outlives this).
  deadlineTimer& timer_;
};

}  // namespace ostrel::server
