#include "ostreld/program.hpp"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/net.hpp"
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
  std::string tlsCA;
  std::string password;
  std::string passwordFile;
  std::string logFile;
  int64_t maxAssociations = server::Options{}.maxAssociations;
  Duration writeTimeout = server::Options{}.writeTimeout;
  bool version = false;
  std::string logDir;  // empty: journals in memory
  int64_t logMaxEntries = static_cast<int64_t>(server::kDefaultJournalEntries);
};

// The log file named by -log: lines are appended; Reopen (on SIGHUP) opens
// the name again, so that a rotated file is let go.
class logFile {
 public:
  [[nodiscard]] Status Open(std::string path) {
    path_ = std::move(path);
    return Reopen();
  }
  [[nodiscard]] Status Reopen() {
    std::FILE* f = std::fopen(path_.c_str(), "a");
    if (!f) return Fail(Errorf("open log {}: {}", Quote(path_), std::strerror(errno)));
    std::lock_guard lk(mu_);
    if (f_) std::fclose(f_);
    f_ = f;
    return {};
  }
  void Write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (!f_) return;
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }
  ~logFile() {
    if (f_) std::fclose(f_);
  }

 private:
  std::string path_;
  std::mutex mu_;  // guards f_
  std::FILE* f_ = nullptr;
};

// The password of -password-file: the file's first line.
Result<std::string> readPasswordFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return Fail(Errorf("read password file {}: {}", Quote(path), std::strerror(errno)));
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
  std::fclose(f);
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) return Fail(Errorf("read password file {}: empty", Quote(path)));
  return text;
}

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

// Waits for signals until asked to stop: the first interrupt or terminate
// cancels ctx (an orderly shutdown), a second one forces the exit at once;
// a hang-up calls hangup (the log is reopened) and serving goes on.
void waitSignals(std::stop_token st, Context ctx, const std::function<void()>& hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  timespec poll{0, 100'000'000};
  bool stopping = false;
  while (!st.stop_requested()) {
    const int sig = sigtimedwait(&set, nullptr, &poll);
    if (sig == SIGHUP) {
      hangup();
    } else if (sig > 0 && stopping) {
      std::fputs("ostreld: second signal, exiting at once\n", stderr);
      std::_Exit(1);
    } else if (sig > 0) {
      stopping = true;
      ctx.Cancel();
    }
  }
}

