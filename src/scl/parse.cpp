// Decoding an SCL file into the records of document.hpp.
//
// pugixml builds the element tree (it parses iteratively, so deep nesting
// costs memory, not stack); the walk below then maps elements and attributes
// onto the records by local name. Only the elements the records list are
// visited: everything else, whatever it contains, is passed over. The one
// element that nests without a fixed bound, SDI, is walked with a depth
// limit.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <system_error>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <pugixml.hpp>

#include "base/text.hpp"
#include "scl/document.hpp"

namespace ostrel::scl {
namespace {

using Node = pugi::xml_node;

// The name after the namespace prefix, if any.
std::string_view localName(const char* name) {
  // One pass finds both the end of the prefix and the end of the string. Only the first colon
  // moves start, so "scl:IED" gives "IED" and "a:b:c" gives "b:c". The view points into the
  // caller's string and is valid only as long as that string is.
  const char* start = name;
  const char* p = name;
  for (; *p != 0; ++p) {
    if (*p == ':' && start == name) start = p + 1;
  }
  return {start, static_cast<size_t>(p - start)};
}

// xmlns and xmlns:p declare namespaces; they are never record attributes
// (xmlns:name="..." must not be taken for a name attribute).
bool isNamespaceDecl(std::string_view name) {
  return name == "xmlns" || name.starts_with("xmlns:");
}

// Appends the UTF-8 form of code point cp; false for code points that XML
// does not allow in a document.
bool appendCodePoint(std::string& out, uint32_t cp) {
  // The gaps are deliberate: control characters other than tab, LF and CR, the surrogates D800 to
  // DFFF, and FFFE and FFFF are refused. A reference such as &#0; therefore fails and cannot put a
  // NUL into a record.
  bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                 (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Example: U+20AC is split into 2, 0x02 and 0x2C, giving the octets E2 82 AC. Shifts bind
    // tighter than & and |, so the expressions need no further parentheses.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

// Replaces the five predefined entities and character references in raw
// text. Anything else after "&" is a well-formedness error; the text of the
// bad reference is returned in bad.
bool expandReferences(std::string_view raw, std::string& out, std::string_view& bad) {
  // Text is appended to out, not assigned. textOf depends on this when it collects an element's
  // text from several nodes.
  size_t amp = raw.find('&');
  if (amp == std::string_view::npos) {
    out.append(raw);
    return true;
  }
  // A reference is longer than the UTF-8 octets it stands for (&lt; is four octets for one), so
  // the raw length is enough for the whole result.
  out.reserve(out.size() + raw.size());
  while (amp != std::string_view::npos) {
    // After this step raw begins at the "&", so semi below is also the length of the reference
    // without its ";".
    out.append(raw.substr(0, amp));
    raw.remove_prefix(amp);
    size_t semi = raw.find(';');
    // Names and numbers of references are short; a far-away ";" belongs to
    // something else.
    if (semi == std::string_view::npos || semi > 32) {
      // The message quotes at most 12 octets, since with no nearby ";" the rest of raw could be
      // very long.
      bad = raw.substr(0, std::min<size_t>(raw.size(), 12));
      return false;
    }
    std::string_view ref = raw.substr(1, semi - 1);
    // bad is set before the reference is known to be good, so that each failure below can simply
    // return. It has a meaning only when the function returns false, and it points into raw's
    // storage.
    bad = raw.substr(0, semi + 1);
    if (ref == "amp") {
      out += '&';
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "quot") {
      out += '"';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref.size() >= 2 && ref[0] == '#') {
      // Only a lower-case x marks a hexadecimal number, as in XML. For &#x41; the digits begin
      // after "#x", for &#65; after "#"; both give "A". The width of 32 keeps the value within the
      // cast below.
      bool hex = ref[1] == 'x';
      auto cp = hex ? ParseHexUint(ref.substr(2), 32) : ParseUint(ref.substr(1), 32);
      if (!cp || !appendCodePoint(out, static_cast<uint32_t>(*cp))) return false;
    } else {
      return false;
    }
    // The search goes on behind the reference in raw, not in out, so expanded text is not scanned
    // again: &amp;lt; becomes the four characters &lt; and not "<".
    raw.remove_prefix(semi + 1);
    amp = raw.find('&');
  }
  out.append(raw);
  return true;
}

// The alternative held decides how store converts the attribute's text. A record field of a new
// type needs an alternative here and a branch in store; without the branch, store would return
// success and leave the field unchanged.
template <class T>
using Member = std::variant<std::string T::*, uint32_t T::*, uint8_t T::*, int64_t T::*, bool T::*>;

// One row of the table a reader passes to attrs: the attribute's local name and the record member
// that receives its value. The name is a view, so the text behind it must last for the call; the
// readers below use string literals.
template <class T>
struct Field {
  std::string_view name;
  Member<T> member;
};

// What a pass over the text finds before pugixml changes it in place: where
// the lines begin (so that errors can name lines afterwards), the first NUL
// and the first octet that is not valid UTF-8.
struct TextIndex {
  // The offsets are in ascending order, which the binary searches in lineAt and columnAt need. A
  // CR LF pair counts as one line end, because only the LF is recorded.
  std::vector<size_t> newlines;  // offsets of every "\n"
  size_t firstNUL = std::string_view::npos;
  size_t firstBadUTF8 = std::string_view::npos;

  // Offsets count from the start of s. They match pugixml's offsets only because decode hands
  // pugixml the same starting point. When the last octet is a newline, the next search has length
  // zero, finds nothing and ends the loop.
  explicit TextIndex(std::string_view s) {
    const char* base = s.data();
    for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', s.size() - (p - base))));) {
      newlines.push_back(static_cast<size_t>(p - base));
      ++p;
    }
    if (const void* z = std::memchr(base, 0, s.size())) firstNUL = static_cast<size_t>(static_cast<const char*>(z) - base);
    firstBadUTF8 = badUTF8(s);
  }

  // 1-based line of a byte offset.
  int lineAt(size_t offset) const {
    return static_cast<int>(std::lower_bound(newlines.begin(), newlines.end(), offset) - newlines.begin()) + 1;
  }
  // 1-based column of a byte offset.
  size_t columnAt(size_t offset) const {
    // Columns count octets, not characters. In "ab\ncd" offset 1 has no newline before it and
    // gives column 2; offset 3 gives 3 - 2 = column 1.
    auto it = std::lower_bound(newlines.begin(), newlines.end(), offset);
    return it == newlines.begin() ? offset + 1 : offset - *(it - 1);
  }

 private:
  // The offset of the first octet that does not belong to a valid UTF-8
  // sequence; npos when there is none. ASCII runs, the bulk of an SCL
  // file, are skipped eight octets at a time.
  static size_t badUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      // The mask picks the top bit of each of the eight octets, which is clear in ASCII; byte
      // order does not matter for this test. memcpy allows the load at any alignment.
      while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      if (i >= s.size()) break;
      // Reached with fewer than eight octets left, or with a non-ASCII octet somewhere in the next
      // eight. ASCII octets before it are passed singly, and the eight-octet test is tried again
      // after each.
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      // A negative code point marks an invalid sequence, and its first octet is the offset
      // reported. Otherwise the whole sequence is skipped, so its later octets are not judged on
      // their own.
      Rune r = DecodeRune(s, i);
      if (r.cp < 0) return i;
      i += static_cast<size_t>(r.len);
    }
    return std::string_view::npos;
  }
};

// Walks the pugixml tree and fills the records. A reader takes an element and a record already in
// place, stores the attributes through attrs, and sends child elements to further readers through
// children, append and intoOptional. The first failure travels up unchanged and ends the walk. The
// decoder holds no state but the line index, so its methods are const; the strings it stores are
// copies and outlive the tree.
class Decoder {
 public:
  explicit Decoder(const TextIndex& index) : index_(index) {}

