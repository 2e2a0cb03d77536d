// The JSON forms of the one-shot commands' output (the schema is in the
// README): values with their MMS type, quality as named flags, times in
// RFC 3339, reports and model trees.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "client/report.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::explorer {

// A value: null when absent; otherwise {"type": kind name, "value": ...}
// with booleans and numbers as JSON numbers, bit strings as binary digits
// (bit 0 first), octet strings as lower-case hex, times as RFC 3339 text,
// structures and arrays as arrays of values, and for a data-access error
// {"type": "data-access-error", "error": name}. The attribute ref (when
// given) adds names: "quality" {"validity", "flags"} for q, "name" for a
// Dbpos or a known enumeration.
[[nodiscard]] nlohmann::ordered_json valueJSON(const mms::Value& v, const model::ObjectReference& ref = {});

// A report of the block rcb (see the README for the fields).
[[nodiscard]] nlohmann::ordered_json reportJSON(const client::Report& r, const model::ObjectReference& rcb);

// The JSON text on one line. Text that is not UTF-8 (names and strings
// come from devices) is replaced, never refused.
[[nodiscard]] std::string dumpJSON(const nlohmann::ordered_json& j);

}  // namespace ostrel::explorer
