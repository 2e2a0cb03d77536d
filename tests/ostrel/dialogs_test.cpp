// The write, operate and help dialogs, driven through the shell.
#include "ostrel/dialogs.hpp"

#include <gtest/gtest.h>

#include "client/control.hpp"
#include "net/net.hpp"
#include "ostrel/styles.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using mms::Type;
using mms::Value;

// ---- write dialog ----

nodePtr attrRow(std::string ref, model::FC fc, Type kind) {
  // The helper fills just these fields. A test that depends on another one, such as the bit
  // length, sets it on the returned row before making the dialog.
  auto n = std::make_shared<node>();
  n->ref = model::ObjectReference(std::move(ref));
  n->fc = fc;
  n->kind = kind;
  n->readable = true;
  n->writable = true;
  return n;
}

// The tests put a dialog straight into a->dialog and then send messages through the shell's
// Update, so the shell's routing of keys is exercised together with the dialog. Commands that come
// back are checked for being empty or not and are never run here, so an expected write or operate
// stops at the command.
struct Dialogs : ::testing::Test {
  std::unique_ptr<app> a = newApp("127.0.0.1:102", "", false);
  // Brings the shell to a connected state with an idle client. The 90 by 40 window matters to the
  // layout tests, whose expected box position is worked out from it.
  void SetUp() override {
    (void)a->Init();
    (void)a->Update(tui::WindowSizeMsg{90, 40});
    (void)a->Update(connResultMsg{IdleClient(), "", std::nullopt});
  }
  // The testing:: qualifier is needed because this method hides the helper of the same name;
  // without it the call would look up the method itself.
  tui::Cmd Key(std::string_view k) { return a->Update(testing::Key(k)); }
  // In the test bodies Type("...") means this method, while Type::Boolean still names mms::Type,
  // because lookup of a name before :: ignores functions.
  void Type(std::string_view text) {
    // Each char becomes a key press of its own, so Type("esc") would enter three letters where
    // Key("esc") is one press. Text has to be ASCII, as a multi-byte character would be split into
    // separate keys.
    for (char c : text) (void)Key(std::string(1, c));
  }
  // The dialog's lines as drawn, without styles, without the blanks around
  // them and without the status line on the bottom row.
  std::vector<std::string> Box() {
    std::vector<std::string> out;
    auto rows = Rows(a->View());
    rows.pop_back();  // the status line
    for (auto& r : rows) {
      std::string t = TrimRight(r);
      if (t.empty()) continue;
      // Blank rows have been skipped by now, so a character other than a space exists. Otherwise
      // the search would give npos and substr would throw.
      out.push_back(t.substr(t.find_first_not_of(' ')));
    }
    return out;
  }
};

// The kind alone does not settle the hint: two Integer rows appear here, and the ctlModel one
// under CF gets "number or name" where the plain one gets "value".
TEST_F(Dialogs, WritePlaceholdersFollowTheKind) {
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::Boolean))->input.placeholder, "true / false");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::Float32))->input.placeholder, "number");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::Float64))->input.placeholder, "number");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::Integer))->input.placeholder, "value");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.ctlModel", model::FC::CF, Type::Integer))->input.placeholder,
            "number or name");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c.q", model::FC::SV, Type::BitString))->input.placeholder,
            "binary digits or names");
  EXPECT_EQ(newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::OctetString))->input.placeholder, "hex octets");
  auto d = newWriteDialog(attrRow("a/b.c", model::FC::SP, Type::VisibleString));
  EXPECT_EQ(d->input.placeholder, "value");
  EXPECT_TRUE(d->input.Focused());
  EXPECT_EQ(d->input.width, 30);
}

TEST_F(Dialogs, WriteConvertsOnEnterAndStaysOpenOnABadValue) {
  // The reference ends in ctlModel but the kind is Boolean, and the kind decides the parsing: the
  // message below asks for true or false, not for a number or a name.
  a->dialog = newWriteDialog(attrRow("LD1/GGIO1.SPCSO1.ctlModel", model::FC::CF, Type::Boolean));
  Type("yes");
  // An empty command means nothing is to be sent. The refusal shows up in the status line, and the
  // dialog stays so that the text can be corrected.
  EXPECT_FALSE(Key("enter"));
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(a->status, "bad value: parsing \"yes\": invalid syntax; expected true or false (or 1/0, t/f)");
  EXPECT_EQ(a->statusKind, 2);
  // The refused text is still in the field, so the three letters of "yes" have to be deleted
  // before the new value is typed.
  for (int i = 0; i < 3; ++i) (void)Key("backspace");
  Type("TRUE");
  EXPECT_TRUE(Key("enter"));
  EXPECT_FALSE(a->dialog);
}

