// Reports too large for the association's maximum PDU size leave in
// segments: every PDU within the size, the segments numbered and flagged,
// the report's entries spread over them in dataset order, for an
// unbuffered block at once and for a buffered one also when its buffer is
// re-delivered to an association with a smaller size.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reporting_fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;
using model::OptFlds;

constexpr uint32_t kBig = kBigMembers;

// Reads the segments of one report until the last; checks each against
// maxPDU and the numbering, and returns the included members, their data
// references and values in order.
struct Assembled {
  size_t segments = 0;
  std::vector<uint32_t> included;
  std::vector<std::string> refs;
  std::vector<Value> values;
};

Assembled assemble(Association& a, size_t maxPDU) {
  Assembled out;
  std::optional<uint64_t> seq;
  for (bool more = true; more;) {
    Report r = a.NextReport();
    EXPECT_LE(r.pduSize, maxPDU);
    if (!r.subSeqNum) {
      // Not segmented: the whole report.
      EXPECT_EQ(out.segments, 0u);
      EXPECT_FALSE(OptFlds(r.optFlds).Has(OptFlds::kSegmentation));
      more = false;
    } else {
      EXPECT_EQ(*r.subSeqNum, out.segments);
      EXPECT_TRUE(r.moreFollows.has_value());
      more = r.moreFollows.value_or(false);
      if (seq) {
        EXPECT_EQ(r.seqNum, seq);  // the segments of one report share it
      }
      seq = r.seqNum;
    }
    EXPECT_EQ(r.inclusion.BitLen(), kBig);
    EXPECT_FALSE(r.included.empty());
    ++out.segments;
    out.included.insert(out.included.end(), r.included.begin(), r.included.end());
    out.refs.insert(out.refs.end(), r.dataRefs.begin(), r.dataRefs.end());
    out.values.insert(out.values.end(), r.values.begin(), r.values.end());
    if (out.segments > kBig) break;
  }
  return out;
}

void expectWholeDataset(const Assembled& got) {
  ASSERT_EQ(got.included.size(), kBig);
  for (uint32_t i = 0; i < kBig; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.included[i], i);
    EXPECT_EQ(got.refs[i], fmt::format("IED1LD0/GGIO3$ST$Ind{}", i + 1));
    ASSERT_EQ(got.values[i].Type(), mms::Type::Structure);
    EXPECT_EQ(got.values[i].Index(0), Value::NewBool(true));
  }
}

TEST(Segmentation, AGeneralInterrogationTooLargeForOnePDUComesInSegments) {
  struct Case {
    std::string block;
    int32_t maxPDU;
    size_t fewest, most;  // segments expected
  };
  // A GI report of Big takes about 3,300 octets.
  const std::vector<Case> cases = {
      {"LLN0$RP$urcbB01", 1024, 4, 8},
      {"LLN0$BR$brcbB01", 1024, 4, 8},
      {"LLN0$RP$urcbB01", 2000, 2, 3},
      {"LLN0$RP$urcbB01", 65000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", c.block, c.maxPDU));
    ReportServer rs(bigModel());
    Association a(rs.s, c.maxPDU);
    ASSERT_TRUE(a.conn);
    ASSERT_EQ(a.GI(c.block), "ok");
    Assembled got = assemble(a, static_cast<size_t>(c.maxPDU));
    EXPECT_GE(got.segments, c.fewest);
    EXPECT_LE(got.segments, c.most);
    expectWholeDataset(got);
    EXPECT_EQ(a.Waiting(), 0u);
  }
}

TEST(Segmentation, ABufferIsReDeliveredInTheSegmentsTheNewAssociationNeeds) {
  ReportServer rs(bigModel());
  {
    Association big(rs.s, 65000);
    ASSERT_TRUE(big.conn);
    ASSERT_EQ(big.GI("LLN0$BR$brcbB01"), "ok");
    EXPECT_EQ(assemble(big, 65000).segments, 1u);
    ASSERT_EQ(big.Disable("LLN0$BR$brcbB01"), "ok");
  }
  Association small(rs.s, 1024);
  ASSERT_TRUE(small.conn);
  ASSERT_EQ(small.Enable("LLN0$BR$brcbB01"), "ok");
  Assembled got = assemble(small, 1024);
  EXPECT_GT(got.segments, 1u);
  expectWholeDataset(got);
}

}  // namespace
}  // namespace ostrel::server
