// The objects of a logical device as its MMS names show them (IEC 61850-8-1
// naming read backwards): report, log and setting-group control blocks and
// controllable objects among its named variables, datasets among its named
// variable lists.
#include <algorithm>

#include "base/text.hpp"
#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

namespace detail {

namespace {

// Turns the MMS names of one logical device into references to its objects. Each public method
// chooses an object class and a rule; pick fetches the names with one nameList call, runs the rule
// on each and keeps the matches in server order. The rules judge the text of a name alone and send
// no request, so a name that fits no pattern is skipped without an error. A rule that matches ends
// in join, which puts the domain and a slash before the dotted path.
model::ObjectReference join(std::string_view domain, std::string_view rest) {
  std::string text;
  text.reserve(domain.size() + 1 + rest.size());
  text.append(domain).append("/").append(rest);
  return model::ObjectReference(std::move(text));
}

// Exactly LN$<fc>$name with the given middle part.
std::optional<model::ObjectReference> blockRef(std::string_view domain, std::string_view item,
                                               bool (*fcOK)(std::string_view)) {
  auto p = Split(item, '$');
  // Exactly three parts, so that a block counts once and its attributes do not: LLN0$BR$rcb1
  // matches, LLN0$BR$rcb1$RptEna has four parts and is dropped.
  if (p.size() != 3 || !fcOK(p[1])) return std::nullopt;
  std::string rest;
  rest.append(p[0]).append(".").append(p[1]).append(".").append(p[2]);
  return join(domain, rest);
}

}  // namespace

std::optional<model::ObjectReference> rcbRef(std::string_view domain, std::string_view item) {
  return blockRef(domain, item, [](std::string_view fc) { return fc == "RP" || fc == "BR"; });
}

std::optional<model::ObjectReference> logRef(std::string_view domain, std::string_view item) {
  return blockRef(domain, item, [](std::string_view fc) { return fc == "LG"; });
}

std::optional<model::ObjectReference> datasetRef(std::string_view domain, std::string_view item) {
  size_t at = item.find('$');
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(item);
  // Only the first "$" becomes a dot; a later one stays part of the dataset name, so LLN0$a$b
  // gives LLN0.a$b.
  rest[at] = '.';
  return join(domain, rest);
}

std::optional<model::ObjectReference> controlRef(std::string_view domain, std::string_view item) {
  auto p = Split(item, '$');
  // The size test comes first because p[1] needs a second part. It also refuses LN$CO$Oper, which
  // names no data object between CO and Oper.
  if (p.size() <= 3 || p[1] != "CO" || p.back() != "Oper") return std::nullopt;
  std::string rest(p[0]);
  // Skips the constraint at index 1 and the closing Oper: CSWI1$CO$Pos$Oper gives CSWI1.Pos, with
  // no CO in the path, whereas the control block references keep theirs.
  for (size_t i = 2; i + 1 < p.size(); ++i) rest.append(".").append(p[i]);
  return join(domain, rest);
}

std::optional<model::ObjectReference> sgcbRef(std::string_view domain, std::string_view item) {
  constexpr std::string_view kTail = "$SP$SGCB";
  if (item.size() <= 7 || !item.ends_with(kTail)) return std::nullopt;
  // The tail matched above holds a "$", so find succeeds here.
  std::string rest(item.substr(0, item.find('$')));
  rest.append(".SP.SGCB");
  return join(domain, rest);
}

}  // namespace detail

namespace {

using rule = std::optional<model::ObjectReference> (*)(std::string_view, std::string_view);

// The references rule gives for the names of objectClass in ld; with
// unique, each reference once.
Result<std::vector<model::ObjectReference>> pick(mms::Conn& mc, const Context& ctx, int objectClass,
                                                 std::string_view ld, rule r, bool unique = false) {
  auto names = detail::nameList(ctx, mc, objectClass, ld);
  if (!names) return Fail(std::move(names).error());
  std::vector<model::ObjectReference> out;
  for (const std::string& n : *names) {
    auto ref = r(ld, n);
    if (!ref) continue;
    // The first occurrence stays, which preserves the server's order. The search is linear in the
    // references kept so far.
    if (unique && std::find(out.begin(), out.end(), *ref) != out.end()) continue;
    out.push_back(std::move(*ref));
  }
  return out;
}

}  // namespace

Result<std::vector<model::ObjectReference>> Client::ReportControlBlocks(const Context& ctx, std::string_view ld) {
  return pick(*mc_, ctx, mms::kObjectClassNamedVariable, ld, detail::rcbRef);
}

Result<std::vector<model::ObjectReference>> Client::LogControlBlocks(const Context& ctx, std::string_view ld) {
  return pick(*mc_, ctx, mms::kObjectClassNamedVariable, ld, detail::logRef);
}

Result<std::vector<model::ObjectReference>> Client::SettingGroupControlBlocks(const Context& ctx,
                                                                             std::string_view ld) {
  return pick(*mc_, ctx, mms::kObjectClassNamedVariable, ld, detail::sgcbRef);
}

Result<std::vector<model::ObjectReference>> Client::ControlObjects(const Context& ctx, std::string_view ld) {
  // A server may list a name twice (for instance on two pages).
  return pick(*mc_, ctx, mms::kObjectClassNamedVariable, ld, detail::controlRef, true);
}

Result<std::vector<model::ObjectReference>> Client::DataSets(const Context& ctx, std::string_view ld) {
  return pick(*mc_, ctx, mms::kObjectClassNamedVariableList, ld, detail::datasetRef);
}

}  // namespace ostrel::client