TEST_F(Dialogs, WriteParsesForTheRowsAttributeAndRefusesKindsItCannotMake) {
  // The row's bit length bounds the digits; the quality names are accepted.
  auto row = attrRow("LD1/GGIO1.Ind1.q", model::FC::SV, Type::BitString);
  // The length must be on the row before the dialog is used: with 13 bits, the four digits of
  // "0000" are refused for their count although each is a valid binary digit.
  row->bits = 13;
  a->dialog = newWriteDialog(row);
  Type("0000");
  (void)Key("enter");
  EXPECT_TRUE(a->dialog);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. Whatever the message says after the digit count is left open.
  EXPECT_EQ(a->status.rfind("bad value: \"0000\" has 4 binary digits, the attribute 13; expected 13 binary digits", 0),
            0u)
      << a->status;
  for (int i = 0; i < 4; ++i) (void)Key("backspace");
  // Names are joined with a bar and are not held to the 13 digit count, which applies to binary
  // input.
  Type("invalid|test");
  EXPECT_TRUE(Key("enter"));
  EXPECT_FALSE(a->dialog);

  // A structure row still gets a dialog. The refusal comes on enter, when the typed text has to be
  // turned into a value of that kind.
  a->dialog = newWriteDialog(attrRow("LD1/GGIO1.Str", model::FC::SP, Type::Structure));
  Type("1");
  (void)Key("enter");
  EXPECT_TRUE(a->dialog);
  EXPECT_EQ(a->status, "bad value: unsupported type structure");
}

TEST_F(Dialogs, WriteEscCancelsAndOtherMessagesGoToTheField) {
  a->dialog = newWriteDialog(attrRow("LD1/LLN0.NamPlt.vendor", model::FC::DC, Type::VisibleString));
  Type("ab");
  (void)Key("left");
  Type("X");
  (void)a->Update(Press(1, 1));  // ignored by the field
  // d does not own the dialog. It may be used until esc empties a->dialog, and not after that.
  auto* d = dynamic_cast<writeDialog*>(a->dialog.get());
  ASSERT_NE(d, nullptr);
  // Left put the cursor between a and b, so X landed there and the cursor now stands after X. The
  // next three characters go in at that spot, which gives aXq1?b.
  EXPECT_EQ(d->input.Value(), "aXb");
  // Shell keys are typed while the dialog is open.
  Type("q1?");
  EXPECT_EQ(d->input.Value(), "aXq1?b");
  EXPECT_EQ(a->active, 0);
  EXPECT_FALSE(Key("esc"));
  EXPECT_FALSE(a->dialog);
  EXPECT_EQ(a->status, "retrieving model...");  // as the browse panel's load left it
}

TEST_F(Dialogs, WriteDialogLayout) {
  a->dialog = newWriteDialog(attrRow("LD1/LLN0.NamPlt.vendor", model::FC::DC, Type::VisibleString));
  auto box = Box();
  // 90 columns: the box is 60 wide inside its border, 62 in all, centred.
  EXPECT_EQ(box, (std::vector<std::string>{
                     "╭────────────────────────────────────────────────────────────╮",
                     "│                                                            │",
                     "│  Write value                                               │",
                     "│                                                            │",
                     "│  LD1/LLN0.NamPlt.vendor  [DC]  visible-string              │",
                     "│                                                            │",
                     "│  > value                                                   │",
                     "│                                                            │",
                     "│  enter write · esc cancel                                  │",
                     "│                                                            │",
                     "╰────────────────────────────────────────────────────────────╯",
                 }));
  auto rows = Rows(a->View());
  // The box is 62 columns wide, so (90 - 62) / 2 = 14 blanks stand to its left; it is 11 lines
  // high, and (40 - 11) / 2 rounds down to row 14. find counts bytes, which equals columns here
  // because just single-byte blanks come before the corner.
  EXPECT_EQ(rows[14].find("╭"), 14u);
}