  int lineAt(size_t offset) const { return index_.lineAt(offset); }

  int lineOf(Node n) const {
    ptrdiff_t off = n.offset_debug();
    return off < 0 ? 0 : lineAt(static_cast<size_t>(off));
  }

  // Stores the attributes of n that fields name into rec. Later attributes
  // with the same local name overwrite earlier ones.
  template <class T>
  Status attrs(Node n, T& rec, std::initializer_list<Field<T>> fields) const {
    // The loop runs over the attributes present, in document order. An attribute missing from the
    // element leaves the record's member as it was, and one missing from the table is ignored
    // without an error.
    for (pugi::xml_attribute a : n.attributes()) {
      // This must look at the full name, before localName removes the prefix: xmlns:name would
      // otherwise arrive as "name" and match a field.
      if (isNamespaceDecl(a.name())) continue;
      std::string_view name = localName(a.name());
      for (const Field<T>& f : fields) {
        if (f.name != name) continue;
        std::string_view raw = a.value();
        // Most values hold no reference and are stored straight from pugixml's buffer. The others
        // need a temporary string, which may end with this iteration because store copies or
        // converts what it is given.
        if (raw.find('&') == std::string_view::npos) {
          if (auto st = store(n, a, raw, rec, f.member); !st) return st;
          break;
        }
        std::string value;
        std::string_view bad;
        if (!expandReferences(raw, value, bad)) {
          return Fail(Errorf("line {}: attribute {} of <{}>: bad reference {}", lineOf(n), a.name(), n.name(),
                             Quote(bad)));
        }
        if (auto st = store(n, a, value, rec, f.member); !st) return st;
        break;
      }
    }
    return {};
  }

  Status readSCL(Node n, SCL& d) const;

 private:
  // Character data directly inside an element (text with references
  // expanded, CDATA sections as they are), in order, white space kept.
  Status textOf(Node n, std::string& out) const {
    // An element's text can come in several nodes, for example when a comment or CDATA section
    // splits it, so the pieces are joined. "a &amp; " followed by a CDATA section holding "&amp;"
    // gives "a & &amp;". Text inside child elements is not included. Clearing first means that a
    // repeated element replaces the text read before.
    out.clear();
    for (Node c : n.children()) {
      if (c.type() == pugi::node_cdata) {
        out += c.value();
      } else if (c.type() == pugi::node_pcdata) {
        std::string_view bad;
        if (!expandReferences(c.value(), out, bad)) {
          return Fail(Errorf("line {}: text of <{}>: bad reference {}", lineOf(n), n.name(), Quote(bad)));
        }
      }
    }
    return {};
  }

