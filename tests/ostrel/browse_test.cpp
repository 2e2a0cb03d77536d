// The browse panel: tree building, filtering, keys, clicks, auto-refresh
// and drawing, driven through the shell without a device.
#include "ostrel/browse.hpp"

#include <gtest/gtest.h>

#include "ostrel/dialogs.hpp"
#include "ostrel/styles.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using model::FC;
using mms::Type;

model::DataAttribute attr(std::string name, FC fc, Type kind, std::vector<model::DataAttribute> children = {}) {
  model::DataAttribute a;
  a.name = std::move(name);
  a.fc = fc;
  a.kind = kind;
  a.children = std::move(children);
  return a;
}

std::unique_ptr<model::DataObject> object(std::string name, std::string cdc, std::vector<model::DataAttribute> attrs,
                                          std::vector<std::unique_ptr<model::DataObject>> subs = {}) {
  auto o = std::make_unique<model::DataObject>();
  o->name = std::move(name);
  o->cdc = std::move(cdc);
  o->attributes = std::move(attrs);
  o->objects = std::move(subs);
  return o;
}

// This attribute is what makes an object controllable in the tree, be it directly in the object or
// in one of its sub-objects.
model::DataAttribute oper() {
  return attr("Oper", FC::CO, Type::Structure, {attr("ctlVal", FC::CO, Type::Boolean)});
}

// LD1/GGIO1: Ind1 (SPS), Pos (DPC, controllable), Wrap (a CO attribute
// only in its sub-object Inner), odd attribute codes; LD1/LLN0.NamPlt;
// LD2/XCBR1.Pos.
std::unique_ptr<model::Model> testModel() {
  auto m = std::make_unique<model::Model>();
  auto ld1 = std::make_unique<model::LogicalDevice>();
  ld1->name = "LD1";
  auto ggio = std::make_unique<model::LogicalNode>();
  ggio->name = "GGIO1";
  ggio->objects.push_back(object("Ind1", "SPS", {attr("stVal", FC::ST, Type::Boolean), attr("q", FC::ST, Type::BitString)}));
  ggio->objects.push_back(object("Pos", "DPC", {oper(), attr("stVal", FC::ST, Type::Integer)}));
  // Built step by step because an initializer list would have to copy the unique pointers.
  std::vector<std::unique_ptr<model::DataObject>> subs;
  subs.push_back(object("Inner", "SPC", {oper()}));
  // The empty class leaves the label without parentheses. The codes 25 and 20 of the last
  // attribute have no names and must be shown as numbers.
  ggio->objects.push_back(object("Wrap", "",
                                 {attr("setMag", FC::SG, Type::Float32), attr("db", FC::CF, Type::Unsigned),
                                  attr("odd", static_cast<FC>(25), static_cast<Type>(20))},
                                 std::move(subs)));
  auto lln0 = std::make_unique<model::LogicalNode>();
  lln0->name = "LLN0";
  lln0->objects.push_back(object("NamPlt", "LPL", {attr("vendor", FC::DC, Type::VisibleString)}));
  ld1->nodes.push_back(std::move(ggio));
  ld1->nodes.push_back(std::move(lln0));
  auto ld2 = std::make_unique<model::LogicalDevice>();
  ld2->name = "LD2";
  auto xcbr = std::make_unique<model::LogicalNode>();
  xcbr->name = "XCBR1";
  xcbr->objects.push_back(object("Pos", "DPC", {attr("stVal", FC::ST, Type::Integer)}));
  ld2->nodes.push_back(std::move(xcbr));
  m->devices.push_back(std::move(ld1));
  m->devices.push_back(std::move(ld2));
  return m;
}

// One row as drawn, without styles: indentation, marker and label.
std::string rowText(const node& n) {
  // A row without children gets two blanks in place of the marker, so labels of the same depth
  // line up.
  std::string marker = n.children.empty() ? "  " : (n.expanded ? "▾ " : "▸ ");
  return std::string(static_cast<size_t>(2 * n.depth), ' ') + marker + Plain(n.label);
}

std::vector<std::string> visibleRows(const browsePanel& p) {
  std::vector<std::string> out;
  for (const auto& n : p.visible) out.push_back(rowText(*n));
  return out;
}

// Sets the flags only. The rows in visible do not change until the panel's rebuild runs.
void expandAll(const nodePtr& n) {
  n->expanded = true;
  for (const auto& c : n->children) expandAll(c);
}

struct Browse : ::testing::Test {
  std::unique_ptr<app> a = newApp("127.0.0.1:102", "", false);
  // Owned by the app; SetUp looks it up among the real panels that newApp creates.
  browsePanel* p = nullptr;

