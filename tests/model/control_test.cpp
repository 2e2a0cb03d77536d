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
                         "ended-with-overshoot",
                         "abortion-due-to-deviation",
                         "abortion-by-communication-loss",
                         "blocked-by-command",
                         "none",
                         "inconsistent-parameters",
                         "locked-by-other-client"};
  for (unsigned i = 0; i < 28; ++i) EXPECT_EQ(String(static_cast<AddCause>(i)), names[i]) << i;
  ASSERT_EQ(AddCauseNames().size(), 28u);
  for (unsigned i = 0; i < 28; ++i) EXPECT_EQ(AddCauseNames()[i], names[i]) << i;
  EXPECT_EQ(String(AddCause::None), "none");
  EXPECT_EQ(String(static_cast<AddCause>(28)), "addCause(28)");
  EXPECT_EQ(String(static_cast<AddCause>(254)), "addCause(254)");
  EXPECT_EQ(String(AddCause::InconsistentParameters), "inconsistent-parameters");
  EXPECT_EQ(String(AddCause::LockedByOtherClient), "locked-by-other-client");
  for (unsigned i = 0; i < 256; ++i) {
    const auto c = static_cast<AddCause>(i);
    EXPECT_EQ(NoCauseGiven(c), i == 0 || i == 25 || i == 255) << i;
  }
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

// Dbpos and Tcmd travel as bit strings of exactly two bits, bit 0 first
// (IEC 61850-8-1): on is 10, off 01.
TEST(TwoBit, DbposAndTcmdCodes) {
  struct Case {
    uint8_t code;
    std::string bits;
  } cases[] = {{static_cast<uint8_t>(Dbpos::Intermediate), "00"},
               {static_cast<uint8_t>(Dbpos::Off), "01"},
               {static_cast<uint8_t>(Dbpos::On), "10"},
               {static_cast<uint8_t>(Dbpos::Bad), "11"},
               {static_cast<uint8_t>(Tcmd::Lower), "01"},
               {static_cast<uint8_t>(Tcmd::Higher), "10"}};
  for (const auto& c : cases) {
    mms::Value v = TwoBitValue(c.code);
    ASSERT_EQ(v.BitLen(), 2u);
    const std::string bits = {v.Bit(0) ? '1' : '0', v.Bit(1) ? '1' : '0'};
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(TwoBitCode(v), c.code);
  }
  EXPECT_EQ(TwoBitValue(static_cast<uint8_t>(Dbpos::On)).Bytes()[0], 0x80);
  EXPECT_EQ(TwoBitCode(mms::Value::NewBitString(3)), std::nullopt);
  EXPECT_EQ(TwoBitCode(mms::Value::NewBool(true)), std::nullopt);
}

}  // namespace
}  // namespace ostrel::model
