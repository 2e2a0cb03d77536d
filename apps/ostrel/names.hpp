// Discovery of a server's objects over all its logical devices: the walk
// that asks the client for one kind of object (control blocks, controls,
// datasets) in each logical device in turn.
//
// The walk takes its two listings as functions, so that it can be checked
// without a device.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "model/reference.hpp"

namespace ostrel::explorer {

// The logical devices of the server, in its order.
using devicesLister = std::function<Result<std::vector<std::string>>()>;
// The objects of one logical device.
using objectsLister = std::function<Result<std::vector<model::ObjectReference>>(const std::string& ld)>;

// The logical devices, then for each in order the objects list gives. A
// failing list of devices is the error; a device whose own list fails
// contributes nothing.
[[nodiscard]] Result<std::vector<model::ObjectReference>> walkDevices(const devicesLister& devices,
                                                                      const objectsLister& objects);

// One of the client's per-device directory functions (ControlObjects,
// DataSets, ReportControlBlocks, ...).
using directoryFn = Result<std::vector<model::ObjectReference>> (client::Client::*)(const Context&, std::string_view);

// walkDevices over the client's logical devices with fn, every request
// with ctx.
[[nodiscard]] Result<std::vector<model::ObjectReference>> walkClient(client::Client& cl, const Context& ctx,
                                                                     directoryFn fn);

}  // namespace ostrel::explorer
