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

// One association's thread; done is set as the thread's last action.
struct Server::assocTask {
  std::jthread th;
  std::atomic<bool> done{false};
};

std::shared_ptr<TimerThread> NewTimerThread(Clock* clock) {
  return std::make_shared<TimerThread>(clock ? *clock : SystemClock());
}

std::unique_ptr<Server> New(std::shared_ptr<model::Model> m, Options options) {
  return std::unique_ptr<Server>(new Server(std::move(m), std::move(options)));
}

Server::Server(std::shared_ptr<model::Model> m, Options opts)
    : model_(std::move(m)),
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
}

void Server::rebuildIndex() { index_ = detail::buildIndex(*model_); }

Server::~Server() {
  (void)Close();
  {
    MutexLock lk(lnMu_);
    while (serving_ != 0) lnCv_.Wait(lk);
  }
  MutexLock lk(tasksMu_);
  for (auto& t : tasks_) t->th.join();
  tasks_.clear();
}

void Server::OnWrite(WriteHook hook) { writeH_ = std::move(hook); }

// The stream of an association in set-up, which Close can close while
// AcceptConn owns it. It leaves setups_ when it is destroyed (AcceptConn
// drops it on failure; on success the ServerConn owns it until the end).
class Server::setupStream final : public net::Stream {
 public:
  setupStream(Server& s, std::unique_ptr<net::Stream> inner) : s_(s), inner_(std::move(inner)) {}
  ~setupStream() override { leave(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Status Close() override { return inner_->Close(); }
  void SetReadDeadline(net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  // Enters setups_; false when the server is closing (this stream is
  // closed then). Past the bound the oldest pending set-up is dropped and
  // closed, and droppedOldest set.
  bool enter(bool& droppedOldest) {
    MutexLock lk(s_.connMu_);
    if (s_.closing_) {
      (void)Close();
      return false;
    }
    pos_ = s_.setups_.insert(s_.setups_.end(), this);
    in_ = true;
    if (s_.setups_.size() <= s_.maxSetups_) return true;
    setupStream* oldest = s_.setups_.front();
    s_.setups_.pop_front();
    oldest->in_ = false;
    // Closed under the lock: the oldest set-up's stream stays alive until
    // its leave, which takes the lock.
    (void)oldest->Close();
    droppedOldest = true;
    return true;
  }
  void leaveLocked() REQUIRES(s_.connMu_) {
    if (in_) s_.setups_.erase(pos_);
    in_ = false;
  }
  void leave() {
    MutexLock lk(s_.connMu_);
    leaveLocked();
  }

 private:
  Server& s_;
  std::unique_ptr<net::Stream> inner_;
  std::list<setupStream*>::iterator pos_;  // in s_.setups_ while in_; both under connMu_
  bool in_ = false;
};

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
      reapTasks();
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
    reapTasks();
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
  for (setupStream* s : setups_) (void)s->Close();
  return {};
}

// ---- associations ----

void Server::startAssociation(std::unique_ptr<net::Stream> raw) {
  MutexLock lk(tasksMu_);
  auto& t = tasks_.emplace_back(std::make_unique<assocTask>());
  assocTask* tp = t.get();
  tp->th = std::jthread([this, tp, raw = std::move(raw)]() mutable {
    // The exception boundary of one association: whatever escapes ends it
    // alone (its connection is closed with the stream), never the server.
    try {
      serveAssociation(std::move(raw));
    } catch (const std::exception& e) {
      log_.Error("server: association failed", {{"err", e.what()}});
    }
    tp->done.store(true, std::memory_order_release);
  });
}

void Server::reapTasks() {
  MutexLock lk(tasksMu_);
  std::erase_if(tasks_, [](std::unique_ptr<assocTask>& t) {
    if (!t->done.load(std::memory_order_acquire)) return false;
    t->th.join();
    return true;
  });
}

void Server::serveAssociation(std::unique_ptr<net::Stream> raw) {
  // AcceptConn owns the stream and closes it on failure: take the peer first.
  const std::string peer = raw->RemoteAddr();
  auto stream = std::make_unique<setupStream>(*this, std::move(raw));
  setupStream* sp = stream.get();  // owned by AcceptConn, then by the connection
  bool dropped = false;
  if (!stream->enter(dropped)) return;
  if (dropped) log_.Warn("server: set-up limit reached, oldest pending set-up dropped", {{"limit", maxSetups_}});

  // A slot counts from admission (once the caller is authenticated) until
  // the association's clean-up; a set-up that fails after admission gives
  // it back.
  bool admitted = false;
  mms::AcceptOptions ao{.setupTimeout = setupTimeout_,
                        .writeTimeout = writeTimeout_,
                        .authFailDelay = authFailDelay_,
                        .admit =
                            [&] {
                              MutexLock lk(connMu_);
                              if (maxAssociations_ > 0 && admitted_ >= maxAssociations_) return false;
                              ++admitted_;
                              admitted = true;
                              return true;
                            },
                        .services = services_};
  auto release = [&] {
    if (!admitted) return;
    MutexLock lk(connMu_);
    --admitted_;
  };
  auto accepted = mms::AcceptConn(std::move(stream), password_, ao);
  if (!accepted) {
    release();
    if (Is(accepted.error(), mms::ErrAssociationLimit)) {
      log_.Warn("server: association refused", {{"peer", peer}, {"limit", maxAssociations_}});
    } else {
      log_.Warn("server: association setup failed", {{"peer", peer}, {"err", accepted.error()}});
    }
    return;
  }
  std::unique_ptr<mms::ServerConn> conn = std::move(*accepted);
  sp->leave();
  bool refused = false;
  {
    MutexLock lk(connMu_);
    if (closing_) refused = true;
    else conns_.insert(conn.get());
  }
  if (refused) {
    (void)conn->Close();
    release();
    return;
  }
  log_.Info("server: association established", {{"peer", conn->Peer()}, {"id", conn->ID()}});

  AssociationHandler h(*this);
  mms::ServiceDispatcher dispatch(h);
  Status st = conn->Serve(dispatch);
  datasetOwnerEnded(&h);
  if (!st && Is(st.error(), mms::ErrAssociationFailed)) {
    log_.Error("server: association failed", {{"peer", conn->Peer()}, {"err", st.error()}});
  } else if (!st && Is(st.error(), net::ErrTimeout)) {
    log_.Warn("server: association closed: peer stopped reading", {{"peer", conn->Peer()}});
  } else if (!st && !Is(st.error(), net::ErrClosed)) {
    log_.Debug("server: association ended", {{"peer", conn->Peer()}, {"err", st.error()}});
  }

  // Clean-up, in this order, on every path.
  {
    MutexLock lk(connMu_);
    conns_.erase(conn.get());
  }
  reports_->disableConn(conn.get());
  ctl_->release(conn.get());
  if (files_) files_->Release(conn.get());
  release();            // before the peer sees the end, so that it may associate again at once
  (void)conn->Close();  // closes the network connection too
}

}  // namespace ostrel::server