  void SetUp() override {
    p = dynamic_cast<browsePanel*>(a->panels[0].get());
    ASSERT_NE(p, nullptr);
    (void)a->Init();
    (void)a->Update(tui::WindowSizeMsg{120, 30});
    // The load command is checked but never run, so the idle client is not asked for anything. The
    // model arrives as a message on the way out of SetUp, as if the load had finished.
    tui::Cmd load = a->Update(connResultMsg{IdleClient(), "", std::nullopt});
    EXPECT_TRUE(load);
    EXPECT_EQ(a->status, "retrieving model...");
    (void)a->Update(modelLoadedMsg{buildTree(*testModel()), std::nullopt});
  }
  tui::Cmd Key(std::string_view k) { return a->Update(testing::Key(k)); }
  // Sends one key per byte, so it serves for ASCII text only. Inside the fixture this name also
  // hides the mms type of the same name.
  void Type(std::string_view text) {
    for (char c : text) (void)Key(std::string(1, c));
  }
  // Moves the cursor to the visible row whose reference is ref.
  void Select(const std::string& ref) {
    // Places the cursor directly, without keys or clicks. Only rows now visible are found, so
    // collapsed parts need ExpandAll first.
    for (size_t i = 0; i < p->visible.size(); ++i) {
      if (p->visible[i]->ref.String() == ref) {
        p->cursor = static_cast<int>(i);
        return;
      }
    }
    // Fails the test but returns only from this helper; the caller goes on with the old cursor.
    FAIL() << ref << " not visible";
  }
  void ExpandAll() {
    for (const auto& r : p->roots) expandAll(r);
    p->rebuild();
  }
  // Null when the filter leaves no rows.
  node* Sel() { return p->selected(); }
};

// ---- tree ----

TEST_F(Browse, TheTreeFollowsTheModel) {
  EXPECT_EQ(a->status, "model loaded: 2 logical devices");
  EXPECT_EQ(a->statusKind, 1);
  // After loading, the devices are open and the nodes below them closed, which makes five rows.
  // Other tests count on this start.
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{"▾ LD LD1", "  ▸ LN GGIO1", "  ▸ LN LLN0", "▾ LD LD2",
                                                        "  ▸ LN XCBR1"}));
  ExpandAll();
  // Within an object the attributes come before the sub-objects, so Inner is last in Wrap. The
  // sign for controllable is on Wrap too, though the attribute behind it is one level down; the
  // Pos of LD2 has no such attribute and no sign.
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{
                                 "▾ LD LD1",
                                 "  ▾ LN GGIO1",
                                 "    ▾ DO Ind1 (SPS)",
                                 "        stVal [ST] boolean",
                                 "        q [ST] bit-string",
                                 "    ▾ DO Pos (DPC) ⚡",
                                 "      ▾ Oper [CO] structure",
                                 "          ctlVal [CO] boolean",
                                 "        stVal [ST] integer",
                                 "    ▾ DO Wrap ⚡",
                                 "        setMag [SG] float32",
                                 "        db [CF] unsigned",
                                 "        odd [FC(25)] type(20)",
                                 "      ▾ DO Inner (SPC) ⚡",
                                 "        ▾ Oper [CO] structure",
                                 "            ctlVal [CO] boolean",
                                 "  ▾ LN LLN0",
                                 "    ▾ DO NamPlt (LPL)",
                                 "        vendor [DC] visible-string",
                                 "▾ LD LD2",
                                 "  ▾ LN XCBR1",
                                 "    ▾ DO Pos (DPC)",
                                 "        stVal [ST] integer",
                             }));
}

TEST_F(Browse, RowsKnowWhatCanBeDoneWithThem) {
  ExpandAll();
  struct Case {
    std::string ref;
    int depth;
    FC fc;
    bool readable, writable, controllable;
  };
  // Among these rows only attributes without children can be read, and of those only CF and DC can
  // be written. Control belongs to the object and not to its Oper attribute, so every Oper row has
  // all three flags off.
  const Case cases[] = {
      {"LD1/GGIO1.Ind1", 2, FC::None, false, false, false},
      {"LD1/GGIO1.Ind1.stVal", 3, FC::ST, true, false, false},
      {"LD1/GGIO1.Pos", 2, FC::None, false, false, true},
      {"LD1/GGIO1.Pos.Oper", 3, FC::CO, false, false, false},
      {"LD1/GGIO1.Pos.Oper.ctlVal", 4, FC::CO, true, false, false},
      {"LD1/GGIO1.Wrap", 2, FC::None, false, false, true},
      {"LD1/GGIO1.Wrap.setMag", 3, FC::SG, true, false, false},
      {"LD1/GGIO1.Wrap.db", 3, FC::CF, true, true, false},
      {"LD1/GGIO1.Wrap.Inner", 3, FC::None, false, false, true},
      {"LD1/GGIO1.Wrap.Inner.Oper.ctlVal", 5, FC::CO, true, false, false},
      {"LD1/LLN0.NamPlt.vendor", 3, FC::DC, true, true, false},
  };
  for (const auto& c : cases) {
    Select(c.ref);
    ASSERT_EQ(Sel()->ref.String(), c.ref);
    EXPECT_EQ(Sel()->depth, c.depth) << c.ref;
    EXPECT_EQ(Sel()->fc, c.fc) << c.ref;
    EXPECT_EQ(Sel()->readable, c.readable) << c.ref;
    EXPECT_EQ(Sel()->writable, c.writable) << c.ref;
    EXPECT_EQ(Sel()->controllable, c.controllable) << c.ref;
  }
  // Device and node rows carry no reference, so Select cannot be used to reach them.
  EXPECT_TRUE(p->visible[0]->ref.Empty());
  EXPECT_TRUE(p->visible[1]->ref.Empty());
}

