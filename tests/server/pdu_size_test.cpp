// Answers never exceed the association's negotiated maximum PDU size: a
// read that would is refused with resource / capability-unavailable, name
// lists and file reads come in pages that fit, and a request longer than
// the size agreed is rejected.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reporting_fixture.hpp"

namespace ostrel::server {
namespace {

using namespace testing;

const mms::ServiceError* serviceError(const Error& e) { return As<mms::ServiceError>(e); }

TEST(PDUSize, AReadTooLargeForThePDUIsRefused) {
  ReportServer rs(bigModel());
  struct Case {
    int32_t maxPDU;
    bool refused;
  };
  // GGIO3$ST, sixty status points, reads as about 1,300 octets.
  for (Case c : {Case{1024, true}, Case{4096, false}}) {
    SCOPED_TRACE(c.maxPDU);
    Association a(rs.s, c.maxPDU);
    ASSERT_TRUE(a.conn);
    auto r = a.conn->Read(Association::ctx(), "IED1LD0", std::vector<std::string>{"GGIO3$ST"});
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].Type(), mms::Type::Structure);
      continue;
    }
    ASSERT_FALSE(r) << (*r)[0].String();
    const auto* se = serviceError(r.error());
    ASSERT_NE(se, nullptr) << r.error().Text();
    EXPECT_EQ(*se, (mms::ServiceError{mms::ErrorClassResource, mms::ResourceCapabilityUnavailable, false, {}}));
    // The association goes on.
    EXPECT_EQ(a.Read("GGIO3$ST$Ind1$stVal"), Value::NewBool(true));
  }
}

TEST(PDUSize, NameListPagesFitThePDU) {
  ReportServer rs(bigModel());
  Association small(rs.s, 1024), large(rs.s, 65000);
  ASSERT_TRUE(small.conn && large.conn);
  auto names = small.conn->GetNameList(Association::ctx(), mms::kObjectClassNamedVariable, "IED1LD0");
  ASSERT_TRUE(names) << names.error().Text();
  auto all = large.conn->GetNameList(Association::ctx(), mms::kObjectClassNamedVariable, "IED1LD0");
  ASSERT_TRUE(all) << all.error().Text();
  // A page of the usual hundred names would not fit 1,024 octets.
  size_t octets = 0;
  for (size_t i = 0; i < std::min<size_t>(all->size(), 100); ++i) octets += 2 + (*all)[i].size();
  EXPECT_GT(octets, 1024u);
  EXPECT_EQ(*names, *all);
}

TEST(PDUSize, ARequestLongerThanAgreedIsRejected) {
  ReportServer rs;
  Association a(rs.s, 1024);
  ASSERT_TRUE(a.conn);
  auto r = a.conn->Read(Association::ctx(), "IED1LD0", std::vector<std::string>(40, std::string(30, 'x')));
  ASSERT_FALSE(r);
  const auto* se = serviceError(r.error());
  ASSERT_NE(se, nullptr) << r.error().Text();
  EXPECT_TRUE(se->rejected);
  EXPECT_EQ(se->cls, mms::RejectPDUError);
  EXPECT_EQ(se->code, mms::RejectInvalidPDU);
  // Within the size it is answered.
  EXPECT_EQ(a.Read("GGIO1$ST$Ind1$stVal"), Value::NewBool(true));
}

}  // namespace
}  // namespace ostrel::server
