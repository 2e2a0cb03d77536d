// The client against a hostile device: every text it hands on is printable,
// and every list, type, file and report a device sends is bounded.
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "client/hostile.hpp"
#include "support/report_inbox.hpp"

namespace ostrel::client {
namespace {

using namespace testing;
using model::ObjectReference;
using model::OptFlds;

// ---------------------------------------------------------------------------
// Text: one boundary for everything a device names.

TEST(HostileText, EveryTextTheClientHandsOnIsPrintable) {
  for (const HostileText& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    const std::string t = h.text;
    HostileDevice dev;
    dev.NameEverything(t);
    // Reads and lists are keyed by what the client sends: its own names.
    const std::string rcb = "LD/LLN0$RP$urcbA";
    Served s(dev, [&](ScriptedIED& ied) {
      ied.reads[rcb + "$RptID"] = {Value::NewVisibleString(t)};
      ied.reads[rcb + "$DatSet"] = {Value::NewVisibleString("LD/LLN0$DS1")};
      ied.lists["LD/LLN0$DS1"] = {{"LD" + t, "GGIO1$ST$Ind" + t}};
      ied.listValues["LD/LLN0$DS1"] = {Value::NewBool(true)};
    });
    Client* c = s.client.get();
    ASSERT_TRUE(c);
    const Context ctx = deadline();

    std::vector<std::string> seen;  // every text the client gave back
    auto id = c->Identify(ctx);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->vendor, "ACME" + h.shown);
    seen.insert(seen.end(), {id->vendor, id->model, id->revision});

    auto lds = c->LogicalDevices(ctx);
    ASSERT_TRUE(lds);
    EXPECT_EQ(*lds, std::vector<std::string>{"LD" + h.shown});
    seen.insert(seen.end(), lds->begin(), lds->end());
    using lister = Result<std::vector<ObjectReference>> (Client::*)(const Context&, std::string_view);
    for (lister l : {&Client::ReportControlBlocks, &Client::LogControlBlocks, &Client::SettingGroupControlBlocks,
                     &Client::ControlObjects, &Client::DataSets}) {
      auto refs = (c->*l)(ctx, lds->front());
      ASSERT_TRUE(refs) << refs.error().Text();
      ASSERT_EQ(refs->size(), 1u);
      seen.push_back(refs->front().String());
    }
    auto m = c->RetrieveModel(ctx);
    ASSERT_TRUE(m) << m.error().Text();
    for (const auto& ld : (*m)->devices) {
      seen.push_back(ld->name);
      for (const auto& ln : ld->nodes) {
        seen.push_back(ln->name);
        for (const auto& o : ln->objects) {
          seen.push_back(o->name);
          for (const auto& a : o->attributes) seen.push_back(a.name);
        }
      }
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), "stVal" + h.shown), seen.end());

    auto ds = c->ReadDataSet(ctx, ObjectReference("LD/LLN0.DS1"));
    ASSERT_TRUE(ds) << ds.error().Text();
    ASSERT_EQ(ds->members.size(), 1u);
    seen.push_back(ds->members[0].ref.String());

    RCB b = c->GetRCB(ctx, ObjectReference("LD/LLN0.RP.urcbA"));
    EXPECT_EQ(b.rptID, h.shown);
    ostrel::testing::ReportInbox in;
    auto sub = c->EnableReporting(ctx, b, in.Handler());
    ASSERT_TRUE(sub) << sub.error().Text();
    // The device's RptID, as the device sends it, still finds its block.
    s.server->SendReport({Value::NewVisibleString(t), OptFlds(OptFlds::kDataSet).Value(),
                  Value::NewVisibleString("LD/LLN0$DS" + t), Value::NewBitStringBits(std::vector<uint8_t>{0x80}, 1),
                  Value::NewBool(true)});
    ASSERT_TRUE(in.WaitFor(1));
    const Report r = in.Got().front();
    EXPECT_EQ(r.rptID, h.shown);
    seen.insert(seen.end(), {r.rptID, r.dataSet, r.entries.at(0).ref.String()});

    auto files = c->FileDirectory(ctx, "");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ(files->front().name, "COMTRADE/" + h.shown + ".cfg");
    EXPECT_TRUE(files->front().escaped);
    seen.push_back(files->front().name);

