// The files and logs panels: local names and saving, the directory list,
// the log list, the query window and the drawing of journal entries.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/files.hpp"
#include "ostrel/logs.hpp"
#include "ostrel/styles.hpp"
#include "support/process.hpp"
#include "helpers.hpp"

namespace ostrel::explorer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// ---- local names and saving ----

TEST(LocalName, TheLastPartOfTheRemoteName) {
  // An empty want means the remote name yields no local name at all, which is a different result
  // from an empty string.
  struct Case {
    std::string remote;
    std::optional<std::string> want;
  };
  // Both slashes separate parts, and trailing ones are dropped before the last part is taken:
  // "trailing/dir/" gives "dir", while "up/../" comes down to ".." and is refused. The NUL case
  // passes its length of 8, because a plain literal would end at the NUL and test just "nul".
  const Case cases[] = {
      {"report.txt", "report.txt"},
      {"COMTRADE/2024/fault1.cfg", "fault1.cfg"},
      {"/abs/path/x.bin", "x.bin"},
      {"dir\\sub\\win.dat", "win.dat"},
      {"mixed/a\\b.txt", "b.txt"},
      {"trailing/dir/", "dir"},
      {"trailing\\\\", "trailing"},
      {"a..b", "a..b"},
      {"ünïcödé ✓.txt", "ünïcödé ✓.txt"},
      // A device's name never makes a dotfile, nor a name that shows
      // something else than it is.
      {".hidden", std::nullopt},
      {"dir/.bashrc", std::nullopt},
      {"..."s, std::nullopt},
      {"evil\x1b]0;t\x07.txt", std::nullopt},
      {"file\xe2\x80\xae" "txt.exe", std::nullopt},
      {"a\tb", std::nullopt},
      {"bad\xff", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"\\\\", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"up/..", std::nullopt},
      {"up/../", std::nullopt},
      {"x/./", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localName(c.remote), c.want) << c.remote;
}

// Reads in binary so that the comparison is byte for byte. A file that can't be opened also gives
// "", so a test for an empty file has to check separately that it exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Iterators don't convert to uint8_t, so the braces choose the range constructor: one element per
// character, with no terminating NUL.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// GoogleTest builds a new fixture for each test, so each one calls TempDir() for itself and may
// assert the complete content of dir.
struct Saving : ::testing::Test {
  fs::path dir = ::ostrel::testing::TempDir();
  void TearDown() override {
    std::error_code ec;
    // A test may have taken away the write permission on dir, and without it the entries inside
    // can't be removed. This has to come before remove_all; the error_code overloads keep a failed
    // cleanup from throwing out of TearDown.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
  // Names in dir.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    // Lists dotfiles and subdirectories too, but does not descend, so a temporary file left beside
    // the target would show up under whatever name it has.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no particular order; sorting lets the tests compare against fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Saving, CreatesAndReplacesWithMode0644) {
  // The mask of the calling shell would otherwise decide the result: 022 takes nothing from 0644,
  // but 077 would strip the read bits of group and others from a mode given at creation.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(saveFile(dir, "a.txt", bytes("first version")));
  EXPECT_EQ(slurp(dir / "a.txt"), "first version");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The second content is shorter than the first (3 bytes over 13), so writing over the old file
  // without truncating it would leave a visible tail.
  ASSERT_TRUE(saveFile(dir, "a.txt", bytes("new")));
  EXPECT_EQ(slurp(dir / "a.txt"), "new");
  ASSERT_TRUE(saveFile(dir, "empty", {}));
  EXPECT_TRUE(fs::exists(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.txt", "empty"}));  // nothing left behind
  ::umask(old);
}

TEST_F(Saving, ASymlinkOfThatNameIsReplacedNotFollowed) {
  // The target lives in a second temporary directory, which TearDown doesn't know about; the test
  // removes it itself at the end.
  const fs::path outside = fs::path(::ostrel::testing::TempDir()) / "victim";
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, dir / "link.txt");
  ASSERT_TRUE(saveFile(dir, "link.txt", bytes("downloaded")));
  // is_symlink looks at the entry itself and not at its target, so this tells a replaced link from
  // one that was written through.
  EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "link.txt"), "downloaded");
  EXPECT_EQ(slurp(outside), "keep me");
  fs::remove_all(outside.parent_path());
}

TEST_F(Saving, AFailedSaveLeavesWhatWasThere) {
  // A directory holds the name, and a regular file can't be renamed onto a directory. The save
  // therefore gets as far as its last step and fails there, which is why the error starts with
  // "rename".
  fs::create_directory(dir / "taken");
  std::ofstream(dir / "taken" / "inside") << "x";
  auto st = saveFile(dir, "taken", bytes("data"));
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this is a prefix test; the system's own
  // wording after it is left open.
  EXPECT_EQ(st.error().Text().rfind("rename taken: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(Names(), std::vector<std::string>{"taken"});

  if (::geteuid() != 0) {  // root writes anywhere
    std::ofstream(dir / "old.txt") << "old";
    // Read and execute still allow listing dir and reaching old.txt, but no new entry can be made.
    // The save fails at "create" although old.txt itself is writable, which shows that the bytes
    // go to a new file first.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    st = saveFile(dir, "old.txt", bytes("new"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "create old.txt: Permission denied");
    EXPECT_EQ(slurp(dir / "old.txt"), "old");
  }
}

TEST_F(Saving, FreeNamesNumberTheStem) {
  struct Case {
    std::vector<std::string> existing;
    std::string name, want;
  };
  // The number goes before the last extension only, so "x.tar.gz" becomes "x.tar (1).gz"; without
  // an extension it goes at the end. Counting starts at 1 and passes over numbers already taken.
  const Case cases[] = {
      {{}, "a.txt", "a.txt"},
      {{"a.txt"}, "a.txt", "a (1).txt"},
      {{"a.txt", "a (1).txt"}, "a.txt", "a (2).txt"},
      {{"notes"}, "notes", "notes (1)"},
      {{"x.tar.gz"}, "x.tar.gz", "x.tar (1).gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : c.existing) std::ofstream(dir / e) << "x";
    EXPECT_EQ(freeName(dir, c.name), c.want);
    // The cases share one directory and reuse "a.txt", so each must leave it empty for the next.
    for (const auto& e : c.existing) fs::remove(dir / e);
  }
}

// A name taken while the bytes were arriving: a new name takes the next
// free one, no-replace fails and leaves both the file and nothing else.
TEST_F(Saving, ANameTakenMeanwhileIsNotReplaced) {
  for (placing how : {placing::newName, placing::noReplace}) {
    partFile f;
    ASSERT_TRUE(f.create(dir, "r.txt"));
    ASSERT_TRUE(f.write(bytes("downloaded")));
    // The name was still free at create() and is taken only now, so a check made at the start
    // can't notice it; commit() has to find the conflict when it places the file.
    std::ofstream(dir / "r.txt") << "theirs";
    auto n = f.commit(how);
    EXPECT_EQ(slurp(dir / "r.txt"), "theirs");
    if (how == placing::newName) {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, "r (1).txt");
      EXPECT_EQ(slurp(dir / "r (1).txt"), "downloaded");
      fs::remove(dir / "r (1).txt");
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), "rename r.txt: File exists");
      EXPECT_TRUE(Is(n.error(), ErrSave));
    }
    fs::remove(dir / "r.txt");
    EXPECT_TRUE(Names().empty());  // no temporary file left
  }
  // Dropped before its commit: nothing stays.
  {
    // The end of this block destroys f without a commit, and its destructor has to remove the
    // partial file.
    partFile f;
    ASSERT_TRUE(f.create(dir, "gone.txt"));
    ASSERT_TRUE(f.write(bytes("x")));
  }
  EXPECT_TRUE(Names().empty());
}

// ---- files panel ----

client::FileEntry entry(std::string name, uint32_t size, const char* when, bool escaped = false) {
  // A bad time literal fails the test here and the entry falls back to Time(), so an empty result
  // is never dereferenced.
  auto t = ParseRFC3339(when);
  EXPECT_TRUE(t);
  return client::FileEntry{std::move(name), size, t ? *t : Time(), escaped};
}

TEST(Files, ListsTheDirectory) {
  OnTab<filesPanel> t(5);
  EXPECT_TRUE(t.firstLoad);
  (void)t.Send(filesLoadedMsg{{entry("COMTRADE/fault1.cfg", 1234, "2024-03-05T07:08:09Z"),
                               entry("empty.bin", 0, "1999-12-31T23:59:00Z")},
                              std::nullopt});
  EXPECT_EQ(t.a->status, "2 files");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  auto c = t.Content();
  // Row 0 is the upper border, so the first entry is in row 1. The size is right-aligned in ten
  // columns, and the time is cut to the minute: 07:08:09 shows as 07:08.
  EXPECT_NE(c[1].find("│      1234  2024-03-05 07:08  COMTRADE/fault1.cfg "), std::string::npos) << c[1];
  EXPECT_NE(c[2].find("│         0  1999-12-31 23:59  empty.bin "), std::string::npos) << c[2];
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select · d/enter download to the current directory");
  EXPECT_EQ(fileRow(entry("x", 5, "2024-03-05T07:08:09Z")),
            "         5  " + dimStyle.Render("2024-03-05 07:08") + "  x");

  // A failed listing keeps the list.
  (void)t.Send(filesLoadedMsg{{}, Errorf("mms: service-error")});
  EXPECT_EQ(t.a->status, "file directory: mms: service-error");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  EXPECT_EQ(t.p->entries.size(), 2u);
}

// A download asks for the local name first: the proposal replaces
// nothing, and an existing name is replaced only after a confirmation.
TEST(Files, DownloadAsksForANameThatReplacesNothing) {
  const fs::path dir = ::ostrel::testing::TempDir();
  std::ofstream(dir / "c.txt") << "mine";
  OnTab<filesPanel> t(5);
  t.p->dir = dir;
  EXPECT_FALSE(t.Press("d"));  // nothing listed
  (void)t.Send(filesLoadedMsg{{entry("a/b/c.txt", 3, "2024-01-01T00:00:00Z")}, std::nullopt});
  (void)t.Press("d");
  auto* d = dynamic_cast<downloadDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->input.Value(), "c (1).txt");
  EXPECT_TRUE(Shows(t.a->View(), "Download file"));
  EXPECT_TRUE(Shows(t.a->View(), "a/b/c.txt  (3 bytes)"));
  // Only the presence of a command is checked. It is never run, so "c (1).txt" isn't created and
  // the same proposal would be free again.
  EXPECT_TRUE(t.Press("enter"));  // the download, under the proposed name
  EXPECT_FALSE(t.a->dialog);
  EXPECT_EQ(t.a->status, "downloading a/b/c.txt ...");

  // The user's own name: an existing file needs a second word.
  (void)t.Press("enter");
  // Accepting the name closed the first dialog, so the earlier pointer is no longer valid and must
  // be fetched again.
  d = dynamic_cast<downloadDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  d->input.SetValue("c.txt");
  // Enter returns no command here: it only switches the dialog to its confirmation, and the
  // download command comes with "y".
  EXPECT_FALSE(t.Press("enter"));
  EXPECT_TRUE(d->confirm);
  EXPECT_TRUE(Shows(t.a->View(), "./c.txt exists."));
  EXPECT_FALSE(t.Press("n"));  // back to the name
  EXPECT_FALSE(d->confirm);
  EXPECT_FALSE(t.Press("enter"));
  EXPECT_TRUE(t.Press("y"));
  EXPECT_FALSE(t.a->dialog);
  // Nothing was written by the dialog itself.
  EXPECT_EQ(slurp(dir / "c.txt"), "mine");

  // A name outside the directory is not taken.
  (void)t.Press("enter");
  d = dynamic_cast<downloadDialog*>(t.a->dialog.get());
  ASSERT_NE(d, nullptr);
  d->input.SetValue("../x");
  EXPECT_FALSE(t.Press("enter"));
  EXPECT_EQ(t.a->status, "save as: \"../x\" is not a file name in the current directory");
  EXPECT_TRUE(t.a->dialog);
  (void)t.Press("esc");
  EXPECT_FALSE(t.a->dialog);
  fs::remove_all(dir);
}