// The exit of a server that cannot listen: a clear message, status 1.
int listenFailed(const std::string& addr, const Error& err) {
  std::fprintf(stderr, "ostreld: cannot listen on %s: %s\n", Quote(addr).c_str(), err.Text().c_str());
  return 1;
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
  fs.String("tls-ca", &f.tlsCA, "CA certificates (PEM): clients must present a certificate they issued (mutual TLS)");
  fs.String("password", &f.password, "ACSE password every association must present");
  fs.String("password-file", &f.passwordFile, "file whose first line is the ACSE password (instead of -password)");
  fs.String("log", &f.logFile, "append the log to this file instead of standard error (reopened on SIGHUP)");
  fs.Int("max-associations", &f.maxAssociations, "most associations served at once; one more is refused (0: no limit)");
  fs.Duration("write-timeout", &f.writeTimeout, "close an association whose client stops reading for this long");
  fs.Bool("version", &f.version, "print the version and exit");
  fs.String("log-dir", &f.logDir, "directory of the journal database that keeps the logs across restarts (default: in memory)");
  fs.Int("log-max-entries", &f.logMaxEntries, "entries each log keeps; the oldest go first");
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

  if (!f.tlsCA.empty() && f.tlsCert.empty()) {
    std::fputs("ostreld: -tls-ca needs -tls-cert and -tls-key\n", stderr);
    return 2;
  }
  if (!f.password.empty() && !f.passwordFile.empty()) {
    std::fputs("ostreld: give -password or -password-file, not both\n", stderr);
    return 2;
  }
  if (!f.passwordFile.empty()) {
    auto pw = readPasswordFile(f.passwordFile);
    if (!pw) {
      std::fprintf(stderr, "ostreld: %s\n", pw.error().Text().c_str());
      return 1;
    }
    f.password = std::move(*pw);
  }

  const log::Level level = f.verbose ? log::Level::Debug : log::Level::Info;
  auto lf = std::make_shared<logFile>();
  std::shared_ptr<log::TextHandler> handler;
  if (f.logFile.empty()) {
    handler = log::TextHandler::Stderr(level);
  } else {
    if (auto st = lf->Open(f.logFile); !st) {
      std::fprintf(stderr, "ostreld: %s\n", st.error().Text().c_str());
      return 1;
    }
    handler = std::make_shared<log::TextHandler>([lf](std::string_view line) { lf->Write(line); }, level);
  }
  log::Logger logger(handler);

  auto doc = loadDocument(f.scl);
  auto loaded = doc ? scl::BuildModel(*doc, {.ied = f.ied}) : Result<std::unique_ptr<model::Model>>(Fail(doc.error()));
  if (!loaded) {
    std::fputs(fmt::format("ostreld: load model: {}\n", loaded.error().Text()).c_str(), stderr);
    return 1;
  }
  std::shared_ptr<model::Model> m = std::move(*loaded);

  server::Options opts{.log = logger, .fileStore = f.files, .password = f.password};
  opts.maxAssociations = static_cast<int>(std::clamp<int64_t>(f.maxAssociations, 0, 1 << 20));
  opts.writeTimeout = f.writeTimeout;
  // A model with a SettingControl gets setting groups, as many as its
  // largest one declares.
  uint8_t groups = 0;
  for (const auto& ld : m->devices) {
    for (const auto& ln : ld->nodes) {
      if (ln->settingControl) groups = std::max(groups, ln->settingControl->numOfSGs);
    }
  }
  opts.numOfSG = groups;
  // The logs of the model's LogControl blocks, in one journal database.
  const bool logs = std::ranges::any_of(m->devices, [](const auto& ld) {
    return std::ranges::any_of(ld->nodes, [](const auto& ln) { return !ln->logControls.empty(); });
  });
  if (logs || !f.logDir.empty()) {
    auto store = server::JournalStore::Open(f.logDir, static_cast<size_t>(std::max<int64_t>(f.logMaxEntries, 1)));
    if (!store) {
      std::fputs(fmt::format("ostreld: {}\n", store.error().Text()).c_str(), stderr);
      return 1;
    }
    opts.journals = std::move(*store);
  }
  if (!f.tlsCert.empty()) {
    tls::ServerConfig tc;
    tc.certFile = f.tlsCert;
    tc.keyFile = f.tlsKey;
    tc.clientCAFile = f.tlsCA;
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
  // Listening comes first: a server that cannot listen says so and fails.
  std::unique_ptr<net::Listener> ln;
  if (opts.tls) {
    auto l = tls::Listen(f.addr, *opts.tls);
    if (!l) return listenFailed(f.addr, l.error());
    ln = std::move(*l);
  } else {
    auto l = net::Listen(f.addr);
    if (!l) return listenFailed(f.addr, l.error());
    ln = std::move(*l);
  }

  std::unique_ptr<server::Server> srv = server::New(m, std::move(opts));
  const size_t inputCount = gooseSub ? inputs.size() : 0;
  std::unique_ptr<InputRunner> gooseInputs;
  if (gooseSub) gooseInputs = std::make_unique<InputRunner>(*srv, std::move(inputs), std::move(gooseSub), logger);
  if (!f.goose.empty()) {
    size_t blocks = 0;
    for (const auto& ld : m->devices) {
      for (const auto& node : ld->nodes) blocks += node->gseControls.size();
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

  Simulator sim(*srv, collectPoints(*m));
  size_t measurands = 0;
  for (const auto& p : sim.Points()) measurands += p.isFloat ? 1 : 0;
  logger.Info("simulating", {{"measurands", measurands}, {"status-points", sim.Points().size() - measurands}});
  std::jthread simTask([&sim](std::stop_token st) { sim.Run(st, SystemClock(), std::chrono::milliseconds(500)); });

  logger.Info("serving", {{"addr", f.addr}, {"ied", m->name}, {"devices", m->devices.size()}});
  Context ctx = Context::WithCancel(Context());
  std::jthread signals([ctx, lf, logger, logging = !f.logFile.empty()](std::stop_token st) {
    waitSignals(st, ctx, [&] {
      if (!logging) return;
      if (auto r = lf->Reopen(); !r) logger.Error("reopen log", {{"err", r.error()}});
      else logger.Info("log reopened");
    });
  });
  std::jthread serving([&] {
    Status st = srv->Serve(*ln);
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
