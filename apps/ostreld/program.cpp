/*
 * Turns the command line into one or more running IED servers and takes them down in order. Run
 * checks the flags, then reads the password, the simulation profiles and the model, so that bad
 * input ends the process before an IED is loaded. loadIEDs fills one list of IEDs from a shared
 * setup; one thread then ticks their simulators, and another waits for signals and cancels the
 * context the servers are started with. Shutdown runs in a fixed order: close the servers, join
 * the simulator thread, free the IEDs, and stop the signal thread last.
 */
#include "ostreld/program.hpp"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/tls.hpp"
#include "ostrel/version.hpp"
#include "ostreld/bundled.hpp"
#include "ostreld/ied.hpp"
#include "ostreld/profile.hpp"
#include "ostreld/simulator.hpp"
#include "ostreld/station.hpp"
#include "scl/document.hpp"
#include "server/server.hpp"

namespace ostreld {

namespace {

using namespace ostrel;

// The command line after parsing. FlagSet gets pointers to these fields, so the initial values
// here are the defaults of flags left out, and an empty string means the flag was not given.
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
  // Wider than the int the setup takes, as the flag is parsed as a 64-bit number; Run clamps it
  // before narrowing.
  int64_t maxAssociations = server::Options{}.maxAssociations;
  Duration writeTimeout = server::Options{}.writeTimeout;
  bool version = false;
  std::string logDir;  // empty: journals in memory
  int64_t logMaxEntries = static_cast<int64_t>(server::kDefaultJournalEntries);
  std::string bind;                  // "scd": each IED on the address the SCD gives it
  std::vector<std::string> iedAddr;  // NAME=HOST:PORT
  bool strict = false;
  std::string stateDir;
  std::string sim;  // simulation profiles; empty: the default movement
};

// The log file named by -log: lines are appended; Reopen (on SIGHUP) opens
// the name again, so that a rotated file is let go.
class logFile {
 public:
  [[nodiscard]] Status Open(std::string path) {
    path_ = std::move(path);
    return Reopen();
  }
  // Opens the new file before the old one is closed: when the open fails, f_ is untouched and
  // lines go on into the old file. The lock is taken just for the swap, so writers do not wait on
  // the open.
  [[nodiscard]] Status Reopen() {
    std::FILE* f = std::fopen(path_.c_str(), "a");
    if (!f) return Fail(Errorf("open log {}: {}", Quote(path_), std::strerror(errno)));
    std::lock_guard lk(mu_);
    if (f_) std::fclose(f_);
    f_ = f;
    return {};
  }
  // Flushes after each line, so that the lines before a crash or a forced exit are in the file;
  // _Exit would not write out what stdio still buffers.
  void Write(std::string_view line) {
    std::lock_guard lk(mu_);
    if (!f_) return;
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fflush(f_);
  }
  // The log handler and the signal thread's hang-up callback hold this object through a
  // shared_ptr, so the file closes when the last holder is gone.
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
  // Reading stops at the end of the file or once 4096 bytes or more are held, so a wrong path to a
  // huge file is not read whole.
  std::string text;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
  std::fclose(f);
  // Cuts at the first CR or LF, so "secret\r\n" gives "secret"; without a line end find_first_of
  // returns npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of("\r\n"));
  // Run takes an empty password as none given, so an empty first line has to be an error and not a
  // password.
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

// Waits for signals until asked to stop: the first interrupt or terminate
// cancels ctx (an orderly shutdown), a second one forces the exit at once;
// a hang-up calls hangup (the log is reopened) and serving goes on.
void waitSignals(std::stop_token st, Context ctx, const std::function<void()>& hangup) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // 100 ms: the longest wait before the loop looks at the stop token again, and so about the
  // longest Run waits when it joins this thread.
  timespec poll{0, 100'000'000};
  bool stopping = false;
  while (!st.stop_requested()) {
    // Returns -1 when the time runs out, which matches none of the branches below. The three
    // signals must be blocked in every thread, or their default action could end the process
    // before they are fetched here.
    const int sig = sigtimedwait(&set, nullptr, &poll);
    if (sig == SIGHUP) {
      hangup();
    } else if (sig > 0 && stopping) {
      std::fputs("ostreld: second signal, exiting at once\n", stderr);
      // Skips destructors and exit handlers, so a shutdown that hangs cannot hold up the exit.
      std::_Exit(1);
    } else if (sig > 0) {
      // The loop goes on after the cancel, since a second signal must still be seen while Run
      // closes the servers.
      stopping = true;
      ctx.Cancel();
    }
  }
}

// The IEDs to serve, loaded and listening: the one -ied names (or the
// file's first) as before, or the station's. An exit status other than 0
// when serving cannot start.
int loadIEDs(const scl::SCL& doc, const flags& f, const iedSetup& setup, std::vector<std::unique_ptr<servedIED>>& out) {
  const log::Logger& logger = setup.logger;
  if (!IsStation(f.ied)) {
    // Both flags choose addresses per IED, which means nothing for a single one; they are refused
    // rather than ignored.
    if (f.bind == "scd" || !f.iedAddr.empty()) {
      std::fputs("ostreld: -bind scd and -ied-addr serve a station: give -ied all or -ied A,B\n", stderr);
      return 2;
    }
    auto one = servedIED::Load(doc, f.ied, f.addr, setup);
    if (!one) {
      std::fprintf(stderr, "ostreld: %s\n", one.error().Text().c_str());
      return 1;
    }
    out.push_back(std::move(*one));
    return 0;
  }
  auto names = StationIEDs(doc, f.ied);
  if (!names) {
    std::fprintf(stderr, "ostreld: -ied %s: %s\n", Quote(f.ied).c_str(), names.error().Text().c_str());
    return 2;
  }
  // Two levels of failure: an error of the whole plan ends the start, while an error in one
  // element, at the same index as its name, costs just that IED.
  auto addrs = PlanAddresses(doc, *names, {.base = f.addr, .fromSCD = f.bind == "scd", .overrides = f.iedAddr});
  if (!addrs) {
    std::fprintf(stderr, "ostreld: %s\n", addrs.error().Text().c_str());
    return 2;
  }
  size_t failed = 0;
  for (size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    auto& addr = (*addrs)[i];
    // An address error is wrapped in the type Load returns, so that both failures take the same
    // path below.
    auto d = addr ? servedIED::Load(doc, name, *addr, setup) : Result<std::unique_ptr<servedIED>>(Fail(addr.error()));
    if (d) {
      out.push_back(std::move(*d));
      continue;
    }
    ++failed;
    logger.Error("ied not served", {{"ied", name}, {"err", d.error()}});
    // With -strict the first failure ends the start; otherwise the remaining IEDs are still tried.
    if (f.strict) {
      std::fprintf(stderr, "ostreld: IED %s: %s\n", Quote(name).c_str(), d.error().Text().c_str());
      return 1;
    }
  }
  if (out.empty()) {
    std::fputs("ostreld: no IED could be served\n", stderr);
    return 1;
  }
  // The table of what is served, for the one who started it.
  size_t width = 3;
  // The column starts at 3, the length of its heading "IED", and grows to the longest name: names
  // of 4 and 9 characters give a width of 9.
  for (const auto& d : out) width = std::max(width, d->Name().size());
  std::string table = fmt::format("{:<{}}  {}\n", "IED", width, "ADDRESS");
  for (const auto& d : out) table += fmt::format("{:<{}}  {}\n", d->Name(), width, d->Address());
  std::fputs(table.c_str(), stdout);
  // Standard output is usually fully buffered when it is a pipe or a file, so without the flush a
  // reader would not see the table while the server runs.
  std::fflush(stdout);
  logger.Info("station", {{"ieds", out.size()}, {"failed", failed}});
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  flags f;
  FlagSet fs("ostreld");
  fs.String("scl", &f.scl, "SCL file (ICD/CID/SCD); without it the bundled model is served");
  fs.String("ied", &f.ied,
            "IED name to serve (default: first in the file); \"all\" or a comma-separated list serves a station, "
            "each IED on its own address");
  fs.String("bind", &f.bind,
            "with a station, \"scd\": each IED listens on the IP address of its ConnectedAP in the SCD "
            "(port 102 or its MMS-Port); default: consecutive ports from -addr (port 0: each its own)");
  fs.Strings("ied-addr", &f.iedAddr, "NAME=HOST:PORT: the address of one IED of a station (repeatable)");
  fs.String("state-dir", &f.stateDir,
            "directory where the active setting groups are kept across restarts (default: for the process's life)");
  fs.String("sim", &f.sim,
            "JSON file of simulation profiles: how the values it names move (sine, ramp, walk, steps, constant, "
            "csv)");
  fs.Bool("strict", &f.strict, "with a station, exit when any IED cannot be served");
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
  // Help was asked for, so it goes to standard output with status 0; a parse error prints the same
  // usage to standard error with status 2.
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
  // True when exactly one of the two is empty; both or neither pass.
  if (f.tlsCert.empty() != f.tlsKey.empty()) {
    std::fputs("ostreld: -tls-cert and -tls-key go together\n", stderr);
    return 2;
  }

  if (!f.bind.empty() && f.bind != "scd") {
    std::fprintf(stderr, "ostreld: -bind takes \"scd\" or nothing, not %s\n", Quote(f.bind).c_str());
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

  // The profiles are read before anything is served, and bound to the
  // models once they are loaded.
  std::optional<simProfiles> profiles;
  if (!f.sim.empty()) {
    auto p = simProfiles::Load(f.sim);
    if (!p) {
      std::fprintf(stderr, "ostreld: sim profile: %s\n", p.error().Text().c_str());
      return 2;
    }
    profiles = std::move(*p);
  }

  const log::Level level = f.verbose ? log::Level::Debug : log::Level::Info;
  // Made even without -log, as the signal thread captures it in either case; it then has no file
  // open.
  auto lf = std::make_shared<logFile>();
  std::shared_ptr<log::TextHandler> handler;
  if (f.logFile.empty()) {
    handler = log::TextHandler::Stderr(level);
  } else {
    if (auto st = lf->Open(f.logFile); !st) {
      std::fprintf(stderr, "ostreld: %s\n", st.error().Text().c_str());
      return 1;
    }
    // Captures lf by value, so the file lives as long as the handler. Write looks up f_ under its
    // lock each time, which is why a reopen needs no new handler.
    handler = std::make_shared<log::TextHandler>([lf](std::string_view line) { lf->Write(line); }, level);
  }
  log::Logger logger(handler);

  if (!f.scl.empty()) ReserveModelHeap(f.scl);
  auto doc = loadDocument(f.scl);
  if (!doc) {
    std::fprintf(stderr, "ostreld: load model: %s\n", doc.error().Text().c_str());
    return 1;
  }
  iedSetup setup{.logger = logger, .timer = server::NewTimerThread(), .files = f.files, .password = f.password};
  // One loop per core (at most 4) and one worker pool serve the associations
  // of every IED.
  auto loops = net::LoopGroup::New(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4), "ostrel-loop");
  if (!loops) {
    std::fprintf(stderr, "ostreld: %s\n", loops.error().Text().c_str());
    return 1;
  }
  setup.loops = std::move(*loops);
  setup.workers = std::make_shared<net::WorkerPool>(4, "ostrel-work");
  // Negative numbers become 0, which means no limit, and the top is 1048576, so the cast to int
  // cannot overflow.
  setup.maxAssociations = static_cast<int>(std::clamp<int64_t>(f.maxAssociations, 0, 1 << 20));
  setup.writeTimeout = f.writeTimeout;
  // The journals of the IEDs' logs, in one database for the process: opened
  // when the first IED with a LogControl is loaded.
  std::shared_ptr<server::JournalStore> journals;
  // Captures journals by reference, so it may be called just while this Run is active. A failed
  // open is not remembered: the next IED that asks tries again.
  setup.journals = [&]() -> Result<std::shared_ptr<server::JournalStore>> {
    if (!journals) {
      // At least one entry is kept. The floor comes before the cast, as -1 cast to size_t would
      // turn into a huge limit.
      auto store = server::JournalStore::Open(f.logDir, static_cast<size_t>(std::max<int64_t>(f.logMaxEntries, 1)));
      if (!store) return Fail(std::move(store).error());
      journals = std::move(*store);
    }
    return journals;
  };
  if (!f.tlsCert.empty()) {
    tls::ServerConfig tc;
    tc.certFile = f.tlsCert;
    tc.keyFile = f.tlsKey;
    tc.clientCAFile = f.tlsCA;
    setup.tls = tc;
  }
  setup.goose = f.goose;
  setup.gooseSimulation = f.gooseSimulation;
  setup.stateDir = f.stateDir;
  // sgState needs the directory to exist. An existing one is no error for create_directories,
  // which also makes missing parents.
  if (!f.stateDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(f.stateDir, ec);
    if (ec) {
      std::fprintf(stderr, "ostreld: -state-dir %s: %s\n", Quote(f.stateDir).c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::vector<std::unique_ptr<servedIED>> ieds;
  if (int st = loadIEDs(*doc, f, setup, ieds); st != 0) return st;
  heap::Settle();

  // Done before the simulator thread starts, so no Tick runs while Drive installs the runners.
  if (profiles) {
    std::vector<const model::Model*> models;
    // Pushed in the order of ieds: Bind answers in the same order, which lets bound[i] go to
    // ieds[i] below.
    for (const auto& d : ieds) models.push_back(d->Server().Model().get());
    auto bound = profiles->Bind(models);
    if (!bound) {
      std::fprintf(stderr, "ostreld: sim profile: %s\n", bound.error().Text().c_str());
      return 2;
    }
    // Every IED's profiles start together, now.
    const Time origin = SystemClock().Now();
    size_t driven = 0;
    for (size_t i = 0; i < ieds.size(); ++i) {
      // Counted before the move in the next line empties the vector.
      driven += (*bound)[i].size();
      ieds[i]->Sim().Drive(std::make_unique<profileRunner>(std::move((*bound)[i]), SystemClock(), origin));
    }
    logger.Info("sim profiles", {{"file", f.sim}, {"entries", profiles->Entries().size()}, {"attributes", driven}});
  }

  // One simulator thread ticks every IED's simulator.
  size_t measurands = 0, points = 0;
  for (const auto& d : ieds) {
    for (const auto& p : d->Sim().Points()) measurands += p.isFloat ? 1 : 0;
    points += d->Sim().Points().size();
  }
  // Points that are not floats count as status points: 12 points with 5 floats are logged as 5 and
  // 7.
  logger.Info("simulating", {{"measurands", measurands}, {"status-points", points - measurands}});
  // Holds ieds by reference, so the thread must be joined before the list is cleared.
  std::jthread simTask([&ieds](std::stop_token st) {
    RunTicks(st, SystemClock(), std::chrono::milliseconds(500), [&] {
      for (const auto& d : ieds) d->Sim().Tick();
    });
  });

  Context ctx = Context::WithCancel(Context());
  std::jthread signals([ctx, lf, logger, logging = !f.logFile.empty()](std::stop_token st) {
    waitSignals(st, ctx, [&] {
      // Without -log there is nothing to reopen; the hang-up has still been fetched by waitSignals
      // and does not end the process.
      if (!logging) return;
      if (auto r = lf->Reopen(); !r) logger.Error("reopen log", {{"err", r.error()}});
      else logger.Info("log reopened");
    });
  });
  for (const auto& d : ieds) {
    // A single IED is logged with the address as given in -addr; a station logs each IED's own,
    // even when just one was loaded.
    const std::string addr = ieds.size() == 1 && !IsStation(f.ied) ? f.addr : d->Address();
    logger.Info("serving", {{"addr", addr}, {"ied", d->Name()}, {"devices", d->Server().Model()->devices.size()}});
    d->Start(ctx);
  }

  // Blocks the main thread until ctx is cancelled, which waitSignals does on the first interrupt
  // or terminate.
  ctx.Wait();
  logger.Info("shutting down");
  for (const auto& d : ieds) (void)d->Server().Close();
  // The simulators belong to the IEDs, so ticking must be over before ieds.clear() frees them.
  simTask.request_stop();
  simTask.join();
  ieds.clear();
  // Stopped last, so that a second signal can force the exit during all the steps above.
  signals.request_stop();
  signals.join();
  return 0;
}

}  // namespace ostreld