// ---- operate dialog ----

struct Operate : Dialogs {
  // Points into the dialog held by a->dialog so that tests can read and set its state. It dangles
  // once the dialog closes or is replaced, so after that point tests look at a->dialog alone.
  controlDialog* d = nullptr;
  void SetUp() override {
    // The base set-up has to run first, since it connects the shell that the dialog is then placed
    // in.
    Dialogs::SetUp();
    auto cd = newControlDialog(model::ObjectReference("LD1/GGIO1.SPCSO1"));
    // Taken before the move, because cd no longer holds the dialog afterwards.
    d = cd.get();
    a->dialog = std::move(cd);
  }
};

// The value starts as ON, so going straight to the button and confirming asks for ON. Focus starts
// on that value, place 0, which is why the originator field is not focused yet.
TEST_F(Operate, StartsWithItsDefaults) {
  EXPECT_TRUE(d->on);
  EXPECT_FALSE(d->test);
  EXPECT_FALSE(d->interlock);
  EXPECT_FALSE(d->synchro);
  EXPECT_EQ(d->ident.Value(), "ostrel");
  EXPECT_FALSE(d->ident.Focused());
  EXPECT_EQ(d->ident.width, 20);
  EXPECT_EQ(d->focus, 0);
  EXPECT_FALSE(d->confirm);
}

TEST_F(Operate, FocusMovesAroundEightPlaces) {
  struct Step {
    std::string key;
    int focus;
  };
  // The table is one continuous walk, each step starting where the last one ended, so a step added
  // in the middle shifts those after it. Places run from 0 to 7 and wrap both ways: tab from 7
  // gives 0, up from 0 gives 7.
  const Step steps[] = {{"tab", 1}, {"down", 2}, {"tab", 3}, {"tab", 4}, {"down", 5}, {"tab", 6}, {"tab", 7},
                        {"tab", 0}, {"up", 7},   {"shift+tab", 6}, {"up", 5}, {"up", 4}, {"up", 3}, {"up", 2},
                        {"up", 1},  {"up", 0}};
  for (const auto& s : steps) {
    (void)Key(s.key);
    EXPECT_EQ(d->focus, s.focus) << s.key;
    // Place 4 is the originator. The walk enters and leaves it in both directions, so the field's
    // own focus has to be switched on and off along with the number.
    EXPECT_EQ(d->ident.Focused(), s.focus == 4) << s.key;
  }
  // Navigation keys are not typed into the originator field.
  EXPECT_EQ(d->ident.Value(), "ostrel");
}

TEST_F(Operate, SpaceTogglesTheFocusedFlag) {
  (void)Key(" ");
  EXPECT_FALSE(d->on);
  (void)Key("tab");
  (void)Key(" ");
  EXPECT_TRUE(d->test);
  (void)Key("tab");
  (void)Key(" ");
  EXPECT_TRUE(d->interlock);
  (void)Key("tab");
  (void)Key(" ");
  EXPECT_TRUE(d->synchro);
  (void)Key("tab");
  (void)Key(" ");  // typed into the field
  EXPECT_EQ(d->ident.Value(), "ostrel ");
  (void)Key("tab");
  (void)Key(" ");  // the button: nothing
  // The first space turned the value off. Had the space in the text field or on the button reached
  // the value too, it would not have kept this state reliably, so it is checked again at the end.
  EXPECT_FALSE(d->on);
  EXPECT_TRUE(d->test && d->interlock && d->synchro);
  EXPECT_FALSE(d->confirm);
}

TEST_F(Operate, TheOriginatorTakesKeysOnlyWhileFocused) {
  (void)Key("x");
  EXPECT_EQ(d->ident.Value(), "ostrel");
  // Focus is set one place short and tab does the rest, because the move is what focuses the text
  // field. Writing 4 directly would change the number and leave ident unfocused.
  d->focus = 3;
  (void)Key("tab");
  // Six presses, one for each letter of "ostrel", starting from the end of the text.
  for (int i = 0; i < 6; ++i) (void)Key("backspace");
  EXPECT_EQ(d->ident.Value(), "");
  Type("qR7?");  // shell keys are typed too
  EXPECT_EQ(d->ident.Value(), "qR7?");
  EXPECT_EQ(a->active, 0);
  (void)Key("enter");  // reaches the field, does nothing
  EXPECT_FALSE(d->confirm);
  ASSERT_TRUE(a->dialog);
}

