/*
 * Runs one command from an argument list and returns its exit status. runCommand finds the command
 * in a static table, makes a fresh object for it, lets that object add its flags to the set held
 * by env, parses, checks the number of positional arguments and calls run. Commands that talk to a
 * device check their arguments before they dial where they can, so a typing error costs no
 * connection. env carries the output streams and turns results and errors into text or JSON. The
 * watch and goose commands also start threads that hand reports or a stop request to the thread
 * that prints.
 */
#include "ostrel/cli.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "client/client.hpp"
#include "goose/subscriber.hpp"
#include "model/control.hpp"
#include "ostrel/cli_device.hpp"
#include "ostrel/cli_json.hpp"
#include "ostrel/connflags.hpp"
#include "ostrel/files.hpp"
#include "ostrel/goose.hpp"
#include "ostrel/valuetext.hpp"
#include "scl/model.hpp"

namespace ostrel::explorer {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// ---- the command's surroundings ------------------------------------------

struct env {
  std::string name;  // the command, for messages ("read", "scl check")
  FlagSet fs;
  connFlags conn;
  bool asJSON = false;
  std::FILE* out;
  std::FILE* err;

  // fs is built from the member name, since n has been moved from by then. Members are initialized
  // in declaration order, so name must stay declared before fs.
  env(std::string n, std::FILE* o, std::FILE* e) : name(std::move(n)), fs("ostrel " + name), out(o), err(e) {}

  const std::vector<std::string>& args() const { return fs.Args(); }

  // The request context: -timeout from now.
  Context ctx() const { return Context::WithTimeout(Context(), conn.timeout); }

  // The command's result: the JSON document, or the text.
  void emit(const json& doc, const std::string& text) const {
    if (asJSON) {
      std::fputs((dumpJSON(doc) + "\n").c_str(), out);
    } else {
      std::fputs(text.c_str(), out);
    }
    std::fflush(out);
  }

  // One line on the error stream ("ostrel read: <message>") and, with
  // -json, {"error": ...} as the document; returns code.
  int fail(const Error& e, int code) const {
    std::fprintf(err, "ostrel %s: %s\n", name.c_str(), client::Printable(e.Text()).c_str());
    if (asJSON) {
      std::fputs((dumpJSON(json{{"error", errorJSON(e)}}) + "\n").c_str(), out);
      std::fflush(out);
    }
    return code;
  }

  // A failed request: refused by the device (1) or not answered (3).
  int failRequest(const Error& e) const { return fail(e, deviceRefused(e) ? kExitRefused : kExitConnect); }

  // Unlike fail, this writes no JSON document, even with -json: a wrong command line is reported
  // on the error stream alone.
  int usage(const std::string& message) const {
    std::fprintf(err, "ostrel %s: %s\n", name.c_str(), message.c_str());
    return kExitUsage;
  }

  // The exit status of the last failed dial.
  mutable int dialStatus = kExitConnect;

  // The association to addr; nullptr after the failure was reported (its
  // exit status in dialStatus).
  std::unique_ptr<client::Client> dial(const std::string& addr) const {
    auto pass = conn.Password();
    if (!pass) {
      dialStatus = fail(pass.error(), kExitUsage);
      return nullptr;
    }
    auto opts = conn.Options(*pass);
    auto cl = client::Dial(ctx(), addr, opts);
    if (!cl) {
      dialStatus = fail(Wrapf(cl.error(), "connect {}", addr), kExitConnect);
      return nullptr;
    }
    // The client is moved out of the Result because a unique_ptr cannot be copied.
    return std::move(*cl);
  }
};

// A reference with an optional "@FC".
struct refArg {
  model::ObjectReference ref;
  model::FC fc = model::FC::None;
};

Result<refArg> parseRefArg(std::string_view text) {
  refArg r;
  std::string_view refText = text;
  // The split is at the last '@': "LD0/MMXU1.A@MX" gives the reference "LD0/MMXU1.A" and the FC
  // "MX". Without an '@' the whole text is the reference and fc stays None. The FC is parsed
  // first, so its error wins when both halves are bad.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    auto fc = model::ParseFC(text.substr(at + 1));
    if (!fc) return Fail(fc.error());
    r.fc = *fc;
    refText = text.substr(0, at);
  }
  auto ref = model::ParseRef(refText);
  if (!ref) return Fail(ref.error());
  r.ref = std::move(*ref);
  return r;
}

// The inverse of parseRefArg for messages and text output: what it prints can be given back as an
// argument.
std::string refFC(const model::ObjectReference& ref, model::FC fc) {
  return fc == model::FC::None ? ref.String() : ref.String() + "@" + model::String(fc);
}

