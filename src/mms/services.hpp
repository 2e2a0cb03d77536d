// The confirmed MMS services (ISO 9506-2) as typed requests and responses,
// used by both roles: the calling side (Conn) encodes requests and decodes
// responses; the called side (ServiceDispatcher, dispatch.hpp) decodes
// requests and encodes responses. This header has what the services share:
// the service numbers, object names, variable access specifications, the
// encoded lists of Data (listOfData, listOfAccessResult) and paging. The
// services are in services_var.hpp (variables and named variable lists),
// services_file.hpp (files) and services_journal.hpp (journals); the
// unconfirmed InformationReport is in report.hpp.
//
// Every service X has, in both directions:
//   asn1::Element Encode(const XRequest&)   the confirmed-service request element, with its tag
//   Status DecodeRequest(content, XRequest&)   from the content of that element (what a server
//                                              receives after the service's tag and length)
//   asn1::Element Encode(const XResponse&)  the confirmed-service response element, with its tag
//   Status DecodeResponse(element, XResponse&) from octets that start with that element (what a
//                                              client receives after the invoke identifier);
//                                              octets after it are ignored
// so that DecodeRequest(content of Encode(x)) and DecodeResponse(Encode(x))
// give x back. Decoders overwrite every field of their output (its vectors
// keep their capacity, so a caller that decodes into the same object again
// allocates nothing). A request or response element with another tag than
// expected fails with the decoder's "asn1: unexpected element" error, one cut
// short with the decoder's error.
//
// Ownership: the messages are views where copying would cost on the busy
// paths (object names, pages of names, file data, lists of Data): their
// texts and octets live in the octets they were decoded from, or in the
// data of whoever built them, and must outlive the message and its
// encoding. Copy what you keep. A response built from data that the sender
// shares with others carries `storage`, which keeps that data alive until
// the response has been encoded. Everything else is owned. Everything here
// is stateless and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/decoder.hpp"
#include "asn1/element.hpp"
#include "base/error.hpp"
#include "value/value.hpp"

namespace ostrel::mms {

// The confirmed services, numbered as the ISO 9506-2 ConfirmedServiceRequest
// alternatives (also the tag numbers of their request and response elements).
enum class Service : uint32_t {
  GetNameList = 1,
  Identify = 2,
  Read = 4,
  Write = 5,
  GetVariableAccessAttributes = 6,
  DefineNamedVariableList = 11,
  GetNamedVariableListAttributes = 12,
  DeleteNamedVariableList = 13,
  ReadJournal = 65,
  InitializeJournal = 67,
  FileOpen = 72,
  FileRead = 73,
  FileClose = 74,
  FileDirectory = 77,
};

// The ISO 9506 basic object classes that GetNameList asks for.
inline constexpr int kObjectClassNamedVariable = 0;
inline constexpr int kObjectClassNamedVariableList = 2;
inline constexpr int kObjectClassJournal = 8;
inline constexpr int kObjectClassDomain = 9;

// An MMS ObjectName: domain-specific (domain, item), or VMD-specific (item)
// when the domain is empty. Views.
struct ObjectName {
  std::string_view domain;
  std::string_view item;
  // aa-specific: the name belongs to the association it is used on (the
  // domain is then empty).
  bool aaSpecific = false;

  friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

// An ObjectName that owns its texts.
struct VarRef {
  std::string domain;
  std::string item;

  static VarRef Of(ObjectName n) { return VarRef{std::string(n.domain), std::string(n.item)}; }
  ObjectName Name() const { return ObjectName{domain, item}; }
  friend bool operator==(const VarRef&, const VarRef&) = default;
};

// aa-specific [2] item for an aa-specific name; domain-specific [1] {
// VisibleString domain, VisibleString item } when the domain is not empty,
// else vmd-specific [0] item. Both texts are referenced.
[[nodiscard]] asn1::Element ObjectNameElement(ObjectName n);
// Reads one ObjectName from d: [0] primitive gives an empty domain and the
// item; [2] primitive the same, aa-specific; [1] constructed must hold two
// VisibleStrings, domain then item (the decoder's "asn1: unexpected element"
// error otherwise). Any other tag fails with "mms: unexpected ObjectName tag
// <tag>".
[[nodiscard]] Result<ObjectName> DecodeObjectName(asn1::Decoder& d);

// Which variables a Read or an InformationReport is about: a list of
// variables, or the name of a named variable list.
struct VariableAccessSpecification {
  // listOfVariable [0]: one entry per variable, in order. An entry that does
  // not name its variable by a decodable ObjectName (an address, a
  // description, an aa-specific name, a malformed name) is nullopt; it is
  // sent as the invalidated [4] form.
  std::vector<std::optional<ObjectName>> listOfVariable;
  // variableListName [1]: when set, the variables are this list's, and
  // listOfVariable is empty.
  std::optional<ObjectName> variableListName;

