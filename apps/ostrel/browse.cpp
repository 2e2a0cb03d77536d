/*
 * Shows the device model as a tree that is flattened for drawing: load retrieves the model and
 * builds nodes inside a command, update installs them as roots, and rebuild walks them into
 * visible, the list that the cursor, clicks and drawing index. Whatever changes roots, an expanded
 * flag or the filter has to call rebuild before the next draw. Reads run as commands that carry
 * their row along, and update writes the answer into that row. Auto-refresh is a chain of ticks,
 * each starting the next, with a generation number that lets old chains die out.
 */
#include "ostrel/browse.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "ostrel/dialogs.hpp"
#include "ostrel/styles.hpp"
#include "tui/ansi.hpp"
#include "tui/style.hpp"

namespace ostrel::explorer {

using namespace std::chrono_literals;

namespace {

// Changes ASCII letters and leaves other bytes alone, so UTF-8 text stays intact; letters such as
// Ä still match by exact case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects text that is already lower-cased. Logical devices and nodes have an empty refLower and
// so match by their label.
bool matchesSelf(const node& n, std::string_view lowerText) {
  return n.refLower.find(lowerText) != std::string::npos || n.plainLower.find(lowerText) != std::string::npos;
}

// label carries style sequences for drawing, while plain is kept for the filter, which would
// otherwise search inside those sequences.
nodePtr newNode(std::string label, std::string plain, int depth) {
  auto n = std::make_shared<node>();
  n->label = std::move(label);
  n->plainLower = lower(plain);
  n->depth = depth;
  return n;
}

bool writableFC(model::FC fc) {
  using model::FC;
  return fc == FC::SP || fc == FC::SE || fc == FC::SV || fc == FC::CF || fc == FC::DC;
}

// Appends the rows below n when the walk enters it; returns whether n is
// shown. With a filter, a row stays when it or a descendant matches (the
// row is added first and taken back when nothing below it matched).
bool walk(const nodePtr& n, const std::string& lowerFilter, std::vector<nodePtr>& out) {
  if (lowerFilter.empty()) {
    out.push_back(n);
    // Without a filter the walk stops at collapsed rows; with one, the code below ignores the
    // expansion state so that matches in collapsed branches are found.
    if (n->expanded) {
      for (const auto& c : n->children) walk(c, lowerFilter, out);
    }
    return true;
  }
  size_t at = out.size();
  out.push_back(n);
  bool any = false;
  // The walk has to run for each child even after a match, because it also appends the child's
  // rows. A short-circuiting || would lose the siblings that follow the first match.
  for (const auto& c : n->children) any |= walk(c, lowerFilter, out);
  if (any || matchesSelf(*n, lowerFilter)) return true;
  // Children without a match have already taken their own rows back, so this removes n alone.
  out.resize(at);
  return false;
}

// The lines of s wrapped at width, each indented by two blanks.
std::string indented(std::string_view s, int width) {
  std::string wrapped = tui::Wrap(s, std::max(1, width - 2));
  std::string out;
  for (auto line : tui::SplitLines(wrapped)) {
    // Each line begins with two blanks, so out is empty just before the first line, even when that
    // line has no text.
    if (!out.empty()) out += '\n';
    out.append("  ").append(line);
  }
  return out;
}

bool isOneCharacter(std::string_view s) {
  if (s.empty()) return false;
  // Tells typed characters from named keys: the first character has to span the whole name. "é"
  // passes with its two bytes, "up" fails because its first character covers one byte of two.
  Rune r = DecodeRune(s, 0);
  return r.cp >= 0x20 && r.len == static_cast<int>(s.size());
}

}  // namespace

nodePtr buildDA(const model::ObjectReference& ref, const model::DataAttribute& attr, int depth) {
  std::string fcText = "[" + model::String(attr.fc) + "]";
  std::string kindName = mms::String(attr.kind);
  auto n = newNode(attr.name + " " + dimStyle.Render(fcText) + " " + dimStyle.Render(kindName),
                   attr.name + " " + fcText + " " + kindName, depth);
  n->ref = ref;
  n->refLower = lower(ref.String());
  n->fc = attr.fc;
  n->kind = attr.kind;
  n->bits = attr.value.BitLen();
  // An attribute with children is a branch to expand; reads and writes are offered on the leaves.
  n->readable = attr.children.empty();
  n->writable = n->readable && writableFC(attr.fc);
  n->children.reserve(attr.children.size());
  for (const auto& c : attr.children) n->children.push_back(buildDA(ref.Child(c.name), c, depth + 1));
  return n;
}

nodePtr buildDO(const model::ObjectReference& ref, const model::DataObject& obj, int depth) {
  // label and plain grow side by side, so that the filter finds what the row shows.
  std::string label = "DO " + obj.name;
  std::string plain = label;
  if (!obj.cdc.empty()) {
    label += " " + dimStyle.Render("(" + obj.cdc + ")");
    plain += " (" + obj.cdc + ")";
  }
  bool controllable = false;
  // One CO entry among the object's constraints is enough to mark the row as controllable.
  for (model::FC fc : obj.FCs()) controllable |= fc == model::FC::CO;
  if (controllable) {
    label += " " + accentStyle.Render("⚡");
    plain += " ⚡";
  }
  auto n = newNode(std::move(label), std::move(plain), depth);
  n->ref = ref;
  n->refLower = lower(ref.String());
  n->controllable = controllable;
  n->children.reserve(obj.attributes.size() + obj.objects.size());
  for (const auto& a : obj.attributes) n->children.push_back(buildDA(ref.Child(a.name), a, depth + 1));
  for (const auto& o : obj.objects) n->children.push_back(buildDO(ref.Child(o->name), *o, depth + 1));
  return n;
}

// Runs inside the load command, away from the UI thread, so it may touch nothing but the model and
// the nodes it creates.
std::vector<nodePtr> buildTree(const model::Model& m) {
  std::vector<nodePtr> roots;
  roots.reserve(m.devices.size());
  for (const auto& ld : m.devices) {
    auto d = newNode("LD " + ld->name, "LD " + ld->name, 0);
    d->expanded = true;
    for (const auto& ln : ld->nodes) {
      auto l = newNode("LN " + ln->name, "LN " + ln->name, 1);
      for (const auto& obj : ln->objects) {
        // Joins the names in the form device/node.object: LD0, GGIO1 and SPCSO1 give
        // LD0/GGIO1.SPCSO1. Deeper references are derived from this one with Child.
        l->children.push_back(
            buildDO(model::ObjectReference(ld->name + "/" + ln->name + "." + obj->name), *obj, 2));
      }
      d->children.push_back(std::move(l));
    }
    roots.push_back(std::move(d));
  }
  return roots;
}

bool nodeMatches(const node& n, std::string_view text) {
  const std::string t = lower(text);
  if (matchesSelf(n, t)) return true;
  return std::any_of(n.children.begin(), n.children.end(), [&](const nodePtr& c) { return nodeMatches(*c, t); });
}

std::string shortValue(const std::string& v) {
  if (v.size() <= 16) return v;
  // Counted in bytes. If a two-byte character fills bytes 14 and 15, the cut moves from 15 to 14
  // and the character is left out whole.
  size_t cut = 15;
  // Back off to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return v.substr(0, cut) + "…";
}

// Named keys are not claimed: enter, esc and backspace still arrive through the shell's fallback
// to update, while tab switches the panel even during typing.
bool browsePanel::ownsKey(const std::string& name) const { return filtering && isOneCharacter(name); }

// Two fifths of the width, at least 28 columns, but leaving 20 for the details: 100 gives 40, and
// 64 gives 28 instead of 25. click and view both use it, so the clickable area matches the drawn
// pane.
int browsePanel::treeWidth(int w) { return std::min(std::max(2 * w / 5, 28), w - 20); }

node* browsePanel::selected() const {
  if (cursor < 0 || cursor >= static_cast<int>(visible.size())) return nullptr;
  return visible[static_cast<size_t>(cursor)].get();
}

void browsePanel::rebuild() {
  visible.clear();
  const std::string f = lower(filter);
  for (const auto& r : roots) walk(r, f, visible);
  // The cursor keeps its index, not its row, so another row may be selected after a rebuild. For
  // an empty list the first step gives -1 and the second brings it back to 0.
  cursor = std::min(cursor, static_cast<int>(visible.size()) - 1);
  cursor = std::max(cursor, 0);
}

tui::Cmd browsePanel::load(app& a) {
  a.status = "retrieving model...";
  a.statusKind = kStatusInfo;
  if (!a.cl) return nullptr;
  // The tree is built in the command as well, so a large model does not hold up the screen; the
  // panel sees it when update receives the message.
  return tui::ContextCmd(30s, [cl = a.cl](const Context& ctx) -> modelLoadedMsg {
    auto m = cl->RetrieveModel(ctx);
    if (!m) return modelLoadedMsg{{}, m.error()};
    return modelLoadedMsg{buildTree(**m), std::nullopt};
  });
}

tui::Cmd browsePanel::read(app& a, const nodePtr& n) const {
  if (!a.cl || !n) return nullptr;
  // The command reads only the reference and FC copied here; the row
  // itself travels back untouched in the result.
  return tui::ContextCmd(5s, [cl = a.cl, n, ref = n->ref, fc = n->fc](const Context& ctx) -> valueMsg {
    auto v = cl->Read(ctx, ref, fc);
    // An error carries the row too, so that update can show it in place of the value.
    if (!v) return valueMsg{n, "", v.error()};
    return valueMsg{n, v->String(), std::nullopt};
  });
}

// Copies the generation at the time of the call. One message comes from each call, so the chain
// goes on only if update answers it with another tick().
tui::Cmd browsePanel::tick() const {
  return tui::Tick(1s, [gen = autoGen] { return autoTickMsg{gen}; });
}

tui::Cmd browsePanel::update(app& a, const tui::Msg& msg) {
  if (const auto* v = tui::MsgAs<valueMsg>(msg)) {
    if (!v->target) return nullptr;
    if (v->err) {
      // The row may belong to a tree that was replaced in the meantime; the shared pointer keeps
      // it valid, and the text is then simply not shown.
      v->target->value = v->err->Text();
      v->target->valErr = true;
    } else {
      v->target->value = v->text;
      v->target->valErr = false;
    }
    return nullptr;
  }
  if (const auto* m = tui::MsgAs<modelLoadedMsg>(msg)) {
    if (m->err) {
      a.status = "model load failed: " + m->err->Text();
      a.statusKind = kStatusErr;
      return nullptr;
    }
    // The rows are new objects, so values read earlier and the expansion state are gone after a
    // reload.
    roots = m->roots;
    rebuild();
    a.status = fmt::format("model loaded: {} logical devices", roots.size());
    a.statusKind = kStatusOK;
    return nullptr;
  }
  if (const auto* t = tui::MsgAs<autoTickMsg>(msg)) {
    // Switching auto-refresh off and on within a second leaves an old tick under way. If it
    // carries generation 1 and autoGen is now 3, it ends here and just one chain continues.
    if (!autoOn || t->gen != autoGen) return nullptr;
    tui::Cmd r;
    if (cursor >= 0 && cursor < static_cast<int>(visible.size()) && visible[static_cast<size_t>(cursor)]->readable)
      r = read(a, visible[static_cast<size_t>(cursor)]);
    // The next tick is requested even when the selected row cannot be read, so refreshing resumes
    // once the cursor reaches one that can.
    return tui::Batch({r, tick()});
  }
  if (const auto* k = tui::MsgAs<tui::KeyMsg>(msg)) return key(a, *k);
  return nullptr;
}

tui::Cmd browsePanel::activate(app& a) {
  node* n = selected();
  if (n == nullptr) return nullptr;
  // Branches toggle and leaves are read. While a filter is set the flag still changes, but the
  // rows stay the same until the filter is cleared.
  if (!n->children.empty()) {
    n->expanded = !n->expanded;
    rebuild();
    return nullptr;
  }
  if (n->readable) return read(a, visible[static_cast<size_t>(cursor)]);
  return nullptr;
}

tui::Cmd browsePanel::key(app& a, const tui::KeyMsg& k) {
  const std::string name = k.String();
  // While typing, keys that are neither editing keys nor single characters do nothing. Enter and
  // esc both keep the text; it is cleared with backspace.
  if (filtering) {
    if (name == "enter" || name == "esc") {
      filtering = false;
    } else if (name == "backspace") {
      if (!filter.empty()) {
        // Drop the last character, not just its last byte.
        size_t cut = filter.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(filter[cut]) & 0xC0) == 0x80) --cut;
        filter.resize(cut);
      }
      rebuild();
    } else if (isOneCharacter(name)) {
      filter += name;
      rebuild();
    }
    return nullptr;
  }
  // This is -1 for an empty list, which is why the moves below also clamp at 0.
  const int last = static_cast<int>(visible.size()) - 1;
  if (name == "up" || name == "k") {
    cursor = std::max(cursor - 1, 0);
  } else if (name == "down" || name == "j") {
    cursor = std::max(std::min(cursor + 1, last), 0);
  } else if (name == "home" || name == "g") {
    cursor = 0;
  } else if (name == "end" || name == "G") {
    cursor = std::max(last, 0);
  } else if (name == "left" || name == "h") {
    if (node* n = selected(); n != nullptr && n->expanded) n->expanded = false;
    rebuild();
  } else if (name == "enter" || name == "right" || name == "l" || name == " ") {
    return activate(a);
  } else if (name == "r") {
    if (node* n = selected(); n != nullptr && n->readable) return read(a, visible[static_cast<size_t>(cursor)]);
  } else if (name == "w") {
    if (node* n = selected(); n != nullptr && n->writable) {
      a.dialog = newWriteDialog(visible[static_cast<size_t>(cursor)]);
    } else {
      a.status = "not a writable attribute";
      a.statusKind = kStatusErr;
    }
  } else if (name == "o") {
    if (node* n = selected(); n != nullptr && n->controllable) {
      // The dialog is set before the command is returned, so it is already open when the command's
      // result arrives.
      a.dialog = newControlDialog(n->ref);
      return controlInfoCmd(a.cl, n->ref);
    } else {
      a.status = "not a controllable object";
      a.statusKind = kStatusErr;
    }
  } else if (name == "a") {
    autoOn = !autoOn;
    // Counted up on switching off as well, so that a tick still under way no longer matches.
    ++autoGen;
    if (autoOn) {
      a.status = "auto-refresh on";
      a.statusKind = kStatusOK;
      return tick();
    }
    a.status = "auto-refresh off";
    a.statusKind = kStatusInfo;
  } else if (name == "/") {
    filtering = true;
  }
  return nullptr;
}

