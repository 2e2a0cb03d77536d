// File services over a served directory: name cleaning, refusal of names
// that leave the tree (lexically or through symbolic links), FileOpen,
// FileRead in 8000-byte chunks, FileClose, FileDirectory, the bounds on
// open handles, and handles shared across associations. At handler level
// (byte-exact answers), on the file store itself (small bounds) and over
// real associations of the MMS client connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "fixture.hpp"
#include "mms/services_file.hpp"
#include "server/file.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// ---- name cleaning ----

TEST(CleanName, Lexically) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"a.txt", "a.txt"},
      {"sub/", "sub"},
      {"//sub//b.txt", "/sub/b.txt"},
      {"./sub/./b.txt", "sub/b.txt"},
      {"sub/../a.txt", "a.txt"},
      {"sub//x/../../a.txt", "a.txt"},
      {"../a.txt", "../a.txt"},
      {"a/../../b", "../b"},
      {"a/b/../../..", ".."},
      {"/a.txt", "/a.txt"},
      {"/../a.txt", "/a.txt"},
      {"/", "/"},
      {"...", "..."},
      {"..a/b", "..a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << "\"" << c.in << "\"";
}

// ---- a served tree ----

// base/root is served; base/outside is not. Files get fixed contents and
// modification times.
//   root/a.txt      20 000 bytes           root/b.bin     100 bytes
//   root/sub/c.txt  "see"                  root/sub/deeper/
//   root/one/x.bin  200 bytes              root/special/fifo (a FIFO)
//   root/inlink -> a.txt                   root/out -> ../outside/secret.txt
//   root/outdir -> ../outside              root/dangling -> nowhere
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "one");
    fs::create_directories(root_ / "special");
    fs::create_directories(base_ / "outside");
    std::vector<uint8_t> a(20000);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + i / 251);
    aContent = a;
    Write("a.txt", a);
    Write("b.bin", std::vector<uint8_t>(100, 0xB0));
    Write("sub/c.txt", {'s', 'e', 'e'});
    Write("one/x.bin", std::vector<uint8_t>(200, 0x11));
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    ::mkfifo((root_ / "special" / "fifo").c_str(), 0600);
    fs::create_symlink("a.txt", root_ / "inlink");
    fs::create_symlink("../outside/secret.txt", root_ / "out");
    fs::create_symlink("../outside", root_ / "outdir");
    fs::create_symlink("nowhere", root_ / "dangling");
    for (const char* p : {"a.txt", "b.bin", "sub/c.txt", "sub/deeper", "one/x.bin", "special/fifo"}) SetMod(p, mod);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string Root() const { return root_.string(); }
  fs::path Path(std::string_view rel) const { return root_ / rel; }
  void Write(std::string_view rel, const std::vector<uint8_t>& data) {
    std::ofstream(root_ / rel, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                        static_cast<std::streamsize>(data.size()));
  }
  void SetMod(std::string_view rel, Time t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = t.UnixSec();
    ts[0].tv_nsec = ts[1].tv_nsec = t.Nanos();
    if (::utimensat(AT_FDCWD, (root_ / rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << rel;
  }

  // 12:30:05.250 on 2 March 2024 in UTC+1.
  const Time mod = *ParseRFC3339("2024-03-02T12:30:05.25+01:00");
  static constexpr std::string_view kModText = "20240302113005.250Z";
  std::vector<uint8_t> aContent;

 private:
  fs::path base_, root_;
};

std::string textHex(std::string_view s) { return ToHex(AsBytes(s)); }

std::string failure(const Result<std::vector<uint8_t>>& r) {
  if (r) return "success: " + ToHex(*r);
  if (const auto* e = As<mms::DataAccessError>(r.error())) return mms::String(*e);
  if (const auto* se = As<mms::ServiceError>(r.error())) return se->Text();
  return "other error: " + r.error().Text();
}

// A server over the tree, with one handler. The tree is a base so that it
// exists before the server is built.
struct TreeFirst {
  Tree tree;
};
struct Store : TreeFirst, Fixture {
  Store() : Fixture(testModel(), {.fileStore = tree.Root()}) {}

  Result<mms::FileOpenResponse> Open(std::string_view name) {
    auto r = Call(mms::FileOpenRequest{name});
    if (!r) return Fail(r.error());
    return decoded<mms::FileOpenResponse>(*r);
  }
  Result<mms::FileChunk> Read(int32_t h) {
    auto r = Call(mms::FileReadRequest{h});
    if (!r) return Fail(r.error());
    return fileChunk(*r);
  }
  std::vector<std::string> List(std::string_view path) {
    auto r = Call(mms::FileDirectoryRequest{path, std::nullopt});
    EXPECT_TRUE(r) << failure(r);
    if (!r) return {};
    auto page = directoryPage(*r);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> names;
    if (page) {
      EXPECT_FALSE(page->moreFollows);
      for (const auto& e : page->items) names.push_back(e.name);
    }
    return names;
  }
};


// ---- handler level ----

TEST(FileOpen, ByteExactAnswer) {
  Store s;
  EXPECT_EQ(hexOr(s.Call(mms::FileOpenRequest{"a.txt"})),
            "BF 48 1E 80 01 01 A1 19 80 02 4E 20 81 13 " + textHex(Tree::kModText));
  // A second open, even of the same file, gets the next handle; a size
  // with the top bit set takes a leading zero.
  EXPECT_EQ(hexOr(s.Call(mms::FileOpenRequest{"one/x.bin"})),
            "BF 48 1E 80 01 02 A1 19 80 02 00 C8 81 13 " + textHex(Tree::kModText));
}

TEST(FileRead, TwentyThousandBytesInThreeChunks) {
  Store s;
  auto o = s.Open("a.txt");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->frsmID, 1);
  EXPECT_EQ(o->sizeOfFile, 20000u);
  std::vector<uint8_t> got;
  for (auto [size, more] : std::vector<std::pair<size_t, bool>>{{8000, true}, {8000, true}, {4000, false}}) {
    auto c = s.Read(1);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->data.size(), size);
    EXPECT_EQ(c->moreFollows, more);
    got.insert(got.end(), c->data.begin(), c->data.end());
  }
  EXPECT_EQ(got, s.tree.aContent);
  // Past the end: empty chunks, nothing more, the handle still open.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hexOr(s.Call(mms::FileReadRequest{1})), "BF 49 05 80 00 81 01 00");
}