  template <class T>
  Status store(Node n, pugi::xml_attribute a, std::string_view value, T& rec, const Member<T>& m) const {
    // Numbers and booleans are read from the trimmed text, while strings keep the value untrimmed,
    // so white space in a name is preserved.
    std::string_view text = TrimSpace(value);
    if (auto p = std::get_if<std::string T::*>(&m)) {
      (rec.*(*p)).assign(value);
    } else if (auto p = std::get_if<bool T::*>(&m)) {
      // An attribute that is present but empty counts as false, and in the number branches as 0.
      // It is not treated as missing: it overwrites whatever the record held.
      if (text.empty()) {
        rec.*(*p) = false;
      } else {
        auto v = ParseBool(text);
        if (!v) return Fail(attrError(n, a, "boolean", v.error()));
        rec.*(*p) = *v;
      }
    } else if (auto p = std::get_if<uint32_t T::*>(&m)) {
      // The width given to the parser is that of the member, so the narrowing cast after the error
      // check loses nothing. The 8-bit branch works the same way.
      auto v = text.empty() ? Result<uint64_t>(0) : ParseUint(text, 32);
      if (!v) return Fail(attrError(n, a, "unsigned 32-bit number", v.error()));
      rec.*(*p) = static_cast<uint32_t>(*v);
    } else if (auto p = std::get_if<uint8_t T::*>(&m)) {
      auto v = text.empty() ? Result<uint64_t>(0) : ParseUint(text, 8);
      if (!v) return Fail(attrError(n, a, "unsigned 8-bit number", v.error()));
      rec.*(*p) = static_cast<uint8_t>(*v);
    } else if (auto p = std::get_if<int64_t T::*>(&m)) {
      auto v = text.empty() ? Result<int64_t>(0) : ParseInt(text, 64);
      if (!v) return Fail(attrError(n, a, "signed 64-bit number", v.error()));
      rec.*(*p) = *v;
    }
    return {};
  }

  // Adds the place and the expected type to the parser's own cause. The names are printed as the
  // file writes them, prefix included, so that they can be searched for.
  Error attrError(Node n, pugi::xml_attribute a, std::string_view want, const Error& cause) const {
    return Wrapf(cause, "line {}: attribute {} of <{}> ({})", lineOf(n), a.name(), n.name(), want);
  }

  // Reads child element c into the optional slot, creating the record on
  // first sight; a repeated element adds to the same record.
  template <class T, class F>
  Status intoOptional(Node c, std::optional<T>& slot, F read) const {
    // An element without content still fills the slot, so <Server/> counts as having a Server.
    // Creating the record again for a repeated element would discard what the first one stored; as
    // it is, two Address elements end up as one list of entries.
    if (!slot) slot.emplace();
    return read(c, *slot);
  }

  // One reader for each kind of record that needs more than a single attrs call. Each may leave
  // its record half filled when it fails; that is harmless to callers, because decode then drops
  // the whole SCL and returns the error alone.
  Status readCommunication(Node n, Communication& r) const;
  Status readSubNetwork(Node n, SubNetwork& r) const;
  Status readConnectedAP(Node n, ConnectedAP& r) const;
  Status readAddress(Node n, Address& r) const;
  Status readGSE(Node n, GSE& r) const;
  Status readSMV(Node n, SMV& r) const;
  Status readDurUnits(Node n, DurUnits& r) const;
  Status readIED(Node n, IED& r) const;
  Status readAccessPoint(Node n, AccessPoint& r) const;
  Status readServer(Node n, Server& r) const;
  Status readLDevice(Node n, LDevice& r) const;
  Status readLN(Node n, LN& r) const;
  Status readDOI(Node n, DOI& r) const;
  Status readSDI(Node n, SDI& r, int depth) const;
  Status readDAI(Node n, DAI& r) const;
  Status readVal(Node n, Val& r) const;
  Status readDataSet(Node n, DataSet& r) const;
  Status readReportControl(Node n, ReportControl& r) const;
  Status readTrgOps(Node n, TrgOps& r) const;
  Status readLogControl(Node n, LogControl& r) const;
  Status readInputs(Node n, Inputs& r) const;
  Status readTemplates(Node n, DataTypeTemplates& r) const;
  Status readLNodeType(Node n, LNodeType& r) const;
  Status readDOType(Node n, DOType& r) const;
  Status readDA(Node n, DA& r) const;
  Status readDAType(Node n, DAType& r) const;
  Status readBDA(Node n, BDA& r) const;
  Status readEnumType(Node n, EnumType& r) const;

  // Calls visit(localName, child) for each child element of n in order,
  // stopping at the first failure.
  template <class F>
  static Status children(Node n, F visit) {
    // Text, CDATA and other non-element nodes are skipped. The visitor gets the local name, so
    // "scl:IED" and "IED" reach the same reader. A visitor returns success for a name it does not
    // know, which is how unlisted elements are passed over.
    for (Node c : n.children()) {
      if (c.type() != pugi::node_element) continue;
      if (auto st = visit(localName(c.name()), c); !st) return st;
    }
    return {};
  }

  // Appends a record to list and reads c into it.
  template <class T, class F>
  static Status append(Node c, std::vector<T>& list, F read) {
    // The record is built in place and read through a reference into the vector. This holds as
    // long as read does not append to the same list, which could move the record. The readers
    // append only to lists inside their own record.
    return read(c, list.emplace_back());
  }