tui::Cmd browsePanel::click(app& a, int x, int y) {
  if (x >= treeWidth(a.w)) return nullptr;
  // The first tree row is drawn at y = 1: with top = 10, a click at y = 3 selects row 12. The
  // cursor has to be set before activate, which works on the selected row.
  int index = top + y - 1;
  if (index < 0 || index >= static_cast<int>(visible.size())) return nullptr;
  cursor = index;
  return activate(a);
}

// Moves the cursor and not the scroll position; view scrolls when the cursor leaves the window.
tui::Cmd browsePanel::wheel(app&, bool up) {
  const int last = static_cast<int>(visible.size()) - 1;
  cursor = up ? std::max(cursor - 1, 0) : std::max(std::min(cursor + 1, last), 0);
  return nullptr;
}

std::string browsePanel::row(const node& n, int width, bool sel) const {
  std::string line(static_cast<size_t>(2 * n.depth), ' ');
  // Leaves get two blanks in place of the arrow, so labels of the same depth line up.
  if (n.children.empty())
    line += "  ";
  else
    line += n.expanded ? "▾ " : "▸ ";
  line += n.label;
  if (!n.value.empty()) line += "  = " + (n.valErr ? errStyle : okStyle).Render(shortValue(n.value));
  line = tui::Truncate(line, width);
  if (sel) {
    // Filled up to the pane's width so that the selection style covers the whole row.
    line.append(static_cast<size_t>(std::max(0, width - tui::LineWidth(line))), ' ');
    line = selStyle.Render(line);
  }
  return line;
}