TEST(FileRead, ContentIsASnapshotTakenAtOpen) {
  Store s;
  ASSERT_TRUE(s.Open("sub/c.txt"));
  s.tree.Write("sub/c.txt", {'c', 'h', 'a', 'n', 'g', 'e', 'd'});
  EXPECT_EQ(hexOr(s.Call(mms::FileReadRequest{1})), "BF 49 08 80 03 73 65 65 81 01 00");
}

TEST(FileOpen, NamesAreCleanedAndMustStayInsideTheTree) {
  struct Case {
    std::string_view name;
    std::string want;  // the opened size, or the failure
  };
  const std::vector<Case> cases = {
      {"a.txt", "20000"},
      {"./a.txt", "20000"},
      {"sub/../a.txt", "20000"},
      {"sub//deeper/../../a.txt", "20000"},
      {"inlink", "20000"},  // a link that stays inside
      {"sub/c.txt", "3"},
      {"../a.txt", "mms: service error: file(7)"},
      {"/a.txt", "mms: service error: file(7)"},
      {"sub/../../root/a.txt", "mms: service error: file(7)"},  // climbs out, even if back in
      {"out", "mms: service error: file(7)"},                   // a link to a file outside
      {"outdir/secret.txt", "mms: service error: file(7)"},     // through a link to a directory outside
      {"dangling", "mms: service error: file(7)"},
      {"nope.txt", "mms: service error: file(7)"},
      {"sub", "mms: service error: file(7)"},           // a directory
      {"", "mms: service error: file(7)"},              // the root itself
      {"special/fifo", "mms: service error: file(7)"},  // not a regular file (and the open does not block)
      {std::string_view("a.txt\0x", 7), "mms: service error: file(7)"},
  };
  Store s;
  for (const auto& c : cases) {
    auto r = s.Open(c.name);
    std::string got;
    if (r) got = std::to_string(r->sizeOfFile);
    else if (const auto* e = As<mms::ServiceError>(r.error())) got = e->Text();
    else got = "other error: " + r.error().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FileOpen, MalformedRequestsFailWithTheDecoderError) {
  Store s;
  for (std::string_view content : {"", "A1 00", "A0 00", "A0 02 1A 00", "A0 05 19 03 61"}) {
    auto r = s.Call(kServiceFileOpen, FromHex(content));
    ASSERT_FALSE(r) << content;
    EXPECT_TRUE(isDecoderError(r.error())) << content << ": " << r.error().Text();
  }
  // Only the first GraphicString names the file; an initial position is ignored.
  auto r = s.Call(kServiceFileOpen,
                  FromHex("A0 0E 19 05 " + textHex("b.bin") + " 19 05 " + textHex("c.txt") + " 81 01 05"));
  ASSERT_TRUE(r) << failure(r);
  auto o = decoded<mms::FileOpenResponse>(*r);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sizeOfFile, 100u);
}

