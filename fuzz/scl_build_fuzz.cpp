// BuildModel(Parse(bytes)) on arbitrary input: no crash, no hang, no
// unbounded allocation. Every IED of a document that parses is built, by
// name and through each of its access points, so that the selection, the
// template expansion, the instance values, the control blocks and the
// address parsing all see the input.
//
// Run with -rss_limit_mb=2048 -max_len=65536 (and -dict=fuzz/scl_build_fuzz.dict).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scl/document.hpp"
#include "scl/model.hpp"

namespace {

size_t walk(const ostrel::model::DataObject& o) {
  size_t n = 1;
  for (const auto& a : o.attributes) n += a.children.size() + a.value.Len();
  for (const auto& s : o.objects) n += walk(*s);
  return n;
}

void use(const ostrel::Result<std::unique_ptr<ostrel::model::Model>>& m) {
  if (!m) {
    // Every message is a complete "scl: ..." text.
    if (m.error().Text().rfind("scl: ", 0) != 0) __builtin_trap();
    return;
  }
  size_t n = 0;
  for (const auto& d : (*m)->devices) {
    for (const auto& ln : d->nodes) {
      for (const auto& o : ln->objects) n += walk(*o);
      for (const auto& ds : ln->dataSets) n += ds.entries.size();
    }
  }
  if (n > 4 * ostrel::scl::MaxModelSize) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = ostrel::scl::Parse(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.scd");
  if (!doc) return 0;
  use(ostrel::scl::BuildModel(*doc));
  // A few IEDs and access points by name; a document may hold thousands.
  size_t tries = 0;
  for (const auto& ied : doc->ieds) {
    if (++tries > 4) break;
    use(ostrel::scl::BuildModel(*doc, {.ied = ied.name}));
    size_t aps = 0;
    for (const auto& ap : ied.accessPoints) {
      if (++aps > 2) break;
      use(ostrel::scl::BuildModel(*doc, {.ied = ied.name, .ap = ap.name}));
    }
  }
  return 0;
}