TEST_F(Browse, LabelsCarryTheirStyles) {
  ExpandAll();
  Select("LD1/GGIO1.Pos");
  // Labels are stored with their escape sequences. Code that compares label text has to strip them
  // first, as the filter does.
  EXPECT_EQ(Sel()->label, "DO Pos " + dimStyle.Render("(DPC)") + " " + accentStyle.Render("⚡"));
  Select("LD1/GGIO1.Ind1.stVal");
  EXPECT_EQ(Sel()->label, "stVal " + dimStyle.Render("[ST]") + " " + dimStyle.Render("boolean"));
}

// ---- keys ----

TEST_F(Browse, CursorKeysStayWithinTheRows) {
  struct Step {
    std::string key;
    int cursor;
  };
  // The steps build on each other. With five rows the last index is 4, where "down" and "j" stay
  // put, just as "up" and "k" stay at 0.
  const Step steps[] = {{"up", 0}, {"k", 0}, {"down", 1}, {"j", 2},  {"end", 4}, {"down", 4},
                        {"j", 4},  {"home", 0}, {"G", 4},   {"g", 0}, {"j", 1}};
  for (const auto& s : steps) {
    EXPECT_FALSE(Key(s.key));
    EXPECT_EQ(p->cursor, s.cursor) << s.key;
  }
}

TEST_F(Browse, EnterTogglesAndLeftCollapses) {
  (void)Key("j");  // LN GGIO1
  // Each of the four keys toggles the row, so after an even number of them it is collapsed again
  // and the count is back at five.
  for (auto k : {"enter", "right", "l", " "}) {
    bool was = p->visible[1]->expanded;
    EXPECT_FALSE(Key(k));
    EXPECT_NE(p->visible[1]->expanded, was) << k;
  }
  EXPECT_EQ(p->visible.size(), 5u);
  (void)Key("enter");
  // GGIO1 adds its three objects, themselves still closed: 5 + 3 = 8.
  EXPECT_EQ(p->visible.size(), 8u);
  (void)Key("left");
  EXPECT_FALSE(p->visible[1]->expanded);
  (void)Key("h");  // already collapsed: stays so
  EXPECT_FALSE(p->visible[1]->expanded);
  EXPECT_EQ(p->visible.size(), 5u);
  (void)Key("home");
  (void)Key("h");
  // Collapsing the first device takes its two nodes away with it, which leaves three rows.
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{"▸ LD LD1", "▾ LD LD2", "  ▸ LN XCBR1"}));
}

TEST_F(Browse, ReadableRowsAreReadByEnterAndR) {
  ExpandAll();
  Select("LD1/GGIO1.Ind1.stVal");
  // A command stands for the read that would be sent; it is not run here.
  EXPECT_TRUE(Key("enter"));
  EXPECT_TRUE(Key("r"));
  EXPECT_TRUE(Key(" "));
  Select("LD1/GGIO1.Ind1");
  EXPECT_FALSE(Key("r"));
  // "r" only reads. Unlike Enter it must not toggle a row that has children.
  EXPECT_TRUE(p->visible[static_cast<size_t>(p->cursor)]->expanded);
}

