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

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::osi;
  std::span<const uint8_t> in(data, size);

  if (auto spdu = session::ParseConnectAccept(in)) {
    auto again = session::EncodeConnectAccept(spdu->si, {}, {}, spdu->userData);
    if (again) {
      auto back = session::ParseConnectAccept(*again);
      check(back && back->si == spdu->si && back->userData == spdu->userData);
    }
  }

  if (auto pdv = presentation::ParseCPUserData(in)) {
    check(inside(*pdv, in));
    auto cp = presentation::BuildCP(presentation::DefaultSelector, presentation::DefaultSelector, *pdv);
    auto back = presentation::ParseCPUserData(cp);
    check(back && same(*back, *pdv));
  }

  if (auto pdv = presentation::UnwrapData(in)) {
    check(inside(pdv->data, in));
    auto wrapped = presentation::WrapData(pdv->data);
    auto back = presentation::UnwrapData(wrapped);
    check(back && back->context == presentation::ContextMMS && same(back->data, pdv->data));
  }

  if (auto aarq = acse::ParseAARQ(in)) {
    check(inside(aarq->userInfo, in) && inside(aarq->password, in));
    std::string_view pw(reinterpret_cast<const char*>(aarq->password.data()), aarq->password.size());
    auto built = acse::AARQ(aarq->userInfo, pw);
    auto back = acse::ParseAARQ(built);
    check(back && same(back->userInfo, aarq->userInfo) && same(back->password, aarq->password));
  }

  if (auto aare = acse::ParseAARE(in)) {
    check(inside(aare->userData, in));
    if (aare->accepted) {
      auto built = acse::AARE(aare->userData);
      auto back = acse::ParseAARE(built);
      check(back && back->accepted && back->diagnostic == 0 && same(back->userData, aare->userData));
    }
  }
  return 0;
}