TEST(Files, NamesThatGiveNoLocalNameAreRefused) {
  struct Case {
    client::FileEntry e;
    std::string status;
  };
  // The last name is plain ASCII with its escape spelled out. By the rules of localName the part
  // after the backslash, "x1b[2J.txt", would be acceptable, so it is the escaped flag that has to
  // cause the refusal.
  const Case cases[] = {
      {entry("up/..", 1, "2024-01-01T00:00:00Z"), "download refused: up/.. gives no file name to save under"},
      {entry(".bashrc", 1, "2024-01-01T00:00:00Z"), "download refused: .bashrc gives no file name to save under"},
      {entry("evil\\x1b[2J.txt", 1, "2024-01-01T00:00:00Z", true),
       "download refused: evil\\x1b[2J.txt gives no file name to save under"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e.name);
    OnTab<filesPanel> t(5);
    (void)t.Send(filesLoadedMsg{{c.e}, std::nullopt});
    EXPECT_FALSE(t.Press("d"));
    EXPECT_FALSE(t.a->dialog);
    EXPECT_EQ(t.a->status, c.status);
    EXPECT_EQ(t.a->statusKind, kStatusErr);
  }
}

TEST(Files, AClickOnlySelects) {
  OnTab<filesPanel> t(5);
  (void)t.Send(filesLoadedMsg{{entry("a", 1, "2024-01-01T00:00:00Z"), entry("b", 2, "2024-01-01T00:00:00Z")},
                              std::nullopt});
  EXPECT_FALSE(t.Click(100, 2));
  EXPECT_EQ(t.p->list.cursor, 1);
  EXPECT_EQ(t.a->status, "2 files");
  // Row 5 lies below the two entries, so the cursor stays where the previous click put it.
  EXPECT_FALSE(t.Click(100, 5));
  EXPECT_EQ(t.p->list.cursor, 1);
}

