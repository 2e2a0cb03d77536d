/*
 * Builds one served device from an SCL document and runs its server on a thread. Load() gathers
 * the server options, opens the GOOSE sockets and the listener, and creates the server only then,
 * so the failures it reports come before a server exists. Handlers and the simulator are attached
 * afterwards, before Start() can begin serving. The thread uses the object itself, and the
 * destructor therefore closes the server and waits for the thread.
 */
#include "ostreld/ied.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/heap.hpp"
#include "base/text.hpp"
#include "goose/socket.hpp"
#include "goose/subscriber.hpp"
#include "ostreld/sgstate.hpp"
#include "scl/model.hpp"

namespace ostreld {

namespace {

using namespace ostrel;

// Controllable objects: every data object, at any depth, whose FCs include CO.
void collectControllable(const model::ObjectReference& path, const model::DataObject& obj,
                         std::vector<model::ObjectReference>& out) {
  // The search goes on below an object that is itself controllable, so parent and child can both
  // be listed.
  if (obj.HasFC(model::FC::CO)) out.push_back(path);
  for (const auto& sub : obj.objects) collectControllable(path.Child(sub->name), *sub, out);
}

}  // namespace

// Reserves 32 bytes of heap for each byte of the file: 2 MiB gives 64 MiB, and from 32 MiB upwards
// the limit of 1 GiB applies. Files under 1 MiB, and files whose size cannot be read, reserve
// nothing.
void ReserveModelHeap(const std::string& path) {
  constexpr uintmax_t kLarge = 1 << 20;
  constexpr uintmax_t kPerByte = 32;
  constexpr uintmax_t kMost = uintmax_t{1} << 30;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size < kLarge) return;
  heap::Reserve(static_cast<size_t>(std::min(size * kPerByte, kMost)));
}