TEST_F(Browse, WriteAndOperateOpenTheirDialogsOnlyWhereTheyApply) {
  ExpandAll();
  Select("LD1/GGIO1.Wrap.setMag");  // SG: readable, not writable here
  (void)Key("w");
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->status, "not a writable attribute");
  EXPECT_EQ(a->statusKind, 2);
  Select("LD1/GGIO1.Wrap.db");
  (void)Key("o");
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->status, "not a controllable object");

  (void)Key("w");
  auto* wd = dynamic_cast<writeDialog*>(a->dialog.get());
  ASSERT_NE(wd, nullptr);
  EXPECT_EQ(wd->n->ref.String(), "LD1/GGIO1.Wrap.db");
  // An open dialog receives the keys, so it is removed by hand before the next "o" can reach the
  // panel.
  a->dialog.reset();

  Select("LD1/GGIO1.Wrap");  // CO only in the sub-object
  (void)Key("o");
  auto* cd = dynamic_cast<controlDialog*>(a->dialog.get());
  ASSERT_NE(cd, nullptr);
  // The dialog gets the selected object itself and not the sub-object in which the control
  // attribute was found.
  EXPECT_EQ(cd->ref.String(), "LD1/GGIO1.Wrap");
}

// While the filter is typed, every printable key is the filter's: "q" does
// not quit, digits and brackets do not switch tabs, "R" does not reload.
// Tab and the keys without text stay the shell's.
TEST_F(Browse, TheFilterOwnsEveryPrintableKeyWhileTyped) {
  (void)Key("/");
  for (std::string_view k : {"q", "R", "2", "?", "[", "]", "1"}) {
    tui::Cmd c = Key(k);
    // Quitting or reloading would return a command, so its absence shows that the key was taken as
    // text.
    EXPECT_FALSE(c) << k;
  }
  EXPECT_EQ(p->filter, "qR2?[]1");
  EXPECT_EQ(a->active, 0);
  EXPECT_FALSE(a->dialog);
  (void)Key("enter");
  // Once typed, the keys are the shell's again.
  (void)Key("2");
  EXPECT_EQ(a->active, 1);
  (void)Key("1");
  (void)Key("/");
  (void)Key("tab");
  // Tab switched away although the filter was still being typed.
  EXPECT_EQ(a->active, 1);
}

// ---- filter ----

TEST_F(Browse, AFilterShowsMatchesWithTheirAncestors) {
  (void)Key("/");
  EXPECT_TRUE(p->filtering);
  Type("STVAL");
  EXPECT_EQ(p->filter, "STVAL");
  // Ancestors of a match are listed even when collapsed, and their markers still say so: the
  // filter overrides the expanded flags without changing them.
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{
                                 "▾ LD LD1",
                                 "  ▸ LN GGIO1",
                                 "    ▸ DO Ind1 (SPS)",
                                 "        stVal [ST] boolean",
                                 "    ▸ DO Pos (DPC) ⚡",
                                 "        stVal [ST] integer",
                                 "▾ LD LD2",
                                 "  ▸ LN XCBR1",
                                 "    ▸ DO Pos (DPC)",
                                 "        stVal [ST] integer",
                             }));
  // The reference text matches as well, whatever the case.
  (void)Key("backspace");
  // With the one before the loop this makes five, the length of "STVAL". The empty filter gives
  // back the five rows from the start, as no flag was touched.
  for (int i = 0; i < 4; ++i) (void)Key("backspace");
  EXPECT_EQ(p->filter, "");
  EXPECT_EQ(p->visible.size(), 5u);
  // This text runs across two levels, so no single label contains it; only the full reference
  // does.
  Type("POS.STV");
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{"▾ LD LD1", "  ▸ LN GGIO1", "    ▸ DO Pos (DPC) ⚡",
                                                        "        stVal [ST] integer", "▾ LD LD2", "  ▸ LN XCBR1",
                                                        "    ▸ DO Pos (DPC)", "        stVal [ST] integer"}));
  // Text that only the styling of a label carries (colour parameters such
  // as "38;5;245") does not match.
  for (size_t i = 0; i < 7; ++i) (void)Key("backspace");
  Type("8;");
  EXPECT_TRUE(p->visible.empty());
}

TEST_F(Browse, NodeMatchesLooksAtReferenceLabelAndDescendants) {
  auto roots = buildTree(*testModel());
  const node& ld1 = *roots[0];
  const node& ggio = *ld1.children[0];
  const node& pos = *ggio.children[1];
  EXPECT_TRUE(nodeMatches(pos, "dpc"));          // label
  EXPECT_TRUE(nodeMatches(pos, "LD1/GGIO1.POS")); // reference, any case
  // A match anywhere below counts for the row itself, which is how ancestors stay on the screen.
  EXPECT_TRUE(nodeMatches(ld1, "ctlval"));       // a descendant
  EXPECT_TRUE(nodeMatches(pos, "⚡"));
  EXPECT_FALSE(nodeMatches(pos, "vendor"));
  EXPECT_FALSE(nodeMatches(*roots[1], "ggio"));
}

