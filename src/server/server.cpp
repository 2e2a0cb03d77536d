// Construction, listening, accepting and the life of one association.
#include "server/server.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "server/access.hpp"
#include "server/control.hpp"
#include "server/file.hpp"
#include "server/gocb.hpp"
#include "mms/dispatch.hpp"
#include "server/association.hpp"
#include "server/settinggroup.hpp"
#include "server/timer.hpp"
#include "server/lcb.hpp"
#include "server/reporting.hpp"

namespace ostrel::server {

Identity DefaultIdentity(const model::Model& m) { return Identity{"ostrel", m.name, std::string(kVersion)}; }

// ---- construction ----

std::shared_ptr<TimerThread> NewTimerThread(Clock* clock) {
  return std::make_shared<TimerThread>(clock ? *clock : SystemClock());
}

std::unique_ptr<Server> New(std::shared_ptr<model::Model> m, Options options) {
  return std::unique_ptr<Server>(new Server(std::move(m), std::move(options)));
}

namespace {

// The services whose handling may block the thread that handles them:
// writes (control handlers, the write hook), files and journals.
bool mayBlock(uint32_t service) {
  using S = mms::Service;
  switch (static_cast<S>(service)) {
    case S::Write:
    case S::ReadJournal:
    case S::InitializeJournal:
    case S::FileOpen:
    case S::FileRead:
    case S::FileClose:
    case S::FileDirectory: return true;
    default: return false;
  }
}

std::shared_ptr<net::LoopGroup> defaultLoops(std::shared_ptr<net::LoopGroup> given) {
  if (given) return given;
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  auto g = net::LoopGroup::New(cores, "ostrel-loop");
  if (!g) throw std::runtime_error(g.error().Text());
  return std::move(*g);
}

}  // namespace

Server::Server(std::shared_ptr<model::Model> m, Options opts)
    : loops_(defaultLoops(std::move(opts.loops))),
      workers_(opts.workers ? std::move(opts.workers) : std::make_shared<net::WorkerPool>(4, "ostrel-work")),
      model_(std::move(m)),
      log_(std::move(opts.log)),
      tls_(std::move(opts.tls)),
      identity_(opts.identity ? std::move(*opts.identity) : DefaultIdentity(*model_)),
      numOfSG_(opts.numOfSG),
      password_(std::move(opts.password)),
      clock_(opts.clock ? opts.clock : &SystemClock()),
      setupTimeout_(opts.setupTimeout),
      maxAssociations_(opts.maxAssociations),
      maxSetups_(static_cast<size_t>(std::max(opts.maxSetups, 1))),
      writeTimeout_(opts.writeTimeout),
      authFailDelay_(opts.authFailDelay) {
  datasetLimits_ = opts.datasets;
  services_ = opts.fileStore.empty() ? ServedServices(false) : ServedServices(true);
  if (!opts.fileStore.empty()) files_ = std::make_unique<fileStore>(std::move(opts.fileStore));
  // The setting-group managers (when numOfSG_ is not 0) and the report
  // control blocks are materialised here; both add data objects to logical
  // nodes, so they run before the name index is built.
  if (numOfSG_ != 0) {
    for (const auto& ld : model_->devices) {
      sgManager::ActiveChanged changed;
      if (opts.activeSGChanged) changed = [f = opts.activeSGChanged, name = ld->name](uint8_t n) { f(name, n); };
      if (auto m = sgManager::New(*ld, numOfSG_, *clock_, log_, std::move(changed))) {
        sgs_.try_emplace(ld->name, std::move(m));
      }
    }
  }
  if (opts.goose) goose_ = gooseManager::New(*model_, std::move(opts.goose), opts.gooseSimulation, *clock_, log_);
  timer_ = opts.timer ? std::make_unique<deadlineTimer>(std::move(opts.timer)) : std::make_unique<deadlineTimer>(*clock_);
  reports_ = std::make_unique<reportManager>(*this, *timer_, materialiseRCBs(*model_));
  logs_ = logManager::New(*this, *timer_, std::move(opts.journals));
  if (logs_) services_ = ServedServices(files_ != nullptr, true);
  ctl_ = std::make_unique<controlManager>(*this);
  rebuildIndex();
  if (goose_) goose_->Start(*model_, *index_);
  if (logs_) logs_->Start();
  loopCfg_ = loopServing();
}

void Server::rebuildIndex() { index_ = detail::buildIndex(*model_); }

Server::~Server() {
  (void)Close();
  {
    MutexLock lk(lnMu_);
    while (serving_ != 0) lnCv_.Wait(lk);
  }
  MutexLock lk(connMu_);
  while (live_ != 0) liveCv_.Wait(lk);
}

void Server::OnWrite(WriteHook hook) { writeH_ = std::move(hook); }

// ---- listening and accepting ----

Status Server::ListenAndServe(std::string_view address) {
  std::unique_ptr<net::Listener> ln;
  if (tls_) {
    auto l = tls::Listen(address, *tls_);
    if (!l) return Fail(std::move(l).error());
    ln = std::move(*l);
  } else {
    auto l = net::Listen(address);
    if (!l) return Fail(std::move(l).error());
    ln = std::move(*l);
  }
  return Serve(*ln);
}

Status Server::Serve(net::Listener& ln) {
  {
    MutexLock lk(lnMu_);
    if (closed_) {
      (void)ln.Close();
      return Fail(net::ErrClosed);
    }
    listeners_.push_back(&ln);
    ++serving_;
  }
  // Back-off after an accept that failed for want of descriptors or
  // memory: a flood of connections must not end serving; the listener
  // works again once some of them have closed.
  constexpr std::chrono::milliseconds kMinBackoff{5}, kMaxBackoff{1000};
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto s = ln.Accept();
    if (!s && Is(s.error(), net::ErrAcceptResources)) {
      backoff = backoff == backoff.zero() ? kMinBackoff : std::min(backoff * 2, kMaxBackoff);
      log_.Warn("server: accept", {{"err", s.error()}});
      MutexLock lk(lnMu_);
      const auto until = std::chrono::steady_clock::now() + backoff;
      while (!closed_ && lnCv_.WaitUntil(lk, until)) {
      }
      continue;
    }
    if (!s) {
      MutexLock lk(lnMu_);
      std::erase(listeners_, &ln);
      --serving_;
      lnCv_.NotifyAll();
      return Fail(std::move(s).error());
    }
    backoff = backoff.zero();
    startAssociation(std::move(*s));
  }
}

