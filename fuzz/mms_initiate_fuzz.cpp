// Parses arbitrary input as an Initiate-RequestPDU and an
// Initiate-ResponsePDU. Parameters that parse must encode again and parse
// back to the same values, with services that no longer depend on the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "mms/pdu.hpp"
#include "check.hpp"

namespace {

bool same(const ostrel::mms::InitiateRequest& a, const ostrel::mms::InitiateRequest& b) {
  auto x = a.services.bits.Bits(), y = b.services.bits.Bits();
  return a.localDetail == b.localDetail && a.maxServOutstanding == b.maxServOutstanding &&
         a.nestingLevel == b.nestingLevel && a.services.bits.Length() == b.services.bits.Length() &&
         x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::mms;
  // A private copy that is scribbled over after parsing: the parsed
  // services must own their octets.
  std::vector<uint8_t> in(data, data + size);

  auto req = ParseInitiateRequest(in);
  auto resp = ParseInitiateResponse(in);
  std::fill(in.begin(), in.end(), 0xA5);

  for (auto* r : {&req, &resp}) {
    if (!*r) continue;
    const InitiateRequest& p = **r;
    ostrel::fuzz::Check(p.localDetail != 0 && p.maxServOutstanding != 0);
    auto back = ParseInitiateRequest(EncodeInitiateRequest(p));
    ostrel::fuzz::Check(back && same(*back, p));
    auto back2 = ParseInitiateResponse(EncodeInitiateResponse(p));
    ostrel::fuzz::Check(back2 && same(*back2, p));
  }
  return 0;
}
