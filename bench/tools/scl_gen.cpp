// scl_gen: writes a large, template-heavy SCD file to standard output.
//
//   scl_gen <attributes> [ieds] > file.scd
//   scl_gen -ieds 100 [-per-ied 2000] > station.scd
//
// <attributes> is the number of data attributes (members of structures
// included) that the models of all IEDs hold together; [ieds] is the number
// of IEDs they are spread over (default: one per about 4,000 attributes).
// The second form asks for a station: that many IEDs of about -per-ied
// attributes each. Every IED has an IP address in the Communication section
// (ostreld -ied all -bind scd). A summary goes to standard error.
#include <cstdio>
#include <string>

#include "base/flags.hpp"
#include "base/text.hpp"
#include "scl_gen.hpp"

int main(int argc, char** argv) {
  int64_t iedFlag = 0, perIED = 2000;
  ostrel::FlagSet fs("scl_gen");
  fs.Int("ieds", &iedFlag, "number of IEDs of a station");
  fs.Int("per-ied", &perIED, "data attributes per IED of a station");
  auto parsed = fs.Parse(argc, argv);
  const auto& args = fs.Args();
  const bool station = iedFlag > 0;
  if (parsed.outcome != ostrel::FlagSet::Outcome::Ok || (station ? !args.empty() : args.empty() || args.size() > 2) ||
      iedFlag > 65535 || perIED <= 0) {
    std::fprintf(stderr, "usage: scl_gen <attributes> [ieds] > file.scd\n       scl_gen -ieds N [-per-ied M] > file.scd\n");
    return 2;
  }
  size_t attributes = static_cast<size_t>(iedFlag * perIED);
  int ieds = static_cast<int>(iedFlag);
  if (!station) {
    auto attrs = ostrel::ParseUint(args[0], 32);
    if (!attrs || *attrs == 0) {
      std::fprintf(stderr, "scl_gen: bad attribute count %s\n", args[0].c_str());
      return 2;
    }
    attributes = *attrs;
    ieds = static_cast<int>((*attrs + 3999) / 4000);
    if (args.size() == 2) {
      auto n = ostrel::ParseUint(args[1], 16);
      if (!n || *n == 0) {
        std::fprintf(stderr, "scl_gen: bad IED count %s\n", args[1].c_str());
        return 2;
      }
      ieds = static_cast<int>(*n);
    }
  }
  ostrel::sclgen::Stats st;
  std::string doc = ostrel::sclgen::Generate(attributes, ieds, &st);
  if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0) {
    std::perror("scl_gen: write");
    return 1;
  }
  std::fprintf(stderr, "scl_gen: %zu bytes, %zu IEDs, %zu logical nodes, %zu data objects, %zu data attributes\n",
               st.bytes, st.ieds, st.nodes, st.objects, st.attributes);
  return 0;
}