  // Not owned: the index must outlive the decoder. decode declares the index first, so it is
  // destroyed last.
  const TextIndex& index_;
};

// Binds a member reader to this decoder for use with append/intoOptional.
#define OSTREL_SCL_READER(fn) [this](Node c, auto& r) { return fn(c, r); }

// Entry point of the walk, called by decode once the root is known to be an SCL element. IEDs are
// kept in document order, on which "the first IED" in the build options depends.
Status Decoder::readSCL(Node n, SCL& d) const {
  d.xmlName = std::string(localName(n.name()));
  if (auto st = attrs<SCL>(n, d, {{"version", &SCL::version}, {"revision", &SCL::revision}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "Header") {
      // The header is a plain member, not an optional slot. A document without a Header leaves it
      // at its defaults, and a second Header overwrites the attributes it repeats.
      return attrs<Header>(c, d.header,
                           {{"id", &Header::id},
                            {"version", &Header::version},
                            {"revision", &Header::revision},
                            {"toolID", &Header::toolID}});
    }
    // Repeated Communication elements are merged into one record, their SubNetworks following each
    // other in document order. DataTypeTemplates below behaves the same way.
    if (k == "Communication") return intoOptional(c, d.communication, OSTREL_SCL_READER(readCommunication));
    if (k == "IED") return append(c, d.ieds, OSTREL_SCL_READER(readIED));
    if (k == "DataTypeTemplates") return intoOptional(c, d.dataTypeTemplates, OSTREL_SCL_READER(readTemplates));
    return {};
  });
}

// ---- Communication -----------------------------------------------------------

Status Decoder::readCommunication(Node n, Communication& r) const {
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "SubNetwork") return append(c, r.subNetworks, OSTREL_SCL_READER(readSubNetwork));
    return {};
  });
}

Status Decoder::readSubNetwork(Node n, SubNetwork& r) const {
  if (auto st = attrs<SubNetwork>(n, r, {{"name", &SubNetwork::name}, {"type", &SubNetwork::type}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "ConnectedAP") return append(c, r.connectedAPs, OSTREL_SCL_READER(readConnectedAP));
    return {};
  });
}

Status Decoder::readConnectedAP(Node n, ConnectedAP& r) const {
  if (auto st = attrs<ConnectedAP>(n, r, {{"iedName", &ConnectedAP::iedName}, {"apName", &ConnectedAP::apName}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "Address") return intoOptional(c, r.address, OSTREL_SCL_READER(readAddress));
    if (k == "GSE") return append(c, r.gses, OSTREL_SCL_READER(readGSE));
    if (k == "SMV") return append(c, r.smvs, OSTREL_SCL_READER(readSMV));
    return {};
  });
}

Status Decoder::readAddress(Node n, Address& r) const {
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k != "P") return {};
    // Entries are kept in order, duplicates included, and their type is not checked here. If both
    // the text and an attribute are bad, the error in the text is reported, as it is read first.
    P& p = r.ps.emplace_back();
    if (auto st = textOf(c, p.value); !st) return st;
    return attrs<P>(c, p, {{"type", &P::type}});
  });
}

Status Decoder::readDurUnits(Node n, DurUnits& r) const {
  // The duration stays a string at this point; its number is not checked or scaled by the unit and
  // multiplier here.
  if (auto st = textOf(n, r.value); !st) return st;
  return attrs<DurUnits>(n, r, {{"unit", &DurUnits::unit}, {"multiplier", &DurUnits::multiplier}});
}

Status Decoder::readGSE(Node n, GSE& r) const {
  if (auto st = attrs<GSE>(n, r, {{"ldInst", &GSE::ldInst}, {"cbName", &GSE::cbName}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "Address") return intoOptional(c, r.address, OSTREL_SCL_READER(readAddress));
    // An empty slot means that the file gives no time, which differs from a time of zero. When the
    // element is repeated the last text wins, but a unit or multiplier missing from the later
    // element keeps its earlier value.
    if (k == "MinTime") return intoOptional(c, r.minTime, OSTREL_SCL_READER(readDurUnits));
    if (k == "MaxTime") return intoOptional(c, r.maxTime, OSTREL_SCL_READER(readDurUnits));
    return {};
  });
}

Status Decoder::readSMV(Node n, SMV& r) const {
  if (auto st = attrs<SMV>(n, r, {{"ldInst", &SMV::ldInst}, {"cbName", &SMV::cbName}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "Address") return intoOptional(c, r.address, OSTREL_SCL_READER(readAddress));
    return {};
  });
}

// ---- IED ---------------------------------------------------------------------

Status Decoder::readIED(Node n, IED& r) const {
  if (auto st = attrs<IED>(n, r,
                           {{"name", &IED::name},
                            {"type", &IED::type},
                            {"manufacturer", &IED::manufacturer},
                            {"configVersion", &IED::configVersion}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "AccessPoint") return append(c, r.accessPoints, OSTREL_SCL_READER(readAccessPoint));
    // Services has no record of its own. The one value wanted from it, the owner attribute of
    // ReportSettings, goes straight into the IED record. The inner attrs call is given the
    // ReportSettings element, so an error names that element and its line.
    if (k == "Services") {
      return children(c, [&](std::string_view s, Node sc) -> Status {
        if (s == "ReportSettings") return attrs<IED>(sc, r, {{"owner", &IED::reportOwner}});
        return {};
      });
    }
    return {};
  });
}

Status Decoder::readAccessPoint(Node n, AccessPoint& r) const {
  if (auto st = attrs<AccessPoint>(n, r, {{"name", &AccessPoint::name}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    // Whether this slot is filled tells the build if the access point has a Server, which decides
    // the access point it picks when none is named.
    if (k == "Server") return intoOptional(c, r.server, OSTREL_SCL_READER(readServer));
    return {};
  });
}

Status Decoder::readServer(Node n, Server& r) const {
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "LDevice") return append(c, r.lDevices, OSTREL_SCL_READER(readLDevice));
    return {};
  });
}

