/*
 * Binds the ExtRefs of a served IED to the datasets that other IEDs publish over GOOSE, and writes
 * what arrives into the served model. collectInputs walks the SCL document: findSource turns an
 * ExtRef into a subscription and a member index, findTarget into an attribute of the model. The
 * resulting list goes to an InputRunner, whose worker thread takes events from the subscriber and
 * applies them as server updates. Runner and subscriber identify a stream by its index in
 * Subscriptions(inputs), so the subscriber has to be made from the same inputs in the same order.
 */
#include "ostreld/inputs.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"
#include "model/quality.hpp"

namespace ostreld {

namespace {

using namespace ostrel;

const scl::IED* findIED(const scl::SCL& doc, std::string_view name) {
  for (const auto& ied : doc.ieds) {
    if (ied.name == name) return &ied;
  }
  return nullptr;
}

// Calls fn(ldevice) for every logical device of the IED, in every access point.
template <class F>
void eachDevice(const scl::IED& ied, F&& fn) {
  for (const auto& ap : ied.accessPoints) {
    if (!ap.server) continue;
    for (const auto& ld : ap.server->lDevices) fn(ld);
  }
}

// The first device with this inst wins. eachDevice has no early exit, so the walk goes on after a
// match and the null check on out keeps later devices from replacing it.
const scl::LDevice* findDevice(const scl::IED& ied, std::string_view inst) {
  const scl::LDevice* out = nullptr;
  eachDevice(ied, [&](const scl::LDevice& ld) {
    if (out == nullptr && ld.inst == inst) out = &ld;
  });
  return out;
}

std::string lnName(const scl::LN& ln) { return ln.prefix + ln.lnClass + ln.inst; }

// Fields are compared as text, and empty equals only empty: an ExtRef without daName matches an
// FCDA that names the whole data object, not one that names stVal in it. The FC plays no part.
bool sameMember(const scl::FCDA& f, const scl::ExtRef& e) {
  return f.ldInst == e.ldInst && f.prefix == e.prefix && f.lnClass == e.lnClass && f.lnInst == e.lnInst &&
         f.doName == e.doName && f.daName == e.daName;
}

// The GSE address of the control block, when the Communication section has one.
const scl::GSE* findGSE(const scl::SCL& doc, std::string_view ied, std::string_view ldInst, std::string_view cb) {
  if (!doc.communication) return nullptr;
  for (const auto& sn : doc.communication->subNetworks) {
    for (const auto& cap : sn.connectedAPs) {
      if (cap.iedName != ied) continue;
      for (const auto& g : cap.gses) {
        // An address without ldInst counts for whichever device was asked for.
        if (g.cbName == cb && (g.ldInst.empty() || g.ldInst == ldInst)) return &g;
      }
    }
  }
  return nullptr;
}

// Yields nothing when there is no address, no APPID or none that parses; the subscription then
// carries no APPID. The whole text must be hexadecimal and at most FFFF: "4001" gives 16385, while
// "0x4001" stops at the x and is passed over.
std::optional<uint16_t> appIDOf(const scl::GSE* g) {
  if (g == nullptr || !g->address) return std::nullopt;
  for (const auto& p : g->address->ps) {
    if (p.type != "APPID") continue;
    // Hexadecimal, as SCL writes it.
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), v, 16);
    if (ec == std::errc() && end == p.value.data() + p.value.size() && v <= 0xFFFF) return static_cast<uint16_t>(v);
  }
  return std::nullopt;
}

// The source of e: the control block that publishes the member e names,
// and the member's index. An empty reason on success.
struct source {
  goose::Subscription sub;
  size_t member = 0;
  std::string why;
};

