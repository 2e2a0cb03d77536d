// The called side of an MMS association on an in-memory byte stream:
// AcceptConn (COTP CR, session CONNECT, presentation CP, ACSE AARQ with or
// without a password, Initiate-RequestPDU) and then Serve, which reassembles
// data TPDUs, strips the session data SPDUs, unwraps the presentation data
// PDU and picks out confirmed requests and conclude, until the stream ends.
//
// The first input octet chooses: bit 0 whether the server requires the
// password "secret", bits 1-2 how the stream hands out the rest (all at
// once, one octet, 7 or 300 octets per read). The rest is what the peer
// sends.
//
// The handler answers by the invoke identifier, so that every way of
// answering is taken: the request echoed as the response, no response, a
// reject, a service error and data-access errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "asn1/element.hpp"
#include "memstream.hpp"
#include "mms/errors.hpp"
#include "mms/server_conn.hpp"
#include "value/value.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;

class answer final : public mms::Handler {
 public:
  Result<std::vector<uint8_t>> Handle(const mms::Request& r) override {
    ostrel::fuzz::Check(r.conn != nullptr);
    switch (r.invokeID % 5) {
      case 0: return asn1::Prim(asn1::Tag::Context(r.service % 128, true), r.content).Encode();
      case 1: return std::vector<uint8_t>{};
      case 2:
        return Fail(mms::ToError(mms::ServiceError{mms::RejectConfirmedRequestPDU, mms::RejectUnrecognizedService,
                                                   true, {}}));
      case 3: return Fail(mms::ToError(mms::ServiceError{static_cast<uint8_t>(r.content.size() % 13), 1, false, {}}));
      default: return Fail(mms::ToError(static_cast<mms::DataAccessError>(r.content.size() % 12)));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto stream = std::make_unique<fuzz::MemStream>(std::span<const uint8_t>(data + 1, size - 1),
                                                  fuzz::PieceFor(data[0] >> 1));
  auto conn = mms::AcceptConn(std::move(stream), (data[0] & 1) ? "secret" : "");
  if (!conn) return 0;
  if (data[0] & 1) ostrel::fuzz::Check((*conn)->Password() == "secret");
  answer h;
  auto st = (*conn)->Serve(h);
  ostrel::fuzz::Check(!st);  // Serve ends only with the end of the association
  (void)(*conn)->Close();
  return 0;
}