TEST_F(Operate, OnlyTheButtonLeadsToTheConfirmation) {
  // Places 0 to 4 are the four settings and the originator. Enter on them neither sends anything
  // nor opens the question.
  for (int f = 0; f < 5; ++f) {
    d->focus = f;
    EXPECT_FALSE(Key("enter"));
    EXPECT_FALSE(d->confirm) << f;
  }
  d->focus = 5;
  // Enter on the button yields no command yet; it just switches the dialog to the question. The
  // command comes with the answer, further down.
  EXPECT_FALSE(Key("enter"));
  EXPECT_TRUE(d->confirm);
  // Any other key returns to the form without further effect.
  EXPECT_FALSE(Key(" "));
  // Space would toggle the value in the form. Here it is used up by leaving the question, so the
  // value stays ON.
  EXPECT_FALSE(d->confirm);
  EXPECT_TRUE(d->on);
  (void)Key("enter");
  EXPECT_TRUE(d->confirm);
  // Esc at the question goes back one step and keeps the dialog, with focus still on the button,
  // so the next enter asks again. Esc in the form closes the dialog.
  EXPECT_FALSE(Key("esc"));
  EXPECT_FALSE(d->confirm);
  ASSERT_TRUE(a->dialog);
  EXPECT_EQ(d->focus, 5);
  (void)Key("enter");
  // Messages other than keys leave the dialog as it is.
  (void)a->Update(Press(1, 1));
  EXPECT_TRUE(d->confirm);
  ASSERT_TRUE(a->dialog);
  EXPECT_TRUE(Key("y"));
  EXPECT_FALSE(a->dialog);
}

TEST_F(Operate, EnterConfirmsAndEscCancelsTheForm) {
  d->focus = 5;
  (void)Key("enter");
  EXPECT_TRUE(Key("enter"));
  EXPECT_FALSE(a->dialog);

  // Confirming closed the first dialog, so esc needs a fresh one. d still refers to the old one
  // and must not be used from here on.
  a->dialog = newControlDialog(model::ObjectReference("LD1/GGIO1.SPCSO1"));
  EXPECT_FALSE(Key("esc"));
  EXPECT_FALSE(a->dialog);
}

// Once the device says what ctlVal is, a control value that is not a
// boolean is typed in its syntax; Select and Cancel go out at once and keep
// the dialog open, Operate asks first.
TEST_F(Operate, TypedValuesAndTheThreeActions) {
  // A reply about another object changes nothing.
  (void)a->Update(controlInfoMsg{model::ObjectReference("LD1/GGIO1.Other"), a->cl, nullptr});
  // Until a reply for this very object arrives, shape is empty and the value stays the plain
  // ON/OFF switch.
  EXPECT_FALSE(d->shape);
  // The control object describes a structure with one component, ctlVal, a 32-bit Integer. The
  // dialog takes the kind of its value field from there.
  auto co = std::make_shared<client::ControlObject>(
      *a->cl, d->ref, model::CtlModel::DirectEnhanced, "LD1", "GGIO1$CO$SPCSO1",
      mms::TypeSpec::StructOf([] {
        std::vector<mms::Component> m;
        m.emplace_back("ctlVal", mms::TypeSpec::Of(Type::Integer, 32));
        return m;
      }()));
  (void)a->Update(controlInfoMsg{d->ref, a->cl, co});
  ASSERT_TRUE(d->shape);
  EXPECT_EQ(d->shape->kind, Type::Integer);
  // Focus was already on the value when the reply came, so the new text field takes keys at once,
  // without a tab away and back.
  EXPECT_TRUE(d->value.Focused());
  Type("1x");
  EXPECT_EQ(d->value.Value(), "1x");
  d->focus = controlDialog::kOperate;
  (void)Key("enter");
  // The text is parsed before the question is asked, so a value like "1x" never gets as far as the
  // confirmation.
  EXPECT_FALSE(d->confirm);
  EXPECT_EQ(a->status, "bad value: parsing \"1x\": invalid syntax; expected a whole number");
  // Back on the value, one backspace turns "1x" into "1", which the three actions below can all
  // use.
  d->focus = controlDialog::kValue;
  (void)Key("backspace");
  for (int place : {controlDialog::kSelect, controlDialog::kCancel}) {
    d->focus = place;
    EXPECT_TRUE(Key("enter")) << place;  // a command, and the dialog stays
    ASSERT_TRUE(a->dialog);
    EXPECT_FALSE(d->confirm);
  }
  d->focus = controlDialog::kOperate;
  EXPECT_FALSE(Key("enter"));
  EXPECT_TRUE(d->confirm);
  // The question repeats the typed value in place of ON or OFF, so the operator confirms what will
  // be sent.
  EXPECT_TRUE(Shows(a->View(), "Operate LD1/GGIO1.SPCSO1 = 1?"));
  EXPECT_TRUE(Key("y"));
  EXPECT_FALSE(a->dialog);
}

