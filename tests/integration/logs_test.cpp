// Logs end to end: our client queries a log of our server through the
// journal its LogRef names (not one named after the block), page by page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live.hpp"
#include "model/quality.hpp"
#include "server/journal.hpp"

namespace ostrel::integration {
namespace {

// The server test model with LLN0.Log1 writing the log Events into the
// journal LLN0$Journal: a client that names the journal after the block
// finds nothing.
std::shared_ptr<model::Model> loggedModel() {
  auto m = server::testing::testModel();
  model::LogControl lc;
  lc.name = "Log1";
  lc.dataSet = "Events";
  lc.logName = "Journal";
  lc.trgOps = model::TrgOps(model::TrgOps::kDchg);
  lc.logEna = true;
  m->devices[0]->Node("LLN0")->logControls.push_back(lc);
  return m;
}

TEST(Logs, ClientReadsTheJournalLogRefNamesPageByPage) {
  Live live(loggedModel());
  constexpr int kChanges = 1500;
  for (int i = 0; i < kChanges; ++i) {
    live.srv->Update([&](server::Tx& tx) {
      tx.Set(ObjectReference("IED1LD0/GGIO1.Ind1.stVal"), FC::ST, Value::NewBool(i % 2 == 1));  // Ind1 starts true
    });
  }
  auto c = live.Dial();
  ASSERT_TRUE(c);
  const Time now = SystemClock().Now();
  auto got = c->QueryLogByTime(deadline(), ObjectReference("IED1LD0/LLN0.LG.Log1"), now.Add(-1h), now.Add(1h));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->entries.size(), static_cast<size_t>(kChanges));
  // One answer holds what fits the negotiated PDU size.
  EXPECT_GT(got->pages, 1);
  for (size_t i = 0; i < got->entries.size(); ++i) {
    ASSERT_EQ(got->entries[i].entryID, server::EntryOctets(i + 1)) << i;
  }
  const auto& last = got->entries.back();
  ASSERT_EQ(last.variables.size(), 2u);
  EXPECT_EQ(last.variables[0].tag, "IED1LD0/GGIO1$ST$Ind1$stVal");
  EXPECT_EQ(last.variables[0].value, Value::NewBool(true));
  EXPECT_EQ(last.variables[1].tag, "ReasonCode");

  auto names = c->LogControlBlocks(deadline(), "IED1LD0");
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<ObjectReference>{ObjectReference("IED1LD0/LLN0.LG.Log1")}));
}

}  // namespace
}  // namespace ostrel::integration
