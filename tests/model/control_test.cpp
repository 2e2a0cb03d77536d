#include "model/control.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::model {
namespace {

TEST(CtlModel, TextAndProperties) {
  struct Case {
    unsigned v;
    std::string text;
    bool select, enhanced;
  } cases[] = {
      {0, "status-only", false, false},
      {1, "direct-with-normal-security", false, false},
      {2, "sbo-with-normal-security", true, false},
      {3, "direct-with-enhanced-security", false, true},
      {4, "sbo-with-enhanced-security", true, true},
      {5, "ctlModel(5)", false, false},
      {7, "ctlModel(7)", false, false},
      {255, "ctlModel(255)", false, false},
  };
  for (const auto& c : cases) {
    auto m = static_cast<CtlModel>(c.v);
    EXPECT_EQ(String(m), c.text) << c.v;
    EXPECT_EQ(HasSelect(m), c.select) << c.v;
    EXPECT_EQ(Enhanced(m), c.enhanced) << c.v;
  }
  EXPECT_EQ(fmt::format("{}", CtlModel::SBOEnhanced), "sbo-with-enhanced-security");
}

TEST(AddCause, Text) {
  const char* names[] = {"unknown",
                         "not-supported",
                         "blocked-by-switching-hierarchy",
                         "select-failed",
                         "invalid-position",
                         "position-reached",
                         "parameter-change-in-execution",
                         "step-limit",
                         "blocked-by-mode",
                         "blocked-by-process",
                         "blocked-by-interlocking",
                         "blocked-by-synchrocheck",
                         "command-already-in-execution",
                         "blocked-by-health",
                         "1-of-n-control",
                         "abortion-by-cancel",
                         "time-limit-over",
                         "abortion-by-trip",
                         "object-not-selected",
                         "object-already-selected",
                         "no-access-authority",
                         "ended",
                         "locked-by-other-client",
                         "already-on",
                         "already-off",
                         "parameter-change-in-progress"};
  for (unsigned i = 0; i < 26; ++i) EXPECT_EQ(String(static_cast<AddCause>(i)), names[i]) << i;
  EXPECT_EQ(String(AddCause::None), "none");
  EXPECT_EQ(String(static_cast<AddCause>(26)), "addCause(26)");
  EXPECT_EQ(String(static_cast<AddCause>(254)), "addCause(254)");
  EXPECT_EQ(String(AddCause::BlockedByInterlocking), "blocked-by-interlocking");
  EXPECT_EQ(String(AddCause::OneOfNControl), "1-of-n-control");
  EXPECT_EQ(fmt::format("{}", AddCause::ObjectNotSelected), "object-not-selected");
}

TEST(OrCat, Text) {
  const char* names[] = {"not-supported",     "bay-control",      "station-control",
                         "remote-control",    "automatic-bay",    "automatic-station",
                         "automatic-remote",  "maintenance",      "process"};
  for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(String(static_cast<OrCat>(i)), names[i]) << i;
  EXPECT_EQ(String(static_cast<OrCat>(9)), "orCat(9)");
  EXPECT_EQ(String(static_cast<OrCat>(255)), "orCat(255)");
  EXPECT_EQ(fmt::format("{}", OrCat::RemoteControl), "remote-control");
}

}  // namespace
}  // namespace ostrel::model