// ---- logs panel ----

TEST(Logs, TheWindowHalvesDownToAMinuteAndDoubles) {
  OnTab<logsPanel> t(6);
  EXPECT_EQ(t.p->window, 1h);
  std::vector<Duration> seen;
  for (int i = 0; i < 9; ++i) {
    (void)t.Press("-");
    seen.push_back(t.p->window);
  }
  // 30m 15m 7m30s 3m45s 1m52.5s 56.25s, then no further.
  EXPECT_EQ(seen[4], 112500ms);
  EXPECT_EQ(seen[5], 56250ms);
  // Halving applies only while the window is above a minute: 112.5s still becomes 56.25s, and the
  // three further presses change nothing.
  EXPECT_EQ(seen[8], 56250ms);
  EXPECT_NE(t.Content()[1].find("│window: last 56.25s (+/- to change)"), std::string::npos) << t.Content()[1];

  OnTab<logsPanel> u(6);
  (void)u.Press("+");
  (void)u.Press("+");
  EXPECT_EQ(u.p->window, 4h);
  EXPECT_NE(u.Content()[1].find("│window: last 4h0m0s (+/- to change)"), std::string::npos);
  const Time now = *ParseRFC3339("2024-06-01T12:00:00Z");
  auto [start, end] = u.p->range(now);
  EXPECT_EQ(end, now);
  EXPECT_EQ(FormatRFC3339(start), "2024-06-01T08:00:00Z");

  // Doubling never overflows the duration.
  for (int i = 0; i < 80; ++i) (void)u.Press("+");
  // Eighty doublings go far beyond what a 64-bit tick count can hold; a wrapped window would end
  // up zero or negative and fail this comparison.
  EXPECT_GT(u.p->window, 4h);
}