TEST(FileReadAndClose, UnknownHandlesAndMalformedContent) {
  Store s;
  EXPECT_EQ(failure(s.Call(mms::FileReadRequest{1})), "object-non-existent");
  // A number beyond the 32-bit handles is no open handle either.
  EXPECT_EQ(failure(s.Call(kServiceFileRead, FromHex("01 00 00 00 00"))), "object-non-existent");
  EXPECT_EQ(hexOr(s.Call(mms::FileCloseRequest{99})), "9F 4A 00");
  for (uint32_t service : {kServiceFileRead, kServiceFileClose}) {
    auto r = s.Call(service, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(isDecoderError(r.error())) << r.error().Text();
  }
  // Closed handles are not reused and cannot be read.
  ASSERT_TRUE(s.Open("b.bin"));
  EXPECT_EQ(hexOr(s.Call(mms::FileCloseRequest{1})), "9F 4A 00");
  EXPECT_EQ(failure(s.Call(mms::FileReadRequest{1})), "object-non-existent");
  auto again = s.Open("b.bin");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frsmID, 2);
}

TEST(FileDirectory, ByteExactAnswer) {
  Store s;
  EXPECT_EQ(hexOr(s.Call(mms::FileDirectoryRequest{"one", std::nullopt})),
            "BF 4D 2D A0 28 30 26 30 24 A0 07 19 05 " + textHex("x.bin") + " A1 19 80 02 00 C8 81 13 " +
                textHex(Tree::kModText) + " 81 01 00");
}

TEST(FileDirectory, RootAndSubDirectoriesInNameOrder) {
  Store s;
  // Links that lead out of the tree or nowhere are left out; sub-directories
  // are listed like files.
  const std::vector<std::string> root = {"a.txt", "b.bin", "inlink", "one", "special", "sub"};
  EXPECT_EQ(s.List(""), root);
  EXPECT_EQ(s.List("."), root);
  EXPECT_EQ(s.List("sub/.."), root);
  EXPECT_EQ(s.List("sub"), (std::vector<std::string>{"c.txt", "deeper"}));
  EXPECT_EQ(s.List("sub/deeper"), std::vector<std::string>{});
  // No specification, one that does not start with a GraphicString, and a
  // continue-after name: the whole root.
  EXPECT_EQ(hexOr(s.Call(kServiceFileDirectory, {})), hexOr(s.Call(mms::FileDirectoryRequest{"", std::nullopt})));
  EXPECT_EQ(hexOr(s.Call(kServiceFileDirectory, FromHex("A0 02 1A 00"))),
            hexOr(s.Call(mms::FileDirectoryRequest{"", std::nullopt})));
  EXPECT_EQ(hexOr(s.Call(mms::FileDirectoryRequest{"", "b.bin"})),
            hexOr(s.Call(mms::FileDirectoryRequest{"", std::nullopt})));
}

TEST(FileDirectory, EntryDetails) {
  Store s;
  auto r = s.Call(mms::FileDirectoryRequest{"", std::nullopt});
  ASSERT_TRUE(r);
  auto page = directoryPage(*r);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 6u);
  EXPECT_EQ(page->items[0], (mms::FileEntry{"a.txt", 20000, s.tree.mod}));
  EXPECT_EQ(page->items[1], (mms::FileEntry{"b.bin", 100, s.tree.mod}));
  // A link inside the tree shows what it leads to.
  EXPECT_EQ(page->items[2], (mms::FileEntry{"inlink", 20000, s.tree.mod}));
}