Result<std::unique_ptr<servedIED>> servedIED::Load(const scl::SCL& doc, const std::string& ied,
                                                   const std::string& addr, const iedSetup& setup) {
  const log::Logger& logger = setup.logger;
  auto loaded = scl::BuildModel(doc, {.ied = ied});
  if (!loaded) return Fail(Wrapf(loaded.error(), "load model"));
  std::shared_ptr<model::Model> m = std::move(*loaded);

  server::Options opts{.log = logger, .fileStore = setup.files, .password = setup.password};
  opts.maxAssociations = setup.maxAssociations;
  opts.writeTimeout = setup.writeTimeout;
  opts.timer = setup.timer;
  opts.loops = setup.loops;
  opts.workers = setup.workers;
  opts.tls = setup.tls;
  // A model with a SettingControl gets setting groups, as many as its
  // largest one declares.
  uint8_t groups = 0;
  for (const auto& ld : m->devices) {
    for (const auto& ln : ld->nodes) {
      // Blocks that declare 4 and 6 groups give 6; without a block the count stays 0, which also
      // skips the saved state below.
      if (ln->settingControl) groups = std::max(groups, ln->settingControl->numOfSGs);
    }
  }
  opts.numOfSG = groups;
  if (groups != 0 && !setup.stateDir.empty()) {
    auto state = std::make_shared<sgState>(setup.stateDir, m->name, logger);
    // The saved state goes into the model before the server receives it. The callback shares
    // ownership of the state object, which keeps it alive after Load() returns.
    state->Restore(*m);
    opts.activeSGChanged = [state](const std::string& device, uint8_t sg) { state->Changed(device, sg); };
  }
  // The logs of the model's LogControl blocks, in the process's journal store.
  const bool logs = std::ranges::any_of(m->devices, [](const auto& ld) {
    return std::ranges::any_of(ld->nodes, [](const auto& ln) { return !ln->logControls.empty(); });
  });
  // The store is requested only when the model has a LogControl, so other devices never call the
  // factory.
  if (logs && setup.journals) {
    auto store = setup.journals();
    if (!store) return Fail(std::move(store).error());
    opts.journals = std::move(*store);
  }
  // GOOSE: one send-only socket for the publisher, one receiving socket
  // for the inputs when there are any.
  std::vector<gooseInput> inputs;
  std::unique_ptr<goose::Subscriber> gooseSub;
  if (!setup.goose.empty()) {
    auto sock = goose::RawSocket::Open(setup.goose, {.receive = false});
    if (!sock) return Fail(sock.error());
    opts.goose = std::shared_ptr<goose::FrameSink>(std::move(*sock));
    opts.gooseSimulation = setup.gooseSimulation;
    inputs = collectInputs(doc, *m, logger);
    if (!inputs.empty()) {
      auto sub = goose::Subscriber::Open(
          setup.goose, {.subscriptions = InputRunner::Subscriptions(inputs), .logger = logger});
      if (!sub) return Fail(sub.error());
      gooseSub = std::move(*sub);
    }
  }
  std::unique_ptr<servedIED> d(new servedIED());
  d->log_ = logger;
  // Listening comes first: a server that cannot listen says so and fails.
  if (opts.tls) {
    auto l = tls::Listen(addr, *opts.tls);
    if (!l) return Fail(Wrapf(l.error(), "cannot listen on {}", Quote(addr)));
    d->ln_ = std::move(*l);
  } else {
    auto l = net::Listen(addr);
    if (!l) return Fail(Wrapf(l.error(), "cannot listen on {}", Quote(addr)));
    d->ln_ = std::move(*l);
  }

  d->srv_ = server::New(m, std::move(opts));
  server::Server& srv = *d->srv_;
  // Has to be read before the next line moves inputs away, since the log entry further down still
  // needs the number.
  const size_t inputCount = gooseSub ? inputs.size() : 0;
  if (gooseSub) d->inputs_ = std::make_unique<InputRunner>(srv, std::move(inputs), std::move(gooseSub), logger);
  if (!setup.goose.empty()) {
    size_t blocks = 0;
    for (const auto& ld : m->devices) {
      for (const auto& node : ld->nodes) blocks += node->gseControls.size();
    }
    logger.Info("goose", {{"iface", setup.goose}, {"control-blocks", blocks}, {"inputs", inputCount}});
  }

  srv.OnWrite([logger](const model::DataAttribute& a, const mms::Value& v) -> Status {
    logger.Info("client write", {{"attr", a.name}, {"value", v.String()}});
    return {};
  });

  std::vector<model::ObjectReference> controllable;
  for (const auto& ld : m->devices) {
    for (const auto& ln : ld->nodes) {
      for (const auto& obj : ln->objects) {
        // The text has the form device/node.object, such as "LD0/GGIO1.SPCSO1"; nested objects are
        // added to it through Child().
        collectControllable(model::ObjectReference(ld->name + "/" + ln->name + "." + obj->name), *obj,
                            controllable);
      }
    }
  }
  for (const auto& ref : controllable) {
    srv.OnControl(ref, [logger](const server::ControlCtx& c) {
      logger.Info(c.select ? "control select" : "control operate",
                  {{"ref", c.ref.String()}, {"value", c.value.String()}, {"by", c.orIdent}, {"test", c.test}});
      // Select and operate are both logged and answered with None, so this handler refuses no
      // command.
      return model::AddCause::None;
    });
  }
  d->sim_ = std::make_unique<Simulator>(srv, collectPoints(*m));
  return d;
}

void servedIED::Start(Context stop) {
  serving_ = std::jthread([this, stop] {
    Status st = srv_->Serve(*ln_);
    // Once a stop has been requested, an error from Serve() is part of the shutdown and is not
    // logged.
    if (!st && !stop.Done()) log_.Error("serve", {{"ied", Name()}, {"err", st.error()}});
    // Runs however serving ended, so a server that fails by itself also cancels the context it was
    // given.
    stop.Cancel();
  });
}

servedIED::~servedIED() {
  // Closing comes before the join, because the thread stays inside Serve() until serving ends. The
  // pointer is null when Load() gave up on listening, and the thread is not joinable when Start()
  // was never called.
  if (srv_) (void)srv_->Close();
  if (serving_.joinable()) serving_.join();
  // The GOOSE inputs write into the server: they stop first.
  inputs_.reset();
}

}  // namespace ostreld
