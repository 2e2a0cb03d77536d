// The MMS file services (ISO 9506-2) for reading files: FileOpen,
// FileRead, FileClose and FileDirectory, as typed requests and responses
// with their codecs in both directions (see services.hpp for the codec
// functions and who owns what). A file is named on the wire by a FileName,
// a sequence of GraphicStrings of which only the first is sent and read.
#pragma once

#include <cstdint>
#include <memory>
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
  // The zero time when the peer gave none or it was unreadable; not sent
  // when zero.
  Time lastModified;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// ---- FileOpen ----

// fileOpen [72] { fileName [0] { GraphicString }, initialPosition [1] }. A
// missing or malformed initialPosition decodes as 0.
struct FileOpenRequest {
  std::string_view fileName;
  uint32_t initialPosition = 0;

  friend bool operator==(const FileOpenRequest&, const FileOpenRequest&) = default;
};
// [72] { frsmID [0], fileAttributes [1] { sizeOfFile [0], lastModified [1]
// GeneralizedTime } }. Missing or unreadable attributes decode as 0 and the
// zero time.
struct FileOpenResponse {
  // The file-read state machine identifier chosen by the server.
  int32_t frsmID = 0;
  uint32_t sizeOfFile = 0;
  Time lastModified;

  friend bool operator==(const FileOpenResponse&, const FileOpenResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const FileOpenRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, FileOpenRequest& out);
[[nodiscard]] asn1::Element Encode(const FileOpenResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, FileOpenResponse& out);

// ---- FileRead ----

// fileRead [73] INTEGER: the frsmID. Any integer decodes; a server refuses
// one that names no open file.
struct FileReadRequest {
  int64_t frsmID = 0;

  friend bool operator==(const FileReadRequest&, const FileReadRequest&) = default;
};
// [73] { fileData [0], moreFollows [1] }; a missing moreFollows decodes as
// false (no more data): the end of the file, not a request for another read.
struct FileReadResponse {
  std::span<const uint8_t> fileData;
  bool moreFollows = false;
  // Keeps what fileData looks into alive until encoded; not sent.
  std::shared_ptr<const void> storage;

  friend bool operator==(const FileReadResponse& a, const FileReadResponse& b) {
    return std::equal(a.fileData.begin(), a.fileData.end(), b.fileData.begin(), b.fileData.end()) &&
           a.moreFollows == b.moreFollows;
  }
};

[[nodiscard]] asn1::Element Encode(const FileReadRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, FileReadRequest& out);
[[nodiscard]] asn1::Element Encode(const FileReadResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, FileReadResponse& out);

// ---- FileClose ----

// fileClose [74] INTEGER: the frsmID.
struct FileCloseRequest {
  int64_t frsmID = 0;

  friend bool operator==(const FileCloseRequest&, const FileCloseRequest&) = default;
};
// [74] NULL.
struct FileCloseResponse {
  friend bool operator==(const FileCloseResponse&, const FileCloseResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const FileCloseRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, FileCloseRequest& out);
[[nodiscard]] asn1::Element Encode(const FileCloseResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, FileCloseResponse& out);

// ---- FileDirectory ----

// fileDirectory [77] { fileSpecification [0] { GraphicString } (sent when
// not empty), continueAfter [1] { GraphicString } (when set) }. A FileName
// that does not start with a GraphicString decodes as empty.
struct FileDirectoryRequest {
  std::string_view fileSpecification;
  std::optional<std::string_view> continueAfter;

  friend bool operator==(const FileDirectoryRequest&, const FileDirectoryRequest&) = default;
};
// [77] { listOfDirectoryEntry [0] { SEQUENCE { DirectoryEntry... } },
// moreFollows [1] }; a missing moreFollows decodes as false (its default).
// An entry is SEQUENCE { fileName [0] { GraphicString }, fileAttributes [1]
// { sizeOfFile [0], lastModified [1] GeneralizedTime } }; an unreadable name
// decodes as empty, an unreadable size as 0, an unreadable time as the zero
// time, but an entry without fileName fails the whole response.
struct FileDirectoryResponse {
  std::vector<FileEntry> listOfDirectoryEntry;
  bool moreFollows = false;

  friend bool operator==(const FileDirectoryResponse&, const FileDirectoryResponse&) = default;
};

[[nodiscard]] asn1::Element Encode(const FileDirectoryRequest& r);
[[nodiscard]] Status DecodeRequest(std::span<const uint8_t> content, FileDirectoryRequest& out);
[[nodiscard]] asn1::Element Encode(const FileDirectoryResponse& r);
[[nodiscard]] Status DecodeResponse(std::span<const uint8_t> element, FileDirectoryResponse& out);

// All entries of a directory, asked for page by page (CollectPages): fetch
// sends the FileDirectory request with the continueAfter it is given and
// returns the entries of the answer.
[[nodiscard]] Result<std::vector<FileEntry>> CollectDirectory(const PageFetch<FileEntry>& fetch);

// ---- GeneralizedTime ----

// The GeneralizedTime text of t in UTC with milliseconds
// ("19700101000000.000Z"); the zero time counts as the Unix epoch.
[[nodiscard]] std::string FormatGeneralizedTime(Time t);
// The instant of a GeneralizedTime text, always taken as UTC: fourteen
// digits (year, month, day, hour, minute, second), optionally a fraction of
// the second (a period or comma followed by digits), optionally a final Z.
// Any other text, or fields out of range, give the zero time.
[[nodiscard]] Time ParseGeneralizedTime(std::string_view text);

}  // namespace ostrel::mms
