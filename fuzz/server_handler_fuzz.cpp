// The server's request handler on arbitrary requests: no crash, no hang, no
// unbounded allocation, and every answer well formed. The first input octet
// is the confirmed-service number (1 GetNameList, 2 Identify, 4 Read,
// 5 Write, 6 GetVariableAccessAttributes, 11 DefineNamedVariableList,
// 12 GetNamedVariableListAttributes, 13 DeleteNamedVariableList, 72-74
// FileOpen/FileRead/FileClose, 77 FileDirectory, anything else unknown);
// the rest is the request content. The requests go through the typed
// dispatch of one association, as ServerConn hands them on.
//
// The server serves the bundled model (testdata/simpleIO_direct_control.cid)
// with two setting groups, the testdata directory as its file store, a
// write hook and control handlers that refuse some commands, so that
// writes, controls, selections, LastApplError, report control blocks,
// setting-group control blocks, datasets and files are all reached. The
// model (and the file store's open files) keep what earlier inputs did.
//
// Run with -rss_limit_mb=2048 -max_len=4096.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "asn1/decoder.hpp"
#include "base/log.hpp"
#include "mms/errors.hpp"
#include "scl/model.hpp"
#include "mms/dispatch.hpp"
#include "server/association.hpp"
#include "server/server.hpp"
#include "value/value.hpp"

namespace {

using namespace ostrel;

struct Target {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<server::AssociationHandler> services;
  std::unique_ptr<mms::ServiceDispatcher> h;
};

Target& target() {
  static Target t = [] {
    auto m = scl::LoadModel(std::string(OSTREL_SOURCE_DIR) + "/testdata/simpleIO_direct_control.cid");
    if (!m) __builtin_trap();
    Target out;
    out.srv = server::New(std::shared_ptr<model::Model>(std::move(*m)), {.log = log::Logger(log::Discard()),
                                                   .fileStore = std::string(OSTREL_SOURCE_DIR) + "/testdata",
                                                   .numOfSG = 2});
    // Refuse writes of negative integers, and controls whose ctlNum is odd.
    out.srv->OnWrite([](const model::DataAttribute&, const mms::Value& v) -> Status {
      if (v.Type() == mms::Type::Integer && v.Int64() < 0) return Fail(mms::ToError(mms::DataAccessError::ObjectValueInvalid));
      return {};
    });
    for (const char* ref : {"IED1LD0/GGIO1.SPCSO1", "IED1LD0/GGIO1.SPCSO2", "IED1LD0/GGIO1.SPCSO3",
                            "IED1LD0/GGIO1.SPCSO4", "IED1LD0/GGIO1.DPCSO1", "IED1LD0/GGIO1.DPCSO2"}) {
      out.srv->OnControl(model::ObjectReference(ref), [](const server::ControlCtx& c) {
        return c.ctlNum % 2 ? model::AddCause::BlockedByInterlocking : model::AddCause::None;
      });
    }
    out.services = std::make_unique<server::AssociationHandler>(*out.srv);
    out.h = std::make_unique<mms::ServiceDispatcher>(*out.services);
    return out;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Target& t = target();
  mms::Request r{1, data[0], std::span<const uint8_t>(data + 1, size - 1), nullptr};
  auto out = t.h->Handle(r);
  if (!out) {
    // Errors are texts of their layer, or the reject of an unsupported service.
    const std::string& text = out.error().Text();
    if (text.empty()) __builtin_trap();
    return 0;
  }
  // Every answer is one complete element whose tag is the service's.
  asn1::Decoder d(*out);
  auto tlv = d.ReadTLV();
  if (!tlv || d.More() || tlv->tag.number != data[0]) __builtin_trap();
  return 0;
}
