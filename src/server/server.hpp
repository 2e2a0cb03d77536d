// The IEC 61850 server: serves one in-memory data model to IEC 61850
// clients over MMS (IEC 61850-8-1).
//
// New builds a Server over a Model that the application shares with it.
// Serve (or ListenAndServe) accepts associations and serves them on event
// loops (a few threads for all of them, requests that may block on a small
// worker pool): name lists, reads, writes, variable attributes, controls with
// selections and command termination, datasets that clients define and
// delete, setting groups (WithSettingGroups) and the file services over a
// directory (WithFileStore). The application changes values only
// through Update, whose transaction (Tx) records what changed so that
// reporting sees it.
//
// Ownership: the server owns its associations; Close ends them and the
// destructor waits until they are gone. The model is shared: the server
// changes it in place (values on writes, controls and updates) under its
// model lock, and from New on nobody else may change the model's structure
// or values except through Update.
//
// Threads: every public method may be called from any thread, except
// OnWrite, which must be called before serving. Control handlers and the
// write hook run on worker threads while the model is locked
// exclusively: they may read the model but must not call Update.
#pragma once

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"
#include "goose/socket.hpp"
#include "mms/server_conn.hpp"
#include "mms/server_loop.hpp"
#include "mms/services_var.hpp"
#include "model/control.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/quality.hpp"
#include "model/reference.hpp"
#include "net/loop.hpp"
#include "net/net.hpp"
#include "net/tls.hpp"
#include "server/journal.hpp"
#include "server/lockorder.hpp"
#include "value/value.hpp"

namespace ostrel::server {

// The answer to Identify.
struct Identity {
  std::string vendor;
  std::string model;
  std::string revision;
};

// One select-with-value (SBOw) or operate (Oper) command, decoded from the
// written structure by its members (ctlVal, operTm when the object's
// structure has it, origin, ctlNum, T, Test, Check).
struct ControlCtx {
  // The control object: LD/LN.DO, a sub-object appended with "." and its name.
  model::ObjectReference ref;
  // ctlVal, of the type the object's common data class gives it (the
  // server refuses any other).
  mms::Value value;
  // The time of a time-activated operate; absent for one to carry out at once.
  std::optional<Time> operTm;
  model::OrCat origin = model::OrCat::NotSupported;
  // The originator identification's octets as text.
  std::string orIdent;
  uint8_t ctlNum = 0;
  bool test = false;
  bool synchro = false;    // Check bit 0 (IEC 61850-8-1): synchrocheck
  bool interlock = false;  // Check bit 1: interlock-check
  // True for a select with value (SBOw), false for an operate.
  bool select = false;
};

// The application's decision on a control command.
struct ControlDecision {
  // AddCause::None accepts the command; any other cause refuses it with
  // that cause (the client gets it in LastApplError).
  model::AddCause cause = model::AddCause::None;
  // For an accepted operate: whether the server writes the new status (the
  // status value of the object's common data class with q good and t now,
  // as an update that reporting sees). Unset: yes, unless the command is a
  // test command (Test true).
  std::optional<bool> apply{};
  // For an accepted operate: the application carries it out itself and
  // ends it with Server::EndOperate; until then the object is in execution,
  // and after its operTimeout (CF, else 10 s) the server ends it as
  // time-limit-over.
  bool later = false;

