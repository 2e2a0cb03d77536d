// The journal store: entries in order with their identifiers, reads by time
// and by entry, the cap that drops the oldest, initialising, and a database
// in a directory that keeps its journals when opened again.
#include "server/journal.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ostrel::server {
namespace {

// Exercises JournalStore directly, with no server around it. One helper opens a store with a given
// cap, one appends entries at whole seconds after a fixed base time, and one cuts a query's result
// down to its identifiers, so expectations are short lists of numbers. A fresh journal numbers its
// entries from 1, so after a single fill entry i carries time at(i), and the queries by time and
// by entry rely on that match.
Time at(int64_t sec) { return Time::Unix(1'700'000'000 + sec); }

std::vector<uint64_t> ids(const std::vector<JournalRecord>& rs) {
  std::vector<uint64_t> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

struct Store : ::testing::Test {
  std::shared_ptr<JournalStore> open(const std::string& dir, size_t cap) {
    auto s = JournalStore::Open(dir, cap);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // Appends entries logged at seconds 1..n.
  static JournalStore::ID fill(JournalStore& s, std::string_view name, int n) {
    // Asking again for a name already in the store gives the same journal, so a second fill adds
    // to the first one's entries.
    auto j = s.Journal(name);
    EXPECT_TRUE(j);
    for (int i = 1; i <= n; ++i) {
      s.Append(*j, at(i), "LD/GGIO1$ST$Ind1$stVal", {0x83, 0x01, static_cast<uint8_t>(i & 1 ? 0xFF : 0x00)}, 0x02);
    }
    return *j;
  }
  std::vector<uint64_t> read(JournalStore& s, JournalStore::ID j, JournalQuery q, bool* more = nullptr) {
    bool m = false;
    auto got = s.Read(j, q, m);
    EXPECT_TRUE(got) << got.error().Text();
    if (more) *more = m;
    return got ? ids(*got) : std::vector<uint64_t>{};
  }
};

TEST_F(Store, ReadsByTimeAndByEntryWithPaging) {
  auto s = open("", 100);
  const auto j = fill(*s, "LD/LLN0$EventLog", 6);
  const auto other = fill(*s, "LD/LLN0$Other", 2);

  bool ok = false;
  auto all = s->Read(j, {}, ok);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 6u);
  EXPECT_EQ((*all)[2], (JournalRecord{3, at(3), "LD/GGIO1$ST$Ind1$stVal", {0x83, 0x01, 0xFF}, 0x02}));

  struct row {
    JournalQuery q;
    std::vector<uint64_t> want;
    bool more;
  };
  // Both time bounds are inclusive; fromEntry includes its entry, afterEntry leaves it out.
  // Seconds 2 to 5 hold four entries, so a limit of 2 gives 2 and 3 with more set; going on after
  // entry 3 gives 4 and 5, and more stays false although the limit is just reached.
  const std::vector<row> rows = {
      {{.start = at(2), .end = at(4)}, {2, 3, 4}, false},
      {{.start = at(2), .end = at(5), .limit = 2}, {2, 3}, true},
      {{.start = at(2), .end = at(5), .afterEntry = 3, .limit = 2}, {4, 5}, false},
      {{.fromEntry = 5}, {5, 6}, false},
      {{.afterEntry = 6}, {}, false},
      {{.start = at(7)}, {}, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    bool more = false;
    EXPECT_EQ(read(*s, j, rows[i].q, &more), rows[i].want) << "row " << i;
    EXPECT_EQ(more, rows[i].more) << "row " << i;
  }
  EXPECT_EQ(read(*s, other, {}), (std::vector<uint64_t>{1, 2}));
  const JournalStatus st = s->StatusOf(j);
  EXPECT_EQ(st.oldest, 1u);
  EXPECT_EQ(st.newest, 6u);
  EXPECT_EQ(st.oldestTime, at(1));
  EXPECT_EQ(st.newestTime, at(6));
}

TEST_F(Store, CapDropsTheOldest) {
  auto s = open("", 4);
  const auto j = fill(*s, "LD/LLN0$EventLog", 3);
  ASSERT_TRUE(s->Flush());
  fill(*s, "LD/LLN0$EventLog", 3);
  EXPECT_EQ(read(*s, j, {}), (std::vector<uint64_t>{3, 4, 5, 6}));
  const JournalStatus st = s->StatusOf(j);
  EXPECT_EQ(st.oldest, 3u);
  // The second fill starts its seconds again, so entry 4 carries at(1). The oldest time is that of
  // the lowest identifier left, entry 3, not the earliest time held.
  EXPECT_EQ(st.oldestTime, at(3));
  EXPECT_EQ(st.count, 4u);
}

TEST_F(Store, InitializeDeletesAllOrUpToAnEntry) {
  auto s = open("", 100);
  const auto j = fill(*s, "LD/LLN0$EventLog", 5);
  // The limit is inclusive: entries 1 and 2 go, and the result is the number deleted.
  auto n = s->Initialize(j, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(read(*s, j, {}), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(s->StatusOf(j).oldest, 3u);
  n = s->Initialize(j, std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(s->StatusOf(j).count, 0u);
  // Identifiers go on from where they were.
  EXPECT_EQ(s->Append(j, at(9), "LD/x", {}, 0x02), 6u);
}

TEST_F(Store, DirectoryKeepsJournalsAcrossOpens) {
  const std::string dir = ostrel::testing::TempDir() + "/logs";
  {
    auto s = open(dir, 10);
    // No Flush follows, so the entries must outlast the store's destruction at the end of this
    // block.
    fill(*s, "LD/LLN0$EventLog", 3);
  }
  {
    auto s = open(dir, 2);  // a smaller cap drops the oldest at once
    auto j = s->Find("LD/LLN0$EventLog");
    ASSERT_TRUE(j);
    EXPECT_EQ(read(*s, *j, {}), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(s->Append(*j, at(4), "LD/x", {}, 0x02), 4u);
  }
  auto s = open(dir, 10);
  auto j = s->Find("LD/LLN0$EventLog");
  ASSERT_TRUE(j);
  // Entry 2 fell to the cap of 2 when entry 4 was appended; a larger cap does not bring it back.
  EXPECT_EQ(read(*s, *j, {}), (std::vector<uint64_t>{3, 4}));
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

TEST(EntryOctets, RoundTrip) {
  EXPECT_EQ(EntryOctets(0x0102), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(EntryNumber(EntryOctets(0x1122334455667788)), 0x1122334455667788u);
  // Only the lengths are wrong here: no octets and nine octets both give no number.
  EXPECT_EQ(EntryNumber(std::vector<uint8_t>{}), std::nullopt);
  EXPECT_EQ(EntryNumber(std::vector<uint8_t>(9, 1)), std::nullopt);
}

}  // namespace
}  // namespace ostrel::server