TEST(FileDirectory, Refusals) {
  Store s;
  for (std::string_view path : {"..", "../root", "/", "/sub", "a.txt", "nope", "outdir", "dangling"}) {
    EXPECT_EQ(failure(s.Call(mms::FileDirectoryRequest{path, std::nullopt})), "mms: service error: file(7)") << path;
  }
  auto r = s.Call(kServiceFileDirectory, FromHex("A0"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(isDecoderError(r.error())) << r.error().Text();
}

TEST(FileServices, AFileWithoutAReadableModificationTime) {
  // The modification time comes from the descriptor the file was opened
  // with, which always has one on the systems served; there is no way to
  // make it fail from here.
  GTEST_SKIP() << "no file without a readable modification time can be made";
}

// ---- the bounds of the store ----

TEST(FileStoreBounds, OpenHandles) {
  Tree t;
  fileStore fs(t.Root(), fileLimits{.maxOpen = 2, .maxBytes = 1 << 20});
  auto a = fs.Open("b.bin", this);
  auto b = fs.Open("b.bin", this);
  ASSERT_TRUE(a && b);
  auto c = fs.Open("b.bin", this);
  ASSERT_FALSE(c);
  const auto* se = As<mms::ServiceError>(c.error());
  ASSERT_NE(se, nullptr) << c.error().Text();
  EXPECT_EQ(*se, (mms::ServiceError{mms::ErrorClassResource, 4, false, {}}));
  EXPECT_EQ(c.error().Text(), "server: too many open files (2 open, 200 bytes held)");
  // Reads and closes still work; a close makes room.
  EXPECT_TRUE(fs.Read(a->handle, this));
  fs.Close(a->handle, this);
  auto d = fs.Open("b.bin", this);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->handle, 3);
  // Another owner's handles read and close as not open; releasing an owner
  // closes all of its handles.
  int other = 0;
  EXPECT_FALSE(fs.Read(d->handle, &other));
  fs.Close(d->handle, &other);
  EXPECT_FALSE(fs.Open("b.bin", &other));
  fs.Release(this);
  EXPECT_FALSE(fs.Read(d->handle, this));
  EXPECT_TRUE(fs.Open("b.bin", &other));
  EXPECT_TRUE(fs.Open("b.bin", &other));
}

TEST(FileStoreBounds, BytesHeld) {
  Tree t;
  fileStore fs(t.Root(), fileLimits{.maxOpen = 10, .maxBytes = 25000});
  auto a = fs.Open("a.txt", this);
  ASSERT_TRUE(a) << a.error().Text();
  auto b = fs.Open("a.txt", this);
  ASSERT_FALSE(b);
  const auto* se = As<mms::ServiceError>(b.error());
  ASSERT_NE(se, nullptr) << b.error().Text();
  EXPECT_EQ(se->code, 4);
  // What still fits opens.
  EXPECT_TRUE(fs.Open("b.bin", this));
  fs.Close(a->handle, this);
  EXPECT_TRUE(fs.Open("a.txt", this));
}

TEST(FileStoreBounds, FileTooLargeToHold) {
  Tree t;
  fileStore fs(t.Root(), fileLimits{.maxOpen = 10, .maxBytes = 10000});
  auto a = fs.Open("a.txt", this);
  ASSERT_FALSE(a);
  const auto* se = As<mms::ServiceError>(a.error());
  ASSERT_NE(se, nullptr) << a.error().Text();
  EXPECT_EQ(*se, (mms::ServiceError{mms::ErrorClassResource, 1, false, {}}));
  EXPECT_EQ(a.error().Text(), "server: file \"a.txt\" too large to open (20000 bytes, at most 10000)");
  // Nothing was held for it.
  EXPECT_TRUE(fs.Open("b.bin", this));
}

TEST(FileStoreBounds, DefaultsAreSixtyFourHandlesAndTwoHundredFiftySixMebibytes) {
  fileLimits l;
  EXPECT_EQ(l.maxOpen, 64u);
  EXPECT_EQ(l.maxBytes, uint64_t{256} << 20);
}

// ---- over real associations ----

struct ServedTree : TreeFirst, Served {
  ServedTree() : Served(testModel(), {.fileStore = tree.Root()}) {}
};

TEST(FilesOverLoopback, ChunksHandlesAndDirectory) {
  ServedTree s;
  auto c = dial(s);
  ASSERT_TRUE(c);
  auto o = c->FileOpen(testCtx(), "a.txt");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->frsmID, 1);
  EXPECT_EQ(o->sizeOfFile, 20000u);
  std::vector<uint8_t> got;
  std::vector<std::pair<size_t, bool>> chunks;
  for (int i = 0; i < 4; ++i) {
    auto ch = c->FileRead(testCtx(), 1);
    ASSERT_TRUE(ch) << ch.error().Text();
    chunks.emplace_back(ch->data.size(), ch->moreFollows);
    got.insert(got.end(), ch->data.begin(), ch->data.end());
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<size_t, bool>>{{8000, true}, {8000, true}, {4000, false}, {0, false}}));
  EXPECT_EQ(got, s.tree.aContent);

  auto second = c->FileOpen(testCtx(), "a.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frsmID, 2);
  EXPECT_TRUE(c->FileClose(testCtx(), 1));
  EXPECT_TRUE(c->FileClose(testCtx(), 99));

  auto bad = c->FileOpen(testCtx(), "../root/a.txt");
  ASSERT_FALSE(bad);
  const auto* se = As<mms::ServiceError>(bad.error());
  ASSERT_NE(se, nullptr) << bad.error().Text();
  EXPECT_EQ(*se, (mms::ServiceError{mms::ErrorClassFile, 7, false, {}}));  // file-non-existent

  auto dir = c->FileDirectory(testCtx(), "sub");
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_EQ(dir->size(), 2u);
  EXPECT_EQ((*dir)[0], (mms::FileEntry{"c.txt", 3, s.tree.mod}));
  EXPECT_EQ((*dir)[1].name, "deeper");
  auto root = c->FileDirectory(testCtx(), "");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->size(), 6u);
}

