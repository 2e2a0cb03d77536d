// The SetGroups tab: the device's setting-group control blocks, the
// numbers of the one selected, and the activation of a setting group.
//
// On this tab the digit keys 1 to 9 choose the setting group to activate
// (the panel owns them, ahead of the shell's tab switching by number);
// tab, shift+tab, "[" and "]" still switch tabs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "client/settinggroup.hpp"
#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"

namespace ostrel::explorer {

// Result of the discovery of setting-group control blocks.
struct sgcbsLoadedMsg {
  std::vector<model::ObjectReference> refs;
};

// Result of reading one setting-group control block.
struct sgLoadedMsg {
  std::shared_ptr<client::SettingGroup> sg;
  std::optional<Error> err;
};

// Result of activating a setting group: the block as read back from the
// device after the write (or as the write left the copy when the read
// fails), or the write's error.
struct sgActivatedMsg {
  int group = 0;
  std::shared_ptr<client::SettingGroup> sg;
  std::optional<Error> err;
};

class settingsPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "SetGroups"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;
  // The digits 1 to 9.
  bool ownsKey(const std::string& name) const override;

  // Reads the block under the cursor (none when the list is empty).
  tui::Cmd readSG(app& a);
  // Activates setting group n of the block read last; the block shown is
  // then read again, so that it shows the device's active group.
  tui::Cmd selectActive(app& a, int n);
  static int listWidth(int w);

  listbox list;
  std::vector<model::ObjectReference> refs;
  // Read last. Only the UI thread touches it; a selection works on a copy.
  std::shared_ptr<const client::SettingGroup> sg;
};

}  // namespace ostrel::explorer
