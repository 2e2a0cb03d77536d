// Building the data model of one IED from an SCL document.
//
// BuildModel expands the IED's logical devices and nodes through the
// document's DataTypeTemplates (LNodeType, DOType, DAType, EnumType), sets
// the initial values from the templates' Val elements and then from the
// instance values (DOI/SDI/DAI), and adds each node's datasets and report,
// GOOSE, sampled-value, log and setting-group control blocks, taking the
// GOOSE and sampled-value addresses from the Communication section.
// LoadModel reads a file and builds it.
//
// The caller owns the returned model alone; a std::unique_ptr converts
// implicitly into the std::shared_ptr of an owner that shares it. The
// document is only read, and may be dropped once the build returns. Both
// functions are safe to call from several threads on distinct or shared
// (const) documents.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/nodes.hpp"
#include "scl/document.hpp"

namespace ostrel::scl {

// The settings of one build. Both names empty: the first IED of the
// document, and its first access point that has a Server.
// A logical node that did not build: its error and its line in the file.
struct NodeError {
  Error err;
  int line = 0;
};

// Which IED and access point BuildModel builds, and how it treats a
// logical node that does not build (designated initialisers:
// {.ied = "IED3"}).
struct BuildOptions {
  // The IED by name; empty: the first IED of the document.
  std::string ied{};
  // The access point by name; empty: the IED's first access point that has
  // a Server.
  std::string ap{};
  // When set, the build goes on after a logical node that does not build,
  // leaving it out, and appends its error (the one the build would have
  // ended with) and the line of its element to *errors; the build then
  // fails with the first of them. For checking a file: every node's error
  // at once. The model-size error still ends the build at once.
  std::vector<NodeError>* errors = nullptr;
};

// The largest count of an array attribute (DA or BDA count). A larger count
// fails the build with "count <n> exceeds the limit of 65536 array
// elements" (wrapped like every attribute error).
inline constexpr int64_t MaxCount = 65536;

// The most data objects, data attributes and elements of arrays that one
// model may hold. Templates can multiply without bound (a DOType whose
// sub-objects repeat a DOType whose sub-objects repeat another one ...), so
// a small file could otherwise ask for more memory than any machine has.
// The count is taken from the templates before a data object is built, so
// that an oversized model fails without first taking the memory. A larger
// model fails with
//   "scl: IED "<name>" is too large: more than 2000000 data objects, attributes and array elements"
inline constexpr size_t MaxModelSize = 2'000'000;

namespace detail {

// The six octets of a MAC address written as hexadecimal bytes separated by
// "-" or ":" (01-0C-CD-01-00-01, 01:0c:cd:01:00:01). Errors:
//   "scl: bad MAC address "<name>""       not exactly six pieces
//   "scl: bad MAC address "<name>": <cause>"   a piece that is not a hexadecimal byte
[[nodiscard]] Result<std::array<uint8_t, 6>> parseMAC(std::string_view text);
}  // namespace detail

// Builds the model of one IED of doc. Errors (no partial model is
// returned):
//   "scl: document contains no IED"
//   "scl: IED "<name>" not found"
//   "scl: IED "<name>" has no access point with a Server"
//   "scl: access point "<name>" of IED "<name>" has no Server"
//   "scl: access point "<name>" not found in IED "<name>""
//   "scl: <device>/<node>: <cause>"   a logical node that cannot be built;
//       the cause names the path inside the node ("DO Pos: DA stVal: ...",
//       "DOI Pos: SDI origin: value ...", "dataset DS: ...")
//   the model-size error above
[[nodiscard]] Result<std::unique_ptr<model::Model>> BuildModel(const SCL& doc, const BuildOptions& options = {});

// ParseFile, then BuildModel with the options; the first error is returned
// as it is.
[[nodiscard]] Result<std::unique_ptr<model::Model>> LoadModel(const std::string& path,
                                                              const BuildOptions& options = {});

}  // namespace ostrel::scl
