/*
 * Pins the texts and predicates of the control enumerations and the bit order of two-bit codes.
 * The tables hold raw numbers that are cast to the enum, so numbers without a name are covered
 * too; those print as a label with the number in parentheses. The two-bit test turns a code into a
 * bit string and back, then offers values of the wrong length or type.
 */
#include "model/control.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::model {
namespace {

// Select and enhanced are independent: 2 has the first, 3 the second, 4 both. The rows from 5 up
// expect neither, so a threshold such as v >= 3 in Enhanced would fail here.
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

// The numbers of IEC 61850-7-2 Ed2 / 8-1 that devices send (26 and 27 came
// with Ed2), the first and last, and numbers outside the table.
TEST(AddCause, Text) {
  const struct {
    unsigned n;
    std::string_view text;
  } cases[] = {
      {0, "unknown"},
      {3, "select-failed"},
      {8, "blocked-by-mode"},
      {10, "blocked-by-interlocking"},
      {11, "blocked-by-synchrocheck"},
      {12, "command-already-in-execution"},
      {15, "abortion-by-cancel"},
      {16, "time-limit-over"},
      {18, "object-not-selected"},
      {19, "object-already-selected"},
      {21, "ended-with-overshoot"},
      {24, "blocked-by-command"},
      {25, "none"},
      {26, "inconsistent-parameters"},
      {27, "locked-by-other-client"},
      {28, "addCause(28)"},
      {254, "addCause(254)"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<AddCause>(c.n)), c.text) << c.n;
  // Asserted because the loop below indexes the table up to 27.
  ASSERT_EQ(AddCauseNames().size(), 28u);
  for (unsigned i = 0; i < 28; ++i) EXPECT_EQ(AddCauseNames()[i], String(static_cast<AddCause>(i))) << i;
  // Runs through the whole octet range: 255 counts as no cause given although it lies outside the
  // 28 names.
  for (unsigned i = 0; i < 256; ++i) {
    const auto c = static_cast<AddCause>(i);
    EXPECT_EQ(NoCauseGiven(c), i == 0 || i == 25 || i == 255) << i;
  }
  EXPECT_EQ(String(AddCause::BlockedByInterlocking), "blocked-by-interlocking");
  EXPECT_EQ(String(AddCause::OneOfNControl), "1-of-n-control");
  EXPECT_EQ(fmt::format("{}", AddCause::ObjectNotSelected), "object-not-selected");
}

TEST(OrCat, Text) {
  // The index is the number of the category, so the order of this array matters; 9 is the first
  // number past it.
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
    // The first character is bit 0.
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
  // Bit 0 is the top bit of the first octet, so the bits 1, 0 followed by six unused zeros give
  // 1000 0000.
  EXPECT_EQ(TwoBitValue(static_cast<uint8_t>(Dbpos::On)).Bytes()[0], 0x80);
  // Three bits are refused rather than cut to two.
  EXPECT_EQ(TwoBitCode(mms::Value::NewBitString(3)), std::nullopt);
  EXPECT_EQ(TwoBitCode(mms::Value::NewBool(true)), std::nullopt);
}

}  // namespace
}  // namespace ostrel::model