  friend bool operator==(const VariableAccessSpecification&, const VariableAccessSpecification&) = default;
};

namespace detail {

// An encoded list of elements: the octets a sender has appended, or a view
// of octets received. Copies of a received list view the same octets.
class encodedList {
 public:
  // The encoded elements, back to back (the content of the list).
  std::span<const uint8_t> Encoded() const { return received_ ? view_ : std::span<const uint8_t>(owned_); }
  bool Empty() const { return Encoded().empty(); }
  // Appends the encoding of e.
  void AddElement(const asn1::Element& e);
  // Room for about n more octets.
  void Reserve(size_t n) { owned_.reserve(owned_.size() + n); }

  friend bool operator==(const encodedList& a, const encodedList& b) {
    auto x = a.Encoded(), y = b.Encoded();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 protected:
  void receive(std::span<const uint8_t> content) {
    owned_.clear();
    view_ = content;
    received_ = true;
  }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
  bool received_ = false;
};

}  // namespace detail

// The listOfData of a Write request. A sender adds values, each encoded at
// once (so the value need stay unchanged only during the call); a receiver
// decodes them when it needs them.
class DataList : public detail::encodedList {
 public:
  DataList() = default;
  // A view of a received listOfData content.
  static DataList Received(std::span<const uint8_t> content) {
    DataList l;
    l.receive(content);
    return l;
  }
  // Appends the Data of v. False, and nothing appended, for a value without
  // a Data encoding (absent, of kind none) and for a data-access-error value.
  [[nodiscard]] bool Add(const Value& v);
  // Appends the values in order to out. The first element that does not
  // decode ends the reading with its error (DecodeData's); out then holds
  // the values before it.
  [[nodiscard]] Status DecodeTo(std::vector<Value>& out) const;
};

// The listOfAccessResult of a Read response or an InformationReport: each
// result is the Data of a value or a failure (a DataAccessError). A sender
// adds results, each encoded at once: values from wherever they live (a
// server writes them straight from its model under its lock, with no copy
// of the values); a receiver decodes them when it needs them.
class AccessResults : public detail::encodedList {
 public:
  AccessResults() = default;
  // A view of a received listOfAccessResult content.
  static AccessResults Received(std::span<const uint8_t> content) {
    AccessResults l;
    l.receive(content);
    return l;
  }
  // Appends the Data of v, or the failure of a data-access-error value.
  // False, and nothing appended, for a value without either (absent, of
  // kind none).
  [[nodiscard]] bool Add(const Value& v);
  // Appends the failure [0] with e's code.
  void AddFailure(DataAccessError e);
  // Appends a Data element made elsewhere (see DataElement); AddElement
  // takes any element.
  void AddData(const asn1::Element& data) { AddElement(data); }
  // Appends the results in order to out (a failure as a data-access-error
  // value). The first result that does not decode ends the reading with its
  // error; out then holds the results before it.
  [[nodiscard]] Status DecodeTo(std::vector<Value>& out) const;
  // All results, or the error of the first that does not decode.
  [[nodiscard]] Result<std::vector<Value>> Values() const;
};

// ---- paging ----

// Paging of the services that answer one page at a time (GetNameList,
// FileDirectory). A fetch function asks for one page: the first time with
// no continueAfter, then with the name of the last item of the previous
// page. Pages are asked for until one says that no more follow or brings
// nothing; all items come back in order. A failing page fails the whole
// call and nothing is returned. A page whose last item is the very name it
// was asked to continue after (a peer that ignores continueAfter) would be
// asked for again for ever; that fails with
// "mms: paging did not advance past "<name>"". A page that would take the
// list past limit items fails the call with an error that wraps
// ErrPagingLimit ("mms: paged list longer than <limit> items"), before the
// page's items are added: a peer that keeps sending fresh names cannot make
// the list grow further than limit plus one page.
template <class Item>
struct Page {
  std::vector<Item> items;
  bool moreFollows = false;
};

template <class Item>
using PageFetch = std::function<Result<Page<Item>>(std::optional<std::string_view> continueAfter)>;

// What the error of a list that went past its limit wraps.
inline const Error ErrPagingLimit{"mms: paged list longer than its limit"};

namespace detail {

Error pagingStuck(std::string_view after);
Error pagingLimit(size_t limit);

}  // namespace detail

// nameOf(item) gives the name that the next page continues after. pages,
// when given, receives the number of pages read (also when the call fails).
template <class Item, class NameOf>
[[nodiscard]] Result<std::vector<Item>> CollectPages(const PageFetch<Item>& fetch, NameOf nameOf,
                                                     size_t limit = SIZE_MAX, size_t* pages = nullptr) {
  std::vector<Item> all;
  std::optional<std::string> after;
  size_t read = 0;
  struct count {
    size_t& read;
    size_t* out;
    ~count() {
      if (out != nullptr) *out = read;
    }
  } counted{read, pages};
  for (;;) {
    auto page = after ? fetch(std::string_view(*after)) : fetch(std::nullopt);
    if (!page) return Fail(std::move(page).error());
    ++read;
    if (page->items.empty()) break;
    std::string last(nameOf(page->items.back()));
    if (after && last == *after) return Fail(detail::pagingStuck(last));
    if (page->items.size() > limit - all.size()) return Fail(detail::pagingLimit(limit));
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