// A handle belongs to the association that opened it: another reads and
// closes it as a handle that is not open, and it is gone when its
// association ends.
TEST(FilesOverLoopback, HandlesBelongToTheirAssociation) {
  ServedTree s;
  auto a = dial(s);
  auto b = dial(s);
  ASSERT_TRUE(a && b);
  auto o = a->FileOpen(testCtx(), "a.txt");
  ASSERT_TRUE(o);
  auto first = a->FileRead(testCtx(), o->frsmID);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 8000u);

  auto other = b->FileRead(testCtx(), o->frsmID);
  ASSERT_FALSE(other);
  const auto* se = As<mms::ServiceError>(other.error());
  ASSERT_NE(se, nullptr) << other.error().Text();
  EXPECT_EQ(se->cls, mms::ErrorClassAccess);
  EXPECT_TRUE(b->FileClose(testCtx(), o->frsmID));  // as for a handle not open: nothing happens
  // a's position is its own and its handle still open.
  auto next = a->FileRead(testCtx(), o->frsmID);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(next->data.begin(), next->data.end()),
            std::vector<uint8_t>(s.tree.aContent.begin() + 8000, s.tree.aContent.begin() + 16000));
  EXPECT_TRUE(a->FileClose(testCtx(), o->frsmID));
  EXPECT_FALSE(a->FileRead(testCtx(), o->frsmID));
}

// Every handle counts against one bound over all associations, and the
// handles of an association that ends are released: 64 opens and a
// disconnect do not deny file service to everyone else.
TEST(FilesOverLoopback, HandlesAreReleasedWhenTheirAssociationEnds) {
  ServedTree s;
  auto a = dial(s);
  auto b = dial(s);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 64; ++i) {
    auto o = a->FileOpen(testCtx(), "b.bin");
    ASSERT_TRUE(o) << i << ": " << o.error().Text();
  }
  auto over = b->FileOpen(testCtx(), "b.bin");
  ASSERT_FALSE(over);
  const auto* se = As<mms::ServiceError>(over.error());
  ASSERT_NE(se, nullptr) << over.error().Text();
  EXPECT_EQ(*se, (mms::ServiceError{mms::ErrorClassResource, 4, false, {}}));
  EXPECT_EQ(s.Count("server: file open refused"), 1u);

  ASSERT_TRUE(a->Close());
  // The server releases them once it has seen the association end.
  std::optional<mms::FileOpenResponse> again;
  EXPECT_TRUE(eventually([&] {
    auto o = b->FileOpen(testCtx(), "b.bin");
    if (o) again = *o;
    return o.has_value();
  }));
  ASSERT_TRUE(again);
  // Refused opens gave out no handle.
  EXPECT_EQ(again->frsmID, 65);
}

}  // namespace
}  // namespace ostrel::server