TEST_F(Operate, FormLayout) {
  (void)Key("tab");
  (void)Key(" ");
  EXPECT_EQ(Box(), (std::vector<std::string>{
                       "╭────────────────────────────────────────────────────────────╮",
                       "│                                                            │",
                       "│  Operate control                                           │",
                       "│  LD1/GGIO1.SPCSO1                                          │",
                       "│                                                            │",
                       "│    Value       ON  (space toggles)                         │",
                       "│  ▸ Test        [x]                                         │",
                       "│    Interlock   [ ]                                         │",
                       "│    Synchro     [ ]                                         │",
                       "│    Originator  > ostrel                                    │",
                       "│                                                            │",
                       "│  ╭───────────╮ ╭──────────╮ ╭──────────╮                   │",
                       "│  │  Operate  │ │  Select  │ │  Cancel  │                   │",
                       "│  ╰───────────╯ ╰──────────╯ ╰──────────╯                   │",
                       "│                                                            │",
                       "│  tab move · space toggle · enter choose · esc close        │",
                       "│                                                            │",
                       "╰────────────────────────────────────────────────────────────╯",
                   }));
  // Box drops the styles, so colours are looked for in the raw view. The check mark is rendered on
  // its own first and then again inside the focused label, and the expected string has to nest
  // them in that same order.
  std::string v = a->View();
  EXPECT_NE(v.find(labelFocusStyle.Render("▸ Test        " + okStyle.Render("[x]"))), std::string::npos);
  EXPECT_NE(v.find(okStyle.Render("ON")), std::string::npos);
}

// The space turns the value off first, so the question is seen to show the current setting and not
// the ON it starts with.
TEST_F(Operate, ConfirmationLayout) {
  (void)Key(" ");
  d->focus = 5;
  (void)Key("enter");
  EXPECT_EQ(Box(), (std::vector<std::string>{
                       "╭────────────────────────────────────────────────────────────╮",
                       "│                                                            │",
                       "│  ⚠ Confirm operate                                         │",
                       "│                                                            │",
                       "│  Operate LD1/GGIO1.SPCSO1 = OFF?                           │",
                       "│  Real switchgear may be attached.                          │",
                       "│                                                            │",
                       "│  y/enter confirm · any other key cancel                    │",
                       "│                                                            │",
                       "╰────────────────────────────────────────────────────────────╯",
                   }));
  // The border turns yellow.
  std::string v = a->View();
  // Rendering a single x and keeping what stands before it gives the escape sequence that switches
  // the colour on. If styles produced no sequences, both prefixes would be empty and the last
  // check would fail by finding the bare corner.
  std::string yellow = tui::Style().Foreground(colors::yellow).Render("x");
  yellow = yellow.substr(0, yellow.find('x'));
  EXPECT_NE(v.find(yellow + "╭"), std::string::npos);
  std::string accent = tui::Style().Foreground(colors::accent).Render("x");
  accent = accent.substr(0, accent.find('x'));
  EXPECT_EQ(v.find(accent + "╭"), std::string::npos);
}

// ---- help ----