    auto log = c->QueryLogByTime(ctx, ObjectReference("LD/LLN0.LG.log"), Time::Unix(0), Time::Unix(2));
    ASSERT_TRUE(log) << log.error().Text();
    seen.push_back(log->entries.at(0).variables.at(0).tag);

    for (const std::string& text : seen) EXPECT_TRUE(IsPrintable(text)) << Quote(text);
  }
}

// A plain name passes unchanged, and a file with one is not marked.
TEST(HostileText, PrintableTextIsUnchanged) {
  for (std::string_view s : {"IED1LD0/GGIO1.Ind1.stVal", "Ünïcödé ✓ 中文", "dir\\win.dat", ""}) {
    EXPECT_EQ(Printable(s), s);
  }
}

// ---------------------------------------------------------------------------
// Caps: every one is hit by a device that keeps sending.

// A device that answers every page with fresh names and "more follow".
mms::Page<std::string> freshNames(const mms::GetNameListRequest& r, size_t perPage) {
  size_t from = 0;
  if (r.continueAfter) from = std::stoul(std::string(r.continueAfter->substr(1))) + 1;
  mms::Page<std::string> p;
  for (size_t i = 0; i < perPage; ++i) p.items.push_back(fmt::format("N{:08}", from + i));
  p.moreFollows = true;
  return p;
}

TEST(Limits, NameListsStopAtKMaxNames) {
  constexpr size_t kPage = 2000;
  HostileDevice dev;
  dev.names = [](const mms::GetNameListRequest& r) { return freshNames(r, kPage); };
  Served s(dev);
  Client* c = s.client.get();
  ASSERT_TRUE(c);
  auto got = c->LogicalDevices(deadline());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrLimit));
  EXPECT_EQ(got.error().Text(), "client: the name list of the device has more than 1048576 names");
  // The page that would pass the limit is the last one asked for.
  EXPECT_EQ(dev.nameRequests.load(), kMaxNames / kPage + 1);
  // The same limit for the names of one device, wherever they are asked for.
  auto rcbs = c->ReportControlBlocks(deadline(), "LD1");
  ASSERT_FALSE(rcbs);
  EXPECT_EQ(rcbs.error().Text(), "client: the name list of LD1 has more than 1048576 names");
}

TEST(Limits, DirectoriesStopAtKMaxDirectoryEntries) {
  constexpr size_t kPage = 1000;
  HostileDevice dev;
  dev.directory = [](const mms::FileDirectoryRequest& r) {
    size_t from = r.continueAfter ? std::stoul(std::string(*r.continueAfter)) + 1 : 0;
    mms::FileDirectoryResponse resp;
    for (size_t i = 0; i < kPage; ++i) resp.listOfDirectoryEntry.push_back({fmt::format("{:08}", from + i), 1, Time()});
    resp.moreFollows = true;
    return resp;
  };
  Served s(dev);
  Client* c = s.client.get();
  ASSERT_TRUE(c);
  auto got = c->FileDirectory(deadline(), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrLimit));
  EXPECT_EQ(got.error().Text(), "client: the file directory has more than 65536 entries");
  EXPECT_EQ(dev.directoryRequests.load(), kMaxDirectoryEntries / kPage + 1);
}

TEST(Limits, LogQueriesStopAtKMaxJournalEntries) {
  constexpr size_t kPage = 1000;
  HostileDevice dev;
  std::atomic<uint64_t> next{0};
  dev.journal = [&](const mms::ReadJournalRequest&) {
    mms::ReadJournalResponse r;
    for (size_t i = 0; i < kPage; ++i) {
      const uint64_t n = next++;
      r.listOfJournalEntry.push_back(
          mms::JournalEntry{{uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, Time::Unix(1), {}});
    }
    r.moreFollows = true;
    return r;
  };
  Served s(dev);
  Client* c = s.client.get();
  ASSERT_TRUE(c);
  auto got = c->QueryLogByTime(deadline(), ObjectReference("LD/LLN0.LG.Log1"), Time::Unix(0), Time::Unix(2));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrLimit));
  EXPECT_EQ(got.error().Text(), "client: the log LD/LLN0.LG.Log1 has more than 65536 entries in the window");
  EXPECT_EQ(dev.journalRequests.load(), kMaxJournalEntries / kPage + 1);
}

