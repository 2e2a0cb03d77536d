// One IED served by ostreld: its model built from the SCL document, its
// server listening on its own address with the write hook and the control
// handlers that log, its GOOSE publisher and inputs, and its simulator.
// Several of them share a process (a station): the logger, the timer
// thread and the simulator's ticks are the process's; models,
// associations, reporting and file stores are each IED's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/net.hpp"
#include "net/tls.hpp"
#include "ostreld/inputs.hpp"
#include "ostreld/simulator.hpp"
#include "scl/document.hpp"
#include "server/server.hpp"

namespace ostreld {

// What every IED of the process is served with.
struct iedSetup {
  ostrel::log::Logger logger;
  // The timer thread the servers share; null: each its own.
  std::shared_ptr<ostrel::server::TimerThread> timer;
  // The event loops and worker threads the servers share; null: each its own.
  std::shared_ptr<ostrel::net::LoopGroup> loops;
  std::shared_ptr<ostrel::net::WorkerPool> workers;
  std::string files;     // directory of the MMS file services; empty: none
  std::string password;  // ACSE password; empty: none
  int maxAssociations = ostrel::server::Options{}.maxAssociations;
  ostrel::Duration writeTimeout = ostrel::server::Options{}.writeTimeout;
  std::optional<ostrel::tls::ServerConfig> tls;
  std::string goose;  // interface; empty: no GOOSE
  bool gooseSimulation = false;
  // Directory where each IED's active setting groups are kept across
  // restarts (sgstate.hpp); empty: they last for the process's life.
  std::string stateDir;
  // The journal store of the process, for an IED whose model has logs;
  // null: such an IED keeps no journals.
  std::function<ostrel::Result<std::shared_ptr<ostrel::server::JournalStore>>()> journals{};
};

// Prepares the heap for the models of the SCL file at path (base/heap.hpp):
// a file of 1 MiB or more is given 32 bytes of heap for each of its bytes
// (a generated IED of 170,000 attributes takes some 21), on huge pages. A
// smaller file, or one that cannot be read, changes nothing.
void ReserveModelHeap(const std::string& path);

class servedIED {
 public:
  // Builds the model of IED ied (empty: the document's first) from doc,
  // opens its GOOSE sockets, listens on addr and makes its server, which
  // does not serve yet. Errors read "load model: ...", "cannot listen on
  // "addr": ..." or are those of the GOOSE sockets.
  [[nodiscard]] static ostrel::Result<std::unique_ptr<servedIED>> Load(const ostrel::scl::SCL& doc,
                                                                         const std::string& ied,
                                                                         const std::string& addr,
                                                                         const iedSetup& setup);
  // Closes the server and waits for serving to end.
  ~servedIED();
  servedIED(const servedIED&) = delete;
  servedIED& operator=(const servedIED&) = delete;

  // Serves on a thread of its own; when serving ends other than by Close,
  // the error is logged and stop is cancelled.
  void Start(ostrel::Context stop);

  const std::string& Name() const { return srv_->Model()->name; }
  // The address listened on, with the port the system chose for port 0.
  std::string Address() const { return ln_->Addr(); }
  ostrel::server::Server& Server() { return *srv_; }
  Simulator& Sim() { return *sim_; }

 private:
  servedIED() = default;

  ostrel::log::Logger log_;
  std::unique_ptr<ostrel::net::Listener> ln_;
  std::unique_ptr<ostrel::server::Server> srv_;
  std::unique_ptr<InputRunner> inputs_;
  std::unique_ptr<Simulator> sim_;
  std::jthread serving_;
};

}  // namespace ostreld
