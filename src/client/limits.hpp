// What the client takes from a device, and how much of it: every text a
// device sends is made printable where it enters the client (Printable),
// and every list, type and file it sends is bounded by one of the limits
// below. A device that goes past a limit gets an error that wraps ErrLimit
// (Is(err, ErrLimit)), never a client that grows until memory runs out.
//
// Everything here is stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostrel::client {

// The most names one name list may bring, all its pages together
// (GetNameList: the logical devices, the named variables or the named
// variable lists of one logical device).
inline constexpr size_t kMaxNames = size_t{1} << 20;
// The most entries a file directory may bring, all its pages together.
inline constexpr size_t kMaxDirectoryEntries = size_t{1} << 16;
// The most entries one log query may bring, all its pages together.
inline constexpr size_t kMaxJournalEntries = size_t{1} << 16;
// The most values the type of one data object under one FC may describe
// (structures, array elements and basic values counted alike): RetrieveModel
// builds a default value of that shape.
inline constexpr uint64_t kMaxTypeSize = uint64_t{1} << 16;
// The most elements (logical devices, logical nodes and the values of
// their types) one RetrieveModel may build.
inline constexpr uint64_t kMaxModelSize = uint64_t{1} << 21;
// The most entries one report may have, its segments together, when the
// block's dataset could not be learnt (with it, the dataset's size).
inline constexpr size_t kMaxReportEntries = size_t{1} << 16;
// The largest file a download takes unless the caller sets another limit
// (1 GiB).
inline constexpr uint64_t kMaxDownload = uint64_t{1} << 30;

// What every limit error wraps.
inline const Error ErrLimit{"client: limit reached"};

// Text from a device as it may be shown to a person: every control
// character, escape sequence, bidirectional or other format control and
// invalid UTF-8 octet is written as its escape (\x1b, \u202e, \xff, ...);
// printable text comes back unchanged. The client applies it to every
// text a device gives it (names, identity, report identifiers, dataset and
// member references, file names, journal tags), so that its callers never
// see raw device bytes. Values (mms::Value::String) quote their text
// themselves.
[[nodiscard]] std::string Printable(std::string_view s);
// s made printable in place; no work for text that already is.
void MakePrintable(std::string& s);

}  // namespace ostrel::client