source findSource(const scl::SCL& doc, const scl::ExtRef& e) {
  source s;
  const scl::IED* ied = findIED(doc, e.iedName);
  if (ied == nullptr) {
    s.why = fmt::format("no IED {} in the file", Quote(e.iedName));
    return s;
  }
  // The control block may sit in another device than the member: srcLDInst names the block's
  // device, ldInst the member's, which sameMember compares. Without srcLDInst the two are taken to
  // be the same.
  const std::string ldInst = e.srcLDInst.empty() ? e.ldInst : e.srcLDInst;
  const scl::LDevice* ld = findDevice(*ied, ldInst);
  if (ld == nullptr || !ld->ln0) {
    s.why = fmt::format("IED {} has no device {} with an LLN0", Quote(e.iedName), Quote(ldInst));
    return s;
  }
  for (const scl::GSEControl& gc : ld->ln0->gseControls) {
    // Without srcCBName any control block of the device will do, and the first in document order
    // whose dataset holds the member is taken.
    if (!e.srcCBName.empty() && gc.name != e.srcCBName) continue;
    for (const scl::DataSet& ds : ld->ln0->dataSets) {
      if (ds.name != gc.datSet) continue;
      for (size_t i = 0; i < ds.fcdas.size(); ++i) {
        if (!sameMember(ds.fcdas[i], e)) continue;
        // For IED P1, device LD0, control block gcb1 and dataset ds1 the references read
        // P1LD0/LLN0$GO$gcb1 and P1LD0/LLN0$ds1.
        const std::string domain = e.iedName + ldInst;
        s.sub.gocbRef = fmt::format("{}/LLN0$GO${}", domain, gc.name);
        s.sub.appID = appIDOf(findGSE(doc, e.iedName, ldInst, gc.name));
        s.sub.datSet = fmt::format("{}/LLN0${}", domain, ds.name);
        s.sub.confRev = gc.confRev;
        s.sub.entries = static_cast<uint32_t>(ds.fcdas.size());
        s.member = i;
        return s;
      }
    }
  }
  s.why = e.srcCBName.empty() ? fmt::format("no GOOSE dataset of IED {} holds the member", Quote(e.iedName))
                              : fmt::format("control block {} of IED {} does not publish the member",
                                            Quote(e.srcCBName), Quote(e.iedName));
  return s;
}

// The attribute of the served model that e writes: intAddr as a path
// within the logical node (DO or DO.DA; a DO alone takes the ExtRef's
// daName), tried with the member's FC, then ST and MX.
bool findTarget(const model::Model& m, const std::string& ldName, const std::string& ln, const scl::ExtRef& e,
                gooseInput& in, std::string& why) {
  // An intAddr of Ind1 with daName stVal becomes Ind1.stVal; one that already holds a dot is taken
  // as it is.
  std::string path = e.intAddr.empty() ? e.doName : e.intAddr;
  if (path.find('.') == std::string::npos && !e.daName.empty()) path += "." + e.daName;
  model::ObjectReference ref(fmt::format("{}/{}.{}", ldName, ln, path));
  for (model::FC fc : {model::FC::ST, model::FC::MX, model::FC::SP, model::FC::CF}) {
    const model::DataAttribute* a = m.Attribute(ref, fc);
    // A member is written to a leaf, so a path that ends at a structure is passed over and the
    // next FC is tried.
    if (a == nullptr || !a->children.empty()) continue;
    in.target = ref;
    in.fc = fc;
    const std::string obj = path.substr(0, path.find('.'));
    model::ObjectReference q(fmt::format("{}/{}.{}.q", ldName, ln, obj));
    if (m.Attribute(q, fc) != nullptr) in.quality = q;
    return true;
  }
  why = fmt::format("no attribute {} to write", Quote(ref.String()));
  return false;
}

}  // namespace

std::vector<gooseInput> collectInputs(const scl::SCL& doc, const model::Model& m, const log::Logger& log) {
  std::vector<gooseInput> out;
  const scl::IED* self = findIED(doc, m.name);
  if (self == nullptr) return out;
  eachDevice(*self, [&](const scl::LDevice& ld) {
    const model::LogicalDevice* mld = nullptr;
    for (const auto& d : m.devices) {
      if (d->inst == ld.inst) mld = d.get();
    }
    if (mld == nullptr) return;
    auto node = [&](const scl::LN& ln, const std::string& name) {
      if (!ln.inputs) return;
      for (const scl::ExtRef& e : ln.inputs->extRefs) {
        if (!e.serviceType.empty() && e.serviceType != "GOOSE") continue;
        if (e.iedName.empty() || e.iedName == m.name) continue;
        source s = findSource(doc, e);
        gooseInput in;
        // findTarget runs only once the source is found, so why holds the first reason that
        // applies and the ExtRef is logged once.
        std::string why = s.why;
        if (why.empty() && findTarget(m, mld->name, name, e, in, why)) {
          in.sub = std::move(s.sub);
          in.member = s.member;
          out.push_back(std::move(in));
          continue;
        }
        log.Warn("goose input left out", {{"node", mld->name + "/" + name},
                                          {"intAddr", e.intAddr},
                                          {"why", why}});
      }
    };
    if (ld.ln0) node(*ld.ln0, "LLN0");
    for (const scl::LN& ln : ld.lns) node(ln, lnName(ln));
  });
  return out;
}

