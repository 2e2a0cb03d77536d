/*
 * Keeps one IED's active setting groups in a small text file. Restore copies the groups that fit
 * into the model before it is served, and Changed records a switch and writes all known groups
 * anew. Both work on the same map under one mutex.
 */
#include "ostreld/sgstate.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostreld {

using namespace ostrel;

sgState::sgState(const std::string& dir, const std::string& ied, log::Logger log) : log_(std::move(log)) {
  std::string name = ied;
  for (char& c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  path_ = dir + "/" + name + ".sg";
}

void sgState::Restore(model::Model& m) {
  std::ifstream in(path_);
  if (!in) return;
  std::lock_guard lk(mu_);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line) && lineNo < 10'000) {
    ++lineNo;
    std::istringstream fields(line);
    std::string device;
    unsigned sg = 0;
    model::LogicalNode* lln0 = nullptr;
    if (fields >> device >> sg) {
      for (auto& ld : m.devices) {
        if (ld->name == device) lln0 = ld->Node("LLN0");
      }
    }
    // A line that did not parse or names an unknown device leaves lln0 null. With 4 groups, 1 to 4
    // pass; the check precedes the narrowing casts.
    if (lln0 == nullptr || !lln0->settingControl || sg < 1 || sg > lln0->settingControl->numOfSGs) {
      log_.Warn("setting group state passed over", {{"file", path_}, {"line", lineNo}, {"text", line}});
      continue;
    }
    lln0->settingControl->actSG = static_cast<uint8_t>(sg);
    // Remembered here too, since Changed writes the whole map and would otherwise drop devices
    // that have not switched since the start.
    groups_[device] = static_cast<uint8_t>(sg);
    log_.Info("setting group restored", {{"ld", device}, {"sg", sg}});
  }
}

void sgState::Changed(const std::string& device, uint8_t sg) {
  std::lock_guard lk(mu_);
  groups_[device] = sg;
  std::string text;
  for (const auto& [d, g] : groups_) text += fmt::format("{} {}\n", d, g);
  const std::string tmp = path_ + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closes even after a failed write; buffered data may fail only here, and the rename must not
  // follow then.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) log_.Error("save setting group state", {{"file", path_}, {"err", std::strerror(errno)}});
}

}  // namespace ostreld
