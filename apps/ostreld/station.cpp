/*
 * Turns the -ied value and an address plan into the list of IEDs to serve and a listening address
 * for each. IsStation separates a list or "all" from a single name, StationIEDs checks the names
 * against the document, and PlanAddresses takes the IED list and answers with one entry per IED at
 * the same index. Its errors have two levels: an entry may hold the error of one IED while the
 * others keep their addresses, whereas a bad base address or override fails the whole result.
 */
#include "ostreld/station.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostreld {

namespace {

using namespace ostrel;

// host and port of "host:port" (the port after the last colon).
bool splitAddress(std::string_view addr, std::string_view& host, int& port) {
  // The last colon is the separator, so a bracketed IPv6 host keeps its own colons: "[::1]:102"
  // gives "[::1]" and 102.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  const std::string_view p = addr.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The end check refuses trailing text such as "102x", and the range check refuses negative
  // numbers, which from_chars accepts for an int.
  return ec == std::errc() && end == p.data() + p.size() && !p.empty() && port >= 0 && port <= 65535;
}

// The value of the first P of type in the IED's ConnectedAPs that have one.
std::string addressP(const scl::SCL& doc, const std::string& ied, std::string_view type) {
  if (!doc.communication) return {};
  for (const auto& sn : doc.communication->subNetworks) {
    for (const auto& cap : sn.connectedAPs) {
      if (cap.iedName != ied || !cap.address) continue;
      for (const auto& p : cap.address->ps) {
        if (p.type == type) return p.value;
      }
    }
  }
  return {};
}

std::string joinAddress(std::string_view host, int port) {
  // An IPv6 literal goes in brackets.
  if (host.find(':') != std::string_view::npos && host.front() != '[') return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

bool IsStation(std::string_view ied) { return ied == "all" || ied.find(',') != std::string_view::npos; }

Result<std::vector<std::string>> StationIEDs(const scl::SCL& doc, std::string_view ied) {
  std::vector<std::string> out;
  if (ied == "all") {
    for (const auto& d : doc.ieds) {
      bool server = false;
      for (const auto& ap : d.accessPoints) server = server || ap.server.has_value();
      if (server) out.push_back(d.name);
    }
    if (out.empty()) return Fail(Errorf("no IED with a server in the file"));
    return out;
  }
  size_t start = 0;
  // The last name sets start to size + 1, which ends the loop. Empty names are skipped, so "A,,B"
  // gives A and B.
  while (start <= ied.size()) {
    size_t comma = ied.find(',', start);
    if (comma == std::string_view::npos) comma = ied.size();
    const std::string name(ied.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    bool found = false;
    for (const auto& d : doc.ieds) found = found || d.name == name;
    if (!found) return Fail(Errorf("no IED {} in the file", Quote(name)));
    for (const auto& n : out) {
      if (n == name) return Fail(Errorf("IED {} named twice", Quote(name)));
    }
    out.push_back(name);
  }
  if (out.empty()) return Fail(Errorf("no IED named"));
  return out;
}

Result<std::vector<Result<std::string>>> PlanAddresses(const scl::SCL& doc, const std::vector<std::string>& ieds,
                                                       const addressPlan& plan) {
  std::vector<Result<std::string>> out;
  std::string_view host;
  int port = 0;
  if (!plan.fromSCD && !splitAddress(plan.base, host, port)) {
    return Fail(Errorf("bad address {} (host:port)", Quote(plan.base)));
  }
  for (size_t i = 0; i < ieds.size(); ++i) {
    if (!plan.fromSCD) {
      // Port 0 stays 0 for every IED. Otherwise the index is added: base port 10102 gives the
      // third IED 10104.
      const int p = port == 0 ? 0 : port + static_cast<int>(i);
      if (p > 65535) {
        // Only this entry fails: with base port 65534 the first two IEDs still get addresses and
        // the third gets the error.
        out.push_back(Fail(Errorf("no port left after {}", Quote(plan.base))));
      } else {
        out.push_back(joinAddress(host, p));
      }
      continue;
    }
    const std::string ip = addressP(doc, ieds[i], "IP");
    if (ip.empty()) {
      out.push_back(Fail(Errorf("no IP address in the Communication section")));
      continue;
    }
    int p = 102;
    const std::string mmsPort = addressP(doc, ieds[i], "MMS-Port");
    std::string_view unused;
    // The added colon lets splitAddress check the bare port number; the empty host it yields is
    // ignored.
    if (!mmsPort.empty() && !splitAddress(":" + mmsPort, unused, p)) {
      out.push_back(Fail(Errorf("bad MMS-Port {}", Quote(mmsPort))));
      continue;
    }
    out.push_back(joinAddress(ip, p));
  }
  // Overrides come last, so one can replace an entry that holds an error, and a later override of
  // the same IED wins.
  for (const auto& o : plan.overrides) {
    const size_t eq = o.find('=');
    std::string_view h;
    int p = 0;
    if (eq == std::string::npos || eq == 0 || !splitAddress(std::string_view(o).substr(eq + 1), h, p)) {
      return Fail(Errorf("bad -ied-addr {} (NAME=HOST:PORT)", Quote(o)));
    }
    const std::string name = o.substr(0, eq);
    size_t k = 0;
    while (k < ieds.size() && ieds[k] != name) ++k;
    if (k == ieds.size()) return Fail(Errorf("-ied-addr names IED {}, which is not served", Quote(name)));
    out[k] = o.substr(eq + 1);
  }
  return out;
}

}  // namespace ostreld