// The first input of a control block supplies its subscription and later ones add nothing. The
// order of first appearance fixes the index by which events are matched to inputs.
std::vector<goose::Subscription> InputRunner::Subscriptions(const std::vector<gooseInput>& inputs) {
  std::vector<goose::Subscription> subs;
  for (const auto& in : inputs) {
    bool known = false;
    for (const auto& s : subs) known = known || s.gocbRef == in.sub.gocbRef;
    if (!known) subs.push_back(in.sub);
  }
  return subs;
}

InputRunner::InputRunner(server::Server& s, std::vector<gooseInput> inputs, std::unique_ptr<goose::Subscriber> sub,
                         log::Logger log)
    : s_(s), inputs_(std::move(inputs)), sub_(std::move(sub)), log_(std::move(log)) {
  const auto subs = Subscriptions(inputs_);
  for (const auto& in : inputs_) {
    // The search ends because Subscriptions drew its list from these same inputs. subOf_ stays
    // parallel to inputs_.
    int k = 0;
    while (subs[static_cast<size_t>(k)].gocbRef != in.sub.gocbRef) ++k;
    subOf_.push_back(k);
  }
  // Started last: run reads subOf_, which has to be complete by then.
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

// The thread is joined before the members are destroyed, because run uses the subscriber, the
// inputs and the logger until it returns.
InputRunner::~InputRunner() {
  worker_.request_stop();
  sub_->Close();
  worker_.join();
}

void InputRunner::run(std::stop_token st) {
  constexpr model::Quality kGood{0};
  constexpr model::Quality kInvalid{2};  // validity invalid
  // The state last written per subscription: a retransmission writes nothing.
  std::vector<std::optional<uint32_t>> applied(Subscriptions(inputs_).size());
  while (auto ev = sub_->Next(st)) {
    if (ev->subscription < 0 || static_cast<size_t>(ev->subscription) >= applied.size()) continue;
    auto& last = applied[static_cast<size_t>(ev->subscription)];
    if (ev->kind == goose::Event::Kind::Stale) {
      // Forgetting the state makes the next frame count as new even when its stNum is unchanged,
      // so its values are written and the quality turns good again.
      last.reset();
      s_.Update([&](server::Tx& tx) {
        for (size_t i = 0; i < inputs_.size(); ++i) {
          if (subOf_[i] == ev->subscription && !inputs_[i].quality.Empty()) {
            tx.SetQuality(inputs_[i].quality, inputs_[i].fc, kInvalid);
          }
        }
      });
      log_.Warn("goose input stale", {{"gocb", Quote(ev->frame->pdu.gocbRef)}});
      continue;
    }
    if (ev->kind != goose::Event::Kind::Frame) continue;
    const goose::Pdu& pdu = ev->frame->pdu;
    // stNum 7 after 7 is a retransmission and is skipped, 8 is a new state. A frame flagged as
    // resumed is applied whatever its number.
    if (last && *last == pdu.stNum && !ev->resumed) continue;
    last = pdu.stNum;
    // One update per frame, so the members of one state are written together.
    s_.Update([&](server::Tx& tx) {
      for (size_t i = 0; i < inputs_.size(); ++i) {
        const gooseInput& in = inputs_[i];
        // An input whose index lies beyond the members received keeps its value and quality.
        if (subOf_[i] != ev->subscription || in.member >= pdu.allData.size()) continue;
        const mms::Value* cur = tx.Get(in.target, in.fc);
        const mms::Value& v = pdu.allData[in.member];
        // A value of another type would break the model's typing.
        if (cur == nullptr || cur->Type() != v.Type()) continue;
        tx.Set(in.target, in.fc, v.Clone());
        if (!in.quality.Empty()) tx.SetQuality(in.quality, in.fc, kGood);
      }
    });
  }
}

}  // namespace ostreld
