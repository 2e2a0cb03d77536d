#include "mms/services_file.hpp"

#include <array>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// Confirmed-service choices (ISO 9506-2), request and response.
constexpr Tag kFileOpen = Tag::Context(72, true);
constexpr Tag kFileReadRequest = Tag::Context(73);
constexpr Tag kFileReadResponse = Tag::Context(73, true);
constexpr Tag kFileCloseRequest = Tag::Context(74);
constexpr Tag kFileDirectory = Tag::Context(77, true);

// FileOpen-Request and -Response; FileAttributes.
constexpr Tag kFileName = Tag::Context(0, true);
constexpr Tag kInitialPosition = Tag::Context(1);
constexpr Tag kFrsmID = Tag::Context(0);
constexpr Tag kFileAttributes = Tag::Context(1, true);
constexpr Tag kSizeOfFile = Tag::Context(0);
constexpr Tag kLastModified = Tag::Context(1);

// FileRead-Response.
constexpr Tag kFileData = Tag::Context(0);
constexpr Tag kFileReadMoreFollows = Tag::Context(1);

// FileDirectory-Request and -Response.
constexpr Tag kFileSpecification = Tag::Context(0, true);
constexpr Tag kContinueAfter = Tag::Context(1, true);
constexpr Tag kListOfDirectoryEntry = Tag::Context(0, true);
constexpr Tag kDirectoryMoreFollows = Tag::Context(1);

Result<asn1::Decoder> open(std::span<const uint8_t> response, Tag tag) {
  asn1::Decoder d(response);
  auto content = d.Expect(tag);
  if (!content) return Fail(std::move(content).error());
  return asn1::Decoder(*content);
}

// An optional BOOLEAN; def when it is missing.
Result<bool> optionalBool(asn1::Decoder& d, Tag tag, bool def) {
  auto r = d.Optional(tag);
  if (!r) return Fail(std::move(r).error());
  if (!*r) return def;
  return asn1::DecodeBool(**r);
}

// sizeOfFile [0] of FileAttributes; 0 when missing or unreadable.
uint32_t sizeOfFile(asn1::Decoder& attrs) {
  auto size = attrs.Optional(kSizeOfFile);
  if (!size || !*size) return 0;
  auto n = asn1::DecodeUint(**size);
  return n ? static_cast<uint32_t>(*n) : 0;
}

Result<FileEntry> parseDirEntry(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto name = d.Expect(kFileName);
  if (!name) return Fail(std::move(name).error());
  FileEntry e;
  asn1::Decoder nd(*name);
  if (auto text = nd.Expect(asn1::TagGraphicString)) e.name.assign(AsText(*text));
  auto attrs = d.Optional(kFileAttributes);
  if (!attrs || !*attrs) return e;
  asn1::Decoder ad(**attrs);
  e.size = sizeOfFile(ad);
  if (auto mod = ad.Optional(kLastModified); mod && *mod) e.lastModified = parseGeneralizedTime(AsText(**mod));
  return e;
}

bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int daysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

}  // namespace

asn1::Element FileOpenRequest(std::string_view name) {
  return asn1::Cons(kFileOpen, asn1::Cons(kFileName, asn1::Prim(asn1::TagGraphicString, name)),
                    asn1::IntElem(kInitialPosition, 0));
}

Result<FileOpenResult> ParseFileOpenResponse(std::span<const uint8_t> response) {
  auto d = open(response, kFileOpen);
  if (!d) return Fail(std::move(d).error());
  auto id = d->Expect(kFrsmID);
  if (!id) return Fail(std::move(id).error());
  auto frsm = asn1::DecodeInt(*id);
  if (!frsm) return Fail(std::move(frsm).error());
  FileOpenResult r;
  r.frsmID = static_cast<int32_t>(*frsm);
  if (auto attrs = d->Optional(kFileAttributes); attrs && *attrs) {
    asn1::Decoder ad(**attrs);
    r.size = sizeOfFile(ad);
  }
  return r;
}

asn1::Element FileReadRequest(int32_t frsmID) { return asn1::IntElem(kFileReadRequest, frsmID); }

Result<FileChunk> ParseFileReadResponse(std::span<const uint8_t> response) {
  auto d = open(response, kFileReadResponse);
  if (!d) return Fail(std::move(d).error());
  auto data = d->Expect(kFileData);
  if (!data) return Fail(std::move(data).error());
  FileChunk c;
  c.data.assign(data->begin(), data->end());
  auto more = optionalBool(*d, kFileReadMoreFollows, true);
  if (!more) return Fail(std::move(more).error());
  c.moreFollows = *more;
  return c;
}

asn1::Element FileCloseRequest(int32_t frsmID) { return asn1::IntElem(kFileCloseRequest, frsmID); }

asn1::Element FileDirectoryRequest(std::string_view pattern, std::optional<std::string_view> continueAfter) {
  asn1::Element req = asn1::ConsEmpty(kFileDirectory);
  if (!pattern.empty()) {
    req.Add(asn1::Cons(kFileSpecification, asn1::Prim(asn1::TagGraphicString, pattern)));
  }
  if (continueAfter) req.Add(asn1::Cons(kContinueAfter, asn1::Prim(asn1::TagGraphicString, *continueAfter)));
  return req;
}

Result<DirectoryPage> ParseFileDirectoryResponse(std::span<const uint8_t> response) {
  auto d = open(response, kFileDirectory);
  if (!d) return Fail(std::move(d).error());
  auto list = d->Expect(kListOfDirectoryEntry);
  if (!list) return Fail(std::move(list).error());
  // listOfDirectoryEntry is an explicitly tagged SEQUENCE OF DirectoryEntry.
  asn1::Decoder ld(*list);
  auto seq = ld.Expect(asn1::TagSequence);
  if (!seq) return Fail(std::move(seq).error());
  DirectoryPage page;
  asn1::Decoder ed(*seq);
  while (ed.More()) {
    auto entry = ed.Expect(asn1::TagSequence);
    if (!entry) return Fail(std::move(entry).error());
    auto e = parseDirEntry(*entry);
    if (!e) return Fail(std::move(e).error());
    page.items.push_back(std::move(*e));
  }
  auto more = optionalBool(*d, kDirectoryMoreFollows, false);
  if (!more) return Fail(std::move(more).error());
  page.moreFollows = *more;
  return page;
}

Result<std::vector<FileEntry>> CollectDirectory(const PageFetch<FileEntry>& fetch) {
  return CollectPages(fetch, [](const FileEntry& e) -> std::string_view { return e.name; });
}

Time parseGeneralizedTime(std::string_view text) {
  // YYYYMMDDhhmmss, then [.,]digits, then Z, each optional.
  if (text.size() < 14 || !digits(text.substr(0, 14))) return {};
  size_t pos = 14;
  int32_t nanos = 0;
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && digits(text.substr(pos + 1, 1))) {
    ++pos;
    int32_t scale = 100'000'000;
    for (; pos < text.size() && digits(text.substr(pos, 1)); ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return {};

  Civil c;
  c.year = number(text.substr(0, 4));
  c.month = number(text.substr(4, 2));
  c.day = number(text.substr(6, 2));
  c.hour = number(text.substr(8, 2));
  c.minute = number(text.substr(10, 2));
  c.second = number(text.substr(12, 2));
  c.nanos = nanos;
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(static_cast<int>(c.year), c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return {};
  }
  return FromCivil(c);
}

}  // namespace ostrel::mms