// The references among the arguments from index from on.
Result<std::vector<model::ObjectReference>> refArgs(const env& e, size_t from) {
  std::vector<model::ObjectReference> out;
  for (size_t i = from; i < e.args().size(); ++i) {
    auto r = model::ParseRef(e.args()[i]);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// The objects a command works on: those named, or every one of the kind.
Result<std::vector<model::ObjectReference>> namedOrAll(client::Client& cl, const Context& ctx,
                                                       std::vector<model::ObjectReference> named, objectKind kind) {
  // Given names are returned without asking the device whether they exist; a wrong one shows up in
  // the request that uses it.
  if (!named.empty()) return named;
  return listObjects(cl, ctx, kind);
}

// ---- ls ----------------------------------------------------------------------

struct treeFilter {
  model::FC fc = model::FC::None;
  int64_t depth = 0;  // levels below the start shown; 0 for all
  // The level counts from 0 at the start node. With depth 1, deeper(0) is true and deeper(1) is
  // false, so the start and its direct children are shown and nothing below them.
  bool deeper(int level) const { return depth == 0 || level < depth; }
};

// Returns nullopt when the FC filter excludes the attribute. The test is made on the attribute
// itself before its children are visited, so a mismatch drops the whole subtree.
std::optional<json> attrTree(const model::ObjectReference& ref, const model::DataAttribute& a, const treeFilter& f,
                             int level) {
  if (f.fc != model::FC::None && a.fc != f.fc) return std::nullopt;
  json n{{"name", a.name}, {"kind", "attribute"}, {"ref", ref.String()}, {"fc", model::String(a.fc)},
         {"type", mms::String(a.kind)}};
  json children = json::array();
  if (f.deeper(level)) {
    for (const auto& c : a.children) {
      if (auto j = attrTree(ref.Child(c.name), c, f, level + 1)) children.push_back(std::move(*j));
    }
  }
  n["children"] = std::move(children);
  return n;
}

// Returns nullopt when a filter is set and nothing below the object has that FC. The level given
// to the children is one more than the object's own.
std::optional<json> objectTree(const model::ObjectReference& ref, const model::DataObject& o, const treeFilter& f,
                               int level) {
  json children = json::array();
  // Without a filter an object is kept even if it is empty. With one, it starts as excluded and
  // needs a matching attribute somewhere below it.
  bool any = f.fc == model::FC::None;
  for (const auto& a : o.attributes) {
    // The children are visited even where the depth limit hides them, since they decide whether
    // the object itself is shown. With -depth 1 and -fc MX on a node, an object is listed if a
    // hidden attribute under it has MX.
    auto j = attrTree(ref.Child(a.name), a, f, level + 1);
    if (!j) continue;
    any = true;
    if (f.deeper(level)) children.push_back(std::move(*j));
  }
  for (const auto& sub : o.objects) {
    auto j = objectTree(ref.Child(sub->name), *sub, f, level + 1);
    if (!j) continue;
    any = true;
    if (f.deeper(level)) children.push_back(std::move(*j));
  }
  if (!any) return std::nullopt;
  json n{{"name", o.name}, {"kind", "object"}, {"ref", ref.String()}};
  // The key is left out when there is no cdc, and treeText relies on its absence to omit the
  // parentheses.
  if (!o.cdc.empty()) n["cdc"] = o.cdc;
  n["children"] = std::move(children);
  return n;
}

// Same rule as objectTree, one storey higher: the objects are searched for the wanted FC beyond
// the depth limit, and only the adding of children depends on the depth.
std::optional<json> nodeTree(const std::string& ld, const model::LogicalNode& ln, const treeFilter& f, int level) {
  json children = json::array();
  bool any = f.fc == model::FC::None;
  const model::ObjectReference ref(ld + "/" + ln.name);
  for (const auto& o : ln.objects) {
    auto j = objectTree(ref.Child(o->name), *o, f, level + 1);
    if (!j) continue;
    any = true;
    if (f.deeper(level)) children.push_back(std::move(*j));
  }
  if (!any) return std::nullopt;
  return json{{"name", ln.name}, {"kind", "node"}, {"ref", ref.String()}, {"children", std::move(children)}};
}

// Always gives a node, even when the filter leaves it without children, so the return type is not
// optional as in the functions above. That is also why nothing needs to be searched once the depth
// is used up.
json deviceTree(const model::LogicalDevice& ld, const treeFilter& f, int level) {
  json children = json::array();
  if (f.deeper(level)) {
    for (const auto& ln : ld.nodes) {
      if (auto j = nodeTree(ld.name, *ln, f, level + 1)) children.push_back(std::move(*j));
    }
  }
  return {{"name", ld.name}, {"kind", "device"}, {"ref", ld.name}, {"children", std::move(children)}};
}

// Works on the finished JSON tree rather than the model, so text and JSON show the same nodes
// after filtering. It relies on each node having "children", if only an empty array, and on
// attributes having "fc" and "type".
void treeText(const json& n, int indent, std::string& out) {
  std::string line(static_cast<size_t>(indent) * 2, ' ');
  const std::string kind = n["kind"];
  if (kind == "device") line += "LD ";
  if (kind == "node") line += "LN ";
  if (kind == "object") line += "DO ";
  line += n["name"].get<std::string>();
  if (n.contains("cdc")) line += " (" + n["cdc"].get<std::string>() + ")";
  if (kind == "attribute") line += " [" + n["fc"].get<std::string>() + "] " + n["type"].get<std::string>();
  // The names come from the device, so the whole line passes through Printable before the newline
  // is added.
  out += client::Printable(line) + "\n";
  for (const auto& c : n["children"]) treeText(c, indent + 1, out);
}


// A value as text: its display form, with the name of a quality, Dbpos or
// enumeration value after it.
std::string valueText(const mms::Value& v, const model::ObjectReference& ref) {
  std::string text = v.String();
  const json j = valueJSON(v, ref);
  if (j.is_object() && j.contains("quality")) {
    std::string q = j["quality"]["validity"];
    for (const auto& f : j["quality"]["flags"]) q += "|" + f.get<std::string>();
    text += " (" + q + ")";
  } else if (j.is_object() && j.contains("name")) {
    text += " (" + j["name"].get<std::string>() + ")";
  }
  return client::Printable(text);
}

// ---- the commands ----------------------------------------------------------

// One command: its flags, then its work with the positional arguments.
class command {
 public:
  virtual ~command() = default;
  virtual void flags(env&) {}
  // Can rely on the number of positional arguments lying within the limits of the table entry, so
  // args()[0] and the like need no test up to minArgs. Returns the exit status.
  virtual int run(env& e) = 0;
};

struct commandInfo {
  std::string_view name;
  std::string_view args;
  std::string_view summary;
  // The limits count positional arguments, with the address included and the command's name and
  // flags left out.
  size_t minArgs;
  size_t maxArgs;
  // Decides whether the connection flags are registered, so commands that do not dial refuse them
  // as unknown flags.
  bool connects;
  std::function<std::unique_ptr<command>()> make;
};

// The largest size_t, so the test n > maxArgs can never be true.
constexpr size_t kMany = SIZE_MAX;

class lsCmd : public command {
 public:
  void flags(env& e) override {
    e.fs.String("fc", &fcText_, "only attributes of this functional constraint (and what holds them)");
    e.fs.Int("depth", &depth_, "levels shown below the start (0: all)");
  }
  int run(env& e) override {
    treeFilter f;
    if (!fcText_.empty()) {
      auto fc = model::ParseFC(fcText_);
      if (!fc) return e.usage(fc.error().Text());
      f.fc = *fc;
    }
    if (depth_ < 0) return e.usage("-depth must not be negative");
    f.depth = depth_;
    std::optional<model::ObjectReference> start;
    if (e.args().size() > 1) {
      auto r = model::ParseRef(e.args()[1]);
      if (!r) return e.usage(r.error().Text());
      start = *r;
    }
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    auto m = cl->RetrieveModel(e.ctx());
    if (!m) return e.failRequest(m.error());
    json tree = json::array();
    if (!start) {
      for (const auto& ld : (*m)->devices) tree.push_back(deviceTree(*ld, f, 0));
    } else {
      // The lookup is made with FC None, so the start is found whatever -fc says; the filter is
      // applied while the tree is built.
      auto found = (*m)->Lookup(*start, model::FC::None);
      std::optional<json> j;
      switch (found.kind) {
        case model::NodeKind::Device: j = deviceTree(*found.device, f, 0); break;
        case model::NodeKind::Node: j = nodeTree(found.device->name, *found.node, f, 0); break;
        case model::NodeKind::Object: j = objectTree(*start, *found.object, f, 0); break;
        case model::NodeKind::Attribute: j = attrTree(*start, *found.attribute, f, 0); break;
        // A name the device does not have is treated like a refusal by it, as the model was
        // fetched without trouble.
        case model::NodeKind::None:
          return e.fail(Errorf("ostrel: {} names nothing in the device's model", start->String()), kExitRefused);
      }
      // j is empty when the filter excludes the start itself. The command then prints an empty
      // tree and still succeeds.
      if (j) tree.push_back(std::move(*j));
    }
    std::string text;
    for (const auto& n : tree) treeText(n, 0, text);
    e.emit(json{{"tree", tree}}, text);
    return kExitOK;
  }

 private:
  std::string fcText_;
  int64_t depth_ = 0;
};

// Every reference is tried even after one has failed. Failures stand among the values in the
// output, with "error" in place of "value", and the exit status tells that there were some.
class readCmd : public command {
 public:
  int run(env& e) override {
    std::vector<refArg> refs;
    for (size_t i = 1; i < e.args().size(); ++i) {
      auto r = parseRefArg(e.args()[i]);
      if (!r) return e.usage(r.error().Text());
      refs.push_back(std::move(*r));
    }
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    json values = json::array();
    std::string text;
    int status = kExitOK;
    auto failed = [&](const refArg& r, model::FC fc, const Error& err, int code) {
      json item{{"ref", r.ref.String()}, {"fc", fc == model::FC::None ? json(nullptr) : json(model::String(fc))},
                {"error", errorJSON(err)}};
      values.push_back(std::move(item));
      text += refFC(r.ref, fc) + ": " + client::Printable(err.Text()) + "\n";
      // The status can only rise. One refused reference (1) and one unanswered request (3) give 3
      // in either order, so a lost connection is not hidden by a later refusal.
      status = std::max(status, code);
    };
    for (const auto& r : refs) {
      // A given FC is used without asking the device. Only for None is the list fetched, and it
      // replaces the None entry before the loop below reads anything.
      std::vector<model::FC> fcs{r.fc};
      if (r.fc == model::FC::None) {
        auto found = cl->FunctionalConstraints(e.ctx(), r.ref);
        if (!found) {
          failed(r, r.fc, found.error(), deviceRefused(found.error()) ? kExitRefused : kExitConnect);
          continue;
        }
        // An empty list is no error of the request, so it is turned into one here; otherwise the
        // reference would vanish from the output and the status would stay OK.
        if (found->empty()) {
          failed(r, r.fc, Errorf("ostrel: {} names no data on the device", r.ref.String()), kExitRefused);
          continue;
        }
        fcs = *found;
      }
      for (model::FC fc : fcs) {
        auto v = cl->Read(e.ctx(), r.ref, fc);
        if (!v) {
          failed(r, fc, v.error(), deviceRefused(v.error()) ? kExitRefused : kExitConnect);
          continue;
        }
        values.push_back({{"ref", r.ref.String()}, {"fc", model::String(fc)}, {"value", valueJSON(*v, r.ref)}});
        text += refFC(r.ref, fc) + " = " + valueText(*v, r.ref) + "\n";
      }
    }
    e.emit(json{{"values", values}}, text);
    return status;
  }
};

// Reads before it writes: the text alone does not say whether "1" is meant as a boolean, a number
// or a bit string. The value printed at the end is the one parsed from the text and sent, not one
// read back.
class writeCmd : public command {
 public:
  int run(env& e) override {
    auto r = parseRefArg(e.args()[1]);
    if (!r) return e.usage(r.error().Text());
    const std::string& text = e.args()[2];
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    if (r->fc == model::FC::None) {
      // The only FC the attribute exists under.
      auto fcs = cl->FunctionalConstraints(e.ctx(), r->ref);
      if (!fcs) return e.failRequest(fcs.error());
      if (fcs->empty()) return e.fail(Errorf("ostrel: {} names no data on the device", r->ref.String()), kExitRefused);
      // Picking one of several would be a guess about what to change on the device, so the user
      // has to choose. The message lists the FCs and shows the form to type.
      if (fcs->size() > 1) {
        std::vector<std::string> names;
        for (auto fc : *fcs) names.push_back(model::String(fc));
        return e.usage(fmt::format("{} exists under several FCs ({}): give one as {}@FC", r->ref.String(),
                                   Join(names, ", "), r->ref.String()));
      }
      r->fc = fcs->front();
    }
    // The present value gives the kind (and a bit string's length) to parse for.
    auto cur = cl->Read(e.ctx(), r->ref, r->fc);
    if (!cur) return e.failRequest(cur.error());
    auto v = parseValue(valueShape{cur->Type(), cur->BitLen(), r->ref}, text);
    // A value that does not fit the type is found only after the connection is made, but it is
    // still a usage error, and nothing has been written at this point.
    if (!v) return e.usage(fmt::format("bad value for {}: {}", refFC(r->ref, r->fc), v.error().Text()));
    if (auto st = cl->Write(e.ctx(), r->ref, r->fc, *v); !st) return e.failRequest(st.error());
    e.emit(json{{"ref", r->ref.String()}, {"fc", model::String(r->fc)}, {"value", valueJSON(*v, r->ref)}},
           "wrote " + refFC(r->ref, r->fc) + " = " + valueText(*v, r->ref) + "\n");
    return kExitOK;
  }
};

class operateCmd : public command {
 public:
  void flags(env& e) override {
    e.fs.Bool("test", &test_, "send the command with the test flag");
    e.fs.Bool("interlock", &interlock_, "ask the device to check interlocking");
    e.fs.Bool("synchro", &synchro_, "ask the device to check synchronism");
    e.fs.Bool("cancel", &cancel_, "cancel a selection or a pending command instead of operating");
    e.fs.String("originator", &originator_, "originator identification (category: station control)");
  }
  int run(env& e) override {
    auto ref = model::ParseRef(e.args()[1]);
    if (!ref) return e.usage(ref.error().Text());
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    // One Context for everything after the dial, so the time limit covers the command as a whole.
    // With a limit of 10 s, if preparing and operating take 4 s, the wait for the termination has
    // 6 s left.
    const Context ctx = e.ctx();
    auto co = cl->ControlFor(ctx, *ref);
    if (!co) return e.failRequest(co.error());
    // The control value has the type the device gives its Oper.ctlVal; a
    // device that does not describe it gets a boolean, the control value
    // of the common single and double point controls.
    valueShape shape{mms::Type::Boolean, 0, ref->Child("ctlVal")};
    if (const auto& t = (*co)->CtlValType()) shape = shapeOfType(*t, ref->Child("ctlVal"));
    auto v = parseValue(shape, e.args()[2]);
    if (!v) return e.usage(fmt::format("bad control value for {}: {}", ref->String(), v.error().Text()));

    const model::CtlModel cm = (*co)->Model();
    json doc{{"ref", ref->String()}, {"ctl_model", model::String(cm)}, {"value", valueJSON(*v, shape.ref)}};
    const client::ControlParams params{.orCat = model::OrCat::StationControl, .orIdent = originator_, .test = test_,
                                       .interlock = interlock_, .synchro = synchro_};
    // The cancel takes the same value and parameters as an operate and ends the command here,
    // without waiting for a termination.
    if (cancel_) {
      if (auto st = (*co)->Cancel(ctx, *v, params); !st) return e.failRequest(st.error());
      doc["cancelled"] = true;
      e.emit(doc, "cancelled " + ref->String() + "\n");
      return kExitOK;
    }

    std::optional<client::TerminationWatch> watch;
    // The watch has to be in place before Operate is sent, since the termination may arrive as
    // soon as the device has accepted the command. Models that are not enhanced leave it empty,
    // and the result then has a null "termination".
    if (model::Enhanced(cm)) watch.emplace((*co)->WatchTermination());
    if (auto st = (*co)->Operate(ctx, *v, params); !st) return e.failRequest(st.error());
    std::string text = fmt::format("operated {} = {} ({})", ref->String(), valueText(*v, shape.ref), model::String(cm));
    doc["termination"] = nullptr;
    if (watch) {
      auto cause = watch->Wait(ctx);
      // The device accepted the command but its outcome is unknown, so this must not look like a
      // refusal or like success.
      if (!cause) return e.fail(Wrapf(cause.error(), "ostrel: waiting for the command termination"), kExitConnect);
      // AddCause::None stands for a positive termination. Any other cause means that the command
      // was accepted and then failed, which gives the refused status although Operate itself
      // succeeded.
      if (*cause != model::AddCause::None) {
        doc["termination"] = {{"positive", false}, {"add_cause", model::String(*cause)}};
        std::fprintf(e.err, "ostrel operate: negative command termination: %s\n", model::String(*cause).c_str());
        e.emit(doc, text + ", then a negative termination: " + model::String(*cause) + "\n");
        return kExitRefused;
      }
      doc["termination"] = {{"positive", true}};
      text += ", terminated";
    }
    e.emit(doc, text + "\n");
    return kExitOK;
  }

 private:
  bool test_ = false;
  bool interlock_ = false;
  bool synchro_ = false;
  bool cancel_ = false;
  std::string originator_ = "ostrel";
};

// The reports of every watched block, in arrival order, handed from the
// connections' reader threads to the printing thread.
struct reportInbox {
  // Bounds the memory used when printing is slower than the device reports. When the queue is full
  // the new report is dropped and counted, and those already waiting keep their order.
  static constexpr size_t kCapacity = 65536;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::pair<model::ObjectReference, client::Report>> reports;
  size_t dropped = 0;
  // Set once and never cleared. Reports that are still queued at that moment are printed before
  // the watch ends.
  bool stop = false;

  // Called on a reader thread, so it only copies the report and never waits for the output. The
  // notification is sent after the lock is released, so the woken thread does not run straight
  // into it.
  void put(const model::ObjectReference& rcb, const client::Report& r) {
    {
      std::lock_guard lk(mu);
      if (reports.size() >= kCapacity) {
        ++dropped;
        return;
      }
      reports.emplace_back(rcb, r);
    }
    cv.notify_one();
  }
  void halt() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

// One head line for the report and one indented line for each entry. An entry without a reference
// is shown by its index, as "#3", and a report without a time stamp has no time field.
std::string reportText(const model::ObjectReference& rcb, const client::Report& r) {
  std::string out = fmt::format("{} {} seq={}", client::Printable(rcb.String()), client::Printable(r.rptID), r.seqNum);
  if (!r.timeOfEntry.IsZero()) out += " time=" + FormatRFC3339(r.timeOfEntry);
  out += "\n";
  for (const auto& en : r.entries) {
    out += fmt::format("  {} = {} ({})\n", en.ref.Empty() ? fmt::format("#{}", en.index) : refFC(en.ref, en.fc),
                       valueText(en.value, en.ref), en.reason.String());
  }
  return out;
}

// Uses one connection and one subscription for each block. The blocks are enabled in turn, reports
// are printed until a limit or a signal ends the loop, and then everything enabled is disabled
// again. A failure while enabling undoes the blocks enabled so far.
class watchCmd : public command {
 public:
  void flags(env& e) override {
    e.fs.Bool("all", &all_, "watch every report control block of the device");
    e.fs.Int("count", &count_, "stop after this many reports (0: no limit)");
    e.fs.Duration("for", &for_, "stop after this time (0: no limit)");
    e.fs.Bool("gi", &gi_, "ask for a general interrogation once enabled");
  }
  int run(env& e) override {
    if (count_ < 0) return e.usage("-count must not be negative");
    auto parsed = refArgs(e, 1);
    if (!parsed) return e.usage(parsed.error().Text());
    const std::vector<model::ObjectReference>& named = *parsed;
    if (named.empty() && !all_) return e.usage("name the report control blocks to watch, or give -all");

    // Interrupt and terminate end the watch; they go to the waiting thread
    // below, which every later thread inherits the mask for.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Must come before any thread is started, the client's included. A thread with the signals
    // unblocked could receive SIGINT with its default action, which would end the process and
    // leave the blocks enabled on the device.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Shared among this function, the signal thread and the report callbacks, so the inbox lives
    // as long as the last of them that may still use it.
    auto inbox = std::make_shared<reportInbox>();
    std::jthread signals([inbox, sigs](std::stop_token st) {
      // The wait is cut into pieces of 100,000,000 ns, or 0.1 s, so the thread notices a stop
      // request soon. The jthread's destructor makes that request and joins, on the early returns
      // too.
      timespec poll{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&sigs, nullptr, &poll) > 0) {
          // Only marks the inbox. A signal that comes while blocks are still being enabled takes
          // effect when the printing loop below is reached.
          inbox->halt();
          return;
        }
      }
    });

    // The block list comes from a first association, which then watches
    // the first block: a connection delivers the reports of one block.
    auto first = e.dial(e.args()[0]);
    if (!first) return e.dialStatus;
    std::vector<model::ObjectReference> rcbs = named;
    // The list is fetched only when it is needed: for -all, or when at least one name lacks its RP
    // or BR part. If all names are complete, this request is saved.
    if (all_ || std::any_of(named.begin(), named.end(), [](const auto& r) { return !isRCBRef(r); })) {
      auto found = listObjects(*first, e.ctx(), objectKind::RCB);
      if (!found) return e.failRequest(found.error());
      if (all_) {
        rcbs = *found;
      } else {
        for (auto& r : rcbs) {
          // A name with no match stays as the user typed it, and the requests made for it below
          // decide what becomes of it.
          if (auto full = resolveRCB(r, *found)) r = *full;
        }
      }
    }
    if (rcbs.empty()) return e.fail(Error("ostrel: the device has no report control blocks"), kExitRefused);

    std::vector<std::unique_ptr<client::Client>> clients;
    std::vector<std::shared_ptr<client::ReportSubscription>> subs;
    clients.push_back(std::move(first));
    // Results are ignored, because one block that cannot be disabled must not keep the others
    // enabled. Clearing the list makes a second call do nothing.
    auto disableAll = [&] {
      for (auto& s : subs) (void)s->Disable(e.ctx());
      subs.clear();
    };
    for (size_t i = 0; i < rcbs.size(); ++i) {
      // The first block uses the connection that is already open; each further one dials its own.
      // So clients[i] belongs to rcbs[i], and clients.back() is the right one in this round.
      if (i > 0) {
        auto cl = e.dial(e.args()[0]);
        if (!cl) {
          disableAll();
          return e.dialStatus;
        }
        clients.push_back(std::move(cl));
      }
      client::Client& cl = *clients.back();
      client::RCB rcb = cl.GetRCB(e.ctx(), rcbs[i]);
      rcb.optFlds = model::OptFlds(kOptFlds);
      rcb.trgOps = model::TrgOps(kTrgOps);
      // The callback keeps its own copy of the reference, since a report is printed under the name
      // of the block it came from and all blocks share one inbox.
      auto sub = cl.EnableReporting(e.ctx(), rcb, [inbox, ref = rcbs[i]](const client::Report& r) { inbox->put(ref, r); });
      if (!sub) {
        disableAll();
        return e.failRequest(Wrapf(sub.error(), "enable {}", rcbs[i].String()));
      }
      subs.push_back(*sub);
      if (gi_) {
        // A failed general interrogation is only a warning: the block is enabled by now and will
        // report changes all the same.
        if (auto st = cl.TriggerGI(e.ctx(), rcb); !st) std::fprintf(e.err, "ostrel watch: GI %s: %s\n",
                                                                   rcbs[i].String().c_str(), client::Printable(st.error().Text()).c_str());
      }
    }
    if (!e.asJSON) {
      std::fprintf(e.err, "ostrel watch: watching %zu report control block%s\n", rcbs.size(), rcbs.size() == 1 ? "" : "s");
    }

    const bool timed = for_ > Duration::zero();
    // The time counts from here, after all blocks are enabled, so slow connections do not shorten
    // the watch. The steady clock keeps a change of the system time from moving the end.
    const auto until = std::chrono::steady_clock::now() + (timed ? for_ : Duration::zero());
    int64_t seen = 0;
    size_t dropped = 0;
    while (count_ == 0 || seen < count_) {
      std::unique_lock lk(inbox->mu);
      // The condition is tested before any waiting, so reports that arrived while the blocks were
      // being enabled are taken at once.
      auto ready = [&] { return inbox->stop || !inbox->reports.empty(); };
      if (timed) {
        // False means that the time is over and the inbox is empty. Reports already queued at the
        // deadline are still taken, one in each round, because the condition holds for them.
        if (!inbox->cv.wait_until(lk, until, ready)) break;
      } else {
        inbox->cv.wait(lk, ready);
      }
      if (inbox->reports.empty()) break;  // stopped
      auto [rcb, r] = std::move(inbox->reports.front());
      inbox->reports.pop_front();
      // Copied while the lock is held, because the reader threads may change the counter. The
      // value of the last round is what is reported at the end.
      dropped = inbox->dropped;
      // Printing happens without the lock. Otherwise a slow output would hold up put, and with it
      // the reader threads.
      lk.unlock();
      ++seen;
      e.emit(reportJSON(r, rcb), reportText(rcb, r));
    }
    // Disabling needs the connections, so it comes before they are closed.
    disableAll();
    for (auto& cl : clients) (void)cl->Close();
    if (dropped > 0) std::fprintf(e.err, "ostrel watch: %zu reports dropped (output too slow)\n", dropped);
    return kExitOK;
  }

 private:
  // Written on enable: sequence number, report time stamp, reason for
  // inclusion, dataset name, entry identifier and configuration revision;
  // triggered by data change, quality change and general interrogation.
  static constexpr unsigned kOptFlds = model::OptFlds::kSeqNum | model::OptFlds::kTimeStamp |
                                       model::OptFlds::kReasonCode | model::OptFlds::kDataSet |
                                       model::OptFlds::kEntryID | model::OptFlds::kConfRev;
  static constexpr unsigned kTrgOps = model::TrgOps::kDchg | model::TrgOps::kQchg | model::TrgOps::kGI;

  static bool isRCBRef(const model::ObjectReference& r) {
    // A full name has three parts below the logical device: "LD0/LLN0.RP.urcb01" has the path
    // LLN0, RP, urcb01. The middle part is what tells it from the short form.
    auto p = r.Path();
    return p.size() == 3 && (p[1] == "RP" || p[1] == "BR");
  }
  // LD/LN.name as the device's LD/LN.RP.name or LD/LN.BR.name.
  static std::optional<model::ObjectReference> resolveRCB(const model::ObjectReference& r,
                                                          const std::vector<model::ObjectReference>& all) {
    if (isRCBRef(r)) return r;
    auto p = r.Path();
    if (p.size() != 2) return std::nullopt;
    for (const auto& c : all) {
      auto q = c.Path();
      if (c.LD() == r.LD() && q[0] == p[0] && q[2] == p[1]) return c;
    }
    return std::nullopt;
  }

  bool all_ = false;
  int64_t count_ = 0;
  Duration for_ = Duration::zero();
  bool gi_ = true;
};

// A dataset that cannot be read is listed with its error and the rest are still read, as in
// readCmd. Failing to get the list of datasets ends the command, since there is nothing to go on
// with.
class datasetCmd : public command {
 public:
  int run(env& e) override {
    auto named = refArgs(e, 1);
    if (!named) return e.usage(named.error().Text());
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    auto refs = namedOrAll(*cl, e.ctx(), std::move(*named), objectKind::DataSet);
    if (!refs) return e.failRequest(refs.error());
    json sets = json::array();
    std::string text;
    int status = kExitOK;
    for (const auto& ref : *refs) {
      auto d = cl->ReadDataSet(e.ctx(), ref);
      if (!d) {
        sets.push_back({{"ref", ref.String()}, {"error", errorJSON(d.error())}});
        text += client::Printable(ref.String()) + ": " + client::Printable(d.error().Text()) + "\n";
        status = std::max(status, deviceRefused(d.error()) ? kExitRefused : kExitConnect);
        continue;
      }
      json members = json::array();
      text += client::Printable(ref.String()) + "\n";
      for (const auto& m : d->members) {
        members.push_back({{"ref", m.ref.String()}, {"fc", model::String(m.fc)}, {"value", valueJSON(m.value, m.ref)}});
        text += "  " + refFC(m.ref, m.fc) + " = " + valueText(m.value, m.ref) + "\n";
      }
      sets.push_back({{"ref", ref.String()}, {"members", members}});
    }
    e.emit(json{{"datasets", sets}}, text);
    return status;
  }
};

class sgCmd : public command {
 public:
  void flags(env& e) override { e.fs.Int("activate", &activate_, "make this setting group the active one"); }
  int run(env& e) override {
    // 0 is the value of a flag that was not given and means that nothing is to be switched. The
    // upper bound lets the number fit the uint8_t it is cast to below.
    if (activate_ < 0 || activate_ > 255) return e.usage("-activate takes a group number from 1 to 255");
    auto named = refArgs(e, 1);
    if (!named) return e.usage(named.error().Text());
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    auto refs = namedOrAll(*cl, e.ctx(), std::move(*named), objectKind::SGCB);
    if (!refs) return e.failRequest(refs.error());
    // The number of blocks is known only now, when the device has been asked. A group number means
    // something to one control block only, so with several none is switched.
    if (activate_ > 0 && refs->size() != 1) {
      return e.usage(fmt::format("-activate needs one setting-group control block; the device has {}: name it",
                                 refs->size()));
    }
    json blocks = json::array();
    std::string text;
    for (const auto& ref : *refs) {
      auto g = cl->SettingGroups(e.ctx(), ref);
      if (!g) return e.failRequest(g.error());
      if (activate_ > 0) {
        if (auto st = (*g)->SelectActiveSG(e.ctx(), static_cast<uint8_t>(activate_)); !st) return e.failRequest(st.error());
      }
      blocks.push_back({{"ref", ref.String()},
                        {"num_of_sg", (*g)->numOfSG},
                        {"act_sg", (*g)->actSG},
                        {"edit_sg", (*g)->editSG}});
      text += fmt::format("{}  groups={} active={} editing={}\n", client::Printable(ref.String()), (*g)->numOfSG,
                          (*g)->actSG, (*g)->editSG);
    }
    e.emit(json{{"sgcbs", blocks}}, text);
    return kExitOK;
  }

 private:
  int64_t activate_ = 0;
};

class filesCmd : public command {
 public:
  int run(env& e) override {
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    const std::string pattern = e.args().size() > 1 ? e.args()[1] : std::string();
    auto files = cl->FileDirectory(e.ctx(), pattern);
    if (!files) return e.failRequest(files.error());
    json list = filesJSON(*files);
    std::string text;
    // The text is made from the JSON list, which has already settled how a time is written and
    // that a missing one is null.
    for (const auto& f : list) {
      text += fmt::format("{:>10}  {:<20}  {}\n", f["size"].get<uint64_t>(),
                          f["modified"].is_null() ? std::string("-") : f["modified"].get<std::string>(),
                          client::Printable(f["name"].get<std::string>()));
    }
    e.emit(json{{"files", list}}, text);
    return kExitOK;
  }
};

// Where get puts a file: a name the device's name gives is never allowed to
// replace anything (the first free "name (n).ext" is taken instead, and
// printed); a LOCAL file named on the command line is the user's choice
// and is replaced.
class getCmd : public command {
 public:
  int run(env& e) override {
    const std::string& remote = e.args()[1];
    const std::string local = e.args().size() > 2 ? e.args()[2] : std::string();
    auto maxBytes = e.conn.MaxDownload();
    if (!maxBytes) return e.usage(maxBytes.error().Text());
    const client::DownloadLimits limits{.maxBytes = *maxBytes};
    std::filesystem::path dir = ".";
    std::string name;
    // The two placing modes follow from who chose the name. For LOCAL "out/a.cfg", if that is not
    // a directory, dir is "out", name is "a.cfg" and the mode becomes replace. For LOCAL "out", if
    // it is a directory, the name comes from the device and stays under newName.
    placing how = placing::newName;
    const bool toStdout = local == "-";
    if (!toStdout) {
      std::error_code ec;
      // With the error_code form, a LOCAL that does not exist gives false instead of an exception,
      // and it is then taken as the name of the file to create.
      if (local.empty() || std::filesystem::is_directory(local, ec)) {
        if (!local.empty()) dir = local;
        // The device's name decides only the base name, never the
        // directory, and never a dotfile.
        auto base = localName(remote);
        if (!base) return e.usage(fmt::format("{} gives no file name to save under: give LOCAL", Quote(remote)));
        name = *base;
      } else {
        std::filesystem::path p(local);
        name = p.filename().string();
        if (p.has_parent_path()) dir = p.parent_path();
        // A path that ends in a slash but is no existing directory has an empty file name and is
        // refused here, before anything is downloaded.
        if (name.empty() || name == "." || name == "..") return e.usage(fmt::format("bad LOCAL {}", Quote(local)));
        how = placing::replace;
      }
    }
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    if (toStdout) {
      // Each chunk is written as it arrives, so the file is never held in memory as a whole. A
      // short write returns an error to Download. Nothing else may be printed to this stream, so
      // no result document follows.
      auto n = cl->Download(e.ctx(), remote, [&e](std::span<const uint8_t> chunk) -> Status {
        if (std::fwrite(chunk.data(), 1, chunk.size(), e.out) != chunk.size()) {
          return Fail(Error("ostrel: write standard output failed"));
        }
        return {};
      }, limits);
      std::fflush(e.out);
      if (!n) return e.failRequest(n.error());
      return kExitOK;
    }
    auto got = downloadFile(*cl, e.ctx(), remote, limits, dir, name, how);
    if (!got) {
      // Trouble with the local disk is told apart from trouble with the device, so that it is not
      // reported as a lost connection.
      if (Is(got.error(), ErrSave)) return e.fail(Wrapf(got.error(), "ostrel: save"), kExitRefused);
      return e.failRequest(got.error());
    }
    // got->name is used instead of name, as the file may have been saved under a numbered name
    // when the first one was taken.
    const std::string saved = (dir / got->name).string();
    e.emit(json{{"remote", remote}, {"local", saved}, {"bytes", got->bytes}},
           fmt::format("saved {} as {} ({} bytes)\n", client::Printable(remote), client::Printable(saved), got->bytes));
    return kExitOK;
  }
};

Result<Time> parseWhen(std::string_view s) {
  if (s == "now") return Time::Now();
  return ParseRFC3339(s);
}

class logCmd : public command {
 public:
  void flags(env& e) override {
    e.fs.String("from", &from_, "start of the window: RFC 3339 time or now (default: an hour before -to)");
    e.fs.String("to", &to_, "end of the window: RFC 3339 time or now");
  }
  int run(env& e) override {
    auto ref = model::ParseRef(e.args()[1]);
    if (!ref) return e.usage(ref.error().Text());
    auto end = parseWhen(to_);
    if (!end) return e.usage("-to: " + end.error().Text());
    // The default depends on -to, so the end has to be parsed first: with -to at 12:00 and no
    // -from the window is 11:00 to 12:00. It is held as a Result so that a parsed -from can take
    // its place and be checked by the same test.
    Result<Time> start = end->Add(-std::chrono::hours(1));
    if (!from_.empty()) start = parseWhen(from_);
    if (!start) return e.usage("-from: " + start.error().Text());
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    auto q = cl->QueryLogByTime(e.ctx(), *ref, *start, *end);
    if (!q) return e.failRequest(q.error());
    json list = journalJSON(q->entries);
    std::string text;
    for (const auto& en : list) {
      text += fmt::format("{}  entry {}\n", en["time"].is_null() ? std::string("-") : en["time"].get<std::string>(),
                          en["entry_id"].get<std::string>());
      for (const auto& v : en["variables"]) {
        // dump() gives the value as JSON text, so strings appear in quotes and structured values
        // stay on one line.
        text += "  " + client::Printable(v["tag"].get<std::string>()) + " = " + client::Printable(v["value"].dump()) + "\n";
      }
    }
    e.emit(json{{"log", ref->String()}, {"from", FormatRFC3339(*start)}, {"to", FormatRFC3339(*end)}, {"entries", list}},
           text);
    return kExitOK;
  }

 private:
  std::string from_;
  std::string to_ = "now";
};

class identifyCmd : public command {
 public:
  int run(env& e) override {
    auto cl = e.dial(e.args()[0]);
    if (!cl) return e.dialStatus;
    auto id = identifyJSON(*cl, e.ctx());
    if (!id) return e.failRequest(id.error());
    const json& n = (*id)["negotiated"];
    std::string services;
    // The separator goes in front of each service except the first, when the string is still
    // empty, so no space is left at the end.
    for (const auto& s : n["services"]) services += (services.empty() ? "" : " ") + s.get<std::string>();
    e.emit(*id, fmt::format("vendor    {}\nmodel     {}\nrevision  {}\nnegotiated: local detail {}, "
                            "outstanding requests {}, nesting level {}\nservices  {}\n",
                            client::Printable((*id)["vendor"].get<std::string>()), client::Printable((*id)["model"].get<std::string>()),
                            client::Printable((*id)["revision"].get<std::string>()), n["local_detail"].get<int64_t>(),
                            n["max_serv_outstanding"].get<int64_t>(), n["nesting_level"].get<int64_t>(), services));
    return kExitOK;
  }
};

// ---- scl -------------------------------------------------------------------

struct modelCounts {
  size_t devices = 0, nodes = 0, objects = 0, attributes = 0, datasets = 0, reports = 0, logs = 0, settingGroups = 0;
};

// Counts the attribute itself and all that it contains: one with two children, of which one has a
// child of its own, counts as 4. Structured attributes are therefore included and not only those
// that hold a value.
void countAttr(const model::DataAttribute& a, modelCounts& c) {
  ++c.attributes;
  for (const auto& ch : a.children) countAttr(ch, c);
}

void countObject(const model::DataObject& o, modelCounts& c) {
  ++c.objects;
  for (const auto& a : o.attributes) countAttr(a, c);
  for (const auto& s : o.objects) countObject(*s, c);
}

modelCounts countModel(const model::Model& m) {
  modelCounts c;
  for (const auto& ld : m.devices) {
    ++c.devices;
    for (const auto& ln : ld->nodes) {
      ++c.nodes;
      for (const auto& o : ln->objects) countObject(*o, c);
      c.datasets += ln->dataSets.size();
      c.reports += ln->reportControls.size();
      c.logs += ln->logControls.size();
      // A logical node holds at most one setting control, so this adds 1 or 0 where the lines
      // above add the sizes of lists.
      c.settingGroups += ln->settingControl ? 1 : 0;
    }
  }
  return c;
}

class sclCmd : public command {
 public:
  void flags(env& e) override { e.fs.String("ied", &ied_, "check: only this IED"); }
  int run(env& e) override {
    const std::string& action = e.args()[0];
    if (action != "check" && action != "ieds") return e.usage("scl takes check or ieds, not " + Quote(action));
    // The table also lets a lone action through, so that an unknown action is named before the
    // missing FILE is complained about.
    if (e.args().size() != 2) return e.usage("usage: ostrel scl " + action + " FILE");
    const std::string& file = e.args()[1];
    // From here on messages start with "ostrel scl check" or "ostrel scl ieds", because env builds
    // its prefix from this name at each call.
    e.name = "scl " + action;
    auto doc = scl::ParseFile(file);
    if (!doc) {
      // The parser's message names the line.
      std::fprintf(e.err, "ostrel %s: %s\n", e.name.c_str(), client::Printable(doc.error().Text()).c_str());
      // A file that cannot be parsed gives a document with the same top-level keys as a finished
      // check, so a reader of the JSON needs no separate case. The text form is empty, since the
      // message went to the error stream.
      e.emit(json{{"file", file}, {"ok", false}, {"ieds", json::array()}, {"errors", json::array({errorJSON(doc.error())})}},
             "");
      return kExitRefused;
    }
    return action == "ieds" ? ieds(e, file, *doc) : check(e, file, *doc);
  }

 private:
  static int ieds(env& e, const std::string& file, const scl::SCL& doc) {
    json list = json::array();
    std::string text;
    for (const auto& ied : doc.ieds) {
      json aps = json::array();
      text += client::Printable(ied.name);
      if (!ied.manufacturer.empty() || !ied.type.empty()) text += "  " + client::Printable(ied.manufacturer + " " + ied.type);
      text += "\n";
      for (const auto& ap : ied.accessPoints) {
        json devices = json::array();
        if (ap.server) {
          // The device's name is the IED's name followed by the instance: "IED1" and "LD0" give
          // "IED1LD0". An access point without a server keeps an empty list and has "server"
          // false, which tells it from a server without devices.
          for (const auto& ld : ap.server->lDevices) devices.push_back(ied.name + ld.inst);
        }
        aps.push_back({{"name", ap.name}, {"server", ap.server.has_value()}, {"devices", devices}});
        text += "  access point " + client::Printable(ap.name);
        if (ap.server) {
          std::vector<std::string> names;
          for (const auto& d : devices) names.push_back(d.get<std::string>());
          text += ": " + client::Printable(Join(names, " "));
        }
        text += "\n";
      }
      list.push_back({{"name", ied.name},
                      {"manufacturer", ied.manufacturer},
                      {"type", ied.type},
                      {"config_version", ied.configVersion},
                      {"access_points", aps}});
    }
    e.emit(json{{"file", file}, {"ieds", list}}, text);
    return kExitOK;
  }

  // Builds the model of each IED and goes on after a failure, so one run shows the errors of all
  // of them. Errors are kept twice: under their IED in results, and in the flat list that decides
  // ok and the exit status.
  int check(env& e, const std::string& file, const scl::SCL& doc) {
    json results = json::array();
    json errors = json::array();
    std::string text;
    bool found = false;
    for (const auto& ied : doc.ieds) {
      if (!ied_.empty() && ied.name != ied_) continue;
      found = true;
      const bool serves = std::any_of(ied.accessPoints.begin(), ied.accessPoints.end(),
                                      [](const auto& ap) { return ap.server.has_value(); });
      // Not an error: such an IED is listed with "served" false and leaves ok untouched.
      if (!serves) {
        results.push_back({{"name", ied.name}, {"served", false}});
        text += client::Printable(ied.name) + ": no access point with a server (nothing to serve)\n";
        continue;
      }
      std::vector<scl::NodeError> nodeErrors;
      auto m = scl::BuildModel(doc, {.ied = ied.name, .errors = &nodeErrors});
      if (!m) {
        // Every logical node that does not build, with its line; or the
        // one error that ended the build.
        if (nodeErrors.empty()) nodeErrors.push_back(scl::NodeError{m.error(), 0});
        json iedErrors = json::array();
        for (const auto& ne : nodeErrors) {
          json err = errorJSON(ne.err);
          err["ied"] = ied.name;
          err["line"] = ne.line > 0 ? json(ne.line) : json(nullptr);
          errors.push_back(err);
          iedErrors.push_back(err);
          text += client::Printable(ied.name) + ": " + (ne.line > 0 ? fmt::format("line {}: ", ne.line) : std::string()) +
                  client::Printable(ne.err.Text()) + "\n";
        }
        results.push_back({{"name", ied.name}, {"served", true}, {"errors", iedErrors}});
        continue;
      }
      const modelCounts c = countModel(**m);
      results.push_back({{"name", ied.name},
                         {"served", true},
                         {"devices", c.devices},
                         {"nodes", c.nodes},
                         {"objects", c.objects},
                         {"attributes", c.attributes},
                         {"datasets", c.datasets},
                         {"report_controls", c.reports},
                         {"log_controls", c.logs},
                         {"setting_group_controls", c.settingGroups}});
      text += fmt::format("{}: {} logical devices, {} logical nodes, {} data objects, {} attributes, {} datasets, "
                          "{} report control blocks, {} log control blocks, {} setting-group control blocks\n",
                          client::Printable(ied.name), c.devices, c.nodes, c.objects, c.attributes, c.datasets, c.reports,
                          c.logs, c.settingGroups);
    }
    // Needed because a wrong -ied skips every IED, which would otherwise leave no errors and count
    // as a successful check. With a document that has no IED at all, this error and the next are
    // both given.
    if (!ied_.empty() && !found) {
      errors.push_back(errorJSON(Errorf("scl: IED {} not found", Quote(ied_))));
      text += fmt::format("IED {} not found\n", Quote(ied_));
    }
    if (doc.ieds.empty()) {
      errors.push_back(errorJSON(Error("scl: document contains no IED")));
      text += "document contains no IED\n";
    }
    const bool ok = errors.empty();
    e.emit(json{{"file", file}, {"ok", ok}, {"ieds", results}, {"errors", errors}}, text);
    return ok ? kExitOK : kExitRefused;
  }

  std::string ied_;
};

// Monitors GOOSE on an interface: every stream's first frame, every change
// of state, stale and resumed streams, anomalies and malformed frames.
class gooseCmd : public command {
 public:
  void flags(env& e) override {
    e.fs.String("i", &iface_, "network interface to listen on (needs CAP_NET_RAW)");
    e.fs.String("appid", &appID_, "only frames of this APPID (decimal, or hexadecimal after 0x)");
    e.fs.Int("count", &count_, "stop after this many events (0: no limit)");
    e.fs.Duration("for", &for_, "stop after this time (0: no limit)");
  }
  int run(env& e) override {
    if (iface_.empty()) return e.usage("-i IFACE is required");
    if (count_ < 0) return e.usage("-count must not be negative");
    goose::SubscriberOptions opts;
    if (!appID_.empty()) {
      const bool hex = appID_.starts_with("0x") || appID_.starts_with("0X");
      unsigned v = 0;
      const char* b = appID_.data() + (hex ? 2 : 0);
      const char* end = appID_.data() + appID_.size();
      // from_chars does not take a "0x" prefix, so b starts behind it. "0x10" is read in base 16
      // as 16. "12ab" stops at the 'a', so p differs from end and it is refused; a bare "0x"
      // leaves b equal to end and is refused too.
      auto [p, ec] = std::from_chars(b, end, v, hex ? 16 : 10);
      if (ec != std::errc() || p != end || b == end || v > 0xFFFF) {
        return e.usage(fmt::format("bad -appid {}: a number from 0 to 65535 (0x0000 to 0xFFFF)", Quote(appID_)));
      }
      opts.subscriptions.push_back({.appID = static_cast<uint16_t>(v)});
    }
    // Interrupt and terminate end the monitor; they go to the waiting
    // thread below (the subscriber's threads inherit the mask).
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // Both ways to end the monitor from outside, a signal and the -for timer, meet in this source.
    // Copies of a stop_source share one state, so the threads take it by value, and mutable is
    // needed to call request_stop on the copy.
    std::stop_source stop;
    std::jthread signals([stop, sigs](std::stop_token st) mutable {
      timespec poll{0, 100'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&sigs, nullptr, &poll) > 0) {
          stop.request_stop();
          return;
        }
      }
    });
    auto sub = goose::Subscriber::Open(iface_, std::move(opts));
    if (!sub) return e.fail(sub.error(), kExitConnect);
    if (!e.asJSON) std::fprintf(e.err, "ostrel goose: listening on %s\n", client::Printable(iface_).c_str());
    // Declared outside the if so that it lives until run returns. Without -for it stays empty, and
    // destroying it does nothing.
    std::jthread timer;
    if (for_ > Duration::zero()) {
      timer = std::jthread([stop, d = for_](std::stop_token st) mutable {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        // The predicate is always false, so the wait ends when the time is over or when the
        // jthread is destroyed and its token st is stopped. The second case keeps a long -for from
        // delaying the exit after -count was reached.
        if (!cv.wait_for(lk, st, d, [] { return false; })) stop.request_stop();
      });
    }
    int64_t seen = 0;
    while (count_ == 0 || seen < count_) {
      auto ev = (*sub)->Next(stop.get_token());
      if (!ev) break;
      // An event without a word has nothing to show. It is skipped before the counter, so -count
      // counts printed events only.
      if (gooseEventWord(*ev).empty()) continue;
      ++seen;
      if (e.asJSON) {
        std::fputs((dumpJSON(gooseEventJSON(*ev)) + "\n").c_str(), e.out);
      } else {
        std::fputs((gooseEventText(*ev) + "\n").c_str(), e.out);
      }
      // The monitor may run for hours, so each event is flushed at once and does not wait for a
      // full buffer.
      std::fflush(e.out);
    }
    (*sub)->Close();
    const goose::Counters c = (*sub)->Stats();
    if (!e.asJSON) {
      // The totals go to the error stream and only in text mode, so the output stream holds
      // nothing but events. The casts make the arguments match %llu whatever integer type the
      // counters have.
      std::fprintf(e.err, "ostrel goose: %llu frames, %llu malformed, %llu events dropped\n",
                   static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.malformed),
                   static_cast<unsigned long long>(c.dropped));
    }
    return kExitOK;
  }

 private:
  std::string iface_;
  std::string appID_;
  int64_t count_ = 0;
  Duration for_ = Duration::zero();
};

