// The Datasets tab: the device's datasets (MMS named variable lists) and
// the members and values of the one read last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "client/dataset.hpp"
#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "ostrel/list.hpp"

namespace ostrel::explorer {

// Result of the discovery of datasets.
struct datasetsLoadedMsg {
  std::vector<model::ObjectReference> refs;
};

// Result of a dataset read.
struct datasetReadMsg {
  std::optional<client::DataSet> ds;
  std::optional<Error> err;
};

class datasetsPanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Datasets"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;

  // The read command for the selected dataset (none when the list is empty).
  tui::Cmd read(app& a);
  static int listWidth(int w);

  listbox list;
  std::vector<model::ObjectReference> refs;
  std::optional<client::DataSet> ds;  // read last
};

}  // namespace ostrel::explorer