// A device that answers the next page with the same entries again has not
// moved on; the query fails at once instead of asking for ever.
TEST(Limits, ALogThatDoesNotAdvanceFails) {
  HostileDevice dev;
  dev.journal = [](const mms::ReadJournalRequest&) {
    mms::ReadJournalResponse r;
    r.listOfJournalEntry = {mms::JournalEntry{{7}, Time::Unix(1'700'000'000), {}}};
    r.moreFollows = true;
    return r;
  };
  Served s(dev);
  Client* c = s.client.get();
  ASSERT_TRUE(c);
  auto got = c->QueryLogByTime(deadline(), ObjectReference("LD/LLN0.LG.Log1"), Time::Unix(0), Time::Unix(2));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "mms: paging did not advance past \"07@2023-11-14T22:13:20Z\"");
  EXPECT_EQ(dev.journalRequests.load(), 2u);
}

// A device whose named variables are GGIO1 and GGIO1$ST$X<i> for i < n,
// each of the type of an array of `elements` booleans.
void modelDevice(HostileDevice& dev, size_t n, uint32_t elements) {
  dev.names = [n](const mms::GetNameListRequest& r) {
    mms::Page<std::string> p;
    if (r.objectClass == mms::kObjectClassDomain) {
      p.items = {"LD"};
    } else {
      p.items.push_back("GGIO1");
      for (size_t i = 0; i < n; ++i) p.items.push_back(fmt::format("GGIO1$ST$X{}", i));
    }
    return p;
  };
  dev.typeOf = [elements](std::string_view) {
    return mms::TypeSpec::ArrayOf(elements, mms::TypeSpec::Of(mms::Type::Boolean));
  };
}

TEST(Limits, RetrieveModelRefusesATypeOverKMaxTypeSize) {
  struct Case {
    uint32_t elements;  // values: the array and its elements
    std::string err;
  };
  const Case cases[] = {
      {uint32_t(kMaxTypeSize) - 1, ""},
      {uint32_t(kMaxTypeSize), "client: the type of LD/GGIO1$ST$X0 describes more than 65536 values"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.elements);
    HostileDevice dev;
    modelDevice(dev, 1, k.elements);
    Served s(dev);
    ASSERT_TRUE(s.client);
    auto m = s.client->RetrieveModel(deadline());
    if (k.err.empty()) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ((*m)->devices.at(0)->nodes.at(0)->objects.at(0)->attributes.at(0).value.Children().size(),
                k.elements);
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrLimit));
    EXPECT_EQ(m.error().Text(), k.err);
  }
}

// Types within their own limit still add up: the model stops at
// kMaxModelSize before the type that would pass it is built.
TEST(Limits, RetrieveModelStopsAtKMaxModelSize) {
  // The device and its node, then 2^16 values a data object.
  constexpr uint32_t kElements = (1u << 16) - 1;
  constexpr size_t kFits = (kMaxModelSize - 2) / (kElements + 1);
  HostileDevice dev;
  modelDevice(dev, kFits + 5, kElements);
  Served s(dev);
  ASSERT_TRUE(s.client);
  auto m = s.client->RetrieveModel(deadline());
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrLimit));
  EXPECT_EQ(m.error().Text(), "client: the device's model has more than 2097152 elements");
  EXPECT_EQ(dev.typeRequests.load(), kFits + 1);
}

std::vector<uint8_t> bytes(size_t n, uint8_t v = 'x') { return std::vector<uint8_t>(n, v); }

