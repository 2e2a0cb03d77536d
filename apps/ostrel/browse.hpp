// The Browse tab: the device's data model as a tree of logical devices,
// logical nodes, data objects and data attributes, with reads on demand or
// every second, a filter, and the write and operate dialogs for the
// selected row.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/fc.hpp"
#include "model/nodes.hpp"
#include "model/reference.hpp"
#include "ostrel/app.hpp"
#include "value/value.hpp"

namespace ostrel::explorer {

// One row of the tree. Owned by the panel (through shared pointers, so that
// a read result can carry its row back even after the tree was replaced);
// read and changed on the UI thread only.
struct node {
  std::string label;  // styled text of the row
  int depth = 0;      // 0 logical device, 1 logical node, 2... objects and attributes
  model::ObjectReference ref;  // empty for logical devices and nodes
  model::FC fc = model::FC::None;
  mms::Type kind = mms::Type::None;
  uint32_t bits = 0;          // bit strings: the length the device gave; 0 unknown
  bool readable = false;      // an attribute without children
  bool writable = false;      // readable, under SP, SE, SV, CF or DC
  bool controllable = false;  // a data object with a CO attribute, at any depth
  bool expanded = false;
  std::vector<std::shared_ptr<node>> children;
  std::string value;  // last read: the value's text or the error text
  bool valErr = false;
  // The label without styles and the reference, lower-cased, for the filter.
  std::string plainLower;
  std::string refLower;
};
using nodePtr = std::shared_ptr<node>;

// Result of the model retrieval.
struct modelLoadedMsg {
  std::vector<nodePtr> roots;
  std::optional<Error> err;
};

// Result of one read, for the row it was made for.
struct valueMsg {
  nodePtr target;
  std::string text;
  std::optional<Error> err;
};

// One tick of the auto-refresh timer chain of generation gen.
struct autoTickMsg {
  int gen = 0;
};

// The tree of a model, in model order; logical devices expanded.
std::vector<nodePtr> buildTree(const model::Model& m);
nodePtr buildDO(const model::ObjectReference& ref, const model::DataObject& obj, int depth);
nodePtr buildDA(const model::ObjectReference& ref, const model::DataAttribute& attr, int depth);
// True when the reference or the label (without styles) contains text,
// ignoring case, or when a descendant does.
bool nodeMatches(const node& n, std::string_view text);
// A value as shown in the tree: its first 15 bytes and "…" when it is
// longer than 16 bytes (never cutting a UTF-8 character in two).
std::string shortValue(const std::string& v);

class browsePanel : public panel {
 public:
  tui::Cmd click(app& a, int x, int y) override;
  tui::Cmd load(app& a) override;
  std::string title() const override { return "Browse"; }
  tui::Cmd update(app& a, const tui::Msg& msg) override;
  std::string view(app& a, rect r) override;
  tui::Cmd wheel(app& a, bool up) override;
  // While the filter is being typed, every printable key is the filter's
  // ("q", "R", "?", the digits and the brackets among them).
  bool ownsKey(const std::string& name) const override;

  // visible from roots, the expansion state and the filter; cursor clamped.
  void rebuild();
  tui::Cmd key(app& a, const tui::KeyMsg& k);
  // The timer of the current generation: autoTickMsg after one second.
  tui::Cmd tick() const;
  // The detail pane's text for the selected row, wrapped at max(width, 8).
  std::string detail(int width) const;
  // The read command for a row.
  tui::Cmd read(app& a, const nodePtr& n) const;
  // The selected row, or null.
  node* selected() const;
  // Columns of the tree pane in a content area w columns wide.
  static int treeWidth(int w);

  std::vector<nodePtr> roots;
  std::vector<nodePtr> visible;
  int cursor = 0;
  int top = 0;
  bool filtering = false;
  std::string filter;
  bool autoOn = false;  // auto-refresh
  int autoGen = 0;

 private:
  tui::Cmd activate(app& a);
  std::string row(const node& n, int width, bool sel) const;
};

}  // namespace ostrel::explorer
