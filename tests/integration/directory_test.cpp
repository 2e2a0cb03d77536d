// What the client finds in a logical device from its names, against the
// server serving the bundled model: control blocks, controllable objects
// and datasets with their members, and the server's identity.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/live.hpp"

namespace ostrel::integration {
namespace {

std::vector<std::string> texts(const Result<std::vector<model::ObjectReference>>& refs) {
  std::vector<std::string> out;
  if (!refs) {
    out.push_back("error: " + refs.error().Text());
    return out;
  }
  for (const auto& r : *refs) out.push_back(r.String());
  return out;
}

TEST(Directory, ObjectsOfEachLogicalDevice) {
  Live s(cidModel(), {.numOfSG = 2});
  auto c = s.Dial();
  ASSERT_TRUE(c);
  using F = decltype(&client::Client::DataSets);
  struct Case {
    const char* what;
    F fn;
    const char* ld;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Every instance of every block, unbuffered and buffered.
      {"report control blocks", &client::Client::ReportControlBlocks, "IED1LD0",
       {"IED1LD0/LLN0.RP.urcbMeas01", "IED1LD0/LLN0.RP.urcbMeas02", "IED1LD0/LLN0.RP.urcbState01",
        "IED1LD0/LLN0.BR.brcbEvents01", "IED1LD0/LLN0.BR.brcbEvents02", "IED1LD0/LLN0.BR.brcbEvents03"}},
      {"report control blocks", &client::Client::ReportControlBlocks, "IED1PROT",
       {"IED1PROT/LLN0.RP.urcbTrips01", "IED1PROT/LLN0.RP.urcbTrips02"}},
      // Only the device with settings has a setting-group control block.
      {"setting-group control blocks", &client::Client::SettingGroupControlBlocks, "IED1PROT",
       {"IED1PROT/LLN0.SP.SGCB"}},
      {"setting-group control blocks", &client::Client::SettingGroupControlBlocks, "IED1LD0", {}},
      // Each controllable object once, though its Oper has many names.
      {"controls", &client::Client::ControlObjects, "IED1LD0",
       {"IED1LD0/GGIO1.SPCSO1", "IED1LD0/GGIO1.SPCSO2", "IED1LD0/GGIO1.SPCSO3", "IED1LD0/GGIO1.SPCSO4",
        "IED1LD0/GGIO1.DPCSO1", "IED1LD0/GGIO1.DPCSO2"}},
      {"datasets", &client::Client::DataSets, "IED1LD0",
       {"IED1LD0/LLN0.Measurements", "IED1LD0/LLN0.Events", "IED1LD0/LLN0.DeviceState", "IED1LD0/LLN0.GooseEvents",
        "IED1LD0/LLN0.SvMeas"}},
      {"datasets", &client::Client::DataSets, "IED1PROT", {"IED1PROT/LLN0.Trips"}},
  };
  for (const auto& k : cases) EXPECT_EQ(texts(((*c).*k.fn)(deadline(), k.ld)), k.want) << k.what << " of " << k.ld;
}

TEST(Directory, DatasetMembersWithoutValues) {
  Live s;
  auto c = s.Dial();
  ASSERT_TRUE(c);
  auto ds = c->DataSetDirectory(deadline(), ObjectReference("IED1PROT/LLN0.Trips"));
  ASSERT_TRUE(ds) << ds.error().Text();
  EXPECT_EQ(ds->ref.String(), "IED1PROT/LLN0.Trips");
  std::vector<std::string> members;
  for (const auto& m : ds->members) {
    members.push_back(m.ref.String() + " " + model::String(m.fc));
    EXPECT_FALSE(m.value.Present()) << m.ref.String();
  }
  EXPECT_EQ(members, (std::vector<std::string>{"IED1PROT/PTOC1.Str ST", "IED1PROT/PTOC1.Op ST"}));
  // A dataset the device does not have.
  auto none = c->DataSetDirectory(deadline(), ObjectReference("IED1PROT/LLN0.Nope"));
  ASSERT_FALSE(none);
  const auto* code = As<mms::DataAccessError>(none.error());
  const auto* se = As<mms::ServiceError>(none.error());
  EXPECT_TRUE(code == nullptr && se != nullptr && se->cls == mms::ErrorClassAccess) << none.error().Text();
}

TEST(Directory, Identity) {
  Live s(cidModel(), {.identity = server::Identity{"ACME", "Relay 7", "2.1"}});
  auto c = s.Dial();
  ASSERT_TRUE(c);
  auto id = c->Identify(deadline());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->vendor, "ACME");
  EXPECT_EQ(id->model, "Relay 7");
  EXPECT_EQ(id->revision, "2.1");
}

}  // namespace
}  // namespace ostrel::integration