  ControlDecision() = default;
  // A plain cause: None accepts, any other refuses.
  ControlDecision(model::AddCause c) : cause(c) {}  // implicit: a handler may answer a cause alone
};

// The application's decision function for the commands of one control
// object (select with value and operate; Select by reading SBO and Cancel
// are the server's own). It runs while the model is locked exclusively:
// it may read the model but must not call Update or EndOperate.
using ControlHandler = std::function<ControlDecision(const ControlCtx&)>;

// Called for every accepted client write of a data attribute, before the
// value is stored. An error refuses the write: the DataAccessError it is
// or wraps goes to the client (object-access-denied when it wraps none).
using WriteHook = std::function<Status(const model::DataAttribute&, const mms::Value&)>;

// The version the default identity gives as its revision.
inline constexpr std::string_view kVersion = OSTREL_VERSION;

// The Identify answer of a server that is given none: vendor "ostrel", the
// model's name and the version of this build.
[[nodiscard]] Identity DefaultIdentity(const model::Model& m);

class TimerThread;

// A timer thread that several servers of one process may share
// (Options::timer), on clock (null: the system clock), which must outlive it.
[[nodiscard]] std::shared_ptr<TimerThread> NewTimerThread(Clock* clock = nullptr);

// How New sets a server up (designated initialisers: {.log = l, .clock = &c}).
// Bounds on the datasets clients define: members of one; datasets one
// association defined and that still exist; all client datasets of the
// server. Association-specific datasets count in the last two too.
struct DatasetLimits {
  size_t members = 100;
  size_t perAssociation = 64;
  size_t perServer = 1000;
};

struct Options {
  // Destination of the server's log records; the process-wide default
  // logger when left empty.
  log::Logger log{};
  // The Identify answer; DefaultIdentity when absent.
  std::optional<Identity> identity{};
  // A directory offered read-only through the MMS file services; empty:
  // none. Names that leave it, also through symbolic links, are refused; at
  // most 64 files (256 MiB of content) are held open at once, by all
  // associations together.
  std::string fileStore{};
  // ListenAndServe listens with TLS using this configuration.
  std::optional<tls::ServerConfig> tls{};
  // Number of setting groups per logical device; 0 turns them off. A
  // device starts with the active group its LLN0's SettingControl names.
  uint8_t numOfSG = 0;
  // Called after a client made another setting group of a device active,
  // with the device's name and the group, under the model lock (it must
  // not call Update). For keeping the choice across restarts.
  std::function<void(const std::string& device, uint8_t actSG)> activeSGChanged{};
  // The ACSE password every association must present; empty accepts all.
  std::string password{};
  // The clock that selection expiry and integrity periods run on; it must
  // outlive the server. Null: the system clock.
  Clock* clock = nullptr;
  // The thread that runs the server's deadlines (control time-outs, report
  // integrity periods, buffer times); made by NewTimerThread on the same
  // clock as above, and shared by the servers of one process so that they
  // need one thread between them. Null: the server starts its own.
  std::shared_ptr<TimerThread> timer{};
  // The event loops that serve the associations (accepted connections,
  // their set-up, requests and answers), shared by the servers of one
  // process. Null: the server starts its own, one per core (at most 4).
  std::shared_ptr<net::LoopGroup> loops{};
  // The threads that handle requests whose handling may block: writes
  // (they run control handlers and the write hook), the file and journal
  // services. Shared like loops; null: the server starts its own (4).
  std::shared_ptr<net::WorkerPool> workers{};
  // Bound on one association's set-up exchange.
  Duration setupTimeout = mms::AcceptOptions{}.setupTimeout;
  // Where GOOSE frames go (a raw socket on the station bus). Given, every
  // GSEControl of the model gets its GoCB object (LLN0$GO$<name>, GoEna
  // writable) and publishes its dataset from New on; a change of a member
  // (Update, a write, an operate) sends a new state at once. Null: no GoCB
  // objects and nothing published.
  std::shared_ptr<goose::FrameSink> goose{};
  // The frames say they come from a simulating device (simulation flag).
  bool gooseSimulation = false;
  // The most associations served at once; one more is refused at the ACSE
  // level (rejected-transient) and logged ("server: association refused").
  // Zero or negative: no limit.
  int maxAssociations = 32;
  // The most connections in set-up at once (they do not count against
  // maxAssociations). When a new one would exceed it, the oldest pending
  // set-up is dropped, so that a flood of half-open connections cannot keep
  // a client that completes its set-up promptly out.
  int maxSetups = 1024;
  // A peer that stops reading for this long has its association closed
  // (logged); zero or negative: never.
  Duration writeTimeout = mms::AcceptOptions{}.writeTimeout;
  // How long a caller that presented a wrong password waits for its refusal.
  Duration authFailDelay = mms::AcceptOptions{}.authFailDelay;
  // Datasets clients define (DefineNamedVariableList): at most this many
  // members each, this many defined by one association and still there,
  // and this many in the whole server. Beyond: resource
  // (capability-unavailable).
  DatasetLimits datasets{};
  // Where the logs of the model's LogControl blocks keep their journals
  // (shared by the servers of one process); null: a store in memory, made
  // when the model has a LogControl.
  std::shared_ptr<JournalStore> journals{};
};

class Server;
class AssociationHandler;
class controlManager;

// An update transaction: what Update hands to the application. Valid only
// inside the function given to Update, on that thread.
class Tx {
 public:
  // The stored value of the data attribute ref names (FC narrows the first
  // attribute level), or null when ref names no data attribute. The value
  // belongs to the model: read it, never change it.
  [[nodiscard]] const mms::Value* Get(const model::ObjectReference& ref, model::FC fc) const;
  // Stores v as the value of the leaf attribute ref names and records ref
  // as changed. A reference that names nothing, a data object or a
  // structured attribute stores nothing and is logged at warn level.
  void Set(const model::ObjectReference& ref, model::FC fc, mms::Value v);
  // Stores the negation of the current boolean (true for anything that is
  // not a boolean true) and returns it.
  bool Toggle(const model::ObjectReference& ref, model::FC fc);
  void SetQuality(const model::ObjectReference& ref, model::FC fc, model::Quality q);
  // The current time of the server's clock as utc-time, time quality 0x8A.
  void SetTimestampNow(const model::ObjectReference& ref, model::FC fc);
  void SetFloat32(const model::ObjectReference& ref, model::FC fc, float f);

