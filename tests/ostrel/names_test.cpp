// Discovery from MMS name lists: the rules that turn item names into
// references, and the walk over the domains.
#include "ostrel/names.hpp"

#include <map>

#include <gtest/gtest.h>

#include "mms/services_var.hpp"

namespace ostrel::explorer {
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

// A device answering name lists from a table; a missing entry fails.
struct FakeDevice {
  std::map<std::pair<int, std::string>, std::vector<std::string>> lists;
  std::vector<std::pair<int, std::string>> asked;

  nameLister lister() {
    return [this](int cls, const std::string& domain) -> Result<std::vector<std::string>> {
      asked.emplace_back(cls, domain);
      auto it = lists.find({cls, domain});
      if (it == lists.end()) return Fail(Errorf("mms: object-non-existent"));
      return it->second;
    };
  }
};

std::vector<std::string> texts(const std::vector<model::ObjectReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.String());
  return out;
}

TEST(WalkNames, DomainsInOrderAndAFailingDomainContributesNothing) {
  FakeDevice dev;
  constexpr int kVar = mms::kObjectClassNamedVariable;
  dev.lists[{mms::kObjectClassDomain, ""}] = {"LDB", "LDX", "LDA"};
  dev.lists[{kVar, "LDB"}] = {"LLN0$BR$brcb01", "LLN0$BR$brcb01$RptID", "LLN0$ST$Mod", "LLN0$RP$urcb01"};
  dev.lists[{kVar, "LDA"}] = {"LLN0$RP$z", "GGIO1$RP$a"};
  auto got = walkNames(dev.lister(), kVar, pickWith(rcbRef));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"LDB/LLN0.BR.brcb01", "LDB/LLN0.RP.urcb01", "LDA/LLN0.RP.z",
                                                   "LDA/GGIO1.RP.a"}));
  EXPECT_EQ(dev.asked, (std::vector<std::pair<int, std::string>>{
                           {mms::kObjectClassDomain, ""}, {kVar, "LDB"}, {kVar, "LDX"}, {kVar, "LDA"}}));
}

TEST(WalkNames, AFailingDomainListIsTheError) {
  FakeDevice dev;
  auto got = walkNames(dev.lister(), mms::kObjectClassNamedVariable, pickWith(rcbRef));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "mms: object-non-existent");
  EXPECT_EQ(dev.asked.size(), 1u);
}

TEST(WalkNames, ControlsAreListedOnceEach) {
  FakeDevice dev;
  constexpr int kVar = mms::kObjectClassNamedVariable;
  dev.lists[{mms::kObjectClassDomain, ""}] = {"LD0"};
  // A server that lists a name twice (for instance on two pages).
  dev.lists[{kVar, "LD0"}] = {"GGIO1$CO$SPCSO1$Oper", "GGIO1$CO$SPCSO1$Oper$ctlVal", "GGIO1$CO$SPCSO2$Oper",
                              "GGIO1$CO$SPCSO1$Oper"};
  auto got = walkNames(dev.lister(), kVar, pickWith(controlRef, true));
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"LD0/GGIO1.SPCSO1", "LD0/GGIO1.SPCSO2"}));
}

TEST(WalkNames, DatasetsComeFromNamedVariableLists) {
  FakeDevice dev;
  dev.lists[{mms::kObjectClassDomain, ""}] = {"LD0"};
  dev.lists[{mms::kObjectClassNamedVariableList, "LD0"}] = {"LLN0$Events", "NoDollar", "LLN0$Meas"};
  auto got = walkNames(dev.lister(), mms::kObjectClassNamedVariableList, pickWith(datasetRef));
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"LD0/LLN0.Events", "LD0/LLN0.Meas"}));
}

}  // namespace
}  // namespace ostrel::explorer