TEST_F(Browse, EscKeepsTheFilterAndSlashContinuesIt) {
  (void)Key("/");
  Type("ve");
  // At height 30 the content ends on row 27, and the panel uses that last row for the filter, with
  // a bar as the typing mark.
  EXPECT_EQ(Rows(a->View())[27].find("filter: ve▏  (enter/esc to finish)"), 0u);
  (void)Key("esc");
  EXPECT_FALSE(p->filtering);
  EXPECT_EQ(p->filter, "ve");
  EXPECT_EQ(TrimRight(Rows(a->View())[27]), "filter: ve  (/ to edit)");
  // Keys act on the tree again; "j" is not typed.
  (void)Key("j");
  EXPECT_EQ(p->filter, "ve");
  EXPECT_EQ(p->cursor, 1);
  (void)Key("/");
  Type("n");
  (void)Key("enter");
  // "/" opened the filter with its old text, so the "n" was added to "ve".
  EXPECT_EQ(p->filter, "ven");
  EXPECT_EQ(visibleRows(*p), (std::vector<std::string>{"▾ LD LD1", "  ▸ LN LLN0", "    ▸ DO NamPlt (LPL)",
                                                        "        vendor [DC] visible-string"}));
  // Keys whose name is longer than one character are not typed.
  (void)Key("/");
  (void)Key("left");
  (void)Key("ctrl+a");
  EXPECT_EQ(p->filter, "ven");
  (void)Key("é");
  // The key is one character but two bytes, so what counts as typed text is decided by characters.
  // The backspace after it must remove both bytes, or half a character would stay behind.
  EXPECT_EQ(p->filter, "ven\xc3\xa9");
  (void)Key("backspace");
  EXPECT_EQ(p->filter, "ven");
}

TEST_F(Browse, ASelectedRowThatVanishesClampsTheCursor) {
  ExpandAll();
  // The last of 23 rows, index 22, far beyond what the filter leaves.
  p->cursor = static_cast<int>(p->visible.size()) - 1;
  (void)Key("/");
  Type("ind1");
  // Two ancestors, the object and its two attributes, which match because their references contain
  // the object's name. The cursor is moved back to the last of them, index 4.
  EXPECT_EQ(p->visible.size(), 5u);
  EXPECT_EQ(p->cursor, 4);
  Type("zzz");
  EXPECT_TRUE(p->visible.empty());
  EXPECT_EQ(p->cursor, 0);
  EXPECT_EQ(p->selected(), nullptr);
  (void)Key("esc");
  // With no row selected, keys that act on the selection must cope with a null one: Enter does
  // nothing and "w" only reports.
  EXPECT_FALSE(Key("enter"));
  (void)Key("w");
  EXPECT_EQ(a->status, "not a writable attribute");
}

TEST_F(Browse, ANewModelReplacesTheTreeAndKeepsTheFilter) {
  p->filter = "xcbr";
  p->rebuild();
  (void)a->Update(modelLoadedMsg{buildTree(*testModel()), std::nullopt});
  EXPECT_EQ(p->filter, "xcbr");
  // The new tree is filtered at once: the second device, its node, the object and one attribute.
  EXPECT_EQ(p->visible.size(), 4u);
  // Copies the pointers, so the comparison at the end shows that a failed load left the very same
  // nodes in place and not equal ones.
  auto before = p->roots;
  (void)a->Update(modelLoadedMsg{{}, Error("client: boom")});
  EXPECT_EQ(a->status, "model load failed: client: boom");
  EXPECT_EQ(a->statusKind, 2);
  EXPECT_EQ(p->roots, before);
}

// ---- values ----

TEST_F(Browse, ReadResultsUpdateTheirRowEvenAfterTheTreeWasReplaced) {
  ExpandAll();
  Select("LD1/GGIO1.Ind1.stVal");
  // The pointer shares ownership, which keeps the node alive after the tree is replaced. A read
  // result carries such a pointer too, so a late answer always has a row to go to.
  nodePtr row = p->visible[static_cast<size_t>(p->cursor)];
  a->status = "unchanged";
  (void)a->Update(valueMsg{row, "true", std::nullopt});
  EXPECT_EQ(row->value, "true");
  EXPECT_FALSE(row->valErr);
  EXPECT_EQ(a->status, "unchanged");
  (void)a->Update(valueMsg{row, "", Error("mms: object-non-existent")});
  // The error text takes the place of the value, and valErr is what tells them apart. A later
  // success clears it again.
  EXPECT_EQ(row->value, "mms: object-non-existent");
  EXPECT_TRUE(row->valErr);
  EXPECT_TRUE(Shows(a->View(), "stVal [ST] boolean  = mms: object-non…"));

  (void)a->Update(modelLoadedMsg{buildTree(*testModel()), std::nullopt});
  (void)a->Update(valueMsg{row, "false", std::nullopt});
  EXPECT_EQ(row->value, "false");
  ExpandAll();
  Select("LD1/GGIO1.Ind1.stVal");
  // The late answer went to the old node. The row of the same name in the new tree has not been
  // read yet.
  EXPECT_EQ(Sel()->value, "");
}

