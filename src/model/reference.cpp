/*
 * Takes object references apart, checks their form and maps them to and from MMS names. A
 * reference is kept as plain text and searched again on each call, and the constructors accept any
 * text, so the accessors also cope with malformed references; ParseRef is the entry that rejects
 * them.
 */
#include "model/reference.hpp"

#include "base/text.hpp"

namespace ostrel::model {

std::string_view ObjectReference::LD() const& {
  std::string_view s = text_;
  // Without a "/" find returns npos, and substr then yields the whole text.
  return s.substr(0, s.find('/'));
}

std::vector<std::string_view> ObjectReference::Path() const& {
  std::string_view s = text_;
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {};
  return Split(s.substr(slash + 1), '.');
}

std::string_view ObjectReference::LN() const& {
  std::string_view s = text_;
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {};
  s.remove_prefix(slash + 1);
  return s.substr(0, s.find('.'));
}

Status ObjectReference::Valid() const {
  std::string_view s = text_;
  size_t slash = s.find('/');
  // The three tests are no "/", nothing before it and nothing after it. The last one also
  // guarantees a non-empty path for front and back below.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) {
    return Fail(Errorf("model: reference {} must be LD/LN.DO...", Quote(text_)));
  }
  // Everything after the first "/" is the path; a "/" further on is part of
  // a component, not a separator.
  std::string_view path = s.substr(slash + 1);
  if (path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos) {
    return Fail(Errorf("model: reference {} has empty component", Quote(text_)));
  }
  return {};
}

ObjectReference ObjectReference::Child(std::string_view name) const {
  std::string s;
  s.reserve(text_.size() + 1 + name.size());
  s += text_;
  s += '.';
  s += name;
  return ObjectReference(std::move(s));
}

ObjectReference ObjectReference::Parent() const {
  size_t dot = text_.rfind('.');
  // A reference to a logical node has no dot, so its parent is empty rather than the device:
  // IED1LD0/XCBR1.Pos gives IED1LD0/XCBR1, and that gives "".
  if (dot == std::string::npos) return ObjectReference();
  return ObjectReference(text_.substr(0, dot));
}

MMSName ObjectReference::ToMMS(FC fc) const {
  std::string_view s = text_;
  size_t slash = s.find('/');
  MMSName out;
  out.domain = std::string(s.substr(0, slash));
  if (slash == std::string_view::npos) return out;
  std::string_view path = s.substr(slash + 1);
  size_t dot = path.find('.');
  std::string_view ln = path.substr(0, dot);
  std::string fcText;
  if (fc != FC::None && fc != FC::Any) fcText = model::String(fc);
  out.item.reserve(path.size() + 1 + fcText.size());
  out.item += ln;
  if (!fcText.empty()) {
    out.item += '$';
    out.item += fcText;
  }
  if (dot != std::string_view::npos) {
    // The substring starts at the dot itself, which becomes the "$" before the next component.
    // IED1LD0/XCBR1.Pos.stVal with ST gives the item XCBR1$ST$Pos$stVal.
    for (char c : path.substr(dot)) out.item += c == '.' ? '$' : c;
  }
  return out;
}

Result<ObjectReference> ParseRef(std::string_view text) {
  ObjectReference r(text);
  if (auto st = r.Valid(); !st) return Fail(st.error());
  return r;
}

RefFC FromMMS(std::string_view domain, std::string_view item) {
  RefFC out;
  std::string s;
  s.reserve(domain.size() + 1 + item.size());
  s += domain;
  s += '/';
  size_t first = item.find('$');
  s += item.substr(0, first);
  if (first != std::string_view::npos) {
    std::string_view rest = item.substr(first + 1);
    size_t second = rest.find('$');
    std::string_view part = rest.substr(0, second);
    FC fc{};
    // A second part that is no FC stays in the path: XCBR1$Pos$stVal becomes XCBR1.Pos.stVal with
    // FC None.
    if (detail::lookupFC(part, fc)) {
      out.fc = fc;
      // With nothing after the FC no dot is added, so XCBR1$ST ends as XCBR1 with FC ST and gains
      // no empty component.
      rest = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
      if (second != std::string_view::npos) s += '.';
    } else {
      s += '.';
    }
    for (char c : rest) s += c == '$' ? '.' : c;
  }
  out.ref = ObjectReference(std::move(s));
  return out;
}

}  // namespace ostrel::model
