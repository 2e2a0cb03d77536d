// What the one-shot commands ask of a device beyond the client's
// object-level calls: listings of its datasets and control blocks, the
// functional constraints an attribute exists under, the type of a control
// value, the identity and negotiated parameters, the wait for a command
// termination, and the reading of MMS-level errors and records. Everything
// MMS-specific of the commands lives in this file, so that it can move to
// client calls as the client gains them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "model/control.hpp"
#include "model/fc.hpp"
#include "model/reference.hpp"
#include "ostrel/valuetext.hpp"

namespace ostrel::explorer {

// The kinds of named object the commands list.
enum class objectKind { RCB, DataSet, SGCB, LCB };

// Every object of that kind on the device, in device order (logical devices
// in server order, then the device's names). Errors: those of the list of
// logical devices.
[[nodiscard]] Result<std::vector<model::ObjectReference>> listObjects(client::Client& cl, const Context& ctx,
                                                                      objectKind kind);

// The functional constraints under which references name data on a
// device, from the name list of each logical device, asked for once per
// device. Refers to the client without owning it.
class fcFinder {
 public:
  explicit fcFinder(client::Client& cl) : cl_(&cl) {}
  // The FCs under which ref (LD/LN.DO[.DA...]) names data, in FC order;
  // empty when it names nothing. Errors: those of the device's name list.
  [[nodiscard]] Result<std::vector<model::FC>> Of(const Context& ctx, const model::ObjectReference& ref);

 private:
  client::Client* cl_;
  std::map<std::string, std::unordered_set<std::string>, std::less<>> names_;  // by logical device
};

// What the parser needs for the ctlVal of the control object obj (its
// kind and bit length, from the type the device gives for Oper.ctlVal).
[[nodiscard]] Result<valueSpec> ctlValSpec(client::Client& cl, const Context& ctx, const model::ObjectReference& obj);

// The device's identity (Identify) and the parameters the association
// negotiated, as the JSON of `ostrel identify`.
[[nodiscard]] Result<nlohmann::ordered_json> identifyJSON(client::Client& cl, const Context& ctx);

// Waits for the command termination (IEC 61850-8-1: an information report
// of the object's Oper, with LastApplError when the command failed) of one
// control object. Start it before the operate, so that a termination sent
// together with the write response is seen. Replaces the connection's
// report handler; not to be used on a connection that takes reports.
class terminationWatch {
 public:
  terminationWatch(client::Client& cl, const model::ObjectReference& obj);
  // The added cause of a negative termination (AddCause::None for a
  // positive one), or the context's error when none came in time.
  [[nodiscard]] Result<model::AddCause> Wait(const Context& ctx);

 private:
  struct state;
  std::shared_ptr<state> st_;
};

// Files and journal entries as JSON.
[[nodiscard]] nlohmann::ordered_json filesJSON(const std::vector<mms::FileEntry>& files);
[[nodiscard]] nlohmann::ordered_json journalJSON(const std::vector<mms::JournalEntry>& entries);

// An error as JSON: "layer" (where it arose: the prefix of the innermost
// error that names a layer, such as "net", "cotp", "acse", "mms",
// "client"; "ostrel" for the command's own), "message" (the whole text),
// and what a device answered: "service_error" {"class", "class_code",
// "code", "rejected", "detail"}, "data_access_error" (its name), "control"
// {"stage", "add_cause"}.
[[nodiscard]] nlohmann::ordered_json errorJSON(const Error& err);

// True when the error is the device's answer (a service error or reject, a
// data-access error, a refused control), not a failure to reach it.
[[nodiscard]] bool deviceRefused(const Error& err);

}  // namespace ostrel::explorer
