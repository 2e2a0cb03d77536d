// The GOOSE tab: the GOOSE streams on a network interface chosen on the
// tab, with each stream's state (ok, stale, anomaly), gocbRef, APPID,
// stNum/sqNum, time to live and last change, and the dataset values of the
// stream under the cursor, updated twice a second.
//
// The tab listens on raw Ethernet itself (a subscriber of its own); it
// does not use the MMS association. "i" edits the interface name (enter
// starts listening on it, escape leaves it as it was); while the field is
// open the tab owns every key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "goose/subscriber.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"
#include "tui/textinput.hpp"

namespace ostrel::explorer {

// The tab's refresh tick.
struct gooseTickMsg {
  const void* panel = nullptr;
};

class goosePanel : public panel {
 public:
  goosePanel();
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "GOOSE"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;
  bool ownsKey(const std::string& name) const override;
  bool takesInBackground(const tui::Msg& msg) const override;

  // Starts listening on iface (replacing any earlier subscriber).
  tui::Cmd listen(app& a, const std::string& iface);
  static int listWidth(int w);

  // Opens the subscriber of an interface: a raw socket on it, unless a
  // test puts a source of its own here.
  std::function<Result<std::unique_ptr<goose::Subscriber>>(const std::string&)> open;

  tui::TextInput input;
  bool editing = false;
  std::string iface;
  std::unique_ptr<goose::Subscriber> sub;
  std::vector<goose::StreamState> streams;  // as last polled
  listbox list;
  bool ticking = false;
};

}  // namespace ostrel::explorer