TEST(ShortValue, CutsAfterSixteenBytes) {
  EXPECT_EQ(shortValue("0123456789abcdef"), "0123456789abcdef");
  // Up to 16 bytes stay whole; at 17 the first 15 are kept and the ellipsis follows. In the last
  // case below, 15 bytes would end inside the two-byte character, so only the 14 digits remain.
  EXPECT_EQ(shortValue("0123456789abcdefg"), "0123456789abcde…");
  EXPECT_EQ(shortValue(""), "");
  // A character that the cut would split is left out whole.
  EXPECT_EQ(shortValue("01234567890123\xc3\xa9xyz"), "01234567890123…");
}

TEST_F(Browse, TheTreeShortensValuesButTheDetailShowsThemWhole) {
  (void)a->Update(tui::WindowSizeMsg{200, 30});
  ExpandAll();
  Select("LD1/LLN0.NamPlt.vendor");
  nodePtr row = p->visible[static_cast<size_t>(p->cursor)];
  (void)a->Update(valueMsg{row, "\"ACME Ltd 123\"xy", std::nullopt});  // 16 bytes
  EXPECT_TRUE(Shows(a->View(), "vendor [DC] visible-string  = \"ACME Ltd 123\"xy"));
  (void)a->Update(valueMsg{row, "\"ACME Ltd 1234\"x", std::nullopt});
  EXPECT_TRUE(Shows(a->View(), "= \"ACME Ltd 1234\"x"));
  (void)a->Update(valueMsg{row, "\"ACME Ltd 123456\"", std::nullopt});  // 17 bytes
  // At 17 bytes the tree shows the first 15 with an ellipsis, while the detail pane still has the
  // full text, found here by its indentation of two.
  std::string v = a->View();
  EXPECT_TRUE(Shows(v, "vendor [DC] visible-string  = \"ACME Ltd 12345…"));
  EXPECT_TRUE(Shows(v, "  \"ACME Ltd 123456\""));
  // The ellipsis is inside the styled part, so the value is shortened first and styled afterwards.
  EXPECT_NE(v.find(okStyle.Render("\"ACME Ltd 12345…")), std::string::npos);
}

// ---- auto-refresh ----

TEST_F(Browse, AutoRefreshRunsOneTimerChainOfTheCurrentGeneration) {
  ExpandAll();
  Select("LD1/GGIO1.Ind1.stVal");
  tui::Cmd on = Key("a");
  EXPECT_TRUE(on);
  EXPECT_TRUE(p->autoOn);
  EXPECT_EQ(a->status, "auto-refresh on");
  EXPECT_EQ(a->statusKind, 1);
  EXPECT_FALSE(Key("a"));
  EXPECT_EQ(a->status, "auto-refresh off");
  EXPECT_EQ(a->statusKind, 0);
  EXPECT_TRUE(Key("a"));
  // Every press raises the generation, switching off included: on gives 1, off 2, on again 3. A
  // tick from an earlier chain can therefore never match.
  EXPECT_EQ(p->autoGen, 3);

  // The first chain's tick is dropped; the current one reads and re-arms.
  EXPECT_FALSE(a->Update(autoTickMsg{1}));
  EXPECT_FALSE(a->Update(autoTickMsg{2}));
  // Two commands, the read of the selected row and the next tick. Without the second the refresh
  // would stop after one round.
  EXPECT_EQ(CmdCount(a->Update(autoTickMsg{3})), 2u);
  // On a row that cannot be read only the next tick follows.
  Select("LD1/GGIO1.Ind1");
  tui::Cmd next = a->Update(autoTickMsg{3});
  EXPECT_EQ(CmdCount(next), 1u);
  EXPECT_TRUE(Shows(a->View(), "● auto-refresh"));
  // Off: even the current generation's tick is dropped.
  (void)Key("a");
  // Switching off made 4 the current generation, so this tick is refused because the refresh is
  // off and not because of its number.
  EXPECT_FALSE(a->Update(autoTickMsg{4}));
}

TEST_F(Browse, TheTimerYieldsATickOfItsGeneration) {
  (void)Key("a");
  // The generation is fixed when the command is made, not when the timer ends. The two presses
  // below raise the current one to 3, but the tick still carries 1.
  tui::Cmd t = p->tick();
  (void)Key("a");
  (void)Key("a");
  auto start = std::chrono::steady_clock::now();
  // Blocks until the timer ends. The bound of 900 ms below sets only a minimum, so a slow machine
  // does not fail the test.
  tui::Msg m = t();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const auto* tick = tui::MsgAs<autoTickMsg>(m);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(tick->gen, 1);
  EXPECT_FALSE(a->Update(m));
}

