#include "client/router.hpp"

namespace ostrel::client::detail {

void reportRouter::dispatch(const mms::InformationReport& ir) {
  const auto& vars = ir.variableAccessSpecification.listOfVariable;
  const bool lae = !vars.empty() && vars[0] && vars[0]->domain.empty() && vars[0]->item == "LastApplError";
  std::shared_ptr<const handler> reports;
  std::vector<std::shared_ptr<handler>> taps;
  {
    std::lock_guard lk(mu_);
    if (lae) {
      // A report of LastApplError alone comes with a refused command; with
      // the Oper it is a negative termination, which its watch takes.
      std::vector<mms::Value> values;
      (void)ir.listOfAccessResult.DecodeTo(values);
      if (vars.size() == 1 && !values.empty() && values[0].Len() >= 5) {
        const mms::Value& v = values[0];
        last_ = lastApplError{v.Index(0).Text(), static_cast<model::AddCause>(static_cast<uint8_t>(v.Index(4).Int64())),
                              static_cast<uint8_t>(v.Index(3).Int64())};
        ++count_;
      }
    }
    reports = reports_;
    std::erase_if(taps_, [&](const std::weak_ptr<handler>& w) {
      auto t = w.lock();
      if (t) taps.push_back(std::move(t));
      return !t;
    });
  }
  for (const auto& t : taps) (*t)(ir);
  if (reports) (*reports)(ir);
}

void reportRouter::setReports(handler h) {
  auto p = h ? std::make_shared<const handler>(std::move(h)) : nullptr;
  std::lock_guard lk(mu_);
  reports_ = std::move(p);
}

std::shared_ptr<reportRouter::handler> reportRouter::tap(handler h) {
  auto p = std::make_shared<handler>(std::move(h));
  std::lock_guard lk(mu_);
  taps_.push_back(p);
  return p;
}

uint64_t reportRouter::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

std::optional<lastApplError> reportRouter::since(uint64_t seen) const {
  std::lock_guard lk(mu_);
  if (count_ == seen) return std::nullopt;
  return last_;
}

}  // namespace ostrel::client::detail
