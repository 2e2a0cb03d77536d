/*
 * Turns subscriber events and stream states into words, text lines and JSON objects, without
 * keeping any state. gooseEventWord classifies an event, and both gooseEventJSON and
 * gooseEventText build on its word. Malformed and Error events take a short path without a frame;
 * Frame and Stale events must carry one, because it is dereferenced unchecked.
 */
#include "ostrel/goose.hpp"

#include <fmt/format.h>

#include "client/limits.hpp"
#include "ostrel/cli_json.hpp"

namespace ostrel::explorer {

using json = nlohmann::ordered_json;

std::string appIDText(uint16_t appID) { return fmt::format("0x{:04X}", appID); }

std::string gooseEventWord(const goose::Event& ev) {
  switch (ev.kind) {
    case goose::Event::Kind::Stale:
      return "stale";
    case goose::Event::Kind::Malformed:
      return "malformed";
    case goose::Event::Kind::Error:
      return "error";
    case goose::Event::Kind::Frame:
      break;
  }
  // The order decides when several apply. A first frame with sqNum 0 is "stream", not "change",
  // and a change with an anomaly is "change"; its anomalies still appear in the JSON and text
  // lines. A new stNum starts at sqNum 0, which is how a change is recognised.
  if (ev.first) return "stream";
  if (ev.resumed) return "resumed";
  if (ev.frame && ev.frame->pdu.sqNum == 0) return "change";
  if (ev.anomalies.Any()) return "anomaly";
  return "";
}

std::string gooseStateWord(const goose::StreamState& s) {
  // Stale wins over an anomaly of the last frame.
  if (s.stale) return "stale";
  if (s.anomalies.Any()) return "anomaly";
  return "ok";
}

json gooseEventJSON(const goose::Event& ev) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the printed
  // fields.
  json j;
  j["event"] = gooseEventWord(ev);
  j["time"] = FormatRFC3339(ev.at);
  if (ev.kind == goose::Event::Kind::Malformed || ev.kind == goose::Event::Kind::Error) {
    j["error"] = client::Printable(ev.error);
    if (ev.kind == goose::Event::Kind::Malformed) {
      j["src"] = goose::FormatMAC(ev.src);
      j["dst"] = goose::FormatMAC(ev.dst);
    }
    return j;
  }
  const goose::Frame& f = *ev.frame;
  const goose::Pdu& p = f.pdu;
  j["src"] = goose::FormatMAC(f.src);
  j["dst"] = goose::FormatMAC(f.dst);
  j["appid"] = f.appID;
  // The key is left out for a frame without a VLAN tag.
  if (f.vlan) j["vlan"] = json{{"id", f.vlan->id}, {"priority", f.vlan->priority}};
  j["gocbRef"] = client::Printable(p.gocbRef);
  j["datSet"] = client::Printable(p.datSet);
  j["goID"] = client::Printable(p.goID);
  j["stNum"] = p.stNum;
  j["sqNum"] = p.sqNum;
  j["timeAllowedToLive"] = p.timeAllowedToLive;
  // Time() is read only after the type check; any other type gives null.
  j["t"] = p.t.Type() == mms::Type::UTCTime ? json(FormatRFC3339(p.t.Time())) : json(nullptr);
  j["confRev"] = p.confRev;
  j["ndsCom"] = p.ndsCom;
  j["simulation"] = f.Simulated();
  json an = json::array();
  if (ev.kind == goose::Event::Kind::Frame) {
    std::string words = ev.anomalies.String();
    // Splits at spaces. For "x yz", the first pass pushes "x" and sets i to 2, the second pushes
    // "yz" and sets i to 5, past the end. An empty string leaves the array empty.
    for (size_t i = 0; i < words.size();) {
      size_t sp = words.find(' ', i);
      if (sp == std::string::npos) sp = words.size();
      an.push_back(words.substr(i, sp - i));
      i = sp + 1;
    }
  }
  j["anomalies"] = an;
  json values = json::array();
  for (const auto& v : p.allData) values.push_back(valueJSON(v));
  j["values"] = values;
  return j;
}

std::string gooseEventText(const goose::Event& ev) {
  const std::string word = gooseEventWord(ev);
  if (ev.kind == goose::Event::Kind::Malformed || ev.kind == goose::Event::Kind::Error) {
    return fmt::format("{} {} {}", FormatRFC3339(ev.at), word, client::Printable(ev.error));
  }
  const goose::Frame& f = *ev.frame;
  const goose::Pdu& p = f.pdu;
  // A plain retransmission has an empty word and is printed as "frame", so the second column is
  // never blank.
  std::string s = fmt::format("{} {} {} appid {} src {} stNum {} sqNum {} ttl {} ms", FormatRFC3339(ev.at), word.empty() ? "frame" : word,
                              client::Printable(p.gocbRef), appIDText(f.appID), goose::FormatMAC(f.src), p.stNum,
                              p.sqNum, p.timeAllowedToLive);
  if (ev.kind == goose::Event::Kind::Frame && ev.anomalies.Any()) s += " [" + ev.anomalies.String() + "]";
  // A Stale event shows its frame's header fields but not the values.
  if (ev.kind == goose::Event::Kind::Frame) {
    s += " values";
    for (size_t i = 0; i < p.allData.size(); ++i) s += (i == 0 ? " " : ", ") + client::Printable(p.allData[i].String());
  }
  return s;
}

}  // namespace ostrel::explorer