// ---- mouse ----

TEST_F(Browse, ClicksSelectAndActInTheTreePaneOnly) {
  // 120 columns: the tree pane is 48 wide.
  EXPECT_FALSE(p->click(*a, 10, 0));  // the upper border
  EXPECT_EQ(p->cursor, 0);
  // Coordinates are those of the panel, where row 0 is the upper border. Tree row i is therefore
  // at y = i + 1, and y = 2 is the second row.
  EXPECT_FALSE(p->click(*a, 10, 2));  // LN GGIO1: expands
  EXPECT_EQ(p->cursor, 1);
  EXPECT_TRUE(p->visible[1]->expanded);
  // Column 47 is the last of the pane's 48; column 48, tried below, is already outside and must
  // change nothing.
  EXPECT_FALSE(p->click(*a, 47, 3));  // DO Ind1
  EXPECT_EQ(p->cursor, 2);
  EXPECT_TRUE(p->visible[2]->expanded);
  EXPECT_TRUE(p->click(*a, 5, 4));  // stVal: read
  EXPECT_EQ(p->cursor, 3);
  EXPECT_FALSE(p->click(*a, 48, 5));  // the detail pane
  EXPECT_EQ(p->cursor, 3);
  // Ten rows are visible by now, 5 + 3 + 2, so this is y = 11, the first place below them.
  EXPECT_FALSE(p->click(*a, 5, static_cast<int>(p->visible.size()) + 1));  // below the last row
  EXPECT_EQ(p->cursor, 3);
  // Through the shell: content row 4 is screen row 6.
  (void)a->Update(Press(3, 6));
  // Screen row 6 less the shell's two rows is panel row 4, which is tree row 3 after the border.
  // The press on screen row 5 then hits the open Ind1 and collapses it.
  EXPECT_EQ(p->cursor, 3);
  (void)a->Update(Press(3, 5));
  EXPECT_EQ(p->cursor, 2);
  EXPECT_FALSE(p->visible[2]->expanded);
}

TEST_F(Browse, TheWheelMovesTheCursor) {
  (void)a->Update(Press(60, 10, tui::MouseButton::WheelDown));
  (void)a->Update(Press(60, 10, tui::MouseButton::WheelRight));
  // The right wheel counts as down, so two events moved the cursor from 0 to 2. The pointer is
  // over the detail pane, which makes no difference.
  EXPECT_EQ(p->cursor, 2);
  (void)a->Update(Press(60, 10, tui::MouseButton::WheelUp));
  EXPECT_EQ(p->cursor, 1);
  for (int i = 0; i < 10; ++i) (void)a->Update(Press(0, 0, tui::MouseButton::WheelLeft));
  // The left wheel counts as down as well, and the cursor stops at the last of the five rows.
  EXPECT_EQ(p->cursor, 4);
}

// ---- drawing ----

TEST_F(Browse, PanesSplitTheWidth) {
  struct Case {
    int w, tree;
  };
  // The tree gets two fifths of the width, 48 of 120, but not less than 20: at 40 columns two
  // fifths would be only 16.
  for (const Case c : {Case{120, 48}, Case{100, 40}, Case{70, 28}, Case{40, 20}}) {
    rect r{c.w, 12};
    auto rows = Rows(p->view(*a, r));
    ASSERT_EQ(rows.size(), 12u) << c.w;
    EXPECT_EQ(browsePanel::treeWidth(c.w), c.tree);
    std::string expectTop = "╭";
    for (int i = 0; i < c.tree - 2; ++i) expectTop += "─";
    expectTop += "╮ ╭";
    // One blank column separates the panes, so the right one has w − tree − 1 columns, two of
    // which are its corners.
    for (int i = 0; i < c.w - c.tree - 3; ++i) expectTop += "─";
    expectTop += "╮";
    EXPECT_EQ(rows[0], expectTop) << c.w;
    // The hint row at the bottom is left out, as the panel returns it whole even where it is
    // longer than the width.
    for (int y = 0; y < 11; ++y) EXPECT_EQ(tui::StringWidth(rows[static_cast<size_t>(y)]), c.w) << c.w << " " << y;
    EXPECT_EQ(TrimRight(rows[11]), "↑↓ move · enter expand/read · r read · w write · o operate · a auto · / filter");
  }
}

