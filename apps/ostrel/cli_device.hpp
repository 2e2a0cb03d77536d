// What the one-shot commands make of the client's answers: listings of a
// device's datasets and control blocks over all its logical devices, the
// type of a control value, the identity and negotiated parameters, files,
// journal entries and errors as JSON.
#pragma once

#include <memory>
#include <optional>
#include <string>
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

// The device's identity (Identify) and the parameters the association
// negotiated, as the JSON of `ostrel identify`.
[[nodiscard]] Result<nlohmann::ordered_json> identifyJSON(client::Client& cl, const Context& ctx);

// Files and journal entries as JSON.
[[nodiscard]] nlohmann::ordered_json filesJSON(const std::vector<client::FileEntry>& files);
[[nodiscard]] nlohmann::ordered_json journalJSON(const std::vector<client::LogEntry>& entries);

// An error as JSON: "layer" (where it arose: the prefix of the innermost
// error that names a layer, such as "net", "cotp", "acse", "mms",
// "client"; "ostrel" for the command's own), "message" (the whole text),
// and what a device answered: "service_error" {"class", "class_code",
// "code", "rejected", "detail"}, "data_access_error" (its name), "control"
// {"stage", "add_cause"}.
[[nodiscard]] nlohmann::ordered_json errorJSON(const Error& err);

// True when the error is the device's answer (a service error or reject, a
// data-access error, a refused control, more than the client takes: a
// limit of client/limits.hpp), not a failure to reach it.
[[nodiscard]] bool deviceRefused(const Error& err);

}  // namespace ostrel::explorer
