/*
 * Encodes and parses the CONNECT and ACCEPT SPDUs and strips the short headers in front of data
 * messages. Both directions share one shape: an identifier, a length, then a run of
 * code-length-value parameters. The templates in the header call these functions around the
 * transport's Send and Receive and compare the SI themselves, since the parser accepts any value.
 */
#include "osi/session.hpp"

namespace ostrel::osi::session {

namespace {

// Length coding shared by the SPDU LI and parameter lengths: one octet up to
// 254, else 0xFF and two octets big-endian.
Status putLen(std::vector<uint8_t>& out, size_t n) {
  // 255 cannot use the short form because 0xFF marks the long one: 254 gives FE, 255 gives FF 00
  // FF and 300 gives FF 01 2C.
  if (n > 0xFFFF) return Fail(Errorf("session: parameter of {} octets too long", n));
  if (n <= 254) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  return {};
}

Status putParam(std::vector<uint8_t>& out, uint8_t code, std::span<const uint8_t> v) {
  out.push_back(code);
  if (auto st = putLen(out, v.size()); !st) return st;
  out.insert(out.end(), v.begin(), v.end());
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> EncodeConnectAccept(uint8_t si, std::span<const uint8_t> calling,
                                                 std::span<const uint8_t> called, std::span<const uint8_t> userData) {
  std::vector<uint8_t> area;
  // 24 covers the 12 fixed octets below plus up to 4 header octets for each of the three variable
  // parameters.
  area.reserve(24 + calling.size() + called.size() + userData.size());
  // Connect/Accept Item: protocol options 0, version number 2.
  area.insert(area.end(), {PGIConnectAcceptItem, 6, PIProtocolOptions, 1, 0x00, PIVersionNumber, 1, 0x02});
  // Session user requirements: duplex.
  area.insert(area.end(), {PISessionUserRequirements, 2, 0x00, 0x02});
  if (!calling.empty()) {
    if (auto st = putParam(area, PICallingSSEL, calling); !st) return Fail(st.error());
  }
  if (!called.empty()) {
    if (auto st = putParam(area, PICalledSSEL, called); !st) return Fail(st.error());
  }
  if (auto st = putParam(area, PGIUserData, userData); !st) return Fail(st.error());

  std::vector<uint8_t> out;
  out.reserve(area.size() + 4);
  out.push_back(si);
  // The limit applies again to the whole area: without selectors, 16 octets go to overhead, so
  // user data above 65519 octets fails here although its own parameter fitted.
  if (auto st = putLen(out, area.size()); !st) return Fail(st.error());
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

Result<SPDU> ParseConnectAccept(std::span<const uint8_t> m) {
  if (m.size() < 2) return Fail(Error("session: short SPDU"));
  SPDU out;
  out.si = m[0];
  size_t li = m[1];
  size_t pos = 2;
  if (li == 0xFF) {
    if (m.size() < 4) return Fail(Error("session: short long-form LI"));
    li = size_t{m[2]} << 8 | m[3];
    pos = 4;
  }
  if (pos + li > m.size()) return Fail(Errorf("session: SPDU LI {} exceeds buffer", li));
  auto area = m.subspan(pos, li);

  // Top-level parameters only: a PGI counts as one parameter.
  bool found = false;
  size_t i = 0;
  while (i < area.size()) {
    uint8_t code = area[i++];
    if (i >= area.size()) return Fail(Error("session: truncated parameter header"));
    size_t len = area[i++];
    if (len == 0xFF) {
      if (i + 2 > area.size()) return Fail(Error("session: truncated parameter header"));
      len = size_t{area[i]} << 8 | area[i + 1];
      i += 2;
    }
    if (i + len > area.size()) return Fail(Errorf("session: parameter length {} overflows", len));
    // Only the first User Data is kept, copied so that it outlives m. The loop still runs on, so a
    // malformed later parameter fails the parse.
    if (code == PGIUserData && !found) {
      out.userData.assign(area.begin() + static_cast<ptrdiff_t>(i), area.begin() + static_cast<ptrdiff_t>(i + len));
      found = true;
    }
    i += len;
  }
  return out;
}

Result<std::vector<uint8_t>> StripData(std::vector<uint8_t> m) {
  // off stays within m, as each step is checked first. For 01 00 01 00 it goes from 0 to 2 to 4; a
  // message without such headers comes back unchanged.
  size_t off = 0;
  // At most a GIVE TOKENS and a DATA TRANSFER header, both SI 1.
  for (int k = 0; k < 2 && m.size() - off >= 2 && m[off] == SIGiveTokens; ++k) {
    size_t n = m[off + 1];
    if (m.size() - off < n + 2) return Fail(Errorf("session: bad SPDU LI {}", n));
    off += n + 2;
  }
  m.erase(m.begin(), m.begin() + static_cast<ptrdiff_t>(off));
  return m;
}

}  // namespace ostrel::osi::session
