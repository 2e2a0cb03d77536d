/*
 * Lists setting-group control blocks on one tab, reads the block under the cursor and activates
 * one of its groups. Device access runs inside commands, whose results come back to update() as
 * messages; of the methods here only update() stores into refs and sg, and the others work from
 * what it stored last. Discovery leads to a read of the selected block, a cursor move leads to
 * another read, and a digit key leads to an activation with a read back.
 */
#include "ostrel/settings.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ostrel/names.hpp"
#include "ostrel/styles.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

namespace {

// Zero doubles as "not a group key": "7" gives 7, while "0", "10" and "tab" all give 0.
int digit(const std::string& name) {
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') return name[0] - '0';
  return 0;
}

}  // namespace

int settingsPanel::listWidth(int w) { return sidePaneWidth(w, 30); }

bool settingsPanel::ownsKey(const std::string& name) const { return digit(name) != 0; }

tui::Cmd settingsPanel::load(app& a) {
  return loadObjectsCmd(a.cl, "setting groups", &client::Client::SettingGroupControlBlocks,
                        [](std::vector<model::ObjectReference> refs) -> tui::Msg { return sgcbsLoadedMsg{std::move(refs)}; });
}

tui::Cmd settingsPanel::readSG(app& a) {
  const model::ObjectReference* sel = selectedRef(list, refs);
  if (sel == nullptr || !a.cl) return nullptr;
  // The command captures its own copy of the reference, because refs may be replaced by a later
  // discovery before it runs.
  return tui::ContextCmd(6s, [cl = a.cl, ref = *sel](const Context& ctx) {
    auto g = cl->SettingGroups(ctx, ref);
    if (!g) return sgLoadedMsg{nullptr, g.error()};
    return sgLoadedMsg{std::shared_ptr<client::SettingGroup>(std::move(*g)), std::nullopt};
  });
}

tui::Cmd settingsPanel::selectActive(app& a, int n) {
  if (!sg) return nullptr;
  // Checked against the block read last, without asking the device: with 4 groups, key 5 stops
  // here. The lower bound comes from update(), which drops a digit of 0.
  if (n > sg->numOfSG) {
    a.status = fmt::format("only {} setting groups", sg->numOfSG);
    a.statusKind = kStatusErr;
    return nullptr;
  }
  if (!a.cl) return nullptr;
  // The block image is not thread-safe and the UI keeps showing it: the
  // command writes through a copy of its own. The client handle keeps the
  // client that the copy refers to alive.
  return tui::ContextCmd(6s, [cl = a.cl, g = *sg, n](const Context& ctx) mutable -> sgActivatedMsg {
    if (auto st = g.SelectActiveSG(ctx, static_cast<uint8_t>(n)); !st) return {n, nullptr, st.error()};
    auto back = cl->SettingGroups(ctx, g.ref);
    // The write has already succeeded here, so a failed read back does not turn the activation
    // into an error.
    if (!back) return {n, std::make_shared<client::SettingGroup>(std::move(g)), std::nullopt};
    return {n, std::shared_ptr<client::SettingGroup>(std::move(*back)), std::nullopt};
  });
}

tui::Cmd settingsPanel::update(app& a, const tui::Msg& msg) {
  if (const auto* m = tui::MsgAs<sgcbsLoadedMsg>(msg)) {
    refs = m->refs;
    if (refs.empty()) {
      a.status = "no setting group control blocks";
      a.statusKind = kStatusInfo;
      return nullptr;
    }
    a.status = fmt::format("{} setting group control blocks", refs.size());
    a.statusKind = kStatusOK;
    return readSG(a);
  }
  if (const auto* m = tui::MsgAs<sgLoadedMsg>(msg)) {
    if (m->err || !m->sg) {
      a.status = "read SGCB: " + (m->err ? m->err->Text() : std::string("no result"));
      a.statusKind = kStatusErr;
      return nullptr;
    }
    sg = m->sg;
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<sgActivatedMsg>(msg)) {
    if (m->err) {
      a.status = "select active SG: " + m->err->Text();
      a.statusKind = kStatusErr;
      return nullptr;
    }
    a.status = fmt::format("active setting group = {}", m->group);
    a.statusKind = kStatusOK;
    // Unless the cursor moved to another block meanwhile.
    const model::ObjectReference* sel = selectedRef(list, refs);
    if (m->sg && sel != nullptr && *sel == m->sg->ref) sg = m->sg;
    return nullptr;
  }
  const auto* k = tui::MsgAs<tui::KeyMsg>(msg);
  if (k == nullptr) return nullptr;
  const std::string name = k->String();
  if (moveKey(list, name, static_cast<int>(refs.size()))) return readSG(a);
  // Reached only by keys that moveKey() did not take. Until a first block has been read there is
  // nothing to activate, and the digit is ignored.
  if (int d = digit(name); d != 0 && sg) return selectActive(a, d);
  return nullptr;
}

tui::Cmd settingsPanel::click(app& a, int x, int y) {
  return clickRef(list, refs, x, y, listWidth(a.w)) ? readSG(a) : nullptr;
}

tui::Cmd settingsPanel::wheel(app& a, bool up) {
  list.move(up ? -1 : 1, static_cast<int>(refs.size()));
  return readSG(a);
}

std::string settingsPanel::view(app&, rect r) {
  const int L = listWidth(r.w);
  const int right = r.w - L - 1;
  // Three rows are kept back from the panes, but at least one row is left: a height of 20 gives
  // 17, a height of 2 gives 1.
  const int R = std::max(r.h - 3, 1);
  std::string left = refPane(list, refs, L, R);
  std::string text;
  if (sg) {
    auto num = [](int v) { return okStyle.Render(fmt::format("{}", v)); };
    text = headStyle.Render(sg->ref.String()) + "\n\n" + "Number of groups : " + num(sg->numOfSG) + "\n" +
           "Active group     : " + num(sg->actSG) + "\n" + "Edit group       : " + num(sg->editSG) + "\n\n" +
           dimStyle.Render("press 1-9 to activate that setting group");
  } else {
    text = dimStyle.Render("select a setting group control block");
  }
  return twoPane(left, text, L, right, R) + "\n" +
         faintStyle.Render("↑↓ select block · 1-9 activate group · tab/[ ] switch tabs");
}

}  // namespace ostrel::explorer
