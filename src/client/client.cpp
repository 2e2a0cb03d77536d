/*
 * Translates object references and functional constraints into MMS names, sends the requests over
 * the one connection a Client owns, and turns the answers into values or errors. Reads, blocking
 * or not, end in onlyValue, which reduces a result list to one value or one error. Names supplied
 * by the device are made printable before they are returned, inside nested types too. Information
 * reports take a separate path, from the connection to the router to the report registry, wired up
 * in the constructor. Discovered variable names are cached per logical device, filled on demand
 * under a mutex.
 */
#include "client/client.hpp"

#include "client/router.hpp"

#include <optional>

#include "client/internal.hpp"

namespace ostrel::client {

mms::Conn& detail::mmsConn(Client& c) { return *c.mc_; }
detail::reportRouter& detail::router(Client& c) { return *c.router_; }

Client::Client(std::unique_ptr<mms::Conn> mc)
    : router_(std::make_shared<detail::reportRouter>()), mc_(std::move(mc)), reports_(detail::newReportRegistry()) {
  // The router gets its destination before the connection gets its handler, so a report that
  // arrives at once already has somewhere to go. Both lambdas capture shared pointers rather than
  // this, so neither depends on the Client still being alive.
  router_->setReports([reg = reports_](const mms::InformationReport& ir) { detail::dispatchReport(*reg, ir); });
  // (A client without a connection stands idle, in the explorer's tests.)
  if (mc_) mc_->OnInformationReport([r = router_](const mms::InformationReport& ir) { r->dispatch(ir); });
}

Client::~Client() = default;

Result<std::vector<std::string>> detail::nameList(const Context& ctx, mms::Conn& mc, int objectClass,
                                                  std::string_view domain) {
  auto names = mc.GetNameList(ctx, objectClass, domain, kMaxNames);
  if (!names) {
    // Only the paging limit is reworded, into an error that wraps ErrLimit and names the scope;
    // other errors pass through unchanged.
    if (!Is(names.error(), mms::ErrPagingLimit)) return Fail(std::move(names).error());
    const std::string scope = domain.empty() ? std::string("the device") : Printable(domain);
    return Fail(Error(fmt::format("client: the name list of {} has more than {} names", scope, kMaxNames), ErrLimit));
  }
  for (std::string& n : *names) MakePrintable(n);
  return names;
}

Result<std::vector<mms::VarRef>> detail::listMembers(const Context& ctx, mms::Conn& mc, std::string_view domain,
                                                     std::string_view list) {
  auto members = mc.GetNamedVariableListAttributes(ctx, domain, list);
  if (!members) return Fail(std::move(members).error());
  for (mms::VarRef& m : *members) {
    MakePrintable(m.domain);
    MakePrintable(m.item);
  }
  return members;
}

void detail::makePrintable(mms::TypeSpec& t) {
  // Arrays carry their type in element and structures in components, so following both reaches
  // component names at any depth.
  if (t.element) makePrintable(*t.element);
  for (mms::Component& c : t.components) {
    MakePrintable(c.name);
    if (c.type) makePrintable(*c.type);
  }
}

Result<std::unique_ptr<Client>> Dial(const Context& ctx, std::string_view address, const Options& options) {
  auto mc = mms::Dial(ctx, address, options);
  if (!mc) return Fail(std::move(mc).error());
  return std::make_unique<Client>(std::move(*mc));
}

namespace {

// The one value of a read of one item, or its access error.
Result<mms::Value> onlyValue(Result<std::vector<mms::Value>> values) {
  if (!values) return Fail(std::move(values).error());
  if (values->empty()) return Fail(mms::ToError(mms::DataAccessError::ObjectNonExistent));
  mms::Value& v = values->front();
  if (auto code = v.AccessError()) return Fail(mms::ToError(*code));
  // v is a reference into the vector, so the explicit move is what avoids copying a possibly large
  // structure.
  return std::move(v);
}

}  // namespace

Result<mms::Value> Client::Read(const Context& ctx, const model::ObjectReference& ref, model::FC fc) {
  model::MMSName name = ref.ToMMS(fc);
  return onlyValue(mc_->Read(ctx, name.domain, std::span<const std::string>(&name.item, 1)));
}

void Client::StartRead(const Context& ctx, const model::ObjectReference& ref, model::FC fc,
                       std::function<void(Result<mms::Value>)> done) {
  model::MMSName name = ref.ToMMS(fc);
  mc_->StartRead(ctx, name.domain, std::span<const std::string>(&name.item, 1),
                 [done = std::move(done)](Result<std::vector<mms::Value>> values) { done(onlyValue(std::move(values))); });
}

Status Client::Write(const Context& ctx, const model::ObjectReference& ref, model::FC fc, const mms::Value& value) {
  model::MMSName name = ref.ToMMS(fc);
  auto results = mc_->Write(ctx, name.domain, std::span<const std::string>(&name.item, 1),
                            std::span<const mms::Value>(&value, 1));
  if (!results) return Fail(std::move(results).error());
  // mms::Conn::Write gives exactly one result per item.
  if (const auto& r = results->front()) return Fail(mms::ToError(*r));
  return {};
}

Result<Identity> Client::Identify(const Context& ctx) {
  auto id = mc_->Identify(ctx);
  if (!id) return Fail(std::move(id).error());
  MakePrintable(id->vendor);
  MakePrintable(id->model);
  MakePrintable(id->revision);
  return id;
}

Result<std::vector<std::string>> Client::LogicalDevices(const Context& ctx) {
  return detail::nameList(ctx, *mc_, mms::kObjectClassDomain, "");
}

Association Client::AssociationParameters() const {
  const mms::InitiateRequest& n = mc_->Negotiated();
  Association a{n.localDetail, n.maxServOutstanding, n.nestingLevel, {}};
  for (std::string_view name : mms::ServiceNames(n.services)) a.services.emplace_back(name);
  return a;
}

Result<std::vector<model::FC>> Client::FunctionalConstraints(const Context& ctx, const model::ObjectReference& ref) {
  std::vector<model::FC> out;
  if (ref.Path().size() < 2) return out;
  const std::string ld(ref.LD());
  {
    MutexLock lk(namesMu_);
    // The lock is dropped for the request so that a slow device does not block other callers. Two
    // threads may therefore both fetch the list for one device; try_emplace then keeps the first
    // set and ignores the second.
    if (!names_.contains(ld)) {
      lk.Unlock();
      auto names = detail::nameList(ctx, *mc_, mms::kObjectClassNamedVariable, ld);
      if (!names) return Fail(std::move(names).error());
      lk.Lock();
      names_.try_emplace(ld, names->begin(), names->end());
    }
    const auto& have = names_.find(ld)->second;
    // Tries each constraint code from 1 up to, but not including, Any, which gives the result its
    // FC order. A constraint counts when the exact item name is in the cached set, so no further
    // request is needed.
    for (int code = 1; code < static_cast<int>(model::FC::Any); ++code) {
      const auto fc = static_cast<model::FC>(code);
      if (have.contains(ref.ToMMS(fc).item)) out.push_back(fc);
    }
  }
  return out;
}

Result<mms::TypeSpec> Client::TypeOf(const Context& ctx, const model::ObjectReference& ref, model::FC fc) {
  const model::MMSName n = ref.ToMMS(fc);
  auto t = mc_->GetVariableAccessAttributes(ctx, n.domain, n.item);
  if (!t) return Fail(std::move(t).error());
  detail::makePrintable(*t);
  return t;
}

}  // namespace ostrel::client
