// The datasets, controls and setting-group panels: their lists, keys,
// clicks, results and drawing.
#include <gtest/gtest.h>

#include "ostrel/controls.hpp"
#include "ostrel/datasets.hpp"
#include "ostrel/dialogs.hpp"
#include "ostrel/settings.hpp"
#include "ostrel/styles.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using model::ObjectReference;

std::vector<ObjectReference> refs(std::initializer_list<const char*> texts) {
  std::vector<ObjectReference> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// ---- datasets ----

client::DataSet twoMembers() {
  client::DataSet ds;
  ds.ref = ObjectReference("LD0/LLN0.Events");
  ds.members.push_back({ObjectReference("LD0/GGIO1.Ind1.stVal"), model::FC::ST, mms::Value::NewBool(true)});
  ds.members.push_back({ObjectReference("LD0/MMXU1.TotW.mag.f"), model::FC::MX, mms::Value::NewFloat32(2.5f)});
  return ds;
}

TEST(Datasets, ListReadAndShowTheMembers) {
  OnTab<datasetsPanel> t(2);
  EXPECT_TRUE(t.firstLoad);
  auto c = t.Content();
  // Row 0 of the content is the upper border, so the first list row is c[1].
  EXPECT_NE(c[1].find("│(nothing here)"), std::string::npos);
  EXPECT_NE(c[1].find("│select a dataset and press enter"), std::string::npos);
  // A true result stands for a command that the key gave rise to; with an empty list there is no
  // reference to build one from.
  EXPECT_FALSE(t.Press("enter"));  // nothing to read

  (void)t.Send(datasetsLoadedMsg{refs({"LD0/LLN0.Measurements", "LD0/LLN0.Events"})});
  EXPECT_EQ(t.a->status, "2 datasets");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  (void)t.Press("j");
  EXPECT_EQ(t.p->list.cursor, 1);
  // Both keys ask for a read. The answer is then delivered by hand as a message, so the test needs
  // no device.
  EXPECT_TRUE(t.Press("r"));
  EXPECT_TRUE(t.Press("enter"));

  (void)t.Send(datasetReadMsg{twoMembers(), std::nullopt});
  EXPECT_EQ(t.a->status, "LD0/LLN0.Events: 2 members");
  c = t.Content();
  // List pane 48 columns (2·120/5), the detail pane the rest.
  EXPECT_EQ(c[1].find("│LD0/LLN0.Measurements" + std::string(25, ' ') + "│ │"), 0u) << c[1];
  // The dataset's reference heads the detail pane, and its members start two rows below.
  EXPECT_NE(c[1].find("│ │LD0/LLN0.Events "), std::string::npos);
  EXPECT_NE(c[3].find("│ │LD0/GGIO1.Ind1.stVal [ST] = true "), std::string::npos);
  EXPECT_NE(c[4].find("│ │LD0/MMXU1.TotW.mag.f [MX] = 2.5 "), std::string::npos);
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select · enter/r read dataset");
  std::string view = t.a->View();
  // Here the styled view is searched: the constraint is dimmed and the value has the success
  // style, while the equals sign between them is unstyled.
  EXPECT_NE(view.find(dimStyle.Render("[MX]") + " = " + okStyle.Render("2.5")), std::string::npos);

  // A failed read keeps what was shown.
  (void)t.Send(datasetReadMsg{std::nullopt, Errorf("mms: object-non-existent")});
  EXPECT_EQ(t.a->status, "read dataset: mms: object-non-existent");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  // ASSERT ends the test if the dataset is gone, since the next line dereferences it.
  ASSERT_TRUE(t.p->ds);
  EXPECT_EQ(t.p->ds->ref.String(), "LD0/LLN0.Events");

  // A reload replaces the list but keeps the dataset and the cursor (clamped).
  (void)t.Send(datasetsLoadedMsg{refs({"LD0/LLN0.Only"})});
  // The count goes in front of a fixed word, so a single entry also reads "datasets".
  EXPECT_EQ(t.a->status, "1 datasets");
  EXPECT_TRUE(t.p->ds);
  // The cursor stood on row 1 of two. The panel is drawn before the check, because rendering a
  // listbox clamps its cursor to the items there are; with one item left it becomes 0.
  c = t.Content();
  EXPECT_EQ(t.p->list.cursor, 0);
}

// A member the device could not read is drawn as an error, not as a value.
TEST(Datasets, FailedMembersInTheErrorColour) {
  OnTab<datasetsPanel> t(2);
  (void)t.Send(datasetsLoadedMsg{refs({"LD0/LLN0.Events"})});
  client::DataSet ds;
  ds.ref = model::ObjectReference("LD0/LLN0.Events");
  // The three members are one of each kind: a real value, an access error carried in place of a
  // value, and a default-constructed Value that holds nothing.
  ds.members.push_back({model::ObjectReference("LD0/GGIO1.Ind1.stVal"), model::FC::ST, mms::Value::NewBool(true)});
  ds.members.push_back({model::ObjectReference("LD0/GGIO1.Ind2.stVal"), model::FC::ST,
                        mms::Value::NewDataAccessError(mms::DataAccessError::ObjectNonExistent)});
  ds.members.push_back({model::ObjectReference("LD0/GGIO1.Ind3.stVal"), model::FC::ST, mms::Value()});
  (void)t.Send(datasetReadMsg{ds, std::nullopt});
  // The colour profile is a default shared by all drawing, so the old one is kept to be put back.
  // Without colours the success and error styles could render the same text alike, and the checks
  // below could not tell them apart.
  const tui::ColorProfile before = tui::DefaultProfile();
  tui::SetDefaultProfile({tui::ColorMode::TrueColor, true});
  const std::string view = t.a->View();
  EXPECT_NE(view.find(" = " + okStyle.Render("true")), std::string::npos);
  // The expected text comes from the value itself, so the check holds whatever wording String
  // gives the error.
  EXPECT_NE(view.find(" = " + errStyle.Render(ds.members[1].value.String())), std::string::npos);
  EXPECT_NE(view.find(" = " + errStyle.Render("(no value)")), std::string::npos);
  EXPECT_EQ(view.find(okStyle.Render(ds.members[1].value.String())), std::string::npos);
  // The checks above are EXPECT, not ASSERT, so a failing one still reaches this line and later
  // tests do not inherit the changed profile.
  tui::SetDefaultProfile(before);
}

TEST(Datasets, ClicksReadInTheListPaneOnly) {
  OnTab<datasetsPanel> t(2);
  (void)t.Send(datasetsLoadedMsg{refs({"LD0/LLN0.A", "LD0/LLN0.B", "LD0/LLN0.C"})});
  // Columns count from 0: the list pane covers 0 to 47, the gap is 48, and the detail pane starts
  // at 49.
  EXPECT_FALSE(t.Click(50, 2));  // the detail pane
  EXPECT_FALSE(t.Click(3, 0));   // the border
  EXPECT_FALSE(t.Click(3, 4));   // below the list
  EXPECT_EQ(t.p->list.cursor, 0);
  // Column 47 is the list pane's right border and still belongs to it. Row 3 less the border row
  // gives index 2, the last of three.
  EXPECT_TRUE(t.Click(47, 3));
  EXPECT_EQ(t.p->list.cursor, 2);
  (void)t.Send(tui::MouseMsg{.x = 0, .y = 9, .button = tui::MouseButton::WheelUp, .action = tui::MouseAction::Press});
  // The wheel goes one step up from 2, although y = 9 is below the last item: unlike a click, it
  // does not depend on the row under the pointer.
  EXPECT_EQ(t.p->list.cursor, 1);
}

TEST(Datasets, DiscoveryFailureIsAStatusAndKeepsTheList) {
  OnTab<datasetsPanel> t(2);
  (void)t.Send(datasetsLoadedMsg{refs({"LD0/LLN0.A"})});
  (void)t.Send(statusMsg{"datasets: mms: connection closed", kStatusErr});
  EXPECT_EQ(t.a->status, "datasets: mms: connection closed");
  // The failure comes as a plain status message without a list, so the references already held are
  // left alone.
  EXPECT_EQ(t.p->refs.size(), 1u);
}

// ---- controls ----

TEST(Controls, EnterOrOOpensTheOperateDialog) {
  OnTab<controlsPanel> t(3);
  EXPECT_TRUE(t.firstLoad);
  (void)t.Press("o");
  EXPECT_FALSE(t.a->dialog);  // nothing listed

  (void)t.Send(controlsLoadedMsg{refs({"LD0/GGIO1.SPCSO1", "LD0/GGIO1.SPCSO2"})});
  EXPECT_EQ(t.a->status, "2 controllable objects");
  auto c = t.Content();
  // One pane fills all 120 columns: two corners and 118 dashes. The dash takes several bytes in
  // UTF-8, so std::string's repeat constructor, which repeats a single char, cannot build the
  // line.
  EXPECT_EQ(TrimRight(c[0]), "╭" + [] {
    std::string s;
    for (int i = 0; i < 118; ++i) s += "─";
    return s;
  }() + "╮");
  EXPECT_NE(c[1].find("│⚡ LD0/GGIO1.SPCSO1 "), std::string::npos);
  EXPECT_NE(c[2].find("│⚡ LD0/GGIO1.SPCSO2 "), std::string::npos);
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select · enter/o operate (opens the operate dialog)");

  (void)t.Press("down");
  (void)t.Press("o");
  // The cast gives null both when no dialog is open and when another kind is, so the ASSERT covers
  // both cases.
  auto* d = dynamic_cast<controlDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ref.String(), "LD0/GGIO1.SPCSO2");
  (void)t.Press("esc");
  EXPECT_FALSE(t.a->dialog);
  (void)t.Press("up");
  (void)t.Press("enter");
  // The pointer is fetched again because the earlier one belonged to the dialog that esc closed.
  d = dynamic_cast<controlDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ref.String(), "LD0/GGIO1.SPCSO1");
}