template <class C>
std::function<std::unique_ptr<command>()> maker() {
  return [] { return std::make_unique<C>(); };
}

// The single list behind the lookup, the help and the argument limits: a new command needs a class
// and an entry here. It is built at the first call and never changed, so pointers into it stay
// valid for the whole run.
const std::vector<commandInfo>& commands() {
  static const std::vector<commandInfo> list = {
      {"ls", "ADDR [REF]", "the model, or the subtree at REF, as an indented tree", 1, 2, true, maker<lsCmd>()},
      {"read", "ADDR REF[@FC]...", "values of one or more references (without @FC: under every FC they exist)", 2,
       kMany, true, maker<readCmd>()},
      {"write", "ADDR REF[@FC] VALUE", "write one value, in the write dialog's syntax", 3, 3, true, maker<writeCmd>()},
      {"operate", "ADDR REF VALUE", "select when needed, operate, wait for the termination", 3, 3, true,
       maker<operateCmd>()},
      {"watch", "ADDR [RCB...]", "enable report control blocks and print their reports; disable them on exit", 1,
       kMany, true, maker<watchCmd>()},
      {"dataset", "ADDR [REF]", "datasets and their member values", 1, 2, true, maker<datasetCmd>()},
      {"sg", "ADDR [SGCB]", "setting-group control blocks; -activate N switches the active group", 1, 2, true,
       maker<sgCmd>()},
      {"files", "ADDR [DIR]", "the device's file directory", 1, 2, true, maker<filesCmd>()},
      {"get", "ADDR REMOTE [LOCAL]", "download a file (LOCAL: a file, a directory, or - for standard output)", 2, 3,
       true, maker<getCmd>()},
      {"log", "ADDR LCB", "journal entries between -from and -to", 2, 2, true, maker<logCmd>()},
      {"identify", "ADDR", "vendor, model, revision and the association's negotiated parameters", 1, 1, true,
       maker<identifyCmd>()},
      {"goose", "-i IFACE", "GOOSE streams on a network interface and their changes, until interrupted", 0, 0, false,
       maker<gooseCmd>()},
      {"scl", "check|ieds FILE", "load an SCL file as ostreld would and report what it holds or its errors", 1, 2,
       false, maker<sclCmd>()},
  };
  return list;
}

}  // namespace

