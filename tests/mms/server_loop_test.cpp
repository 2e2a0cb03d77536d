// The loop's input gate: where whole transport units end in a byte stream
// that arrives in pieces.
#include "mms/server_loop.hpp"

#include <gtest/gtest.h>

#include "osi/cotp.hpp"
#include "support/hex.hpp"

namespace ostrel::mms {
namespace {

using ostrel::testing::FromHex;

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TPKT with a DT of n data octets, marked end of unit when last.
std::vector<uint8_t> dt(size_t n, bool last) {
  std::vector<uint8_t> p(osi::cotp::DTHeaderLen + n, 0x5A);
  osi::cotp::PutDTHeader(p.data(), n, last);
  return p;
}

const std::vector<uint8_t> kCR = FromHex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 02 00 01");

TEST(ScanUnits, FindsTheEndOfTheLastWholeUnit) {
  const auto last = dt(5, true), more = dt(7, false);
  struct Case {
    std::string name;
    std::vector<uint8_t> buf;
    size_t complete;
    bool broken;
  };
  const Case cases[] = {
      {"nothing", {}, 0, false},
      {"a header cut short", FromHex("03 00"), 0, false},
      {"a TPDU other than DT is a unit", kCR, kCR.size(), false},
      {"a CR cut short", std::vector<uint8_t>(kCR.begin(), kCR.end() - 1), 0, false},
      {"one DT ending the unit", last, last.size(), false},
      {"a DT that does not end it", more, 0, false},
      {"DTs up to the one that ends it", cat({more, more, last}), 2 * more.size() + last.size(), false},
      {"a unit, then one still open", cat({last, more}), last.size(), false},
      {"a unit, then a cut header", cat({kCR, FromHex("03 00 00")}), kCR.size(), false},
      {"not a TPKT: everything, for the transport to refuse", FromHex("47 45 54 20 2F"), 5, true},
      {"a TPKT length below its header", cat({last, FromHex("03 00 00 02 99")}), last.size() + 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnitScan s;
    ScanUnits(c.buf, s);
    EXPECT_EQ(s.complete, c.complete);
    EXPECT_EQ(s.broken, c.broken);
    // Octet by octet, the same answer.
    UnitScan inc;
    for (size_t n = 0; n <= c.buf.size(); ++n) ScanUnits(std::span(c.buf).first(n), inc);
    EXPECT_EQ(inc.complete, c.complete);
  }
}

// A unit that never ends is handed over once its data pass the largest
// message the transport takes, so that the transport refuses it instead of
// the gate buffering without bound.
TEST(ScanUnits, AnEndlessUnitIsHandedOverPastTheLargestMessage) {
  const auto piece = dt(60000, false);
  std::vector<uint8_t> buf;
  UnitScan s;
  size_t pieces = 0;
  while (s.complete == 0 && pieces < 100) {
    buf.insert(buf.end(), piece.begin(), piece.end());
    ++pieces;
    ScanUnits(buf, s);
  }
  EXPECT_EQ(pieces, osi::cotp::MaxMessage / 60000 + 1);
  EXPECT_EQ(s.complete, buf.size());
}

}  // namespace
}  // namespace ostrel::mms