  // The references Set stored into so far, spelled as passed in.
  const std::unordered_set<model::ObjectReference>& Changed() const { return changed_; }

 private:
  friend class Server;
  explicit Tx(Server& s) : s_(s) {}
  Server& s_;
  std::unordered_set<model::ObjectReference> changed_;
  // The triggers (reason-code bits) of the references in changed_ that
  // are not a plain data change: a quality attribute that changed (q), a
  // value stored again unchanged (data update). Empty in the common case.
  std::unordered_map<model::ObjectReference, uint8_t> triggers_;
};

namespace detail {
struct modelIndex;
}  // namespace detail
class reportManager;

class sgManager;
class gooseManager;
class fileStore;
class deadlineTimer;
class logManager;

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes the listener and every association, waits for Serve calls to
  // return and joins every association thread.
  ~Server();

  // Listens on the TCP address ("host:port", ":102") — with TLS when
  // WithTLS was given — and serves. Returns only with an error: the listen
  // error unchanged, or the accept error that ended serving (net::ErrClosed
  // after Close).
  [[nodiscard]] Status ListenAndServe(std::string_view address);
  // Serves associations accepted from ln until Accept fails; returns that
  // error. An Accept that fails for want of descriptors or memory
  // (net::ErrAcceptResources) is logged at warn level ("server: accept")
  // and retried after a back-off of 5 ms, doubling up to 1 s. Blocks the calling thread. ln must stay alive until Serve returns.
  // After Close it closes ln and returns net::ErrClosed at once.
  [[nodiscard]] Status Serve(net::Listener& ln);
  // Closes the listener and every association being served; each
  // association then runs its clean-up. Does not wait. Always succeeds.
  [[nodiscard]] Status Close();

  // Sets the write hook. Call before serving.
  void OnWrite(WriteHook hook);
  // Registers (or replaces) the handler of a control object. Any time. An
  // object without a handler accepts every command.
  void OnControl(const model::ObjectReference& ref, ControlHandler h);
  // Ends the operate of ref that its handler carries out itself
  // (ControlDecision::later): with AddCause::None as a success (the new
  // status is written unless the handler said not to, and an
  // enhanced-security object's client gets a positive command
  // termination), with any other cause as a failure (LastApplError and a
  // negative command termination). False when ref has no operate in
  // execution (it ended already, by time-out, Cancel or the association's
  // end). Takes the model lock: never from a handler or inside Update.
  bool EndOperate(const model::ObjectReference& ref, model::AddCause cause);
  // Runs fn with a new transaction under the exclusive model lock; reporting
  // then sees what it changed. fn must not call Update.
  void Update(const std::function<void(Tx&)>& fn);

