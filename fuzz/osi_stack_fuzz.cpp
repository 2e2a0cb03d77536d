// The OSI stack below MMS on an in-memory byte stream, in either role. The
// first input octet chooses: bit 0 the role (0 called side, 1 calling
// side), bits 1-2 how the stream hands out the rest (all at once, one
// octet, 7 or 300 octets per read). The rest is what the peer sends.
//
// Called side: COTP Accept (CR), session AcceptServer (CONNECT),
// presentation CP, ACSE AARQ, the answer (ACCEPT/CPA/AARE) sent back.
// Calling side: COTP Connect (CC, DR), session ConnectClient (ACCEPT),
// presentation CPA, ACSE AARE. Then, in both roles and whether or not the
// set-up above COTP succeeded, data messages: RFC 1006 packets, DT TPDUs
// reassembled into messages, the session data SPDUs and the presentation
// data PDU, until the stream ends.
//
// Checks: views lie inside their buffers, no message is longer than the
// input, and a failed COTP receive keeps failing with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "memstream.hpp"
#include "osi/acse.hpp"
#include "osi/cotp.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "check.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::osi;

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void calledSide(cotp::Conn& c) {
  auto connect = session::AcceptServer(c);
  if (!connect) return;
  auto cp = presentation::ParseCPUserData(connect->userData);
  if (!cp) return;
  ostrel::fuzz::Check(inside(*cp, connect->userData));
  auto aarq = acse::ParseAARQ(*cp);
  if (!aarq) return;
  ostrel::fuzz::Check(inside(aarq->userInfo, *cp) && inside(aarq->password, *cp));
  (void)session::Reply(c, presentation::BuildCPA(presentation::DefaultSelector, acse::AARE(aarq->userInfo)));
}

void callingSide(cotp::Conn& c) {
  static const std::vector<uint8_t> cp = presentation::BuildCP(
      presentation::DefaultSelector, presentation::DefaultSelector, acse::AARQ(std::vector<uint8_t>{0xA8, 0x00}, "pw"));
  auto accept = session::ConnectClient(c, {}, {}, cp);
  if (!accept) return;
  auto cpa = presentation::ParseCPUserData(*accept);
  if (!cpa) return;
  ostrel::fuzz::Check(inside(*cpa, *accept));
  auto aare = acse::ParseAARE(*cpa);
  if (!aare) return;
  ostrel::fuzz::Check(inside(aare->userData, *cpa));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool calling = data[0] & 1;
  fuzz::MemStream s(std::span<const uint8_t>(data + 1, size - 1), fuzz::PieceFor(data[0] >> 1));

  auto conn = calling ? cotp::Connect(s) : cotp::Accept(s);
  if (!conn) return 0;
  if (calling) {
    callingSide(*conn);
  } else {
    calledSide(*conn);
  }

  for (;;) {
    auto msg = conn->Receive();
    if (!msg) {
      // The connection stays failed, with the same error.
      auto again = conn->Receive();
      ostrel::fuzz::Check(!again && again.error().Text() == msg.error().Text());
      break;
    }
    ostrel::fuzz::Check(msg->size() <= size);
    auto user = session::StripData(std::move(*msg));
    if (!user) continue;
    if (auto pdv = presentation::UnwrapData(*user)) ostrel::fuzz::Check(inside(pdv->data, *user));
  }
  return 0;
}