// Downloads stop where the device's own word or the caller's limit says,
// and a device that leaves moreFollows out has said that the file ends.
TEST(Limits, DownloadsStopAtTheAnnouncedSizeAndTheLimit) {
  using Chunk = ScriptedFile::Chunk;
  struct Case {
    const char* name;
    ScriptedFile file;
    DownloadLimits limits;
    std::string err;       // empty: succeeds
    uint64_t received;     // bytes handed to the sink
    size_t reads;          // FileReads the device saw
  };
  const std::vector<Case> cases = {
      {"announced 10 bytes, sends without end",
       ScriptedFile{{}, std::nullopt, Chunk{bytes(4096), true}, 10},
       {},
       "client: file f goes on past the 10 bytes announced for it",
       16 * 4096,
       17},
      {"the directory's word counts over the open's",
       ScriptedFile{{}, std::nullopt, Chunk{bytes(4096), true}, 1u << 30},
       {.announced = 100},
       "client: file f goes on past the 100 bytes announced for it",
       16 * 4096,
       17},
      {"the caller's limit",
       ScriptedFile{{}, std::nullopt, Chunk{bytes(4096), true}, 1u << 30},
       {.maxBytes = 40000},
       "client: file f is larger than the limit of 40000 bytes",
       9 * 4096,
       10},
      {"a file that grew a little while it was read",
       ScriptedFile{{Chunk{bytes(4096), true}, Chunk{bytes(100), false}}, std::nullopt, std::nullopt, 4096},
       {},
       "",
       4196,
       2},
      {"no moreFollows: the last chunk",
       ScriptedFile{{Chunk{bytes(5), true, false}, Chunk{bytes(5), false}}, std::nullopt, std::nullopt, std::nullopt},
       {},
       "",
       5,
       1},
      {"empty chunks without end",
       ScriptedFile{{}, std::nullopt, Chunk{{}, true}, std::nullopt},
       {},
       "client: file read: 64 empty chunks in a row",
       0,
       64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedIED ied;
    ied.files["f"] = k.file;
    ScriptedServer s(ied);
    auto c = dial(s);
    ASSERT_TRUE(c);
    uint64_t received = 0;
    auto n = c->Download(deadline(), "f", [&](std::span<const uint8_t> chunk) -> Status {
      received += chunk.size();
      return {};
    }, k.limits);
    if (k.err.empty()) {
      ASSERT_TRUE(n) << n.error().Text();
      EXPECT_EQ(*n, k.received);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), k.err);
    }
    EXPECT_EQ(received, k.received);
    EXPECT_EQ(ied.Names(kFileRead).size(), k.reads);
    // Closed whatever happened.
    EXPECT_EQ(ied.Names(kFileClose).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Reports that do not fit are dropped and counted; segments are assembled.

const std::vector<mms::VarRef> kMembers = {
    {"LD", "GGIO1$ST$Ind1"}, {"LD", "GGIO1$ST$Ind2"}, {"LD", "GGIO1$ST$Ind3"}, {"LD", "GGIO1$ST$Ind4"}};

RCB block(std::string rptID) {
  RCB b;
  b.ref = ObjectReference("LD/LLN0.BR.brcbA");
  b.domain = "LD";
  b.item = "LLN0$BR$brcbA";
  b.buffered = true;
  b.rptID = std::move(rptID);
  b.dataSet = "LD/LLN0$Events";
  return b;
}

Value inclusion(std::initializer_list<uint32_t> set, uint32_t bits = 4) {
  std::vector<uint8_t> packed((bits + 7) / 8);
  for (uint32_t i : set) packed[i / 8] |= uint8_t(0x80 >> (i % 8));
  return Value::NewBitStringBits(packed, bits);
}

// A report with sequence number seq including the given members, each
// with the value true.
std::vector<Value> report(const std::string& rptID, uint32_t seq, std::initializer_list<uint32_t> set,
                          uint32_t bits = 4) {
  std::vector<Value> v = {Value::NewVisibleString(rptID), OptFlds(OptFlds::kSeqNum).Value(), Value::NewUint32(seq),
                          inclusion(set, bits)};
  for (size_t i = 0; i < set.size(); ++i) v.push_back(Value::NewBool(true));
  return v;
}

// A segment: sequence number, segment number and whether more follow.
std::vector<Value> segment(uint32_t seq, uint32_t sub, bool more, std::initializer_list<uint32_t> set) {
  std::vector<Value> v = {Value::NewVisibleString("rid"), OptFlds(OptFlds::kSeqNum | OptFlds::kSegmentation).Value(),
                          Value::NewUint32(seq), Value::NewUint32(sub), Value::NewBool(more), inclusion(set)};
  for (size_t i = 0; i < set.size(); ++i) v.push_back(Value::NewBool(true));
  return v;
}

struct ReportFixture : ::testing::Test {
  ScriptedIED ied;
  std::unique_ptr<ScriptedServer> s;
  std::unique_ptr<Client> c;
  ostrel::testing::ReportInbox in;
  std::shared_ptr<ReportSubscription> sub;

  void Enable(RCB b) {
    ied.lists["LD/LLN0$Events"] = kMembers;
    s = std::make_unique<ScriptedServer>(ied);
    c = dial(*s);
    ASSERT_TRUE(c);
    auto r = c->EnableReporting(deadline(), std::move(b), in.Handler());
    ASSERT_TRUE(r) << r.error().Text();
    sub = *r;
  }
  // "seq/index,index,..." of each delivered report, "+partial" when partial.
  std::vector<std::string> Delivered() {
    std::vector<std::string> out;
    for (const Report& r : in.Got()) {
      std::vector<std::string> idx;
      for (const auto& e : r.entries) idx.push_back(std::to_string(e.index));
      out.push_back(fmt::format("{}/{}{}", r.seqNum, Join(idx, ","), r.partial ? "+partial" : ""));
    }
    return out;
  }
};

TEST_F(ReportFixture, ReportsThatDoNotFitTheDatasetAreDroppedAndCounted) {
  Enable(block("rid"));
  s->SendReport(report("rid", 1, {0, 1}, 3));          // three bits for four members
  s->SendReport(report("rid", 2, {0}, 1u << 22));      // 4 Mi bits claimed
  s->SendReport({Value::NewVisibleString("rid"), OptFlds(0).Value()});  // two values
  s->SendReport(report("rid", 3, {2}));
  ASSERT_TRUE(in.WaitFor(1));
  EXPECT_EQ(Delivered(), std::vector<std::string>{"3/2"});
  EXPECT_EQ(sub->Dropped(), 3u);
}

// Devices that send the block's reference when its RptID is empty.
TEST_F(ReportFixture, AnEmptyRptIDFallsBackToTheBlockReference) {
  Enable(block(""));
  s->SendReport(report("LD/LLN0$BR$brcbA", 1, {0}));
  s->SendReport(report("LD/LLN0.BR.brcbA", 2, {1}));
  s->SendReport(report("LD/LLN0$BR$other", 3, {1}));  // another block's
  s->SendReport(report("", 4, {3}));
  ASSERT_TRUE(in.WaitFor(3));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1/0", "2/1", "4/3"}));
}

TEST_F(ReportFixture, SegmentsAreAssembledOrDeliveredAsPartial) {
  Enable(block("rid"));
  // Whole: three segments of report 7.
  s->SendReport(segment(7, 0, true, {0}));
  s->SendReport(segment(7, 1, true, {1, 2}));
  s->SendReport(segment(7, 2, false, {3}));
  // Segment 1 of report 8 never comes; report 9 overtakes the run.
  s->SendReport(segment(8, 0, true, {0}));
  s->SendReport(segment(8, 2, false, {2}));
  // A run that starts in the middle.
  s->SendReport(segment(9, 1, false, {1}));
  // Unsegmented, after a run that was left open.
  s->SendReport(segment(10, 0, true, {0}));
  s->SendReport(report("rid", 11, {3}));
  ASSERT_TRUE(in.WaitFor(6));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"7/0,1,2,3", "8/0+partial", "8/2+partial", "9/1+partial",
                                                   "10/0+partial", "11/3"}));
  for (const Report& r : in.Got()) {
    EXPECT_FALSE(r.moreFollows);
    EXPECT_EQ(r.subSeqNum, 0u);
  }
}

// A run of segments cannot hold more entries than the dataset has members.
TEST_F(ReportFixture, SegmentsBeyondTheDatasetAreDropped) {
  Enable(block("rid"));
  s->SendReport(segment(1, 0, true, {0, 1, 2}));
  s->SendReport(segment(1, 1, true, {0, 1, 3}));  // six of four
  s->SendReport(report("rid", 2, {1}));
  ASSERT_TRUE(in.WaitFor(2));
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"1/0,1,2+partial", "2/1"}));
  EXPECT_EQ(sub->Dropped(), 1u);
}

}  // namespace
}  // namespace ostrel::client