  // The served model (shared with the application).
  const std::shared_ptr<model::Model>& Model() const { return model_; }

  // Tells reporting that the DataSets list of a logical node changed (a
  // dataset defined, deleted or its entries replaced), so that report
  // control blocks see their datasets as they are now; until then they may
  // see the datasets as they were. Cheap: the index is rebuilt when next
  // needed. Call with the model locked exclusively: inside Update, or from
  // a request handler that holds the lock.
  void DataSetsChanged();

 private:
  friend class AssociationHandler;
  friend class Tx;
  friend class reportManager;
  friend class controlManager;
  friend class gooseManager;
  friend class logManager;
  friend std::unique_ptr<Server> New(std::shared_ptr<model::Model>, Options);

  Server(std::shared_ptr<model::Model> m, Options opts);

  // ---- associations (server.cpp) ----
  // ---- associations (server.cpp) ----
  // What the server knows of one association from its accept to its end.
  struct assocState {
    std::string peer;
    bool admitted = false;  // counted in admitted_
    bool pending = true;    // in set-up: in setups_ at pos
    std::list<mms::LoopAssociation*>::iterator pos{};
  };
  struct assocHandler;
  // Hands an accepted connection to a loop for its set-up.
  void startAssociation(std::unique_ptr<net::Stream> raw);
  // How the loops serve this server's associations.
  std::shared_ptr<const mms::LoopServing> loopServing();
  bool admit(const mms::LoopAssociation& a);
  void setupEnded(const mms::LoopAssociation& a, const Error* err, const std::string& peer);
  std::shared_ptr<mms::Handler> established(const mms::LoopAssociation& a, mms::ServerConn& c);
  void ended(mms::ServerConn& c, assocHandler& h, const Status& why);
  // An association (or its set-up) is gone: the destructor waits for all.
  void gone();

  // ---- name index (access.cpp) ----
  // Rebuilds the per-domain name lists and node index. Call with the model
  // locked exclusively (or before serving) after every change of the
  // model's structure.
  void rebuildIndex();

  // ---- updates (tx.cpp) ----
  // Runs fn with a new transaction and lets reporting see what it changed:
  // Update without taking the lock, for code that holds it exclusively.
  void updateLocked(const std::function<void(Tx&)>& fn);

  // ---- datasets (dataset.cpp) ----
  // Every change of a node's DataSets list goes through one of these two,
  // under the exclusive model lock.
  // Appends ds to ln's datasets.
  void addDataset(model::LogicalNode& ln, model::DataSet ds);
  // Removes the first dataset named (domain, LN$name); false when the
  // device, node or dataset is missing.
  bool deleteDataset(std::string_view domain, std::string_view item);
  // Why the dataset (domain, LN$name) may not be deleted: it came with the
  // model (SCL) or a report control block names it (object-access-denied).
  // Nothing when a client defined it and no block uses it.
  [[nodiscard]] bool datasetDeletable(std::string_view domain, std::string_view item) const;
  // The association that defined each client dataset (key domain/item) while
  // it lasts; null once it ended (the dataset stays). Guarded by the model
  // lock (changed under the exclusive one).
  std::unordered_map<std::string, const AssociationHandler*> clientDatasets_;
  // The association-specific datasets of all associations.
  std::atomic<size_t> aaDatasets_{0};
  DatasetLimits datasetLimits_;
  // An association ended: its datasets stay, no longer counted for it.
  void datasetOwnerEnded(const AssociationHandler* h);

  // ---- setting groups (settinggroup.cpp) ----
  // The manager of the domain when item is an attribute of its setting-group
  // control block (LLN0$SP$SGCB$<attribute>), with that attribute's name;
  // null otherwise.
  sgManager* sgcbTarget(std::string_view domain, std::string_view item, std::string_view& attribute) const;

  // The loops and workers that serve the associations (maybe shared with
  // other servers); destroyed after everything below.
  std::shared_ptr<net::LoopGroup> loops_;
  std::shared_ptr<net::WorkerPool> workers_;

