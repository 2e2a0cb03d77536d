// Datasets, setting groups and files from our server to our client.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "integration/live.hpp"
#include "net/net.hpp"

namespace ostrel::integration {
namespace {

// ---------------------------------------------------------------------------
// Datasets

// The CID model with one more dataset whose second member does not exist.
std::shared_ptr<model::Model> withBrokenDataset() {
  // cidModel loads the file anew on each call, so the dataset added here stays out of the models
  // other tests serve.
  auto m = cidModel();
  model::LogicalNode* lln0 = m->devices.at(0)->Node("LLN0");
  EXPECT_NE(lln0, nullptr);
  // ASSERT macros need a function that returns void, so the check above can't stop this one and
  // the null case is skipped by hand.
  if (lln0 != nullptr) {
    // The missing member stands second, so a reader that dropped it would shift the two behind it.
    lln0->dataSets.push_back({"Broken",
                              {{ObjectReference("IED1LD0/GGIO1.Ind2"), FC::ST},
                               {ObjectReference("IED1LD0/GGIO1.Nope.stVal"), FC::ST},
                               {ObjectReference("IED1LD0/GGIO1.AnIn2.mag.f"), FC::MX},
                               {ObjectReference("IED1LD0/LLN0.Mod.stVal"), FC::ST}}});
  }
  return m;
}

TEST(DataSets, UnreadableMemberKeepsItsPlace) {
  Live live(withBrokenDataset());
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto ds = c->ReadDataSet(deadline(), ObjectReference("IED1LD0/LLN0.Broken"));
  ASSERT_TRUE(ds) << ds.error().Text();
  ASSERT_EQ(ds->members.size(), 4u);
  EXPECT_EQ(ds->members[0].ref.String(), "IED1LD0/GGIO1.Ind2");
  EXPECT_EQ(ds->members[0].fc, FC::ST);
  EXPECT_EQ(ds->members[0].value.Type(), mms::Type::Structure);
  EXPECT_EQ(ds->members[0].value.Index(0), Value::NewBool(true));
  EXPECT_EQ(ds->members[1].ref.String(), "IED1LD0/GGIO1.Nope.stVal");
  EXPECT_EQ(ds->members[1].value.AccessError(), mms::DataAccessError::ObjectNonExistent);
  EXPECT_EQ(ds->members[2].ref.String(), "IED1LD0/GGIO1.AnIn2.mag.f");
  EXPECT_EQ(ds->members[2].fc, FC::MX);
  EXPECT_EQ(ds->members[2].value, Value::NewFloat32(-0.25f));
  EXPECT_EQ(ds->members[3].value, Value::NewInt64(1));
}

TEST(DataSets, ConfiguredDatasetAndAMissingOne) {
  Live live;
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto ds = c->ReadDataSet(deadline(), ObjectReference("IED1PROT/LLN0.Trips"));
  ASSERT_TRUE(ds) << ds.error().Text();
  ASSERT_EQ(ds->members.size(), 2u);
  EXPECT_EQ(ds->members[0].ref.String(), "IED1PROT/PTOC1.Str");
  EXPECT_EQ(ds->members[1].ref.String(), "IED1PROT/PTOC1.Op");
  EXPECT_EQ(ds->members[1].value.Index(0), Value::NewBool(false));
  auto missing = c->ReadDataSet(deadline(), ObjectReference("IED1PROT/LLN0.Nope"));
  ASSERT_FALSE(missing);
  // A missing dataset, unlike a missing member, fails the whole read, and the error has to be a
  // service error of class access.
  const auto* se = As<mms::ServiceError>(missing.error());
  ASSERT_NE(se, nullptr) << missing.error().Text();
  EXPECT_EQ(se->cls, mms::ErrorClassAccess);
}

// ---------------------------------------------------------------------------
// Setting groups

TEST(SettingGroups, SwitchAndEditGroups) {
  Live live(cidModel(), {.numOfSG = 2});
  auto c = live.Dial();
  ASSERT_TRUE(c);
  const ObjectReference setMag("IED1PROT/PTOC1.StrVal.setMag.f");
  auto sg = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
  ASSERT_TRUE(sg) << sg.error().Text();
  EXPECT_EQ((*sg)->numOfSG, 2);
  EXPECT_EQ((*sg)->actSG, 1);
  EXPECT_EQ((*sg)->editSG, 0);

  // Edit group 2: choose it, change the editable copy, confirm.
  ASSERT_TRUE(c->Write(deadline(), ObjectReference("IED1PROT/LLN0.SGCB.EditSG"), FC::SP, Value::NewUint8(2)));
  // SE reaches the editable copy and SG the active group's values under the same reference, so
  // reads with SG still give 400 until group 2 is made active.
  ASSERT_TRUE(c->Write(deadline(), setMag, FC::SE, Value::NewFloat32(5.0f)));
  ASSERT_TRUE((*sg)->ConfirmEdit(deadline()));
  EXPECT_EQ((*sg)->editSG, 0);
  auto active = c->Read(deadline(), setMag, FC::SG);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, Value::NewFloat32(400.0f));  // group 1 is still active

  ASSERT_TRUE((*sg)->SelectActiveSG(deadline(), 2));
  EXPECT_EQ((*sg)->actSG, 2);
  active = c->Read(deadline(), setMag, FC::SG);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, Value::NewFloat32(5.0f));