Status Server::Close() {
  reports_->stopIntegrity();
  if (logs_) logs_->Stop();
  {
    MutexLock lk(lnMu_);
    closed_ = true;
    for (net::Listener* l : listeners_) (void)l->Close();
    lnCv_.NotifyAll();  // ends an accept back-off
  }
  MutexLock lk(connMu_);
  closing_ = true;
  for (mms::ServerConn* c : conns_) (void)c->Close();
  for (mms::LoopAssociation* a : setups_) a->Abort();
  return {};
}

// ---- associations ----

// The handler of one association: its services, and the server's
// bookkeeping of it, which ends when the loop lets go of it.
struct Server::assocHandler final : mms::Handler {
  explicit assocHandler(Server& s) : last{s}, services(s), dispatch(services) {}
  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override { return dispatch.Handle(r); }

  // Destroyed after the members below (the association's datasets leave the
  // server's count with them): only then may the server go.
  struct goneLast {
    Server& server;
    ~goneLast() { server.gone(); }
  } last;
  AssociationHandler services;
  mms::ServiceDispatcher dispatch;
};

std::shared_ptr<const mms::LoopServing> Server::loopServing() {
  auto cfg = std::make_shared<mms::LoopServing>();
  cfg->options = mms::AcceptOptions{.setupTimeout = setupTimeout_,
                                    .writeTimeout = writeTimeout_,
                                    .authFailDelay = authFailDelay_,
                                    .admit = {},
                                    .services = services_};
  cfg->password = password_;
  cfg->offload = mayBlock;
  cfg->admit = [this](const mms::LoopAssociation& a) { return admit(a); };
  cfg->established = [this](mms::LoopAssociation& a, const std::shared_ptr<mms::ServerConn>& c) {
    return established(a, *c);
  };
  cfg->ended = [this](mms::LoopAssociation&, mms::ServerConn& c, mms::Handler& h, const Status& why) {
    ended(c, static_cast<assocHandler&>(h), why);
  };
  cfg->setupFailed = [this](mms::LoopAssociation& a, const Error& err) {
    std::string peer;
    {
      MutexLock lk(connMu_);
      if (auto it = assocs_.find(&a); it != assocs_.end()) peer = it->second.peer;
    }
    setupEnded(a, &err, peer);
  };
  return cfg;
}