  // Immutable after construction.
  std::shared_ptr<model::Model> model_;
  log::Logger log_;
  std::optional<tls::ServerConfig> tls_;
  Identity identity_;
  uint8_t numOfSG_ = 0;
  std::string password_;
  Clock* clock_;
  Duration setupTimeout_;
  int maxAssociations_;
  size_t maxSetups_;
  Duration writeTimeout_;
  Duration authFailDelay_;
  mms::ServiceSupport services_;  // what the Initiate response offers
  // Setting-group managers by device name; empty when numOfSG_ is 0. The
  // map is fixed after construction; each manager has its own lock.
  std::unordered_map<std::string, std::unique_ptr<sgManager>> sgs_;
  // The file services; null when no file store was given. Has its own lock.
  std::unique_ptr<fileStore> files_;

  // Guards the model, and index_ (rebuilt only under the exclusive lock).
  // Shared: GetNameList, Read, GetVariableAccessAttributes,
  // GetNamedVariableListAttributes, integrity reports. Exclusive: Write,
  // Update, DefineNamedVariableList, DeleteNamedVariableList, disabling an
  // ended association's report control blocks and releasing its controls,
  // EndOperate and the control time-outs. The inner locks below (and
  // those of the setting-group managers and of each report control block)
  // are taken inside it, never around it, never two at a time, and none is
  // held while a PDU is handed to the MMS layer. The file services take no
  // model lock.
  mutable SharedMutex mu_{lockorder::kModel};
  std::unique_ptr<detail::modelIndex> index_;
  WriteHook writeH_;  // set before serving; not guarded

  // Guards listeners_, closed_ and serving_. Taken alone.
  Mutex lnMu_{lockorder::kListeners};
  CondVar lnCv_;  // signalled when serving_ drops and on Close
  std::vector<net::Listener*> listeners_ GUARDED_BY(lnMu_);  // the listeners of running Serve calls
  bool closed_ GUARDED_BY(lnMu_) = false;
  int serving_ GUARDED_BY(lnMu_) = 0;  // Serve calls running

  // Guards conns_, setups_, assocs_, admitted_, live_ and closing_. Taken
  // before the model lock, never inside it.
  Mutex connMu_{lockorder::kConnections};
  CondVar liveCv_;  // signalled when live_ drops to zero
  std::unordered_set<mms::ServerConn*> conns_ GUARDED_BY(connMu_);
  // Connections in set-up, oldest first, and what the server knows of
  // every association from its accept to its end.
  std::list<mms::LoopAssociation*> setups_ GUARDED_BY(connMu_);
  std::unordered_map<const mms::LoopAssociation*, assocState> assocs_ GUARDED_BY(connMu_);
  int admitted_ GUARDED_BY(connMu_) = 0;  // associations admitted and not yet ended
  int live_ GUARDED_BY(connMu_) = 0;      // accepted connections not yet gone
  bool closing_ GUARDED_BY(connMu_) = false;
  std::shared_ptr<const mms::LoopServing> loopCfg_;  // made in the constructor

  // GOOSE control blocks and their publisher (gocb.cpp); null without
  // Options::goose. Used under the exclusive model lock only.
  std::unique_ptr<gooseManager> goose_;
  // Report control blocks (reporting.cpp). Near the end, so that it is
  // destroyed early: its integrity tasks use the members above until joined.
  std::unique_ptr<reportManager> reports_;
  // Log control blocks and their journals (lcb.cpp); null when the model
  // has none. Its integrity entries run on the timer below.
  std::unique_ptr<logManager> logs_;
  // Controls: handlers, selections and operates in execution (control.cpp).
  std::unique_ptr<controlManager> ctl_;
  // The one timer of the server: integrity periods, buffer times and kept
  // reservations of report control blocks, control time-outs and
  // time-activated operates. Last: its functions use everything above
  // until it is joined.
  std::unique_ptr<deadlineTimer> timer_;
};

// Builds a server over m (not null) as options say. The model is changed
// once here (control-block objects are added) and from then on only by the
// server.
[[nodiscard]] std::unique_ptr<Server> New(std::shared_ptr<model::Model> m, Options options = {});

}  // namespace ostrel::server
