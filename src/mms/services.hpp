// Client side of the confirmed MMS services (ISO 9506-2), without a
// connection: the pieces shared by the variable, file and journal services
// (object names, paging, the error and reject contents of confirmed
// requests).
//
// Each service has a request builder, which returns the confirmed-service
// request element with its own tag (ready to be put after the invoke
// identifier of a confirmed-RequestPDU), and a response parser, which takes
// the octets that follow the invoke identifier of the confirmed-ResponsePDU
// and returns the typed result or the decoder's error. The connection
// (Conn) only numbers, sends and correlates; see services_var.hpp,
// services_file.hpp and services_journal.hpp.
//
// Ownership: request builders reference the texts and values they are given
// (names, items, values), as asn1::Element does: keep them alive and
// unchanged until the element has been encoded, which the caller does at
// once. Response parsers copy everything they return out of the response
// octets. Everything here is stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/error.hpp"

namespace ostrel::mms {

// A variable named by an MMS ObjectName. An empty domain means a
// VMD-specific name.
struct VarRef {
  std::string domain;
  std::string item;

  friend bool operator==(const VarRef&, const VarRef&) = default;
};

// The ObjectName of (domain, item): domain-specific [1] { VisibleString
// domain, VisibleString item } when the domain is not empty, else
// VMD-specific [0] item. Both texts are referenced.
[[nodiscard]] asn1::Element ObjectNameElement(std::string_view domain, std::string_view item);

// A variable entry of a listOfVariable: SEQUENCE { [0] name { ObjectName } }.
// Both texts are referenced.
[[nodiscard]] asn1::Element VariableEntry(std::string_view domain, std::string_view item);

// Reads one ObjectName from d: [0] primitive gives an empty domain and the
// item; [1] constructed must hold two VisibleStrings, domain then item (the
// decoder's "asn1: unexpected element" error otherwise). Any other tag
// fails with "mms: unexpected ObjectName tag <tag>".
[[nodiscard]] Result<VarRef> parseObjectName(asn1::Decoder& d);

// What the content of a confirmed-ErrorPDU or of a rejectPDU says. Conn
// turns it into its ServiceError (errors.hpp), field by field.
struct ErrorInfo {
  // The ISO 9506 error class (0 vmd-state ... 12 others) of an error; for a
  // reject, the reject category (the tag number of the rejectReason).
  uint8_t cls = 0;
  // The error or reject-reason code, truncated to 8 bits.
  uint8_t code = 0;
  // The peer rejected the PDU instead of answering it with an error.
  bool rejected = false;
  // For a reject: the reason's name (rejectReasonName); empty otherwise.
  std::string detail;

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// Class and code of a confirmed-ErrorPDU's content after the invoke
// identifier. The elements are walked in order: non-context elements are
// skipped; the first context-specific primitive element found gives the
// class (its tag number) and the code (its content as a signed integer,
// truncated to 8 bits); a context-specific constructed element is searched
// the same way one level deeper. Nine levels are searched. Nothing found:
// class and code 0. For a normal error this is the errorClass choice inside
// serviceError [2]; a modifierPosition [1] in front of it is found first.
[[nodiscard]] ErrorInfo drillErrorClass(std::span<const uint8_t> content);

// The ErrorInfo of a confirmed-ErrorPDU (not rejected, no detail).
[[nodiscard]] ErrorInfo decodeServiceError(std::span<const uint8_t> content);

// The name of a reject reason: for category 1 (confirmed-requestPDU) the
// ISO 9506 names of codes 0-6, 8 and 9 ("other", "unrecognized-service",
// ...); every other category and code: "reject category %d code %d".
[[nodiscard]] std::string rejectReasonName(int64_t category, int64_t code);

// A decoded rejectPDU.
struct RejectInfo {
  // The invoke identifier of the rejected PDU; 0 when the reject names none.
  uint32_t invokeID = 0;
  // Always rejected; class, code and detail 0/empty when the reason is
  // missing or unreadable.
  ErrorInfo error;
};

// Reads the content of a rejectPDU: the optional originalInvokeID [0]
// (unsigned; a malformed one fails with the decoder's error), then the
// rejectReason, whose tag number is the category and whose content, read as
// a signed integer, is the code.
[[nodiscard]] Result<RejectInfo> parseReject(std::span<const uint8_t> content);

// Paging of the services that answer one page at a time (GetNameList,
// FileDirectory). A fetch function asks for one page: the first time with
// no continueAfter, then with the name of the last item of the previous
// page. Pages are asked for until one says that no more follow or brings
// nothing; all items come back in order. A failing page fails the whole
// call and nothing is returned. A page whose last item is the very name it
// was asked to continue after (a peer that ignores continueAfter) would be
// asked for again for ever; that fails with
// "mms: paging did not advance past %q".
template <class Item>
struct Page {
  std::vector<Item> items;
  bool moreFollows = false;
};

template <class Item>
using PageFetch = std::function<Result<Page<Item>>(std::optional<std::string_view> continueAfter)>;

namespace detail {

Error pagingStuck(std::string_view after);

}  // namespace detail

// nameOf(item) gives the name that the next page continues after.
template <class Item, class NameOf>
[[nodiscard]] Result<std::vector<Item>> CollectPages(const PageFetch<Item>& fetch, NameOf nameOf) {
  std::vector<Item> all;
  std::optional<std::string> after;
  for (;;) {
    auto page = after ? fetch(std::string_view(*after)) : fetch(std::nullopt);
    if (!page) return Fail(std::move(page).error());
    if (page->items.empty()) break;
    std::string last(nameOf(page->items.back()));
    if (after && last == *after) return Fail(detail::pagingStuck(last));
    if (all.empty()) {
      all = std::move(page->items);
    } else {
      all.insert(all.end(), std::make_move_iterator(page->items.begin()),
                 std::make_move_iterator(page->items.end()));
    }
    if (!page->moreFollows) break;
    after = std::move(last);
  }
  return all;
}

}  // namespace ostrel::mms
