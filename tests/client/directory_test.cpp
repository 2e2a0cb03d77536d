// The rules that turn the MMS names of a logical device into the references
// of its control blocks, controllable objects and datasets.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "client/internal.hpp"

namespace ostrel::client::detail {
namespace {

using Rule = std::optional<model::ObjectReference> (*)(std::string_view, std::string_view);

struct RuleCase {
  const char* what;
  Rule rule;
  const char* item;
  const char* want;  // nullptr: not taken
};

TEST(NameRules, TurnItemsIntoReferences) {
  const RuleCase cases[] = {
      // report control blocks: exactly three parts, RP or BR in the middle
      {"rcb", rcbRef, "LLN0$BR$brcbEvents", "LD0/LLN0.BR.brcbEvents"},
      {"rcb", rcbRef, "LLN0$RP$urcbMeas", "LD0/LLN0.RP.urcbMeas"},
      {"rcb", rcbRef, "LLN0$BR$brcbEvents$RptID", nullptr},
      {"rcb", rcbRef, "LLN0$ST$Mod", nullptr},
      {"rcb", rcbRef, "LLN0$LG$EventLog", nullptr},
      {"rcb", rcbRef, "LLN0$RP", nullptr},
      {"rcb", rcbRef, "LLN0", nullptr},
      // datasets: cut at the first "$"
      {"dataset", datasetRef, "LLN0$Measurements", "LD0/LLN0.Measurements"},
      {"dataset", datasetRef, "LLN0$odd$name", "LD0/LLN0.odd$name"},
      {"dataset", datasetRef, "LLN0", nullptr},
      // controls: more than three parts, CO second, Oper last
      {"control", controlRef, "GGIO1$CO$SPCSO1$Oper", "LD0/GGIO1.SPCSO1"},
      {"control", controlRef, "GGIO1$CO$Wrap$Inner$Oper", "LD0/GGIO1.Wrap.Inner"},
      {"control", controlRef, "GGIO1$CO$SPCSO1$Oper$ctlVal", nullptr},
      {"control", controlRef, "GGIO1$CO$SPCSO1$SBOw", nullptr},
      {"control", controlRef, "GGIO1$CO$Oper", nullptr},
      {"control", controlRef, "GGIO1$ST$SPCSO1$Oper", nullptr},
      {"control", controlRef, "GGIO1$CO", nullptr},
      // setting-group control blocks: longer than 7 bytes, ending in $SP$SGCB
      {"sgcb", sgcbRef, "LLN0$SP$SGCB", "LD0/LLN0.SP.SGCB"},
      {"sgcb", sgcbRef, "LLN0$SP$SGCB$ActSG", nullptr},
      {"sgcb", sgcbRef, "LLN0$SP$SGCBX", nullptr},
      {"sgcb", sgcbRef, "SP$SGCB", nullptr},
      {"sgcb", sgcbRef, "LLN0$SG$SGCB", nullptr},
      // log control blocks: exactly three parts, LG in the middle
      {"log", logRef, "LLN0$LG$EventLog", "LD0/LLN0.LG.EventLog"},
      {"log", logRef, "LLN0$LG$EventLog$LogEna", nullptr},
      {"log", logRef, "LLN0$RP$EventLog", nullptr},
  };
  for (const auto& c : cases) {
    auto got = c.rule("LD0", c.item);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.what << " " << c.item << " gave " << got->String();
    } else {
      ASSERT_TRUE(got) << c.what << " " << c.item;
      EXPECT_EQ(got->String(), c.want) << c.what << " " << c.item;
    }
  }
}

}  // namespace
}  // namespace ostrel::client::detail