std::string browsePanel::detail(int width) const {
  const node* n = selected();
  if (n == nullptr) return dimStyle.Render("no selection");
  const int w = std::max(width, 8);
  std::string out = headStyle.Render("Reference") + "\n" + indented(n->ref.String(), w) + "\n\n";
  // Devices, nodes and data objects keep FC::None, so this part appears for attributes.
  if (n->fc != model::FC::None) {
    out += headStyle.Render("FC") + "  " + model::String(n->fc) + "    " + headStyle.Render("Type") + "  " +
           mms::String(n->kind) + "\n\n";
  }
  if (n->readable) {
    out += headStyle.Render("Value") + "\n";
    if (n->value.empty())
      out += "  " + dimStyle.Render("(press r to read)");
    else
      out += (n->valErr ? errStyle : okStyle).Render(indented(n->value, w));
    out += "\n\n";
  }
  std::vector<std::string> actions;
  if (n->readable) actions.emplace_back("r read");
  if (n->writable) actions.emplace_back("w write");
  if (n->controllable) actions.emplace_back("o operate");
  if (!n->children.empty()) actions.emplace_back("enter expand");
  if (!actions.empty()) out += dimStyle.Render("actions: " + fmt::format("{}", fmt::join(actions, " · ")));
  if (autoOn) out += "\n\n" + okStyle.Render("● auto-refresh");
  return out;
}

