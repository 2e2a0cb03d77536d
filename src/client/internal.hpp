// Helpers shared by the client's services; not part of the public API.
// Tests may reach the MMS connection of a Client through mmsConn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "client/client.hpp"
#include "client/limits.hpp"
#include "mms/conn.hpp"
#include "mms/report.hpp"
#include "model/reference.hpp"
#include "value/value.hpp"

namespace ostrel::client::detail {

// The MMS domain (the logical device) and item (the path components joined
// by "$") of a reference whose functional constraint, if any, is part of
// its path: LD/LLN0.SP.SGCB gives LD and LLN0$SP$SGCB.
inline model::MMSName mmsName(const model::ObjectReference& ref) { return ref.ToMMS(model::FC::None); }

// All names of objectClass in domain (empty: the VMD scope), made
// printable, in server order. A list longer than kMaxNames fails with an
// error that wraps ErrLimit; other errors unchanged.
[[nodiscard]] Result<std::vector<std::string>> nameList(const Context& ctx, mms::Conn& mc, int objectClass,
                                                        std::string_view domain);

// The members of the named variable list (domain, list), their names made
// printable, in list order. Errors of the request unchanged.
[[nodiscard]] Result<std::vector<mms::VarRef>> listMembers(const Context& ctx, mms::Conn& mc, std::string_view domain,
                                                           std::string_view list);

// The component names of t, at every depth, made printable.
void makePrintable(mms::TypeSpec& t);

// The report dispatch of a Client (report.cpp): the sinks of its enabled
// blocks.
struct reportRegistry;
struct reportSink;
[[nodiscard]] std::shared_ptr<reportRegistry> newReportRegistry();
// Hands an information report of the connection to the block it belongs
// to; LastApplError reports and command terminations are left alone.
void dispatchReport(reportRegistry& reg, const mms::InformationReport& ir);
// Stops delivery to sink (no-op when it is not registered).
void forgetSink(reportRegistry& reg, const reportSink& sink);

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

namespace ostrel::client::detail {

// The rules that turn one MMS item of a domain into the reference of an
// object (directory.cpp), or nothing:
// a report control block: exactly LN$RP$name or LN$BR$name gives
// domain/LN.RP.name or domain/LN.BR.name.
[[nodiscard]] std::optional<model::ObjectReference> rcbRef(std::string_view domain, std::string_view item);
// A dataset (named variable list): LN$name, cut at the first "$", gives
// domain/LN.name; an item without "$" gives nothing.
[[nodiscard]] std::optional<model::ObjectReference> datasetRef(std::string_view domain, std::string_view item);
// A controllable object: LN$CO$DO[$SDO...]$Oper (more than three parts)
// gives domain/LN.DO[.SDO...].
[[nodiscard]] std::optional<model::ObjectReference> controlRef(std::string_view domain, std::string_view item);
// A setting-group control block: an item longer than 7 bytes ending in
// "$SP$SGCB" gives domain/<first part>.SP.SGCB.
[[nodiscard]] std::optional<model::ObjectReference> sgcbRef(std::string_view domain, std::string_view item);
// A log control block: exactly LN$LG$name gives domain/LN.LG.name.
[[nodiscard]] std::optional<model::ObjectReference> logRef(std::string_view domain, std::string_view item);

}  // namespace ostrel::client::detail
