/*
 * Turns the file requests and responses into ASN.1 elements and back, and converts times to and
 * from GeneralizedTime text. DecodeRequest gets the content inside the service tag, while
 * DecodeResponse gets the whole element and opens that tag itself. FileOpen yields the frsmID that
 * later FileRead and FileClose requests carry. FileOpen responses and directory entries share the
 * same attribute helpers, so both leave out and default the same things. Decoded request names and
 * file data are views into the input, whereas directory entries own their names.
 */
#include "mms/services_file.hpp"

#include <array>

#include <fmt/format.h>

#include "asn1/decoder.hpp"
#include "asn1/primitives.hpp"
#include "base/text.hpp"
#include "mms/wire.hpp"

namespace ostrel::mms {

namespace {

using asn1::Tag;

// Confirmed-service choices (ISO 9506-2), request and response.
constexpr Tag kFileOpen = Tag::Context(72, true);
constexpr Tag kFileReadRequest = Tag::Context(73);
constexpr Tag kFileReadResponse = Tag::Context(73, true);
constexpr Tag kFileClose = Tag::Context(74);
constexpr Tag kFileDirectory = Tag::Context(77, true);

// FileOpen-Request and -Response; FileAttributes.
constexpr Tag kFileName = Tag::Context(0, true);
constexpr Tag kInitialPosition = Tag::Context(1);
// Tag numbers start again in each enclosing element: kFrsmID and kSizeOfFile are both [0], so a
// field is recognised by where it is read, not by its tag alone.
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

const std::span<const uint8_t> kEmpty;

// A FileName holding one GraphicString.
asn1::Element fileName(Tag tag, std::string_view name) {
  return asn1::Cons(tag, asn1::Prim(asn1::TagGraphicString, name));
}

// The first GraphicString of a FileName; empty when it does not start with
// one, the decoder's error when that one is cut short.
Result<std::string_view> firstName(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  if (!d.PeekIs(asn1::TagGraphicString)) return std::string_view();
  auto gs = d.Expect(asn1::TagGraphicString);
  if (!gs) return Fail(std::move(gs).error());
  return AsText(*gs);
}

// FileAttributes { sizeOfFile [0], lastModified [1] (when not zero) }; the
// element holds its own copy of the time's text.
asn1::Element fileAttributes(uint32_t size, Time mod) {
  std::optional<asn1::Element> modified;
  // PrimCopy because the formatted string is a temporary that is gone after this statement; an
  // element merely pointing at it would dangle.
  if (!mod.IsZero()) modified = asn1::PrimCopy(kLastModified, AsBytes(FormatGeneralizedTime(mod)));
  return asn1::Cons(kFileAttributes, asn1::UintElem(kSizeOfFile, size), std::move(modified));
}

// sizeOfFile [0] and lastModified [1] of FileAttributes; 0 and the zero time
// when missing or unreadable.
void readAttributes(std::span<const uint8_t> content, uint32_t& size, Time& mod) {
  asn1::Decoder d(content);
  // Two tests in one: s is false when the decoder fails, *s when the field is absent. In both
  // cases size keeps what the caller passed in, so callers hand over freshly defaulted fields.
  if (auto s = d.Optional(kSizeOfFile); s && *s) {
    auto n = asn1::DecodeUint(**s);
    size = n ? static_cast<uint32_t>(*n) : 0;
  }
  if (auto m = d.Optional(kLastModified); m && *m) mod = ParseGeneralizedTime(AsText(**m));
}

Result<FileEntry> decodeEntry(std::span<const uint8_t> content) {
  asn1::Decoder d(content);
  auto name = d.Expect(kFileName);
  if (!name) return Fail(std::move(name).error());
  FileEntry e;
  asn1::Decoder nd(*name);
  // The text is copied, so an entry stays usable after the buffer of its page is gone. A fileName
  // without a GraphicString leaves the name empty instead of failing.
  if (auto text = nd.Expect(asn1::TagGraphicString)) e.name.assign(AsText(*text));
  if (auto attrs = d.Optional(kFileAttributes); attrs && *attrs) readAttributes(**attrs, e.size, e.lastModified);
  return e;
}

// True for empty text too, so ParseGeneralizedTime checks lengths before it relies on the answer.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits, already checked, and at most four of them here, so int cannot overflow: "1984"
// runs through 1, 19, 198, 1984.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// month must be 1 to 12, as it indexes the table. February has 29 days in 2024 (divisible by 4)
// and 2000 (by 400), but 28 in 1900 (by 100 and not by 400).
int daysIn(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

}  // namespace

// ---- FileOpen ----

asn1::Element Encode(const FileOpenRequest& r) {
  return asn1::Cons(kFileOpen, fileName(kFileName, r.fileName), asn1::UintElem(kInitialPosition, r.initialPosition));
}

Status DecodeRequest(std::span<const uint8_t> content, FileOpenRequest& out) {
  // Clears a reused out first: fields missing on the wire are not assigned below and would
  // otherwise keep old values.
  out = {};
  asn1::Decoder d(content);
  auto name = d.Expect(kFileName);
  if (!name) return Fail(std::move(name).error());
  // Only the first GraphicString names the file.
  asn1::Decoder nd(*name);
  // Expect, not firstName: opening needs a name, so a FileName without a leading GraphicString is
  // an error here rather than an empty name.
  auto first = nd.Expect(asn1::TagGraphicString);
  if (!first) return Fail(std::move(first).error());
  // A view into content, which must outlive out.
  out.fileName = AsText(*first);
  if (auto pos = d.Optional(kInitialPosition); pos && *pos) {
    out.initialPosition = static_cast<uint32_t>(asn1::DecodeUint(**pos).value_or(0));
  }
  return {};
}

asn1::Element Encode(const FileOpenResponse& r) {
  return asn1::Cons(kFileOpen, asn1::IntElem(kFrsmID, r.frsmID), fileAttributes(r.sizeOfFile, r.lastModified));
}

Status DecodeResponse(std::span<const uint8_t> element, FileOpenResponse& out) {
  out = {};
  auto d = wire::open(element, kFileOpen);
  if (!d) return Fail(std::move(d).error());
  auto id = d->Expect(kFrsmID);
  if (!id) return Fail(std::move(id).error());
  auto frsm = asn1::DecodeInt(*id);
  if (!frsm) return Fail(std::move(frsm).error());
  out.frsmID = static_cast<int32_t>(*frsm);
  if (auto attrs = d->Optional(kFileAttributes); attrs && *attrs) {
    readAttributes(**attrs, out.sizeOfFile, out.lastModified);
  }
  return {};
}

// ---- FileRead ----

asn1::Element Encode(const FileReadRequest& r) { return asn1::IntElem(kFileReadRequest, r.frsmID); }

Status DecodeRequest(std::span<const uint8_t> content, FileReadRequest& out) {
  // content is the integer itself, with no inner element to open. out is written only on success,
  // so it needs no reset.
  auto id = asn1::DecodeInt(content);
  if (!id) return Fail(std::move(id).error());
  out.frsmID = *id;
  return {};
}

asn1::Element Encode(const FileReadResponse& r) {
  return asn1::Cons(kFileReadResponse, asn1::Prim(kFileData, r.fileData),
                    asn1::BoolElem(kFileReadMoreFollows, r.moreFollows));
}

Status DecodeResponse(std::span<const uint8_t> element, FileReadResponse& out) {
  out = {};
  auto d = wire::open(element, kFileReadResponse);
  if (!d) return Fail(std::move(d).error());
  auto data = d->Expect(kFileData);
  if (!data) return Fail(std::move(data).error());
  // Points into element; storage stays null, so the caller has to keep that buffer alive while
  // using the data.
  out.fileData = *data;
  // ISO 9506 makes a missing moreFollows true; read that way, a peer that
  // leaves it out could keep a reader asking for ever. Missing is the end.
  auto more = wire::optionalBool(*d, kFileReadMoreFollows, false);
  if (!more) return Fail(std::move(more).error());
  out.moreFollows = *more;
  return {};
}

// ---- FileClose ----

asn1::Element Encode(const FileCloseRequest& r) { return asn1::IntElem(kFileClose, r.frsmID); }

Status DecodeRequest(std::span<const uint8_t> content, FileCloseRequest& out) {
  auto id = asn1::DecodeInt(content);
  if (!id) return Fail(std::move(id).error());
  out.frsmID = *id;
  return {};
}

asn1::Element Encode(const FileCloseResponse&) { return asn1::Prim(kFileClose, kEmpty); }

Status DecodeResponse(std::span<const uint8_t> element, FileCloseResponse& out) {
  out = {};
  auto d = wire::open(element, kFileClose);
  if (!d) return Fail(std::move(d).error());
  return {};
}

// ---- FileDirectory ----

asn1::Element Encode(const FileDirectoryRequest& r) {
  asn1::Element req = asn1::ConsEmpty(kFileDirectory);
  if (!r.fileSpecification.empty()) req.Add(fileName(kFileSpecification, r.fileSpecification));
  // Sent even when it holds an empty string, unlike fileSpecification: here being set is what
  // counts, not the length.
  if (r.continueAfter) req.Add(fileName(kContinueAfter, *r.continueAfter));
  return req;
}

Status DecodeRequest(std::span<const uint8_t> content, FileDirectoryRequest& out) {
  out = {};
  asn1::Decoder d(content);
  // The outer Result tells a decoding error, which fails the request; the optional inside tells
  // absence, which leaves the specification empty.
  auto named = d.Optional(kFileSpecification);
  if (!named) return Fail(std::move(named).error());
  if (*named) {
    auto name = firstName(**named);
    if (!name) return Fail(std::move(name).error());
    out.fileSpecification = *name;
  }
  // An unreadable continue-after name is left out.
  if (auto after = d.Optional(kContinueAfter); after && *after) {
    if (auto name = firstName(**after)) out.continueAfter = *name;
  }
  return {};
}

asn1::Element Encode(const FileDirectoryResponse& r) {
  asn1::Element list = asn1::ConsEmpty(asn1::TagSequence);
  list.Reserve(r.listOfDirectoryEntry.size());
  for (const FileEntry& e : r.listOfDirectoryEntry) {
    list.AddWith([&] {
      return asn1::Cons(asn1::TagSequence, fileName(kFileName, e.name), fileAttributes(e.size, e.lastModified));
    });
  }
  return asn1::Cons(kFileDirectory, asn1::Cons(kListOfDirectoryEntry, std::move(list)),
                    asn1::BoolElem(kDirectoryMoreFollows, r.moreFollows));
}

Status DecodeResponse(std::span<const uint8_t> element, FileDirectoryResponse& out) {
  out = {};
  auto d = wire::open(element, kFileDirectory);
  if (!d) return Fail(std::move(d).error());
  auto list = d->Expect(kListOfDirectoryEntry);
  if (!list) return Fail(std::move(list).error());
  // listOfDirectoryEntry is an explicitly tagged SEQUENCE OF DirectoryEntry.
  asn1::Decoder ld(*list);
  auto seq = ld.Expect(asn1::TagSequence);
  if (!seq) return Fail(std::move(seq).error());
  // Three decoders are nested: ed walks the entries while d stays just behind the list, ready for
  // moreFollows. One bad entry fails the response, though entries already read remain in out.
  asn1::Decoder ed(*seq);
  while (ed.More()) {
    auto entry = ed.Expect(asn1::TagSequence);
    if (!entry) return Fail(std::move(entry).error());
    auto e = decodeEntry(*entry);
    if (!e) return Fail(std::move(e).error());
    out.listOfDirectoryEntry.push_back(std::move(*e));
  }
  auto more = wire::optionalBool(*d, kDirectoryMoreFollows, false);
  if (!more) return Fail(std::move(more).error());
  out.moreFollows = *more;
  return {};
}

Result<std::vector<FileEntry>> CollectDirectory(const PageFetch<FileEntry>& fetch) {
  // The return type is spelled out because a deduced one would be std::string, and a view taken of
  // that temporary copy would dangle.
  return CollectPages(fetch, [](const FileEntry& e) -> std::string_view { return e.name; });
}

// ---- GeneralizedTime ----

std::string FormatGeneralizedTime(Time t) {
  if (t.IsZero()) t = Time::Unix(0);
  Civil c = ToCivil(t, 0);
  // Fixed widths keep the fourteen digits that ParseGeneralizedTime expects. Milliseconds are cut,
  // not rounded: 7,250,000 ns gives .007, and 999,999,999 ns gives .999 rather than a four-digit
  // 1000.
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:03}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanos / 1'000'000);
}

