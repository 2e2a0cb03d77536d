// Setting-group control blocks (IEC 61850-7-2 clause 16): NumOfSG, ActSG
// and EditSG read from the SGCB, and the writes of ActSG and CnfEdit.
#include "client/settinggroup.hpp"

#include "client/client.hpp"
#include "client/internal.hpp"

namespace ostrel::client {

namespace {

uint8_t number(const mms::Value& v) { return static_cast<uint8_t>(v.Int64()); }

}  // namespace

Result<std::unique_ptr<SettingGroup>> Client::SettingGroups(const Context& ctx, const model::ObjectReference& ref) {
  model::MMSName n = detail::mmsName(ref);
  auto num = detail::readOne(ctx, *mc_, n.domain, n.item + "$NumOfSG");
  if (!num) return Fail(std::move(num).error());
  if (num->empty()) return Fail(Error("client: SGCB attribute NumOfSG missing"));
  if (auto code = num->front().AccessError()) return Fail(mms::ToError(*code));

  auto sg = std::make_unique<SettingGroup>(*this, ref, n.domain, n.item);
  sg->numOfSG = number(num->front());
  // ActSG and EditSG stay 0 when they cannot be read.
  auto optional = [&](const char* attr) -> uint8_t {
    auto v = detail::readOne(ctx, *mc_, n.domain, n.item + "$" + attr);
    if (!v || v->empty()) return 0;
    return number(v->front());
  };
  sg->actSG = optional("ActSG");
  sg->editSG = optional("EditSG");
  return sg;
}

Status SettingGroup::write(const Context& ctx, const char* attr, const mms::Value& v) {
  auto r = detail::writeOne(ctx, detail::mmsConn(*c_), domain_, item_ + "$" + attr, v);
  if (!r) return Fail(std::move(r).error());
  if (*r) return Fail(Wrapf(mms::ToError(**r), "client: SGCB write {}", attr));
  return {};
}

Status SettingGroup::SelectActiveSG(const Context& ctx, uint8_t n) {
  if (auto s = write(ctx, "ActSG", mms::Value::NewUint64(n)); !s) return s;
  actSG = n;
  return {};
}

Status SettingGroup::SelectEditSG(const Context& ctx, uint8_t n) {
  if (auto s = write(ctx, "EditSG", mms::Value::NewUint64(n)); !s) return s;
  editSG = n;
  return {};
}

Status SettingGroup::ConfirmEdit(const Context& ctx) {
  if (auto s = write(ctx, "CnfEdit", mms::Value::NewBool(true)); !s) return s;
  editSG = 0;
  return {};
}

}  // namespace ostrel::client
