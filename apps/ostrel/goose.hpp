// GOOSE on the monitoring side of ostrel: what the `goose` command prints
// for each event of a subscriber, as a text line or a JSON line, and the
// few words both the command and the explorer's GOOSE tab use for a stream.
// Every name and string from the wire is made printable here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "goose/tracker.hpp"

namespace ostrel::explorer {

// What an event tells, in one word: "stream" (a stream's first frame),
// "change" (a new stNum), "resumed", "anomaly" (a retransmission with an
// anomaly), "stale", "malformed", "error"; "" for a plain retransmission.
[[nodiscard]] std::string gooseEventWord(const goose::Event& ev);

// A stream's state in one word: "stale", "anomaly" (its last frame showed
// one), else "ok".
[[nodiscard]] std::string gooseStateWord(const goose::StreamState& s);

// The JSON line of an event (the README lists the fields).
[[nodiscard]] nlohmann::ordered_json gooseEventJSON(const goose::Event& ev);

// The text line of an event, without the line end.
[[nodiscard]] std::string gooseEventText(const goose::Event& ev);

// "0x0001".
[[nodiscard]] std::string appIDText(uint16_t appID);

}  // namespace ostrel::explorer
