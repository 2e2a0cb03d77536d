// Reads arbitrary input as each of the called and calling side's set-up
// PDUs: session CONNECT/ACCEPT, presentation CP/CPA and data PDUs, ACSE AARQ
// and AARE. Every view a parser returns must lie inside the input, and what
// it found must survive being built again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "osi/acse.hpp"
#include "osi/presentation.hpp"
#include "osi/session.hpp"
#include "check.hpp"

namespace {

// An empty part passes wherever it points, because a span with no octets may hold a null pointer
// that lies in no buffer.
bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The sizes are compared first, since std::equal takes its length from a alone and would read past
// the end of a shorter b.
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::osi;
  std::span<const uint8_t> in(data, size);

  if (auto spdu = session::ParseConnectAccept(in)) {
    // Only si and userData are carried over, so only these two are compared; an encoder that
    // declines ends this check without failing it.
    auto again = session::EncodeConnectAccept(spdu->si, {}, {}, spdu->userData);
    if (again) {
      auto back = session::ParseConnectAccept(*again);
      ostrel::fuzz::Check(back && back->si == spdu->si && back->userData == spdu->userData);
    }
  }

  if (auto pdv = presentation::ParseCPUserData(in)) {
    ostrel::fuzz::Check(inside(*pdv, in));
    // The rebuilt octets stay in a named variable because back is a view into them.
    auto cp = presentation::BuildCP(presentation::DefaultSelector, presentation::DefaultSelector, *pdv);
    auto back = presentation::ParseCPUserData(cp);
    ostrel::fuzz::Check(back && same(*back, *pdv));
  }

  if (auto pdv = presentation::UnwrapData(in)) {
    ostrel::fuzz::Check(inside(pdv->data, in));
    auto wrapped = presentation::WrapData(pdv->data);
    auto back = presentation::UnwrapData(wrapped);
    // WrapData gets the data without its context, so the result is held against ContextMMS and not
    // against pdv->context, which may differ.
    ostrel::fuzz::Check(back && back->context == presentation::ContextMMS && same(back->data, pdv->data));
  }

  if (auto aarq = acse::ParseAARQ(in)) {
    ostrel::fuzz::Check(inside(aarq->userInfo, in) && inside(aarq->password, in));
    // The length is passed explicitly, so a password containing zero octets is compared whole.
    std::string_view pw(reinterpret_cast<const char*>(aarq->password.data()), aarq->password.size());
    auto built = acse::AARQ(aarq->userInfo, pw);
    auto back = acse::ParseAARQ(built);
    ostrel::fuzz::Check(back && same(back->userInfo, aarq->userInfo) && same(back->password, aarq->password));
  }

  if (auto aare = acse::ParseAARE(in)) {
    ostrel::fuzz::Check(inside(aare->userData, in));
    // AARE takes nothing but user data and must read back as accepted with diagnostic 0, so a
    // refusal has only its bounds checked.
    if (aare->accepted) {
      auto built = acse::AARE(aare->userData);
      auto back = acse::ParseAARE(built);
      ostrel::fuzz::Check(back && back->accepted && back->diagnostic == 0 && same(back->userData, aare->userData));
    }
  }
  return 0;
}
