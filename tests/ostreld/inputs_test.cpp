/*
 * Checks how an IED's external references become GOOSE inputs. Each case edits the one ExtRef of
 * SUB in a parsed station, builds SUB's model from the result and passes both to collectInputs.
 * The ExtRef either yields one input, with its target, member index, quality and subscription, or
 * is left out without an error.
 */
#include "ostreld/inputs.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "scl/document.hpp"
#include "scl/model.hpp"

namespace ostreld {
namespace {

using namespace ostrel;

const std::string kStation = std::string(OSTREL_SOURCE_DIR) + "/testdata/scl/goose_station.scd";

// SUB's one ExtRef, changed by each case before the inputs are collected.
struct inputCase {
  std::string name;
  std::function<void(scl::ExtRef&)> change;
  // Expected: empty target when the ExtRef is left out.
  std::string target;
  // Zero-based place in the publisher's dataset: stVal is 0 and q is 1.
  size_t member = 0;
  std::string quality;
};

TEST(Inputs, ExtRefsBindToAMemberOfAnotherIEDsGooseDataset) {
  auto doc = scl::ParseFile(kStation);
  ASSERT_TRUE(doc) << doc.error().Text();
  const std::vector<inputCase> cases = {
      {"as in the file", [](scl::ExtRef&) {}, "SUBLD0/GGIO1.Ind1.stVal", 0, "SUBLD0/GGIO1.Ind1.q"},
      {"second member, intAddr with the attribute",
       [](scl::ExtRef& e) {
         e.daName = "q";
         e.intAddr = "Ind1.q";
       },
       "SUBLD0/GGIO1.Ind1.q", 1, "SUBLD0/GGIO1.Ind1.q"},
      {"no srcCBName: found among the control blocks", [](scl::ExtRef& e) { e.srcCBName.clear(); },
       "SUBLD0/GGIO1.Ind1.stVal", 0, "SUBLD0/GGIO1.Ind1.q"},
      {"another control block", [](scl::ExtRef& e) { e.srcCBName = "gcb2"; }, "", 0, ""},
      {"unknown IED", [](scl::ExtRef& e) { e.iedName = "NOPE"; }, "", 0, ""},
      {"the IED itself", [](scl::ExtRef& e) { e.iedName = "SUB"; }, "", 0, ""},
      {"not a dataset member", [](scl::ExtRef& e) { e.doName = "SPCSO2"; }, "", 0, ""},
      {"no attribute to write", [](scl::ExtRef& e) { e.intAddr = "Ind9"; }, "", 0, ""},
      {"not GOOSE", [](scl::ExtRef& e) { e.serviceType = "Report"; }, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the parsed file, so an edit such as daName set to q does not reach the
    // next one.
    scl::SCL d = *doc;
    // If the station file loses an element of these lists, at() throws instead of reading past the
    // end.
    scl::ExtRef& e = d.ieds.at(1).accessPoints.at(0).server->lDevices.at(0).lns.at(0).inputs->extRefs.at(0);
    c.change(e);
    auto m = scl::BuildModel(d, {.ied = "SUB"});
    ASSERT_TRUE(m) << m.error().Text();
    auto in = collectInputs(d, **m, log::Logger());
    if (c.target.empty()) {
      EXPECT_TRUE(in.empty());
      continue;
    }
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].target.String(), c.target);
    EXPECT_EQ(in[0].fc, model::FC::ST);
    EXPECT_EQ(in[0].member, c.member);
    EXPECT_EQ(in[0].quality.String(), c.quality);
    // These values are the same for every bound case, so with srcCBName cleared they prove that
    // the search found gcb1.
    EXPECT_EQ(in[0].sub.gocbRef, "PUBLD0/LLN0$GO$gcb1");
    EXPECT_EQ(in[0].sub.appID, std::optional<uint16_t>(0x1020));
    EXPECT_EQ(in[0].sub.datSet, "PUBLD0/LLN0$Trip");
    EXPECT_EQ(in[0].sub.confRev, std::optional<uint32_t>(7));
    EXPECT_EQ(in[0].sub.entries, std::optional<uint32_t>(2));
  }
}

}  // namespace
}  // namespace ostreld
