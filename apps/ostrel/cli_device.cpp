#include "ostrel/cli_device.hpp"

#include <array>
#include <mutex>
#include <unordered_set>

#include "base/text.hpp"
#include "base/time.hpp"
#include "mms/errors.hpp"
#include "mms/services_var.hpp"
#include "ostrel/cli_json.hpp"
#include "ostrel/names.hpp"

namespace ostrel::explorer {

using json = nlohmann::ordered_json;

namespace {

// ISO 9506-2 ServiceSupportOptions, by bit number.
constexpr std::array<std::string_view, 85> kServices = {
    "status",
    "getNameList",
    "identify",
    "rename",
    "read",
    "write",
    "getVariableAccessAttributes",
    "defineNamedVariable",
    "defineScatteredAccess",
    "getScatteredAccessAttributes",
    "deleteVariableAccess",
    "defineNamedVariableList",
    "getNamedVariableListAttributes",
    "deleteNamedVariableList",
    "defineNamedType",
    "getNamedTypeAttributes",
    "deleteNamedType",
    "input",
    "output",
    "takeControl",
    "relinquishControl",
    "defineSemaphore",
    "deleteSemaphore",
    "reportSemaphoreStatus",
    "reportPoolSemaphoreStatus",
    "reportSemaphoreEntryStatus",
    "initiateDownloadSequence",
    "downloadSegment",
    "terminateDownloadSequence",
    "initiateUploadSequence",
    "uploadSegment",
    "terminateUploadSequence",
    "requestDomainDownload",
    "requestDomainUpload",
    "loadDomainContent",
    "storeDomainContent",
    "deleteDomain",
    "getDomainAttributes",
    "createProgramInvocation",
    "deleteProgramInvocation",
    "start",
    "stop",
    "resume",
    "reset",
    "kill",
    "getProgramInvocationAttributes",
    "obtainFile",
    "defineEventCondition",
    "deleteEventCondition",
    "getEventConditionAttributes",
    "reportEventConditionStatus",
    "alterEventConditionMonitoring",
    "triggerEvent",
    "defineEventAction",
    "deleteEventAction",
    "getEventActionAttributes",
    "reportEventActionStatus",
    "defineEventEnrollment",
    "deleteEventEnrollment",
    "alterEventEnrollment",
    "reportEventEnrollmentStatus",
    "getEventEnrollmentAttributes",
    "acknowledgeEventNotification",
    "getAlarmSummary",
    "getAlarmEnrollmentSummary",
    "readJournal",
    "writeJournal",
    "initializeJournal",
    "reportJournalStatus",
    "createJournal",
    "deleteJournal",
    "getCapabilityList",
    "fileOpen",
    "fileRead",
    "fileClose",
    "fileRename",
    "fileDelete",
    "fileDirectory",
    "unsolicitedStatus",
    "informationReport",
    "eventNotification",
    "attachToEventCondition",
    "attachToSemaphore",
    "conclude",
    "cancel",
};

// The packages whose names begin error texts.
constexpr std::string_view kLayers[] = {"net",     "tls",          "tpkt", "cotp",  "session", "presentation",
                                        "acse",    "mms",          "asn1", "model", "scl",     "client",
                                        "context", "server"};

std::optional<std::string_view> layerOf(const std::string& text) {
  // The network layer names its operation: "dial tcp ...", "listen tcp ...".
  if (text.starts_with("dial tcp") || text.starts_with("listen tcp")) return "net";
  // A request that ran out of time or was cancelled.
  if (text.starts_with("context ")) return "context";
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
    case objectKind::RCB: return walkNames(mmsLister(cl, ctx), mms::kObjectClassNamedVariable, pickWith(rcbRef));
    case objectKind::DataSet:
      return walkNames(mmsLister(cl, ctx), mms::kObjectClassNamedVariableList, pickWith(datasetRef));
    case objectKind::SGCB: return walkNames(mmsLister(cl, ctx), mms::kObjectClassNamedVariable, pickWith(sgcbRef));
    case objectKind::LCB: return walkNames(mmsLister(cl, ctx), mms::kObjectClassNamedVariable, pickWith(logRef));
  }
  return std::vector<model::ObjectReference>{};
}

Result<std::vector<model::FC>> fcFinder::Of(const Context& ctx, const model::ObjectReference& ref) {
  auto it = names_.find(ref.LD());
  if (it == names_.end()) {
    auto names = cl_->MMS().GetNameList(ctx, mms::kObjectClassNamedVariable, std::string(ref.LD()));
    if (!names) return Fail(names.error());
    it = names_.emplace(std::string(ref.LD()), std::unordered_set<std::string>(names->begin(), names->end())).first;
  }
  const auto& have = it->second;
  std::vector<model::FC> out;
  if (ref.Path().size() < 2) return out;
  for (int code = 1; code < static_cast<int>(model::FC::Any); ++code) {
    const auto fc = static_cast<model::FC>(code);
    if (have.contains(ref.ToMMS(fc).item)) out.push_back(fc);
  }
  return out;
}

Result<valueSpec> ctlValSpec(client::Client& cl, const Context& ctx, const model::ObjectReference& obj) {
  const model::ObjectReference ctlVal = obj.Child("Oper").Child("ctlVal");
  const model::MMSName n = ctlVal.ToMMS(model::FC::CO);
  auto type = cl.MMS().GetVariableAccessAttributes(ctx, n.domain, n.item);
  if (!type) return Fail(type.error());
  const int64_t bits = type->kind == mms::Type::BitString ? (type->size < 0 ? -type->size : type->size) : 0;
  return valueSpec{type->kind, static_cast<uint32_t>(bits), obj.Child("ctlVal")};
}

Result<json> identifyJSON(client::Client& cl, const Context& ctx) {
  auto id = cl.MMS().Identify(ctx);
  if (!id) return Fail(id.error());
  const mms::InitiateRequest& n = cl.MMS().Negotiated();
  json services = json::array();
  for (size_t i = 0; i < kServices.size() && i < n.services.bits.Length(); ++i) {
    if (n.services.bits.Bit(i)) services.push_back(kServices[i]);
  }
  return json{{"vendor", id->vendor},
              {"model", id->model},
              {"revision", id->revision},
              {"negotiated",
               {{"local_detail", n.localDetail},
                {"max_serv_outstanding", n.maxServOutstanding},
                {"nesting_level", n.nestingLevel},
                {"services", services}}}};
}

// ---- command termination ----

struct terminationWatch::state {
  std::mutex mu;  // guards cause
  std::optional<model::AddCause> cause;
  Context done = Context::WithCancel(Context());
};

terminationWatch::terminationWatch(client::Client& cl, const model::ObjectReference& obj)
    : st_(std::make_shared<state>()) {
  const model::MMSName oper = obj.Child("Oper").ToMMS(model::FC::CO);
  const std::string want = oper.domain + "/" + oper.item;
  cl.MMS().OnInformationReport([st = st_, want](const mms::InformationReport& ir) {
    bool ours = false;
    size_t lastApplError = ir.varNames.size();
    for (size_t i = 0; i < ir.varNames.size(); ++i) {
      if (ir.varNames[i] == want) ours = true;
      if (ir.varNames[i] == "LastApplError") lastApplError = i;
    }
    if (!ours) return;
    // LastApplError: CntrlObj, Error, Origin, ctlNum, AddCause.
    model::AddCause cause = model::AddCause::None;
    if (lastApplError < ir.values.size()) {
      const mms::Value& lae = ir.values[lastApplError];
      cause = lae.Len() >= 5 ? static_cast<model::AddCause>(lae.Index(4).Int64()) : model::AddCause::Unknown;
    }
    std::lock_guard lk(st->mu);
    if (!st->cause) st->cause = cause;
    st->done.Cancel();
  });
}

Result<model::AddCause> terminationWatch::Wait(const Context& ctx) {
  if (auto d = ctx.Deadline()) {
    st_->done.WaitUntil(*d);
  } else {
    st_->done.Wait();
  }
  std::lock_guard lk(st_->mu);
  if (st_->cause) return *st_->cause;
  return Fail(ctx.Err().value_or(Error("ostrel: no command termination")));
}

// ---- records and errors ----

json filesJSON(const std::vector<mms::FileEntry>& files) {
  json out = json::array();
  for (const auto& f : files) {
    out.push_back({{"name", f.name},
                   {"size", f.size},
                   {"modified", f.lastModified.IsZero() ? json(nullptr) : json(time3339(f.lastModified))}});
  }
  return out;
}

json journalJSON(const std::vector<mms::JournalEntry>& entries) {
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
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto l = layerOf(e->Text())) layer = *l;
  }
  json out{{"layer", layer}, {"message", err.Text()}};
  if (const auto* se = As<mms::ServiceError>(err)) {
    out["service_error"] = {{"class", se->rejected ? std::string("reject") : std::string(mms::ErrorClassName(se->cls))},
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
  if (As<mms::ServiceError>(err) != nullptr || As<mms::DataAccessError>(err) != nullptr) return true;
  // A control that failed without a lower error: the device did not select.
  if (const auto* ce = As<client::ControlError>(err)) return !ce->err.has_value();
  return false;
}

}  // namespace ostrel::explorer