Status Decoder::readLDevice(Node n, LDevice& r) const {
  if (auto st = attrs<LDevice>(n, r, {{"inst", &LDevice::inst}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    // LN0 and LN share one reader and one record type; only the place differs. A second LN0 in the
    // same device is merged into the first, whereas each LN gets a record of its own.
    if (k == "LN0") return intoOptional(c, r.ln0, OSTREL_SCL_READER(readLN));
    if (k == "LN") return append(c, r.lns, OSTREL_SCL_READER(readLN));
    return {};
  });
}

Status Decoder::readLN(Node n, LN& r) const {
  // The line is copied into the record because the pugixml tree is gone once decode returns, and
  // errors found later by the build still have to name the place in the file. For a repeated LN0
  // the last one's line stays.
  r.line = lineOf(n);
  if (auto st = attrs<LN>(n, r,
                          {{"lnClass", &LN::lnClass},
                           {"inst", &LN::inst},
                           {"lnType", &LN::lnType},
                           {"prefix", &LN::prefix}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "DOI") return append(c, r.dois, OSTREL_SCL_READER(readDOI));
    if (k == "DataSet") return append(c, r.dataSets, OSTREL_SCL_READER(readDataSet));
    if (k == "ReportControl") return append(c, r.reportControls, OSTREL_SCL_READER(readReportControl));
    if (k == "GSEControl") {
      // Only attributes are taken from this element, so the new record is filled by one attrs call
      // without a reader. Its child elements, if any, are not visited.
      return attrs<GSEControl>(c, r.gseControls.emplace_back(),
                               {{"name", &GSEControl::name},
                                {"desc", &GSEControl::desc},
                                {"appID", &GSEControl::appID},
                                {"datSet", &GSEControl::datSet},
                                {"confRev", &GSEControl::confRev},
                                {"type", &GSEControl::type}});
    }
    if (k == "SampledValueControl") {
      return attrs<SampledValueControl>(c, r.sampledValueControls.emplace_back(),
                                        {{"name", &SampledValueControl::name},
                                         {"smvID", &SampledValueControl::smvID},
                                         {"datSet", &SampledValueControl::datSet},
                                         {"confRev", &SampledValueControl::confRev},
                                         {"smpRate", &SampledValueControl::smpRate},
                                         {"nofASDU", &SampledValueControl::nofASDU},
                                         {"multicast", &SampledValueControl::multicast}});
    }
    if (k == "LogControl") return append(c, r.logControls, OSTREL_SCL_READER(readLogControl));
    if (k == "SettingControl") {
      // The slot is filled by hand because the record is read by attrs rather than by a reader. It
      // is created only once, so a repeated element overwrites just the attributes it carries.
      if (!r.settingControl) r.settingControl.emplace();
      return attrs<SettingControl>(c, *r.settingControl,
                                   {{"numOfSGs", &SettingControl::numOfSGs}, {"actSG", &SettingControl::actSG}});
    }
    if (k == "Inputs") return intoOptional(c, r.inputs, OSTREL_SCL_READER(readInputs));
    return {};
  });
}

Status Decoder::readDOI(Node n, DOI& r) const {
  if (auto st = attrs<DOI>(n, r, {{"name", &DOI::name}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "DAI") return append(c, r.dais, OSTREL_SCL_READER(readDAI));
    // append cannot be used here because its reader takes no depth. Counting starts at 1 for an
    // SDI directly inside a DOI.
    if (k == "SDI") return readSDI(c, r.sdis.emplace_back(), 1);
    return {};
  });
}

Status Decoder::readSDI(Node n, SDI& r, int depth) const {
  // Depths from 1 up to and including MaxSDIDepth are accepted. Each level costs several stack
  // frames here, and destroying the nested records recurses too, so without the limit a deeply
  // nested file could exhaust the stack. The test comes before anything else is read from the
  // element.
  if (depth > MaxSDIDepth) {
    return Fail(Errorf("line {}: SDI nested more than {} levels deep", lineOf(n), MaxSDIDepth));
  }
  if (auto st = attrs<SDI>(n, r, {{"name", &SDI::name}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "DAI") return append(c, r.dais, OSTREL_SCL_READER(readDAI));
    if (k == "SDI") return readSDI(c, r.sdis.emplace_back(), depth + 1);
    return {};
  });
}

Status Decoder::readDAI(Node n, DAI& r) const {
  if (auto st = attrs<DAI>(n, r, {{"name", &DAI::name}, {"valKind", &DAI::valKind}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    // Several Val elements may appear, told apart by their sGroup attribute. All are kept in
    // document order, and none is chosen here.
    if (k == "Val") return append(c, r.vals, OSTREL_SCL_READER(readVal));
    return {};
  });
}

Status Decoder::readVal(Node n, Val& r) const {
  // The value remains text, with its white space and with references expanded. A DAI does not
  // state its type, which comes from the templates, so conversion has to wait for the build.
  if (auto st = textOf(n, r.value); !st) return st;
  return attrs<Val>(n, r, {{"sGroup", &Val::sGroup}});
}

Status Decoder::readDataSet(Node n, DataSet& r) const {
  if (auto st = attrs<DataSet>(n, r, {{"name", &DataSet::name}, {"desc", &DataSet::desc}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k != "FCDA") return {};
    // The order of the FCDA elements in the file is kept in the list. Missing attributes keep the
    // record's defaults, and nothing is looked up here, so an entry that names nothing real does
    // not fail the parse.
    return attrs<FCDA>(c, r.fcdas.emplace_back(),
                       {{"ldInst", &FCDA::ldInst},
                        {"prefix", &FCDA::prefix},
                        {"lnClass", &FCDA::lnClass},
                        {"lnInst", &FCDA::lnInst},
                        {"doName", &FCDA::doName},
                        {"daName", &FCDA::daName},
                        {"fc", &FCDA::fc}});
  });
}

Status Decoder::readReportControl(Node n, ReportControl& r) const {
  if (auto st = attrs<ReportControl>(n, r,
                                     {{"name", &ReportControl::name},
                                      {"desc", &ReportControl::desc},
                                      {"rptID", &ReportControl::rptID},
                                      {"datSet", &ReportControl::datSet},
                                      {"confRev", &ReportControl::confRev},
                                      {"buffered", &ReportControl::buffered},
                                      {"bufTime", &ReportControl::bufTime},
                                      {"intgPd", &ReportControl::intgPd}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    // Empty slots for the three child elements record that the element was absent, which a later
    // step can tell apart from an element that is present with all its options off.
    if (k == "TrgOps") return intoOptional(c, r.trgOps, OSTREL_SCL_READER(readTrgOps));
    if (k == "OptFields") {
      if (!r.optFields) r.optFields.emplace();
      return attrs<OptFields>(c, *r.optFields,
                              {{"seqNum", &OptFields::seqNum},
                               {"timeStamp", &OptFields::timeStamp},
                               {"dataSet", &OptFields::dataSet},
                               {"reasonCode", &OptFields::reasonCode},
                               {"dataRef", &OptFields::dataRef},
                               {"entryID", &OptFields::entryID},
                               {"configRef", &OptFields::configRef},
                               {"bufOvfl", &OptFields::bufOvfl},
                               {"segmentation", &OptFields::segmentation}});
    }
    if (k == "RptEnabled") {
      if (!r.rptEnab) r.rptEnab.emplace();
      return attrs<RptEnabled>(c, *r.rptEnab, {{"max", &RptEnabled::max}});
    }
    return {};
  });
}

Status Decoder::readTrgOps(Node n, TrgOps& r) const {
  // Used for both report and log controls. An option not written keeps the default of the record,
  // or the earlier value when the element is repeated.
  return attrs<TrgOps>(n, r,
                       {{"dchg", &TrgOps::dchg},
                        {"qchg", &TrgOps::qchg},
                        {"dupd", &TrgOps::dupd},
                        {"period", &TrgOps::period},
                        {"gi", &TrgOps::gi}});
}

Status Decoder::readLogControl(Node n, LogControl& r) const {
  if (auto st = attrs<LogControl>(n, r,
                                  {{"name", &LogControl::name},
                                   {"datSet", &LogControl::datSet},
                                   {"logName", &LogControl::logName},
                                   {"logEna", &LogControl::logEna},
                                   {"intgPd", &LogControl::intgPd}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "TrgOps") return intoOptional(c, r.trgOps, OSTREL_SCL_READER(readTrgOps));
    return {};
  });
}

Status Decoder::readInputs(Node n, Inputs& r) const {
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k != "ExtRef") return {};
    // The entries of repeated Inputs elements gather in one list, since readLN merges Inputs into
    // a single slot.
    return attrs<ExtRef>(c, r.extRefs.emplace_back(),
                         {{"iedName", &ExtRef::iedName},
                          {"ldInst", &ExtRef::ldInst},
                          {"prefix", &ExtRef::prefix},
                          {"lnClass", &ExtRef::lnClass},
                          {"lnInst", &ExtRef::lnInst},
                          {"doName", &ExtRef::doName},
                          {"daName", &ExtRef::daName},
                          {"intAddr", &ExtRef::intAddr},
                          {"serviceType", &ExtRef::serviceType},
                          {"srcLDInst", &ExtRef::srcLDInst},
                          {"srcPrefix", &ExtRef::srcPrefix},
                          {"srcLNClass", &ExtRef::srcLNClass},
                          {"srcLNInst", &ExtRef::srcLNInst},
                          {"srcCBName", &ExtRef::srcCBName}});
  });
}

