#include "mms/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::mms {

std::string_view ErrorClassName(uint8_t cls) {
  static constexpr std::array<std::string_view, 13> names = {
      "vmd-state", "application-reference", "definition", "resource", "service",
      "service-preempt", "time-resolution", "access", "initiate", "conclude",
      "cancel", "file", "others",
  };
  return cls < names.size() ? names[cls] : "unknown";
}

std::string RejectReasonName(uint8_t category, uint8_t code) {
  if (category == RejectConfirmedRequestPDU) {
    switch (code) {
      case 0: return "other";
      case 1: return "unrecognized-service";
      case 2: return "unrecognized-modifier";
      case 3: return "invalid-invokeID";
      case 4: return "invalid-argument";
      case 5: return "invalid-modifier";
      case 6: return "max-serv-outstanding-exceeded";
      case 8: return "max-recursion-exceeded";
      case 9: return "value-out-of-range";
      default: break;
    }
  }
  return fmt::format("reject category {} code {}", category, code);
}

std::string ServiceError::Text() const {
  std::string_view kind = rejected ? "reject" : "error";
  if (detail.empty()) return fmt::format("mms: service {}: {}({})", kind, ErrorClassName(cls), code);
  return fmt::format("mms: service {}: {}({}): {}", kind, ErrorClassName(cls), code, detail);
}

Error ToError(const ServiceError& e) { return Error::WithPayload(e.Text(), e); }

}  // namespace ostrel::mms