void Server::startAssociation(std::unique_ptr<net::Stream> raw) {
  const std::string peer = raw->RemoteAddr();
  MutexLock lk(connMu_);
  if (closing_) {
    (void)raw->Close();
    return;
  }
  ++live_;
  auto a = mms::ServeOnLoop(loops_->Next(), *workers_, std::move(raw), loopCfg_);
  assocState& st = assocs_[a.get()];
  st.peer = peer;
  st.pos = setups_.insert(setups_.end(), a.get());
  if (setups_.size() > maxSetups_) {
    // The oldest pending set-up makes room; it leaves setups_ when its
    // loop has closed it.
    mms::LoopAssociation* oldest = setups_.front();
    assocs_[oldest].pending = false;
    setups_.pop_front();
    oldest->Abort();
    log_.Warn("server: set-up limit reached, oldest pending set-up dropped", {{"limit", maxSetups_}});
  }
}

bool Server::admit(const mms::LoopAssociation& a) {
  MutexLock lk(connMu_);
  if (maxAssociations_ > 0 && admitted_ >= maxAssociations_) return false;
  ++admitted_;
  assocs_[&a].admitted = true;
  return true;
}

// The set-up is over (err null: it succeeded): the association leaves the
// pending ones; a failed one gives its admission back and is gone.
void Server::setupEnded(const mms::LoopAssociation& a, const Error* err, const std::string& peer) {
  bool admitted = false;
  {
    MutexLock lk(connMu_);
    auto it = assocs_.find(&a);
    if (it == assocs_.end()) return;
    if (it->second.pending) setups_.erase(it->second.pos);
    it->second.pending = false;
    admitted = it->second.admitted;
    if (err == nullptr) return;
    if (admitted) --admitted_;
    assocs_.erase(it);
  }
  if (Is(*err, mms::ErrAssociationLimit)) {
    log_.Warn("server: association refused", {{"peer", peer}, {"limit", maxAssociations_}});
  } else {
    log_.Warn("server: association setup failed", {{"peer", peer}, {"err", *err}});
  }
  gone();
}

std::shared_ptr<mms::Handler> Server::established(const mms::LoopAssociation& a, mms::ServerConn& c) {
  setupEnded(a, nullptr, {});
  {
    MutexLock lk(connMu_);
    if (closing_) {
      // Refused: the loop closes the connection.
      if (assocs_[&a].admitted) --admitted_;
      assocs_.erase(&a);
      lk.Unlock();
      gone();
      return nullptr;
    }
    conns_.insert(&c);
    assocs_.erase(&a);  // from here on the connection and its handler stand for it
  }
  log_.Info("server: association established", {{"peer", c.Peer()}, {"id", c.ID()}});
  return std::make_shared<assocHandler>(*this);
}

void Server::ended(mms::ServerConn& c, assocHandler& h, const Status& why) {
  datasetOwnerEnded(&h.services);
  if (!why && Is(why.error(), mms::ErrAssociationFailed)) {
    log_.Error("server: association failed", {{"peer", c.Peer()}, {"err", why.error()}});
  } else if (!why && Is(why.error(), net::ErrTimeout)) {
    log_.Warn("server: association closed: peer stopped reading", {{"peer", c.Peer()}});
  } else if (!why && !Is(why.error(), net::ErrClosed)) {
    log_.Debug("server: association ended", {{"peer", c.Peer()}, {"err", why.error()}});
  }
  // Clean-up, in this order; the loop closes the connection afterwards.
  {
    MutexLock lk(connMu_);
    conns_.erase(&c);
  }
  reports_->disableConn(&c);
  ctl_->release(&c);
  if (files_) files_->Release(&c);
  // Before the peer sees the end, so that it may associate again at once.
  MutexLock lk(connMu_);
  --admitted_;
}

void Server::gone() {
  MutexLock lk(connMu_);
  if (--live_ == 0) liveCv_.NotifyAll();
}

}  // namespace ostrel::server
