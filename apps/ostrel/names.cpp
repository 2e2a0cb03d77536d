#include "ostrel/names.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "mms/conn.hpp"
#include "mms/services_var.hpp"

namespace ostrel::explorer {

namespace {

std::vector<std::string_view> parts(std::string_view item) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = item.find('$', start);
    if (at == std::string_view::npos) {
      out.push_back(item.substr(start));
      return out;
    }
    out.push_back(item.substr(start, at - start));
    start = at + 1;
  }
}

model::ObjectReference join(std::string_view domain, std::string_view rest) {
  std::string text;
  text.reserve(domain.size() + 1 + rest.size());
  text.append(domain).append("/").append(rest);
  return model::ObjectReference(std::move(text));
}

// Exactly LN$<fc>$name with the given middle part.
std::optional<model::ObjectReference> blockRef(std::string_view domain, std::string_view item,
                                               bool (*fcOK)(std::string_view)) {
  auto p = parts(item);
  if (p.size() != 3 || !fcOK(p[1])) return std::nullopt;
  std::string rest;
  rest.append(p[0]).append(".").append(p[1]).append(".").append(p[2]);
  return join(domain, rest);
}

}  // namespace

nameLister mmsLister(client::Client& cl, const Context& ctx) {
  return [&cl, ctx](int objectClass, const std::string& domain) {
    return cl.MMS().GetNameList(ctx, objectClass, domain);
  };
}

Result<std::vector<model::ObjectReference>> walkNames(const nameLister& list, int objectClass, const namePicker& pick) {
  auto domains = list(mms::kObjectClassDomain, "");
  if (!domains) return Fail(domains.error());
  std::vector<model::ObjectReference> out;
  for (const auto& d : *domains) {
    auto names = list(objectClass, d);
    if (!names) continue;
    for (const auto& n : *names) pick(d, n, out);
  }
  return out;
}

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
  rest[at] = '.';
  return join(domain, rest);
}

std::optional<model::ObjectReference> controlRef(std::string_view domain, std::string_view item) {
  auto p = parts(item);
  if (p.size() <= 3 || p[1] != "CO" || p.back() != "Oper") return std::nullopt;
  std::string rest(p[0]);
  for (size_t i = 2; i + 1 < p.size(); ++i) rest.append(".").append(p[i]);
  return join(domain, rest);
}

std::optional<model::ObjectReference> sgcbRef(std::string_view domain, std::string_view item) {
  constexpr std::string_view kTail = "$SP$SGCB";
  if (item.size() <= 7 || !item.ends_with(kTail)) return std::nullopt;
  std::string rest(item.substr(0, item.find('$')));
  rest.append(".SP.SGCB");
  return join(domain, rest);
}

namePicker pickWith(std::optional<model::ObjectReference> (*rule)(std::string_view, std::string_view), bool unique) {
  return [rule, unique](const std::string& domain, const std::string& item, std::vector<model::ObjectReference>& out) {
    auto ref = rule(domain, item);
    if (!ref) return;
    if (unique && std::find(out.begin(), out.end(), *ref) != out.end()) return;
    out.push_back(std::move(*ref));
  };
}

}  // namespace ostrel::explorer