// ---- Data type templates -----------------------------------------------------

Status Decoder::readTemplates(Node n, DataTypeTemplates& r) const {
  // The four kinds of template are only collected. References between them by id are not followed
  // here, so a type may be used before it is defined, and a missing one does not fail the parse.
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "LNodeType") return append(c, r.lNodeTypes, OSTREL_SCL_READER(readLNodeType));
    if (k == "DOType") return append(c, r.doTypes, OSTREL_SCL_READER(readDOType));
    if (k == "DAType") return append(c, r.daTypes, OSTREL_SCL_READER(readDAType));
    if (k == "EnumType") return append(c, r.enumTypes, OSTREL_SCL_READER(readEnumType));
    return {};
  });
}

Status Decoder::readLNodeType(Node n, LNodeType& r) const {
  if (auto st = attrs<LNodeType>(n, r, {{"id", &LNodeType::id}, {"lnClass", &LNodeType::lnClass}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k != "DO") return {};
    return attrs<DO>(c, r.dos.emplace_back(), {{"name", &DO::name}, {"type", &DO::type}, {"transient", &DO::transient}});
  });
}

Status Decoder::readDOType(Node n, DOType& r) const {
  if (auto st = attrs<DOType>(n, r, {{"id", &DOType::id}, {"cdc", &DOType::cdc}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    // DA and SDO elements go to separate lists. Each list keeps document order, but how the two
    // kinds were interleaved in the file is lost.
    if (k == "DA") return append(c, r.das, OSTREL_SCL_READER(readDA));
    if (k == "SDO") return attrs<SDO>(c, r.sdos.emplace_back(), {{"name", &SDO::name}, {"type", &SDO::type}});
    return {};
  });
}

Status Decoder::readDA(Node n, DA& r) const {
  // The values are stored as given. The limit MaxCount on array sizes belongs to the build, so a
  // count above it does not fail here.
  if (auto st = attrs<DA>(n, r,
                          {{"name", &DA::name},
                           {"fc", &DA::fc},
                           {"bType", &DA::bType},
                           {"type", &DA::type},
                           {"count", &DA::count},
                           {"valKind", &DA::valKind},
                           {"dchg", &DA::dchg},
                           {"qchg", &DA::qchg},
                           {"dupd", &DA::dupd}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "Val") return append(c, r.vals, OSTREL_SCL_READER(readVal));
    return {};
  });
}

Status Decoder::readDAType(Node n, DAType& r) const {
  if (auto st = attrs<DAType>(n, r, {{"id", &DAType::id}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k == "BDA") return append(c, r.bdas, OSTREL_SCL_READER(readBDA));
    return {};
  });
}

Status Decoder::readBDA(Node n, BDA& r) const {
  if (auto st = attrs<BDA>(n, r,
                           {{"name", &BDA::name},
                            {"bType", &BDA::bType},
                            {"type", &BDA::type},
                            {"count", &BDA::count},
                            {"valKind", &BDA::valKind}});
      !st) {
    return st;
  }
  return children(n, [&](std::string_view k, Node c) -> Status {
    // As with DA, Val elements here are the template's initial values; the build sets them before
    // the instance values from DAI elements.
    if (k == "Val") return append(c, r.vals, OSTREL_SCL_READER(readVal));
    return {};
  });
}

Status Decoder::readEnumType(Node n, EnumType& r) const {
  if (auto st = attrs<EnumType>(n, r, {{"id", &EnumType::id}}); !st) return st;
  return children(n, [&](std::string_view k, Node c) -> Status {
    if (k != "EnumVal") return {};
    // The name of an enumeration value is the element's text, kept with its white space, and its
    // number is the ord attribute. Neither is checked for duplicates.
    EnumVal& v = r.enumVals.emplace_back();
    if (auto st = textOf(c, v.name); !st) return st;
    return attrs<EnumVal>(c, v, {{"ord", &EnumVal::ord}});
  });
}

#undef OSTREL_SCL_READER

// ---- Whole document ----------------------------------------------------------

std::string_view syntaxText(pugi::xml_parse_status s) {
  // Turns pugixml's status into the wording used in messages. It is called only after a failed
  // parse, so the success status has no case; statuses not listed get the general text of the
  // default.
  switch (s) {
    case pugi::status_out_of_memory: return "out of memory";
    case pugi::status_unrecognized_tag: return "unrecognised markup";
    case pugi::status_bad_pi: return "bad XML declaration or processing instruction";
    case pugi::status_bad_comment: return "bad comment";
    case pugi::status_bad_cdata: return "bad CDATA section";
    case pugi::status_bad_doctype: return "bad document type declaration";
    case pugi::status_bad_pcdata: return "bad character data";
    case pugi::status_bad_start_element: return "bad start tag";
    case pugi::status_bad_attribute: return "bad attribute";
    case pugi::status_bad_end_element: return "bad end tag";
    case pugi::status_end_element_mismatch: return "end tag does not match start tag, or element not closed";
    case pugi::status_no_document_element: return "no root element";
    default: return "malformed document";
  }
}

// substr shortens the count to what s has, so a text shorter than p simply compares unequal and is
// not read past its end.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Decodes the document in buf, which pugixml parses in place (buf is
// changed).
Result<SCL> decode(std::string& buf) {
  // The steps depend on their order: byte order mark, line index, NUL check, parse, declared
  // encoding, UTF-8 check, root element, walk. The index must exist before the parse changes buf,
  // and later errors take their line numbers from it.
  std::string_view xml = buf;
  // Byte order marks of the encodings this reader refuses; UTF-32 LE first,
  // since it begins like UTF-16 LE.
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL octets in these patterns. Without it the first would shrink to the
  // UTF-16 LE mark, and the second would become empty and match any document.
  if (hasPrefix(xml, "\xFF\xFE\x00\x00"sv) || hasPrefix(xml, "\x00\x00\xFE\xFF"sv)) {
    return Fail(Error("UTF-32 byte order mark: the document must be UTF-8"));
  }
  if (hasPrefix(xml, "\xFE\xFF"sv) || hasPrefix(xml, "\xFF\xFE"sv)) {
    return Fail(Error("UTF-16 byte order mark: the document must be UTF-8"));
  }
  // Only the view moves; buf keeps the mark. Lines, columns and pugixml's offsets all count from
  // the first octet behind it.
  if (hasPrefix(xml, "\xEF\xBB\xBF"sv)) xml.remove_prefix(3);

  // Everything that needs the text as written is gathered before pugixml
  // rewrites it.
  const TextIndex index(xml);
  Decoder dec(index);
  // pugixml ends strings at NUL, so a NUL would silently cut the document.
  if (index.firstNUL != std::string_view::npos) {
    return Fail(Errorf("line {}: NUL character (the document must be UTF-8 text)", dec.lineAt(index.firstNUL)));
  }

  pugi::xml_document doc;
  // Keep white-space-only character data: text content is stored as written.
  // References are expanded by the walk (expandReferences), which, unlike
  // pugixml, refuses undefined entities.
  // The string's terminating NUL is handed over too: pugixml then sees a
  // terminated buffer, as it does when it copies one.
  char* text = buf.data() + (xml.data() - buf.data());
  // The nodes point into buf, so buf must stay alive and unchanged while doc is in use. Naming
  // UTF-8 keeps pugixml from guessing the encoding. From here on the octets seen through xml may
  // have changed, so only its size is still used.
  pugi::xml_parse_result res =
      doc.load_buffer_inplace(text, xml.size() + 1, detail::xmlParseOptions, pugi::encoding_utf8);
  if (!res) {
    // The offset is brought into the range from 0 to the text's size before it is turned into a
    // line and column; the buffer handed to pugixml was one octet longer than the text.
    size_t off = res.offset < 0 ? 0 : static_cast<size_t>(res.offset);
    if (off > xml.size()) off = xml.size();
    return Fail(Errorf("line {}, column {}: malformed XML: {}", dec.lineAt(off), index.columnAt(off),
                       syntaxText(res.status)));
  }

  // Declarations appear in the tree only because xmlParseOptions asks for them. Without an
  // encoding attribute the value is empty and is accepted, UTF-8 being XML's default. Case is
  // ignored, so "UTF-8" and "utf-8" both pass.
  for (Node c : doc.children()) {
    if (c.type() != pugi::node_declaration) continue;
    std::string_view enc = c.attribute("encoding").value();
    if (!enc.empty() && ToLower(enc) != "utf-8") {
      return Fail(Errorf("line {}: encoding {} declared: the document must be UTF-8", dec.lineOf(c), Quote(enc)));
    }
  }

  // The bad octet was found before the parse, but it is reported only now. A file that declares
  // another encoding thus gets the message about its declaration, which explains the cause better
  // than a single invalid octet would.
  if (index.firstBadUTF8 != std::string_view::npos) {
    return Fail(Errorf("line {}: invalid UTF-8", dec.lineAt(index.firstBadUTF8)));
  }

  // The root is compared by local name, so <scl:SCL> is accepted as well; the message prints the
  // name with its prefix.
  Node root = doc.document_element();
  if (localName(root.name()) != "SCL") {
    return Fail(Errorf("line {}: root element is <{}>, not <SCL>", dec.lineOf(root), root.name()));
  }
  // out is handed back only after the whole walk has succeeded, so callers do not see a partly
  // filled document.
  SCL out;
  if (auto st = dec.readSCL(root, out); !st) return Fail(st.error());
  return out;
}

// Lets a unique_ptr close the file on every way out of ParseFile. unique_ptr does not call its
// deleter for a null pointer, so a failed fopen closes nothing.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Takes the error number as an argument, so the caller can save errno before other calls change
// it.
std::string osError(int err) { return std::system_category().message(err); }

}  // namespace

