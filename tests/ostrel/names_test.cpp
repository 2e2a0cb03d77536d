// The walk over the logical devices.
#include "ostrel/names.hpp"

#include <map>

#include <gtest/gtest.h>

namespace ostrel::explorer {
namespace {

// A device answering its lists from a table: the logical devices, and per
// device the objects; a device not in the table fails.
struct FakeDevice {
  // Left unset, the device list fails; set but empty, it would be a successful answer with no
  // devices.
  std::optional<std::vector<std::string>> devices;
  std::map<std::string, std::vector<std::string>> objects;
  // The calls in the order they were made, noted before the answer is looked up, so failing ones
  // are included.
  std::vector<std::string> asked;

  // Both listers capture this, so the device must stay in place and outlive the functions it hands
  // out.
  devicesLister lds() {
    return [this]() -> Result<std::vector<std::string>> {
      asked.push_back("devices");
      if (!devices) return Fail(Error("client: no devices"));
      return *devices;
    };
  }
  objectsLister of() {
    return [this](const std::string& ld) -> Result<std::vector<model::ObjectReference>> {
      asked.push_back(ld);
      auto it = objects.find(ld);
      if (it == objects.end()) return Fail(Error("mms: object-non-existent"));
      std::vector<model::ObjectReference> out;
      for (const auto& r : it->second) out.emplace_back(r);
      return out;
    };
  }
};

std::vector<std::string> texts(const std::vector<model::ObjectReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.String());
  return out;
}

TEST(WalkDevices, DevicesInOrderAndAFailingDeviceContributesNothing) {
  FakeDevice dev;
  // LDX has no entry in objects and so fails. The names are deliberately unsorted: the map would
  // put LDA before LDB, so the expected order can only come from this list.
  dev.devices = {"LDB", "LDX", "LDA"};
  dev.objects["LDB"] = {"LDB/LLN0.BR.brcb01", "LDB/LLN0.RP.urcb01"};
  dev.objects["LDA"] = {"LDA/LLN0.RP.z", "LDA/GGIO1.RP.a"};
  auto got = walkDevices(dev.lds(), dev.of());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"LDB/LLN0.BR.brcb01", "LDB/LLN0.RP.urcb01", "LDA/LLN0.RP.z",
                                                   "LDA/GGIO1.RP.a"}));
  // LDA was still asked after LDX failed, so one failure does not end the walk.
  EXPECT_EQ(dev.asked, (std::vector<std::string>{"devices", "LDB", "LDX", "LDA"}));
}

TEST(WalkDevices, AFailingDeviceListIsTheError) {
  FakeDevice dev;
  auto got = walkDevices(dev.lds(), dev.of());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "client: no devices");
  // The one call is the device list; after it fails, no objects are asked for.
  EXPECT_EQ(dev.asked.size(), 1u);
}

}  // namespace
}  // namespace ostrel::explorer
