/*
 * Collects one kind of object over all logical devices into a single list, one device after the
 * other, so the result keeps the order of the devices.
 */
#include "ostrel/names.hpp"

namespace ostrel::explorer {

Result<std::vector<model::ObjectReference>> walkDevices(const devicesLister& devices, const objectsLister& objects) {
  auto lds = devices();
  if (!lds) return Fail(lds.error());
  std::vector<model::ObjectReference> out;
  for (const std::string& ld : *lds) {
    auto refs = objects(ld);
    if (!refs) continue;
    out.insert(out.end(), std::make_move_iterator(refs->begin()), std::make_move_iterator(refs->end()));
  }
  return out;
}

Result<std::vector<model::ObjectReference>> walkClient(client::Client& cl, const Context& ctx, directoryFn fn) {
  // Capturing by reference is enough here: walkDevices calls both functions before it returns and
  // keeps neither.
  return walkDevices([&] { return cl.LogicalDevices(ctx); },
                     [&](const std::string& ld) { return (cl.*fn)(ctx, ld); });
}

}  // namespace ostrel::explorer