bool isCommand(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return true;
  }
  return false;
}

std::string commandsHelp() {
  std::string out;
  for (const auto& c : commands()) {
    // The columns are 9 and 22 characters wide. The longest name, "identify", has 8, so one space
    // remains; a longer name or argument text would push the summary out of line.
    out += fmt::format("  {:<9}{:<22}{}\n", c.name, c.args, c.summary);
  }
  return out;
}

int runCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const commandInfo* info = nullptr;
  for (const auto& c : commands()) {
    // Tests args on each round so that an empty list falls through to the unknown-command message,
    // without a case of its own.
    if (!args.empty() && c.name == args[0]) info = &c;
  }
  if (info == nullptr) {
    std::fprintf(err, "ostrel: unknown command %s\n", Quote(args.empty() ? "" : args[0]).c_str());
    return kExitUsage;
  }
  env e(std::string(info->name), out, err);
  auto cmd = info->make();
  e.fs.SetInterspersed(true);
  e.fs.Bool("json", &e.asJSON, "print one JSON document (watch: one JSON line per report)");
  if (info->connects) e.conn.Register(e.fs, true);
  // Has to come before Parse, or the command's own flags would be unknown to it.
  cmd->flags(e);
  // The pointers refer to the strings in args, which outlive the parse. args[0], the command's
  // name, takes the place of the program name and is not counted among the positional arguments.
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(a.c_str());
  auto parsed = e.fs.Parse(static_cast<int>(argv.size()), argv.data());
  const std::string usage = fmt::format("usage: ostrel {} [flags] {}\n{}.\n", info->name, info->args, info->summary);
  // Help that was asked for is a result: it goes to the output stream with status OK and includes
  // the list of flags. After an error the short usage goes to the error stream.
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs((usage + e.fs.Usage()).c_str(), out);
    return kExitOK;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fprintf(err, "ostrel %s: %s\n%s", e.name.c_str(), parsed.message.c_str(), usage.c_str());
    return kExitUsage;
  }
  const size_t n = e.args().size();
  if (n < info->minArgs || n > info->maxArgs) {
    std::fputs(usage.c_str(), err);
    return kExitUsage;
  }
  return cmd->run(e);
}

}  // namespace ostrel::explorer