TEST(Logs, ListAndQuery) {
  OnTab<logsPanel> t(6);
  EXPECT_TRUE(t.firstLoad);
  auto c = t.Content();
  EXPECT_NE(c[1].find("│window: last 1h0m0s (+/- to change)"), std::string::npos);
  EXPECT_NE(c[3].find("│select a log and press enter to query"), std::string::npos);
  EXPECT_FALSE(t.Press("enter"));

  (void)t.Send(logsLoadedMsg{{model::ObjectReference("LD0/LLN0.LG.EventLog"), model::ObjectReference("LD1/LLN0.LG.B")}});
  EXPECT_EQ(t.a->status, "2 logs");
  EXPECT_TRUE(t.Press("r"));
  EXPECT_EQ(t.a->status, "querying LD0/LLN0.LG.EventLog ...");
  EXPECT_EQ(t.a->statusKind, kStatusInfo);

  mms::JournalEntry e;
  // Each byte shows as two lowercase hex digits with leading zeros kept, so these four become
  // "000aff10". The half second in the time below is dropped on screen.
  e.entryID = {0x00, 0x0a, 0xff, 0x10};
  e.occurrenceTime = *ParseRFC3339("2024-06-01T07:08:09.5Z");
  e.variables.push_back({"LD0/GGIO1.Ind1.stVal", mms::Value::NewBool(true)});
  e.variables.push_back({"reason", mms::Value::NewVisibleString("dchg")});
  (void)t.Send(logQueriedMsg{{e}, std::nullopt, 3});
  EXPECT_EQ(t.a->status, "1 log entries (3 pages)");
  EXPECT_EQ(t.a->statusKind, kStatusOK);
  c = t.Content();
  EXPECT_NE(c[3].find("│ │07:08:09  000aff10 "), std::string::npos) << c[3];
  EXPECT_NE(c[4].find("│ │    LD0/GGIO1.Ind1.stVal = true "), std::string::npos) << c[4];
  EXPECT_NE(c[5].find("│ │    reason = \"dchg\" "), std::string::npos) << c[5];
  EXPECT_EQ(TrimRight(c.back()), "↑↓ select · enter/r query · +/- window");
  // Content() strips the escape sequences, so the colour of the entry ID can only be checked on
  // the raw view.
  EXPECT_NE(t.a->View().find(accentStyle.Render("000aff10")), std::string::npos);

  // The device's refusal is the status; the entries stay.
  (void)t.Send(logQueriedMsg{{}, Errorf("mms: service-error class 2 code 1")});
  EXPECT_EQ(t.a->status, "query log: mms: service-error class 2 code 1");
  EXPECT_EQ(t.a->statusKind, kStatusErr);
  EXPECT_EQ(t.p->entries.size(), 1u);
}

TEST(Logs, AClickOnARowQueriesTheWheelOnlyMoves) {
  OnTab<logsPanel> t(6);
  (void)t.Send(logsLoadedMsg{{model::ObjectReference("LD0/LLN0.LG.A"), model::ObjectReference("LD0/LLN0.LG.B")}});
  EXPECT_FALSE(t.Click(60, 2));  // the entries pane
  EXPECT_FALSE(t.Click(3, 3));   // below the list
  EXPECT_TRUE(t.Click(3, 2));
  EXPECT_EQ(t.a->status, "querying LD0/LLN0.LG.B ...");
  // The wheel moves the cursor from the second log back to the first but returns no command, so
  // the status still names the log queried by the click.
  EXPECT_FALSE(t.Send(tui::MouseMsg{.x = 0, .y = 9, .button = tui::MouseButton::WheelUp,
                                    .action = tui::MouseAction::Press}));
  EXPECT_EQ(t.p->list.cursor, 0);
  EXPECT_EQ(t.a->status, "querying LD0/LLN0.LG.B ...");
}

}  // namespace
}  // namespace ostrel::explorer
