/*
 * Turns what a client call returns into the JSON of the one-shot commands, and tells an answer
 * from the device apart from other failures. Listings and the identity query the client and hand
 * its failure back as a Result; the file, journal and error converters work on data already
 * fetched. Values inside journal entries go through valueJSON. The functions keep no state between
 * calls, so they can be called in any order.
 */
#include "ostrel/cli_device.hpp"

#include <array>

#include "base/text.hpp"
#include "base/time.hpp"
#include "ostrel/cli_json.hpp"
#include "ostrel/names.hpp"

namespace ostrel::explorer {

using json = nlohmann::ordered_json;

namespace {


// The packages whose names begin error texts.
constexpr std::string_view kLayers[] = {"net",     "tls",          "tpkt", "cotp",  "session", "presentation",
                                        "acse",    "mms",          "asn1", "model", "scl",     "client",
                                        "context", "server"};

// The view returned points at a string literal, not into text, so it stays valid after text is
// gone; errorJSON relies on this when it keeps a layer while moving on to the next cause.
std::optional<std::string_view> layerOf(const std::string& text) {
  // The network layer names its operation: "dial tcp ...", "listen tcp ...".
  if (text.starts_with("dial tcp") || text.starts_with("listen tcp")) return "net";
  // A request that ran out of time or was cancelled.
  if (text.starts_with("context ")) return "context";
  // The whole part before the first ": " must equal a known name: "mms: read: timeout" gives
  // "mms", while "mms read: timeout" gives nothing.
  const size_t colon = text.find(": ");
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view head = std::string_view(text).substr(0, colon);
  for (auto l : kLayers) {
    if (head == l) return l;
  }
  return std::nullopt;
}

std::string time3339(Time t) { return FormatRFC3339(t); }

}  // namespace

Result<std::vector<model::ObjectReference>> listObjects(client::Client& cl, const Context& ctx, objectKind kind) {
  switch (kind) {
    case objectKind::RCB: return walkClient(cl, ctx, &client::Client::ReportControlBlocks);
    case objectKind::DataSet: return walkClient(cl, ctx, &client::Client::DataSets);
    case objectKind::SGCB: return walkClient(cl, ctx, &client::Client::SettingGroupControlBlocks);
    case objectKind::LCB: return walkClient(cl, ctx, &client::Client::LogControlBlocks);
  }
  // Reached only by a kind outside the enumeration, which gives an empty list and no error.
  return std::vector<model::ObjectReference>{};
}

Result<json> identifyJSON(client::Client& cl, const Context& ctx) {
  auto id = cl.Identify(ctx);
  // Identify is the one step here whose failure is returned.
  if (!id) return Fail(id.error());
  const client::Association a = cl.AssociationParameters();
  return json{{"vendor", id->vendor},
              {"model", id->model},
              {"revision", id->revision},
              {"negotiated",
               {{"local_detail", a.maxPDUSize},
                {"max_serv_outstanding", a.maxServOutstanding},
                {"nesting_level", a.nestingLevel},
                {"services", a.services}}}};
}

// ---- records and errors ----

json filesJSON(const std::vector<client::FileEntry>& files) {
  json out = json::array();
  for (const auto& f : files) {
    // An unset time becomes null, so a reader can tell a missing time from a real one.
    out.push_back({{"name", f.name},
                   {"size", f.size},
                   {"modified", f.lastModified.IsZero() ? json(nullptr) : json(time3339(f.lastModified))}});
  }
  return out;
}

json journalJSON(const std::vector<client::LogEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) {
    json vars = json::array();
    for (const auto& v : e.variables) vars.push_back({{"tag", v.tag}, {"value", valueJSON(v.value)}});
    out.push_back({{"entry_id", Hex(e.entryID)},
                   {"time", e.occurrenceTime.IsZero() ? json(nullptr) : json(time3339(e.occurrenceTime))},
                   {"variables", vars}});
  }
  return out;
}

json errorJSON(const Error& err) {
  std::string_view layer = "ostrel";
  // Walks from the outermost error to its causes, and a later match replaces an earlier one. With
  // "client: x" caused by "mms: y" caused by "timeout", layer goes from "client" to "mms" and
  // stays there. The message is still the outermost text.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto l = layerOf(e->Text())) layer = *l;
  }
  json out{{"layer", layer}, {"message", err.Text()}};
  if (const auto* se = As<client::ServiceError>(err)) {
    // A reject gets the fixed class name "reject" and is not looked up by cls; class_code carries
    // the raw number either way.
    out["service_error"] = {{"class", se->rejected ? std::string("reject") : std::string(client::ErrorClassName(se->cls))},
                            {"class_code", se->cls},
                            {"code", se->code},
                            {"rejected", se->rejected},
                            {"detail", se->detail}};
  }
  if (const auto* dae = As<mms::DataAccessError>(err)) out["data_access_error"] = mms::String(*dae);
  if (const auto* ce = As<client::ControlError>(err)) {
    out["control"] = {{"stage", ce->stage}, {"add_cause", model::String(ce->addCause)}};
  }
  return out;
}

bool deviceRefused(const Error& err) {
  if (As<client::ServiceError>(err) != nullptr || As<mms::DataAccessError>(err) != nullptr) return true;
  // The device sent more than the client takes (a list, a type, a file).
  if (Is(err, client::ErrLimit)) return true;
  // A control that failed without a lower error: the device did not select.
  if (const auto* ce = As<client::ControlError>(err)) return !ce->err.has_value();
  return false;
}

}  // namespace ostrel::explorer
