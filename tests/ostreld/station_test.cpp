/*
 * Checks how one ostreld process picks the IEDs it serves from an SCL file and which listen
 * address each one gets. Both tests are tables run against one shared parsed station file. The
 * first turns a selection string into an ordered list of IED names, and the second turns such a
 * list plus an address plan into one result per IED.
 */
#include "ostreld/station.hpp"

#include <gtest/gtest.h>

#include "scl/document.hpp"

namespace ostreld {
namespace {

const std::string kStation = std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/station.scd";

// The function-local static parses the file on the first call only; later calls return the same
// const document.
const ostrel::scl::SCL& station() {
  static const ostrel::scl::SCL doc = *ostrel::scl::ParseFile(kStation);
  return doc;
}

TEST(Station, WhichIEDsAValueNames) {
  struct row {
    std::string ied;
    std::vector<std::string> want;  // empty: an error
    std::string err;
  };
  // Order follows the value, not the file, and empty parts between commas are skipped, so ","
  // alone names nothing.
  const std::vector<row> rows{
      {"all", {"Bay1", "Bay2", "Bay3", "Broken"}, ""},
      {"Bay3,Bay1", {"Bay3", "Bay1"}, ""},
      {"Bay1,,Bay2,", {"Bay1", "Bay2"}, ""},
      {"Bay1,Nope", {}, "no IED \"Nope\" in the file"},
      {"Bay1,Bay1", {}, "IED \"Bay1\" named twice"},
      {",", {}, "no IED named"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(IsStation(r.ied)) << r.ied;
    auto got = StationIEDs(station(), r.ied);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << r.ied;
      EXPECT_EQ(got.error().Text(), r.err);
    } else {
      ASSERT_TRUE(got) << r.ied << ": " << got.error().Text();
      EXPECT_EQ(*got, r.want) << r.ied;
    }
  }
  // A lone name without a comma does not count as a station value.
  EXPECT_FALSE(IsStation("Bay1"));
  EXPECT_FALSE(IsStation(""));
}

TEST(Station, AddressOfEachIED) {
  const std::vector<std::string> ieds{"Bay1", "Bay2", "Bay3", "Broken"};
  struct row {
    std::string name;
    addressPlan plan;
    std::vector<std::string> want;  // "!" + error text for an IED not served
  };
  // Entry i of want belongs to ieds[i]. From base port 65534 the first two IEDs get 65534 and
  // 65535; the other two carry their own errors while the call still succeeds.
  const std::vector<row> rows{
      {"consecutive ports", {.base = "127.0.0.1:10102"},
       {"127.0.0.1:10102", "127.0.0.1:10103", "127.0.0.1:10104", "127.0.0.1:10105"}},
      {"port 0 for each", {.base = ":0"}, {":0", ":0", ":0", ":0"}},
      {"past the last port", {.base = "127.0.0.1:65534"},
       {"127.0.0.1:65534", "127.0.0.1:65535", "!no port left after \"127.0.0.1:65534\"",
        "!no port left after \"127.0.0.1:65534\""}},
      {"from the SCD", {.fromSCD = true},
       {"10.0.0.1:102", "10.0.0.2:10102", "10.0.0.3:102", "!no IP address in the Communication section"}},
      {"an override", {.fromSCD = true, .overrides = {"Broken=127.0.0.1:2000", "Bay1=[::1]:3000"}},
       {"[::1]:3000", "10.0.0.2:10102", "10.0.0.3:102", "127.0.0.1:2000"}},
  };
  for (const auto& r : rows) {
    auto got = PlanAddresses(station(), ieds, r.plan);
    ASSERT_TRUE(got) << r.name << ": " << got.error().Text();
    ASSERT_EQ(got->size(), r.want.size()) << r.name;
    for (size_t i = 0; i < r.want.size(); ++i) {
      const auto& g = (*got)[i];
      EXPECT_EQ(g ? *g : "!" + g.error().Text(), r.want[i]) << r.name << " " << ieds[i];
    }
  }
  // These plans fail the whole call instead of a single IED's entry; 99999, for example, exceeds
  // the highest port, 65535.
  const std::vector<std::pair<addressPlan, std::string>> bad{
      {{.base = "nohost"}, "bad address \"nohost\" (host:port)"},
      {{.base = ":0", .overrides = {"Bay1"}}, "bad -ied-addr \"Bay1\" (NAME=HOST:PORT)"},
      {{.base = ":0", .overrides = {"Bay1=host:99999"}}, "bad -ied-addr \"Bay1=host:99999\" (NAME=HOST:PORT)"},
      {{.base = ":0", .overrides = {"Other=:1"}}, "-ied-addr names IED \"Other\", which is not served"},
  };
  for (const auto& [plan, err] : bad) {
    auto got = PlanAddresses(station(), ieds, plan);
    ASSERT_FALSE(got) << err;
    EXPECT_EQ(got.error().Text(), err);
  }
}

}  // namespace
}  // namespace ostreld