TEST(Controls, AClickAnywhereOnARowOpensTheDialogAtOnce) {
  OnTab<controlsPanel> t(3);
  (void)t.Send(controlsLoadedMsg{refs({"LD0/GGIO1.SPCSO1", "LD0/GGIO1.SPCSO2"})});
  (void)t.Click(100, 3);  // below the last row
  EXPECT_FALSE(t.a->dialog);
  (void)t.Click(100, 2);
  auto* d = dynamic_cast<controlDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  // Row 2 is index 1. Column 100 counts because this panel has no detail pane beside its list.
  EXPECT_EQ(d->ref.String(), "LD0/GGIO1.SPCSO2");
}

// ---- setting groups ----

std::shared_ptr<client::SettingGroup> group(client::Client& cl, const char* ref, int num, int act, int edit) {
  // Builds a block as if it had been read, with its numbers filled in by hand. The casts narrow
  // int to 8 bits, so callers must keep to 0 to 255.
  auto g = std::make_shared<client::SettingGroup>(cl, ObjectReference(ref), "LD", "LLN0$SP$SGCB");
  g->numOfSG = static_cast<uint8_t>(num);
  g->actSG = static_cast<uint8_t>(act);
  g->editSG = static_cast<uint8_t>(edit);
  return g;
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty panel on tab
// index 4. Tests call Loaded to fill the list, then Read to deliver a block.
struct SetGroups : ::testing::Test {
  OnTab<settingsPanel> t{4};
  void Loaded() { (void)t.Send(sgcbsLoadedMsg{refs({"PROT/LLN0.SP.SGCB", "CTRL/LLN0.SP.SGCB"})}); }
  // Always answers for the PROT block, which Loaded puts in row 0, so it matches the cursor only
  // while that is on the first row.
  void Read(int num, int act = 1, int edit = 0) {
    (void)t.Send(sgLoadedMsg{group(*t.a->cl, "PROT/LLN0.SP.SGCB", num, act, edit), std::nullopt});
  }
};

TEST_F(SetGroups, LoadingReadsTheBlockUnderTheCursor) {
  EXPECT_TRUE(t.firstLoad);
  // An empty list leaves no block to read, so no command follows, and the status is information
  // rather than an error.
  EXPECT_FALSE(t.Send(sgcbsLoadedMsg{}));
  EXPECT_EQ(t.a->status, "no setting group control blocks");
  EXPECT_EQ(t.a->statusKind, kStatusInfo);
  // The cursor already rests on row 0, so the arrival of the list itself asks for that block,
  // without a key press.
  EXPECT_TRUE(t.Send(sgcbsLoadedMsg{refs({"PROT/LLN0.SP.SGCB", "CTRL/LLN0.SP.SGCB"})}));
  EXPECT_EQ(t.a->status, "2 setting group control blocks");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  auto c = t.Content();
  // The prompt stays until the block arrives; asking for it shows nothing yet.
  EXPECT_NE(c[1].find("│ │select a setting group control block"), std::string::npos);

  Read(2, 1, 0);
  EXPECT_EQ(t.a->status, "2 setting group control blocks");  // a read sets no status
  c = t.Content();
  EXPECT_NE(c[1].find("│ │PROT/LLN0.SP.SGCB "), std::string::npos);
  EXPECT_NE(c[3].find("│ │Number of groups : 2 "), std::string::npos);
  EXPECT_NE(c[4].find("│ │Active group     : 1 "), std::string::npos);
  EXPECT_NE(c[5].find("│ │Edit group       : 0 "), std::string::npos);
  EXPECT_NE(c[7].find("│ │press 1-9 to activate that setting group "), std::string::npos);
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select block · 1-9 activate group · tab/[ ] switch tabs");
}

TEST_F(SetGroups, AFailedReadKeepsTheShownBlock) {
  Loaded();
  Read(3);
  (void)t.Send(sgLoadedMsg{nullptr, Errorf("mms: object-non-existent")});
  EXPECT_EQ(t.a->status, "read SGCB: mms: object-non-existent");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  ASSERT_TRUE(t.p->sg);
  // The failed read carried a null block, which must not replace the one with three groups.
  EXPECT_EQ(t.p->sg->numOfSG, 3);
}

TEST_F(SetGroups, MovingReadsTheBlockUnderTheCursorAlsoAtTheEnds) {
  Loaded();
  EXPECT_TRUE(t.Press("down"));
  EXPECT_EQ(t.p->list.cursor, 1);
  EXPECT_TRUE(t.Press("j"));  // past the last block: stays, reads it again
  EXPECT_EQ(t.p->list.cursor, 1);
  // From row 1, k moves to 0 and up is held there, yet both give a read. The row under the cursor
  // is read after a move key even if it did not change.
  EXPECT_TRUE(t.Press("k"));
  EXPECT_TRUE(t.Press("up"));
  EXPECT_EQ(t.p->list.cursor, 0);
  EXPECT_TRUE(t.Send(tui::MouseMsg{.x = 0, .y = 9, .button = tui::MouseButton::WheelDown,
                                   .action = tui::MouseAction::Press}));
  EXPECT_EQ(t.p->list.cursor, 1);
  EXPECT_FALSE(t.Click(60, 1));  // the detail pane
  EXPECT_TRUE(t.Click(10, 1));
  EXPECT_EQ(t.p->list.cursor, 0);
}

TEST_F(SetGroups, EveryDigitStaysOnThisTab) {
  Loaded();
  for (const char* d : {"1", "2", "3", "5", "7", "8", "9"}) {
    (void)t.Press(d);
    EXPECT_EQ(t.a->active, 4) << d;
  }
  // Without a block read, digits do nothing (and still switch no tab).
  EXPECT_FALSE(t.p->sg);
  // The status is still the one from loading the list: a digit without a block does not complain
  // about the number of groups either.
  EXPECT_EQ(t.a->status, "2 setting group control blocks");
  // Tabs are switched by tab, shift+tab and brackets here.
  (void)t.Press("tab");
  EXPECT_EQ(t.a->active, 5);
  (void)t.Press("[");
  EXPECT_EQ(t.a->active, 4);
  (void)t.Press("shift+tab");
  EXPECT_EQ(t.a->active, 3);
  // On other tabs digits still switch.
  (void)t.Press("5");
  // Digits name the tabs from 1 while active counts from 0, so 5 selects index 4.
  EXPECT_EQ(t.a->active, 4);
}

TEST_F(SetGroups, DigitsActivateGroupsUpToTheirNumber) {
  Loaded();
  Read(2);
  EXPECT_FALSE(t.Press("9"));
  EXPECT_EQ(t.a->status, "only 2 setting groups");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  // With two groups, 3 is the first number past the end, so this checks the limit itself where 9
  // is far beyond it.
  EXPECT_FALSE(t.Press("3"));
  EXPECT_EQ(t.a->status, "only 2 setting groups");
  EXPECT_EQ(t.a->active, 4);
  EXPECT_TRUE(t.Press("2"));
  // Group 1 is already the active one in this block; choosing it again still gives a command.
  EXPECT_TRUE(t.Press("1"));
  // The new block replaces the old one and its limit, so 9 is now the last number allowed.
  Read(9);
  EXPECT_TRUE(t.Press("9"));
  EXPECT_TRUE(t.Press("7"));
  // The shown numbers are those read; a selection does not change them.
  EXPECT_EQ(t.p->sg->actSG, 1);
}

// After an activation the block is shown as the device reads it back;
// unless the cursor went to another block meanwhile, or the write failed.
TEST_F(SetGroups, AnActivationShowsTheBlockReadBack) {
  Loaded();
  Read(3, 1);
  (void)t.Send(sgActivatedMsg{2, group(*t.a->cl, "PROT/LLN0.SP.SGCB", 3, 2, 0), std::nullopt});
  EXPECT_EQ(t.a->status, "active setting group = 2");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  // The 2 shown here comes from the block sent with the message, not from the number that was
  // chosen.
  EXPECT_NE(t.Content()[4].find("│ │Active group     : 2 "), std::string::npos);
  (void)t.Send(sgActivatedMsg{3, nullptr, Errorf("client: SGCB write ActSG: object-access-denied")});
  EXPECT_EQ(t.a->status, "select active SG: client: SGCB write ActSG: object-access-denied");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  // The failed write brought no block, so the one from the previous activation stays.
  EXPECT_EQ(t.p->sg->actSG, 2);
  (void)t.Press("down");
  (void)t.Send(sgActivatedMsg{1, group(*t.a->cl, "PROT/LLN0.SP.SGCB", 3, 1, 0), std::nullopt});
  // The write succeeded, so the status says so even though the cursor has moved on to the CTRL
  // block and the block read back is PROT.
  EXPECT_EQ(t.a->status, "active setting group = 1");
  EXPECT_EQ(t.p->sg->actSG, 2);  // the block of another row: not shown
}

TEST_F(SetGroups, TheHelpSaysHowToActivate) {
  (void)t.Press("?");
  EXPECT_TRUE(Shows(t.a->View(), "1-9 on SetGroups         activate that group"));
}

}  // namespace
}  // namespace ostrel::explorer
