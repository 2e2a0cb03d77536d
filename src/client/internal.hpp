// Helpers shared by the client's services; not part of the public API.
// Tests may reach the MMS connection of a Client through mmsConn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "mms/conn.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::client::detail {

// The MMS domain (the logical device) and item (the path components joined
// by "$") of a reference whose functional constraint, if any, is part of
// its path: LD/LLN0.SP.SGCB gives LD and LLN0$SP$SGCB.
inline model::MMSName mmsName(const model::ObjectReference& ref) { return ref.ToMMS(model::FC::None); }

// Reads one item; the values as the server answered them (possibly none).
[[nodiscard]] inline Result<std::vector<mms::Value>> readOne(const Context& ctx, mms::Conn& mc,
                                                             std::string_view domain, std::string item) {
  return mc.Read(ctx, domain, std::span<const std::string>(&item, 1));
}

// Writes one item; the per-item result (no value for success).
[[nodiscard]] inline Result<mms::WriteResult> writeOne(const Context& ctx, mms::Conn& mc, std::string_view domain,
                                                       std::string item, const mms::Value& v) {
  auto r = mc.Write(ctx, domain, std::span<const std::string>(&item, 1), std::span<const mms::Value>(&v, 1));
  if (!r) return Fail(std::move(r).error());
  // Conn::Write gives exactly one result per item.
  return r->front();
}

}  // namespace ostrel::client::detail