std::string browsePanel::view(app&, rect r) {
  const int T = treeWidth(r.w);
  const int D = r.w - T;
  // Of the three rows taken off, one is the hint line and two go to the pane's frame: a height of
  // 20 shows 17 tree rows.
  const int R = std::max(r.h - 3, 1);
  // Scrolls just far enough to keep the cursor in view: with R = 17 and top = 0, cursor 17 moves
  // top to 1. The result is stored because click needs the position that was drawn last.
  if (cursor < top) top = cursor;
  if (cursor >= top + R) top = cursor - R + 1;
  top = std::max(top, 0);

  const int rowW = std::max(T - 2, 1);
  std::string rows;
  const int end = std::min(top + R, static_cast<int>(visible.size()));
  for (int i = top; i < end; ++i) {
    if (i > top) rows += '\n';
    rows += row(*visible[static_cast<size_t>(i)], rowW, i == cursor);
  }
  std::string tree = paneStyle.Width(rowW).Height(R).Render(rows);
  // One column more is taken off than for the tree, for the blank between the panes. A width of
  // 100 gives T = 40 and D = 60, so the panes are set to 38 and 57 and the details wrap at 55.
  std::string det = paneStyle.Width(std::max(D - 3, 1)).Height(R).Render(detail(D - 5));

  std::string hint;
  if (filtering)
    hint = accentStyle.Render("filter: " + filter + "▏  (enter/esc to finish)");
  else if (!filter.empty())
    hint = dimStyle.Render("filter: " + filter + "  (/ to edit)");
  else
    hint = faintStyle.Render("↑↓ move · enter expand/read · r read · w write · o operate · a auto · / filter");
  return tui::JoinHorizontal(tui::Top, {tree, " ", det}) + "\n" + hint;
}

}  // namespace ostrel::explorer
