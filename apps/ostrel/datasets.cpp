/*
 * Shows the device's datasets on the left and the one read last on the right. Two round trips feed
 * it: load brings the references, and read brings the members and values of the selected dataset.
 * Both come back as messages to update, which alone changes refs and ds; view only draws them.
 */
#include "ostrel/datasets.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "model/fc.hpp"
#include "ostrel/names.hpp"
#include "ostrel/styles.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

int datasetsPanel::listWidth(int w) { return sidePaneWidth(w, 32); }

tui::Cmd datasetsPanel::load(app& a) {
  return loadObjectsCmd(a.cl, "datasets", &client::Client::DataSets,
                        [](std::vector<model::ObjectReference> refs) -> tui::Msg { return datasetsLoadedMsg{std::move(refs)}; });
}

tui::Cmd datasetsPanel::read(app& a) {
  const model::ObjectReference* sel = selectedRef(list, refs);
  if (sel == nullptr || !a.cl) return nullptr;
  // The command holds its own handle to the client and a copy of the reference, so it depends
  // neither on the panel's list nor on a.cl staying as they are while it runs.
  return tui::ContextCmd(8s, [cl = a.cl, ref = *sel](const Context& ctx) {
    auto d = cl->ReadDataSet(ctx, ref);
    // Exactly one of the two members is set: the error here, the dataset below.
    if (!d) return datasetReadMsg{std::nullopt, d.error()};
    return datasetReadMsg{std::move(*d), std::nullopt};
  });
}

tui::Cmd datasetsPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<datasetsLoadedMsg>(msg)) {
    refs = m->refs;
    a.status = fmt::format("{} datasets", refs.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<datasetReadMsg>(msg)) {
    // A failed read leaves ds alone, so the dataset read before stays on display while the status
    // line tells of the failure.
    if (m->err || !m->ds) {
      a.status = "read dataset: " + (m->err ? m->err->Text() : std::string("no result"));
      a.statusKind = kStatusErr;
      return nullptr;
    }
    ds = m->ds;
    a.status = fmt::format("{}: {} members", ds->ref.String(), ds->members.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (moveKey(list, name, static_cast<int>(refs.size()))) return nullptr;
  if (name == "enter" || name == "r") return read(a);
  return nullptr;
}

tui::Cmd datasetsPanel::click(app& a, int x, int y) {
  // The list width used here has to match the one view draws with, which is why both get it from
  // listWidth.
  return clickRef(list, refs, x, y, listWidth(a.w)) ? read(a) : nullptr;
}

tui::Cmd datasetsPanel::wheel(app&, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(refs.size()));
  return nullptr;
}

std::string datasetsPanel::view(app&, rect r) {
  const int L = listWidth(r.w);
  // One column is kept between the panes: with a width of 100 and a list of 32, the right pane
  // gets 67.
  const int right = r.w - L - 1;
  const int R = std::max(r.h - 3, 1);
  std::string left = refPane(list, refs, L, R);
  std::string text;
  if (ds) {
    text = headStyle.Render(ds->ref.String()) + "\n";
    for (const auto& m : ds->members) {
      // A member the device could not read is an error, not a value.
      const bool failed = !m.value.Present() || m.value.AccessError().has_value();
      // An access error is shown as the value's own text in the error style; "(no value)" stands
      // in only when there is no value to ask for its text.
      text += "\n" + m.ref.String() + " " + dimStyle.Render("[" + model::String(m.fc) + "]") + " = " +
              (failed ? errStyle : okStyle).Render(m.value.Present() ? m.value.String() : "(no value)");
    }
  } else {
    text = dimStyle.Render("select a dataset and press enter");
  }
  return twoPane(left, text, L, right, R) + "\n" + faintStyle.Render("↑↓ select · enter/r read dataset");
}

}  // namespace ostrel::explorer