Time ParseGeneralizedTime(std::string_view text) {
  // YYYYMMDDhhmmss, then [.,]digits, then Z, each optional.
  if (text.size() < 14 || !digits(text.substr(0, 14))) return {};
  size_t pos = 14;
  int32_t nanos = 0;
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && digits(text.substr(pos + 1, 1))) {
    ++pos;
    // scale is the worth of the next digit in nanoseconds: .25 adds 2 * 100,000,000 and 5 *
    // 10,000,000, giving 250,000,000. After nine digits it is 0, so further digits are accepted
    // but add nothing and nanos stays below one second.
    int32_t scale = 100'000'000;
    for (; pos < text.size() && digits(text.substr(pos, 1)); ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  // Text left over, such as an offset "+0100", is refused rather than read as UTC.
  if (pos != text.size()) return {};

  Civil c;
  c.year = number(text.substr(0, 4));
  c.month = number(text.substr(4, 2));
  c.day = number(text.substr(6, 2));
  c.hour = number(text.substr(8, 2));
  c.minute = number(text.substr(10, 2));
  c.second = number(text.substr(12, 2));
  c.nanos = nanos;
  // The month tests must come before daysIn, which would index outside its table for 0 or 13. 29
  // February 2023 is refused here, as 29 > 28.
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(static_cast<int>(c.year), c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 59) {
    return {};
  }
  return FromCivil(c);
}

}  // namespace ostrel::mms