  // Read anew, so these values come from the server and not from the object that made the switch.
  auto again = c->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->actSG, 2);
  EXPECT_EQ((*again)->editSG, 0);

  ASSERT_TRUE((*sg)->SelectActiveSG(deadline(), 1));
  active = c->Read(deadline(), setMag, FC::SG);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, Value::NewFloat32(400.0f));
}

TEST(SettingGroups, DeviceWithoutSettingsHasNoSGCB) {
  // Setting groups are switched on here, so the error comes from this logical device having no
  // SGCB. The second server below is asked for the block that exists above, but with the option at
  // its default. Both cases give the same error text.
  Live live(cidModel(), {.numOfSG = 2});
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto sg = c->SettingGroups(deadline(), ObjectReference("IED1LD0/LLN0.SP.SGCB"));
  ASSERT_FALSE(sg);
  EXPECT_EQ(sg.error().Text(), "mms: object-non-existent");

  Live off;  // setting groups switched off
  auto c2 = off.Dial();
  ASSERT_TRUE(c2);
  auto none = c2->SettingGroups(deadline(), ObjectReference("IED1PROT/LLN0.SP.SGCB"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "mms: object-non-existent");
}

// ---------------------------------------------------------------------------
// Files

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process get
    // the same path, so TearDown must remove the tree before the next SetUp fills it.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("ostrel-files-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::create_directories(dir_ / "sub");
    std::mt19937 rng(7);
    big_.resize(20000);
    for (auto& b : big_) b = static_cast<uint8_t>(rng());
    write("big.bin", big_);
    write("empty.txt", {});
    write("sub/a.txt", {'a', 'b', 'c'});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& name, const std::vector<uint8_t>& data) {
    // The stream closes when the function returns, so the file is complete before a server opens
    // it. Empty data still creates the file.
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // Requests of a service the server has handled so far.
  static size_t requests(Live& live, int service) {
    size_t n = 0;
    // Adds 1 for each matching record. The count covers the server's whole life, so the
    // expectations in a test add up: the closes go 1, 2, 3.
    for (const auto& l : live.logs->With("server: request")) n += l.Attr("service") == std::to_string(service);
    return n;
  }

  std::filesystem::path dir_;
  std::vector<uint8_t> big_;
};

TEST_F(Files, ReadInChunksEmptyAndMissing) {
  Live live(cidModel(), {.fileStore = dir_.string()});
  auto c = live.Dial();
  ASSERT_TRUE(c);

  auto big = c->ReadFile(deadline(), "big.bin");
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(*big, big_);
  EXPECT_EQ(requests(live, 73), 3u);  // 8000 + 8000 + 4000
  EXPECT_EQ(requests(live, 74), 1u);

  auto empty = c->ReadFile(deadline(), "empty.txt");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(requests(live, 74), 2u);

  // The .. here stays inside the store and is resolved; ../big.bin below leads out of it and must
  // fail, though big.bin exists inside.
  auto sub = c->ReadFile(deadline(), "sub/../sub/a.txt");
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(*sub, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(requests(live, 74), 3u);

  for (const char* name : {"missing.txt", "../big.bin", "sub"}) {
    SCOPED_TRACE(name);
    auto missing = c->ReadFile(deadline(), name);
    ASSERT_FALSE(missing);
    const auto* se = As<mms::ServiceError>(missing.error());
    ASSERT_NE(se, nullptr) << missing.error().Text();
  }
  // Three files read and three refused names make 6 opens, so the refused names did reach the
  // server and were not stopped in the client.
  EXPECT_EQ(requests(live, 72), 6u);
  EXPECT_EQ(requests(live, 74), 3u);  // no FileClose after a failed open
}

TEST_F(Files, StreamAndDirectory) {
  Live live(cidModel(), {.fileStore = dir_.string()});
  auto c = live.Dial();
  ASSERT_TRUE(c);
  auto f = c->OpenFile(deadline(), "big.bin");
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<uint8_t> got;
  // Four full buffers make 16384 of the 20000 octets and leave 3616, so at least one read fills
  // the buffer partly and the count it returns matters.
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      // The end of the file comes as the error ErrEOF, not as a count of 0. A different error
      // leaves the test here, so the loop can't run on.
      ASSERT_TRUE(Is(n.error(), net::ErrEOF)) << n.error().Text();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, big_);
  ASSERT_TRUE((*f)->Close());

  auto root = c->FileDirectory(deadline(), "");
  ASSERT_TRUE(root) << root.error().Text();
  std::vector<std::string> names;
  // A directory's own size depends on the file system, so sub is listed with a 0 put in by the
  // test; the 0 of empty.txt is the server's. The comparison also fixes the order of the names.
  for (const auto& e : *root) names.push_back(fmt::format("{}:{}", e.name, e.name == "sub" ? 0 : e.size));
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin:20000", "empty.txt:0", "sub:0"}));
  auto sub = c->FileDirectory(deadline(), "sub");
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "a.txt");
  EXPECT_EQ((*sub)[0].size, 3u);
  // Wide enough for a slow run, yet a time shifted by an hour or more would fail.
  EXPECT_LT(std::chrono::abs(Time::Now().Sub((*sub)[0].lastModified)), std::chrono::hours(1));
}

}  // namespace
}  // namespace ostrel::integration
