#include "ostreld/program.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/tls.hpp"
#include "ostrel/version.hpp"
#include "goose/socket.hpp"
#include "goose/subscriber.hpp"
#include "ostreld/bundled.hpp"
#include "ostreld/inputs.hpp"
#include "ostreld/simulator.hpp"
#include "scl/model.hpp"
#include "server/server.hpp"

namespace ostreld {

namespace {

using namespace ostrel;

struct flags {
  std::string scl;  // empty: the bundled model
  std::string ied;
  std::string addr = ":102";
  std::string files;
  bool verbose = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string goose;  // interface; empty: no GOOSE
  bool gooseSimulation = false;
  bool version = false;
};

constexpr const char* kUsage =
    "usage: ostreld [flags]\n"
    "Serves the data model of one IED of an SCL file over MMS (IEC 61850-8-1) and simulates its values.\n"
    "Without -scl the bundled model is served. Flags may be written -flag or --flag, with their value\n"
    "after a blank or an equals sign.\n";

// The file, or the bundled one when path is empty.
Result<scl::SCL> loadDocument(const std::string& path) {
  if (!path.empty()) return scl::ParseFile(path);
  return scl::Parse(BundledSCL(), kBundledSCLName);
}

// Controllable objects: every data object, at any depth, whose FCs include CO.
void collectControllable(const model::ObjectReference& path, const model::DataObject& obj,
                         std::vector<model::ObjectReference>& out) {
  for (model::FC fc : obj.FCs()) {
    if (fc == model::FC::CO) {
      out.push_back(path);
      break;
    }
  }
  for (const auto& sub : obj.objects) collectControllable(path.Child(sub->name), *sub, out);
}

// Waits for interrupt or terminate and cancels ctx; stops when asked.
void waitSignals(std::stop_token st, Context ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec poll{0, 100'000'000};
  while (!st.stop_requested()) {
    if (sigtimedwait(&set, nullptr, &poll) > 0) {
      ctx.Cancel();
      return;
    }
  }
}

}  // namespace

int Run(int argc, char** argv) {
  flags f;
  FlagSet fs("ostreld");
  fs.String("scl", &f.scl, "SCL file (ICD/CID/SCD); without it the bundled model is served");
  fs.String("ied", &f.ied, "IED name to serve (default: first in the file)");
  fs.String("addr", &f.addr, "listen address");
  fs.String("files", &f.files, "directory to serve via MMS file services");
  fs.Bool("v", &f.verbose, "verbose logging");
  fs.String("tls-cert", &f.tlsCert, "TLS certificate chain (PEM); with -tls-key the server listens with TLS");
  fs.String("tls-key", &f.tlsKey, "TLS private key (PEM) for -tls-cert");
  fs.String("goose", &f.goose,
            "network interface to publish the GOOSE control blocks on and to receive the GOOSE inputs from "
            "(needs CAP_NET_RAW)");
  fs.Bool("goose-simulation", &f.gooseSimulation, "mark the published GOOSE frames as simulated");
  fs.Bool("version", &f.version, "print the version and exit");
  auto parsed = fs.Parse(argc, argv);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs((std::string(kUsage) + fs.Usage()).c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "ostreld: %s\n%s%s", parsed.message.c_str(), kUsage, fs.Usage().c_str());
    return 2;
  }
  if (f.version) {
    std::fputs(build::VersionLine("ostreld").c_str(), stdout);
    return 0;
  }
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "ostreld: unexpected argument %s (the flags come first: -scl FILE)\n",
                 Quote(fs.Args().front()).c_str());
    return 2;
  }
  if (f.tlsCert.empty() != f.tlsKey.empty()) {
    std::fputs("ostreld: -tls-cert and -tls-key go together\n", stderr);
    return 2;
  }

  auto handler = log::TextHandler::Stderr(f.verbose ? log::Level::Debug : log::Level::Info);
  log::Logger logger(handler);

  auto doc = loadDocument(f.scl);
  auto loaded = doc ? scl::BuildModel(*doc, {.ied = f.ied}) : Result<std::unique_ptr<model::Model>>(Fail(doc.error()));
  if (!loaded) {
    std::fputs(fmt::format("ostreld: load model: {}\n", loaded.error().Text()).c_str(), stderr);
    return 1;
  }
  std::shared_ptr<model::Model> m = std::move(*loaded);

  server::Options opts{.log = logger, .fileStore = f.files};
  // A model with a SettingControl gets setting groups, as many as its
  // largest one declares.
  uint8_t groups = 0;
  for (const auto& ld : m->devices) {
    for (const auto& ln : ld->nodes) {
      if (ln->settingControl) groups = std::max(groups, ln->settingControl->numOfSGs);
    }
  }
  opts.numOfSG = groups;
  if (!f.tlsCert.empty()) {
    tls::ServerConfig tc;
    tc.certFile = f.tlsCert;
    tc.keyFile = f.tlsKey;
    opts.tls = tc;
  }
  // GOOSE: one send-only socket for the publisher, one receiving socket
  // for the inputs when there are any.
  std::vector<gooseInput> inputs;
  std::unique_ptr<goose::Subscriber> gooseSub;
  if (!f.goose.empty()) {
    auto sock = goose::RawSocket::Open(f.goose, {.receive = false});
    if (!sock) {
      std::fputs(fmt::format("ostreld: {}\n", sock.error().Text()).c_str(), stderr);
      return 1;
    }
    opts.goose = std::shared_ptr<goose::FrameSink>(std::move(*sock));
    opts.gooseSimulation = f.gooseSimulation;
    inputs = collectInputs(*doc, *m, logger);
    if (!inputs.empty()) {
      auto sub = goose::Subscriber::Open(
          f.goose, {.subscriptions = InputRunner::Subscriptions(inputs), .logger = logger});
      if (!sub) {
        std::fputs(fmt::format("ostreld: {}\n", sub.error().Text()).c_str(), stderr);
        return 1;
      }
      gooseSub = std::move(*sub);
    }
  }
  std::unique_ptr<server::Server> srv = server::New(m, std::move(opts));
  const size_t inputCount = gooseSub ? inputs.size() : 0;
  std::unique_ptr<InputRunner> gooseInputs;
  if (gooseSub) gooseInputs = std::make_unique<InputRunner>(*srv, std::move(inputs), std::move(gooseSub), logger);
  if (!f.goose.empty()) {
    size_t blocks = 0;
    for (const auto& ld : m->devices) {
      for (const auto& ln : ld->nodes) blocks += ln->gseControls.size();
    }
    logger.Info("goose", {{"iface", f.goose}, {"control-blocks", blocks}, {"inputs", inputCount}});
  }

  srv->OnWrite([logger](const model::DataAttribute& a, const mms::Value& v) -> Status {
    logger.Info("client write", {{"attr", a.name}, {"value", v.String()}});
    return {};
  });

  std::vector<model::ObjectReference> controllable;
  for (const auto& ld : m->devices) {
    for (const auto& ln : ld->nodes) {
      for (const auto& obj : ln->objects) {
        collectControllable(model::ObjectReference(ld->name + "/" + ln->name + "." + obj->name), *obj,
                            controllable);
      }
    }
  }
  for (const auto& ref : controllable) {
    srv->OnControl(ref, [logger](const server::ControlCtx& c) {
      logger.Info(c.select ? "control select" : "control operate",
                  {{"ref", c.ref.String()}, {"value", c.value.String()}, {"by", c.orIdent}, {"test", c.test}});
      return model::AddCause::None;
    });
  }

  Context ctx = Context::WithCancel(Context());
  std::jthread signals([ctx](std::stop_token st) { waitSignals(st, ctx); });

  Simulator sim(*srv, collectPoints(*m));
  size_t measurands = 0;
  for (const auto& p : sim.Points()) measurands += p.isFloat ? 1 : 0;
  logger.Info("simulating", {{"measurands", measurands}, {"status-points", sim.Points().size() - measurands}});
  std::jthread simTask([&sim](std::stop_token st) { sim.Run(st, SystemClock(), std::chrono::milliseconds(500)); });

  logger.Info("serving", {{"addr", f.addr}, {"ied", m->name}, {"devices", m->devices.size()}});
  std::jthread serving([&] {
    Status st = srv->ListenAndServe(f.addr);
    if (!st && !ctx.Done()) logger.Error("serve", {{"err", st.error()}});
    ctx.Cancel();
  });

  ctx.Wait();
  logger.Info("shutting down");
  (void)srv->Close();
  simTask.request_stop();
  simTask.join();
  gooseInputs.reset();
  signals.request_stop();
  signals.join();
  serving.join();
  return 0;
}

}  // namespace ostreld