namespace detail {
// Escapes are turned off because expandReferences handles them; with both active, &amp;lt; would
// be expanded twice and end as "<". decode needs the declaration node for its encoding check, and
// textOf needs text made up of white space alone. Normalising line ends stays on from the
// defaults, one reason why TextIndex must be built before the parse.
const unsigned xmlParseOptions =
    (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_declaration | pugi::parse_ws_pcdata;
}  // namespace detail

Result<SCL> Parse(std::string_view xml, std::string_view pathForMessages) {
  // decode changes its buffer, so the caller's text is copied first and stays untouched. The path
  // is used only in the error message and is not opened.
  std::string buf(xml);
  auto doc = decode(buf);
  if (!doc) return Fail(Wrapf(doc.error(), "scl: parse {}", pathForMessages));
  return doc;
}

Result<SCL> ParseFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    // errno is saved at once, because building the message may allocate or make other calls that
    // change it.
    int err = errno;
    return Fail(Error::Wrap("scl", Errorf("open {}: {}", path, osError(err))));
  }
  // One read of the size the file has now, then whatever it grew by.
  std::string data;
  struct stat st {};
  // The size comes from the open file, not from its path, so it belongs to the file being read.
  // Pipes, and files that report size 0, skip this step and are read by the loop below.
  if (fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.resize(static_cast<size_t>(st.st_size));
    // If the file has become shorter since its size was taken, the second resize drops the unread
    // tail, which would otherwise remain as NUL octets and be refused by decode.
    data.resize(std::fread(data.data(), 1, data.size(), f.get()));
  }
  char buf[1 << 16];
  // Reading exactly the expected size does not yet set the end-of-file flag. For a 100-octet file
  // the first read gives 100, then one pass here gets 0 octets, sets the flag and ends the loop.
  // After a short first read a flag is already set and the loop is skipped.
  while (!std::ferror(f.get()) && !std::feof(f.get())) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
  }
  // One test covers both the first read and the loop, since the error flag stays set. Text already
  // read is dropped, so a partly read file is not parsed.
  if (std::ferror(f.get())) {
    int err = errno;
    return Fail(Error::Wrap("scl", Errorf("read {}: {}", path, osError(err))));
  }
  // Closes the file before the parse, so that the handle is not held while a large document is
  // decoded.
  f.reset();
  // The text is ours: parse it in place, without another copy.
  auto doc = decode(data);
  // decode's errors name the line but not the file; the path is added here, in the same form that
  // Parse uses.
  if (!doc) return Fail(Wrapf(doc.error(), "scl: parse {}", path));
  return doc;
}

}  // namespace ostrel::scl
