// Server tests over loopback TCP at the byte level: one association driven
// by the MMS tests' Caller, requests sent as confirmed-RequestPDUs and every
// PDU the server sends read in sequence.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "mms/caller.hpp"

namespace ostrel::server::testing::wire {

using namespace std::chrono_literals;
using mms::testing::Caller;

inline std::string hexOf(const asn1::Element& e) { return ToHex(e.Encode()); }

// A confirmed-RequestPDU of a request element.
inline std::vector<uint8_t> confirmed(uint32_t invokeID, const asn1::Element& request) {
  return asn1::Cons(asn1::Tag::Context(0, true), asn1::UintElem(asn1::TagInteger, invokeID),
                    asn1::Verbatim(request.Encode()))
      .Encode();
}

// One association as the tests drive it.
struct Client {
  std::unique_ptr<Caller> caller;
  uint32_t nextID = 1;
  // The unconfirmed PDUs that came before the answers Call and Ask read,
  // in order.
  std::vector<std::vector<uint8_t>> unconfirmed{};

  // The next PDU that is not an unconfirmed one (those are kept).
  Result<std::vector<uint8_t>> NextAnswer() {
    for (;;) {
      auto r = caller->Recv();
      if (!r || r->empty() || (*r)[0] != 0xA3) return r;
      unconfirmed.push_back(std::move(*r));
    }
  }
  // Sends one request and returns the next PDU that answers a request, as hex.
  std::string Ask(const asn1::Element& request) {
    auto pdu = confirmed(nextID++, request);
    auto st = caller->Send(pdu);
    if (!st) return "error: " + st.error().Text();
    auto r = NextAnswer();
    return r ? ToHex(*r) : "error: " + r.error().Text();
  }
  // The response element of the next confirmed response (after its invoke ID).
  Result<std::vector<uint8_t>> Call(const asn1::Element& request) {
    auto pdu = confirmed(nextID++, request);
    if (auto st = caller->Send(pdu); !st) return Fail(st.error());
    auto r = NextAnswer();
    if (!r) return Fail(r.error());
    asn1::Decoder d(*r);
    auto outer = d.Expect(asn1::Tag::Context(1, true));
    if (!outer) return Fail(outer.error());
    asn1::Decoder in(*outer);
    if (auto st = in.Skip(); !st) return Fail(st.error());
    auto rest = in.Rest();
    return std::vector<uint8_t>(rest.begin(), rest.end());
  }
  std::string Write(std::string_view item, Value v, std::string_view domain = "IED1LD0") {
    std::vector<std::string> items{std::string(item)};
    std::vector<Value> values;
    values.push_back(std::move(v));
    auto req = mms::WriteItems(domain, items, values);
    return hexOr(Call(mms::Encode(*req)));
  }
  // The text an SBO read answers.
  std::string Select(std::string_view object) {
    std::vector<std::string> items{"CTRL1$CO$" + std::string(object) + "$SBO"};
    auto r = Call(mms::Encode(*mms::ReadItems("IED1LD0", items)));
    if (!r) return "error: " + r.error().Text();
    auto v = readValues(*r);
    if (!v || v->size() != 1) return "error: bad read response";
    return (*v)[0].Text();
  }
  std::string Oper(std::string_view object, Value v) {
    return Write("CTRL1$CO$" + std::string(object) + "$Oper", std::move(v));
  }
};

inline std::unique_ptr<Caller> dial(Served& s) {
  auto c = net::Dial(Context(), s.address, 5s);
  EXPECT_TRUE(c) << c.error().Text();
  return std::make_unique<Caller>(std::move(*c));
}
// A new association; fails the test when it is not accepted.
inline Client connect(Served& s, std::string_view password = "") {
  Client c{dial(s)};
  EXPECT_TRUE(c.caller->Connect());
  auto a = c.caller->Associate(password);
  EXPECT_TRUE(a) << a.error().Text();
  EXPECT_TRUE(a && a->accepted);
  return c;
}

}  // namespace ostrel::server::testing::wire