TEST_F(Browse, TheTreeScrollsToKeepTheCursorInView) {
  ExpandAll();  // 23 rows
  rect r{100, 8};  // 5 rows inside the pane
  p->cursor = 10;
  auto rows = Rows(p->view(*a, r));
  // View itself moves top, by no more than needed: row 10 becomes the last of five, 10 − 5 + 1 =
  // 6. Going up to row 2 makes that row the first.
  EXPECT_EQ(p->top, 6);
  EXPECT_NE(rows[1].find("│      ▾ Oper [CO] structure "), std::string::npos);
  EXPECT_NE(rows[5].find("setMag [SG] float32"), std::string::npos);
  p->cursor = 2;
  (void)p->view(*a, r);
  EXPECT_EQ(p->top, 2);
}

TEST_F(Browse, TheSelectedRowIsHighlightedAcrossThePane) {
  (void)Key("j");
  std::string v = p->view(*a, rect{100, 10});
  // At width 100 the pane has 40 columns, less two for the border. The text takes 12 and the
  // padding 26, and the style must cover both in one piece.
  std::string expect = "  ▸ LN GGIO1" + std::string(26, ' ');  // 38 columns
  EXPECT_NE(v.find(selStyle.Render(expect)), std::string::npos);
}

TEST_F(Browse, EveryTerminalSizeGivesAScreenOfThatSize) {
  ExpandAll();
  p->cursor = 7;
  (void)a->Update(valueMsg{p->visible[3], std::string(300, 'v'), std::nullopt});
  // Small sizes are tried one by one, larger ones in steps. The widths after 30 are 47, 64, 81, 98
  // and 115, so the smallest full layout width is hit exactly; the heights after 10 are 19, 28 and
  // 37.
  for (int w = 1; w <= 130; w += (w < 30 ? 1 : 17)) {
    for (int h = 1; h <= 40; h += (h < 10 ? 1 : 9)) {
      (void)a->Update(tui::WindowSizeMsg{w, h});
      std::string v = a->View();
      auto lines = tui::SplitLines(v);
      // Below the smallest size the screen is the one line that says so,
      // placed in a screen of that size all the same.
      ASSERT_EQ(static_cast<int>(lines.size()), h) << w << "x" << h;
      for (auto l : lines) ASSERT_EQ(tui::LineWidth(l), w) << w << "x" << h << "\n" << Plain(v);
    }
  }
}

// With NO_COLOR the selection (white on blue) would vanish: it is drawn in
// reverse video instead, on the selected row only.
TEST_F(Browse, WithoutColourTheSelectedRowIsReverseVideo) {
  ExpandAll();
  Select("LD1/GGIO1.Pos");
  const tui::ColorProfile before = tui::DefaultProfile();
  // The profile is global to the process. It is put back right after the one View call, before any
  // check, so that later tests draw with colours again.
  tui::SetDefaultProfile({tui::ColorMode::NoColor, true});
  const std::string v = a->View();
  tui::SetDefaultProfile(before);
  int reversed = 0;
  for (auto line : tui::SplitLines(v)) {
    if (Plain(line).find("DO Pos (DPC) ⚡") != std::string::npos) {
      EXPECT_NE(line.find("\x1b[7m"), std::string::npos) << line;
    }
    // Only rows with a pane border are counted, so reverse video elsewhere on the screen does not
    // disturb the count.
    if (line.find("\x1b[7m") != std::string::npos && Plain(line).find("│") != std::string::npos) ++reversed;
  }
  EXPECT_EQ(reversed, 1);
}

TEST_F(Browse, TheDetailPaneDescribesTheSelection) {
  ExpandAll();
  Select("LD1/GGIO1.Wrap.db");
  std::string d = Plain(p->detail(40));
  EXPECT_EQ(d, "Reference\n  LD1/GGIO1.Wrap.db\n\nFC  CF    Type  unsigned\n\nValue\n  (press r to read)\n\n"
               "actions: r read · w write");
  (void)a->Update(valueMsg{p->visible[static_cast<size_t>(p->cursor)], "500", std::nullopt});
  (void)Key("a");
  EXPECT_EQ(Plain(p->detail(40)), "Reference\n  LD1/GGIO1.Wrap.db\n\nFC  CF    Type  unsigned\n\nValue\n  500\n\n"
                                  "actions: r read · w write\n\n● auto-refresh");
  Select("LD1/GGIO1.Wrap");
  // The indentation of two leaves 10 of the 12 columns, exactly enough for "LD1/GGIO1.", so the
  // rest moves to the next line. The line of actions is not wrapped here.
  EXPECT_EQ(Plain(p->detail(12)), "Reference\n  LD1/GGIO1.\n  Wrap\n\nactions: o operate · enter expand\n\n● auto-refresh");
  p->filter = "nothing matches";
  // Changing the field alone has no effect on the rows; rebuild applies it, and with no match left
  // there is no selection to describe.
  p->rebuild();
  EXPECT_EQ(Plain(p->detail(40)), "no selection");
}

}  // namespace
}  // namespace ostrel::explorer