// A command that got no answer may have run: never shown as a rejection.
TEST(ControlFailure, SaysWhatIsKnown) {
  // Wraps the three facts in a ControlError and turns that into a general Error, the form in which
  // controlFailure receives them.
  auto ce = [](model::AddCause cause, std::string stage, std::optional<Error> err) {
    return client::ToError(client::ControlError{.addCause = cause, .stage = std::move(stage), .err = std::move(err)});
  };
  // The rows separate three outcomes. A timeout, bare or wrapped in another error, means no
  // answer. A known cause or an access error from the device means rejected, and the cause is
  // named in preference to the error text. Anything else, such as a closed connection, means
  // failed; an error that is not a ControlError has no stage to put in brackets.
  const struct {
    std::string verb;
    Error err;
    std::string want;
  } cases[] = {
      {"operate", ce(model::AddCause::Unknown, "operate", ErrDeadlineExceeded),
       "operate: no answer, the command may have run"},
      {"select", ce(model::AddCause::Unknown, "select", Error("read tcp 1->2", net::ErrTimeout)),
       "select: no answer, the command may have run"},
      {"operate", ce(model::AddCause::BlockedByInterlocking, "operate", mms::ToError(mms::DataAccessError::ObjectAccessDenied)),
       "operate rejected (operate): blocked-by-interlocking"},
      {"operate", ce(model::AddCause::Unknown, "operate", mms::ToError(mms::DataAccessError::ObjectAccessDenied)),
       "operate rejected (operate): " + mms::ToError(mms::DataAccessError::ObjectAccessDenied).Text()},
      {"select", ce(model::AddCause::SelectFailed, "select", std::nullopt), "select rejected (select): select-failed"},
      {"operate", ce(model::AddCause::Unknown, "operate", net::ErrClosed),
       "operate failed (operate): " + net::ErrClosed.Text()},
      {"cancel", Error("client: boom"), "cancel failed: client: boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlFailure(c.verb, c.err), c.want) << c.err.Text();
}

TEST_F(Dialogs, HelpClosesOnAnyKeyOrMouseEvent) {
  // Each input gets a newly opened help. The q is there because it quits elsewhere: here it must
  // close the help and return no command. Plain mouse motion counts as input as well.
  for (tui::Msg m : {tui::Msg(testing::Key("x")), tui::Msg(testing::Key("q")), tui::Msg(testing::Key("esc")),
                     tui::Msg(Press(3, 3, tui::MouseButton::WheelUp)),
                     tui::Msg(tui::MouseMsg{.x = 1, .y = 1, .action = tui::MouseAction::Motion})}) {
    EXPECT_FALSE(Key("?"));
    ASSERT_TRUE(a->dialog);
    (void)a->Update(autoTickMsg{1});  // not an input event: ignored
    ASSERT_TRUE(a->dialog);
    EXPECT_FALSE(a->Update(m));
    EXPECT_FALSE(a->dialog);
    EXPECT_EQ(a->active, 0);
  }
}

TEST_F(Dialogs, HelpLayout) {
  (void)Key("?");
  // Whole lines are compared, padding included, so a changed or added key line in the help has to
  // be repeated here with the same 60 columns between the borders.
  EXPECT_EQ(Box(), (std::vector<std::string>{
                       "╭────────────────────────────────────────────────────────────╮",
                       "│                                                            │",
                       "│  ostrel — keys                                             │",
                       "│                                                            │",
                       "│  tab / shift+tab / 1-8   switch tab                        │",
                       "│  R                       refresh current tab               │",
                       "│  ↑ ↓ j k / wheel         move / scroll                     │",
                       "│  enter / space / click   expand or read                    │",
                       "│  r  read      w  write      o  operate                     │",
                       "│  a  auto-refresh          /  filter (Browse)               │",
                       "│  e  enable report / GI    d  download (Files)              │",
                       "│  1-9 on SetGroups         activate that group              │",
                       "│  ?  this help             q  quit                          │",
                       "│                                                            │",
                       "│  mouse: click tabs and rows, wheel to scroll               │",
                       "│  press any key to close                                    │",
                       "│                                                            │",
                       "╰────────────────────────────────────────────────────────────╯",
                   }));
}

}  // namespace
}  // namespace ostrel::explorer
