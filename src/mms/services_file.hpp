// Client side of the MMS file services (ISO 9506-2) for reading files:
// FileOpen, FileRead, FileClose and FileDirectory. Files are named on the
// wire by a FileName holding one GraphicString with the whole name.
//
// Request builders and response parsers as in services.hpp. A response
// element with another tag than expected fails with the decoder's
// "asn1: unexpected element" error; optional parts that cannot be read
// fall back to their empty value as stated below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/element.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "mms/services.hpp"

namespace ostrel::mms {

// One entry of a file directory.
struct FileEntry {
  std::string name;
  // Bytes.
  uint32_t size = 0;
  // The zero time when the server gave none or it was unreadable.
  Time lastModified;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// ---- FileOpen ----

struct FileOpenResult {
  // The file-read state machine identifier chosen by the server.
  int32_t frsmID = 0;
  // Bytes; 0 when the server gave no size.
  uint32_t size = 0;
};

// fileOpen [72] { fileName [0] { GraphicString name }, initialPosition [1] 0 }.
// The name is referenced.
[[nodiscard]] asn1::Element FileOpenRequest(std::string_view name);
// [72] { frsmID [0], fileAttributes [1] { sizeOfFile [0], ... } (optional) }.
// A missing or unreadable size gives 0; lastModified is not read.
[[nodiscard]] Result<FileOpenResult> ParseFileOpenResponse(std::span<const uint8_t> response);

// ---- FileRead ----

struct FileChunk {
  std::vector<uint8_t> data;
  bool moreFollows = true;
};

// fileRead [73] primitive: the frsmID as a signed integer.
[[nodiscard]] asn1::Element FileReadRequest(int32_t frsmID);
// [73] { fileData [0], moreFollows [1] }: a copy of the chunk; a missing
// moreFollows counts as true.
[[nodiscard]] Result<FileChunk> ParseFileReadResponse(std::span<const uint8_t> response);

// ---- FileClose ----

// fileClose [74] primitive: the frsmID as a signed integer. Any successful
// response ends the call; it is not read.
[[nodiscard]] asn1::Element FileCloseRequest(int32_t frsmID);

// ---- FileDirectory ----

using DirectoryPage = Page<FileEntry>;

// fileDirectory [77] { fileSpecification [0] { GraphicString } when the
// pattern is not empty, continueAfter [1] { GraphicString } when
// given }. The texts are referenced.
[[nodiscard]] asn1::Element FileDirectoryRequest(std::string_view pattern,
                                                 std::optional<std::string_view> continueAfter);
// [77] { listOfDirectoryEntry [0] { SEQUENCE { DirectoryEntry... } },
// moreFollows [1] }; a missing moreFollows counts as false. An entry is
// SEQUENCE { fileName [0] { GraphicString }, fileAttributes [1] {
// sizeOfFile [0], lastModified [1] GeneralizedTime } (optional) }; an
// unreadable name stays empty, an unreadable size is 0, an unreadable time
// the zero time. An entry without fileName fails the whole page.
[[nodiscard]] Result<DirectoryPage> ParseFileDirectoryResponse(std::span<const uint8_t> response);
// All entries of a directory, asked for page by page (CollectPages): fetch
// builds FileDirectoryRequest with the continueAfter it is given, sends it
// and parses the answer.
[[nodiscard]] Result<std::vector<FileEntry>> CollectDirectory(const PageFetch<FileEntry>& fetch);

// The instant of a GeneralizedTime text, always taken as UTC: fourteen
// digits (year, month, day, hour, minute, second), optionally a fraction of
// the second (a period or comma followed by digits), optionally a final Z.
// Any other text, or fields out of range, give the zero time.
[[nodiscard]] Time parseGeneralizedTime(std::string_view text);

}  // namespace ostrel::mms
