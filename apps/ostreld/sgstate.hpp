// The active setting groups of one IED kept across restarts (-state-dir):
// the file DIR/<IED>.sg holds one line per logical device, "<device>
// <group>", rewritten whole (a temporary file renamed over it) after every
// switch, so that a crash leaves the old or the new one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/log.hpp"
#include "model/nodes.hpp"

namespace ostreld {

class sgState {
 public:
  // The state of IED ied in directory dir (which must exist). Characters
  // of the name other than letters, digits, '-' and '_' become '_' in the
  // file's name.
  sgState(const std::string& dir, const std::string& ied, ostrel::log::Logger log);

  // Sets the active group of each device of m that the file names, and
  // that has a SettingControl with that group, as the SettingControl's
  // actSG (which the server starts with); the rest is left as it is. A file
  // that is missing leaves everything; one that cannot be read, or a line
  // that does not fit, is logged at warn level and passed over.
  void Restore(ostrel::model::Model& m);
  // Records that device now has group sg active and saves the file; a
  // failure is logged at error level. Any thread.
  void Changed(const std::string& device, uint8_t sg);

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  ostrel::log::Logger log_;
  std::mutex mu_;  // guards groups_ and the file
  std::map<std::string, uint8_t> groups_;
};

}  // namespace ostreld
