// scl_gen: writes a large, template-heavy SCD file to standard output.
//
//   scl_gen <attributes> [ieds] > file.scd
//
// <attributes> is the number of data attributes (members of structures
// included) that the models of all IEDs hold together; [ieds] is the number
// of IEDs they are spread over (default: one per about 4,000 attributes).
// A summary goes to standard error.
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "scl_gen.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: scl_gen <attributes> [ieds] > file.scd\n");
    return 2;
  }
  auto attrs = ostrel::ParseUint(argv[1], 32);
  if (!attrs || *attrs == 0) {
    std::fprintf(stderr, "scl_gen: bad attribute count %s\n", argv[1]);
    return 2;
  }
  int ieds = static_cast<int>((*attrs + 3999) / 4000);
  if (argc == 3) {
    auto n = ostrel::ParseUint(argv[2], 16);
    if (!n || *n == 0) {
      std::fprintf(stderr, "scl_gen: bad IED count %s\n", argv[2]);
      return 2;
    }
    ieds = static_cast<int>(*n);
  }
  ostrel::sclgen::Stats st;
  std::string doc = ostrel::sclgen::Generate(*attrs, ieds, &st);
  if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0) {
    std::perror("scl_gen: write");
    return 1;
  }
  std::fprintf(stderr, "scl_gen: %zu bytes, %zu IEDs, %zu logical nodes, %zu data objects, %zu data attributes\n",
               st.bytes, st.ieds, st.nodes, st.objects, st.attributes);
  return 0;
}
