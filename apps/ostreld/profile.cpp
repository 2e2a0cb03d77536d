/*
 * Reads simulation profiles from a JSON file, binds them to attributes of the served models and
 * computes the values written to those attributes over time. simProfiles::Load parses and checks
 * the entries, and Bind walks the models and returns one list of driven attributes per model. A
 * profileRunner then takes such a list, and its Apply writes the values due now into a
 * transaction. Entries are immutable and shared with the attributes bound to them, while the state
 * of a random walk is kept per attribute. The checks made while parsing (positive spans, non-empty
 * value lists, min not above max) are what At and Apply rely on when they divide, index and clamp.
 */
#include "ostreld/profile.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "model/control.hpp"
#include "ostreld/simulator.hpp"

namespace ostreld {

namespace {

using namespace ostrel;
using json = nlohmann::json;
using model::FC;

// Files larger than this are not read: a profile file or a replayed CSV is
// small.
constexpr std::uintmax_t kMaxFile = 64u << 20;

// The size is checked before anything is read, so an oversized file costs no memory, and a missing
// file fails here with the system's message.
Result<std::string> readFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(Errorf("{}: {}", Quote(path.string()), ec.message()));
  if (size > kMaxFile) return Fail(Errorf("{}: larger than {} bytes", Quote(path.string()), kMaxFile));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The test is on in, not on text: inserting an empty file sets the fail bit of text alone, so an
  // empty file is returned as an empty string, whereas one that could not be opened is an error.
  if (!in) return Fail(Errorf("{}: cannot read", Quote(path.string())));
  return text.str();
}

const char* kindNames = "constant, sine, ramp, walk, steps, csv";

// The fields of one entry, each taken once; what is left unread at the end
// is an unknown field.
class fields {
 public:
  // Keeps a reference, so the JSON entry has to outlive this object and the pointers that Raw
  // returns.
  explicit fields(const json& e) : e_(e) {}

  bool Has(const char* name) const { return e_.contains(name); }

  Result<double> Number(const char* name) {
    const json* v = take(name);
    if (v == nullptr) return Fail(Errorf("missing {}", Quote(name)));
    return number(*v, name);
  }
  // The default stands in for an absent field only; one that is present with the wrong type is
  // still an error.
  Result<double> Number(const char* name, double def) { return Has(name) ? Number(name) : def; }

  // A positive duration: a number of seconds or a text such as "500ms".
  Result<Duration> Span(const char* name) {
    const json* v = take(name);
    if (v == nullptr) return Fail(Errorf("missing {}", Quote(name)));
    Duration d{};
    if (v->is_number()) {
      const double s = v->get<double>();
      // The upper bound is tested on the double, before the cast to Duration could overflow.
      if (!(s > 0 && s < 1e9)) return Fail(Errorf("{} must be a positive number of seconds", Quote(name)));
      d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
    } else if (v->is_string()) {
      auto p = ParseDuration(v->get<std::string>());
      if (!p) return Fail(Wrapf(p.error(), "{}", Quote(name)));
      d = *p;
    } else {
      return Fail(Errorf("{} must be a number of seconds or a duration such as \"500ms\"", Quote(name)));
    }
    // Needed after the cast as well: a number above 0 can be so small that it truncates to zero
    // ticks, and At divides by these spans.
    if (d <= Duration::zero()) return Fail(Errorf("{} must be positive", Quote(name)));
    return d;
  }

  Result<std::string> Text(const char* name) {
    const json* v = take(name);
    if (v == nullptr) return Fail(Errorf("missing {}", Quote(name)));
    if (!v->is_string()) return Fail(Errorf("{} must be a string", Quote(name)));
    return v->get<std::string>();
  }

  // The values of a steps profile: numbers or booleans, at least one.
  Result<std::vector<double>> Numbers(const char* name) {
    const json* v = take(name);
    if (v == nullptr) return Fail(Errorf("missing {}", Quote(name)));
    if (!v->is_array() || v->empty()) return Fail(Errorf("{} must be a non-empty array", Quote(name)));
    std::vector<double> out;
    for (const auto& x : *v) {
      auto n = number(x, name);
      if (!n) return Fail(n.error());
      out.push_back(*n);
    }
    return out;
  }

  const json* Raw(const char* name) { return take(name); }

  // To be called after the fields of the entry's kind have been read. A field that belongs to
  // another kind is reported too, such as a period in a constant entry.
  Status NoneLeft() const {
    for (const auto& [key, _] : e_.items()) {
      if (!taken_.contains(key)) return Fail(Errorf("unknown field {}", Quote(key)));
    }
    return {};
  }

 private:
  const json* take(const char* name) {
    // Recorded before the lookup; a name that is absent from the entry does no harm, as NoneLeft
    // goes through the entry's own keys.
    taken_.insert(name);
    auto it = e_.find(name);
    return it == e_.end() ? nullptr : &*it;
  }
  static Result<double> number(const json& v, const char* name) {
    // Booleans count as 1 and 0 wherever a number is read, so a constant for a boolean attribute
    // can be written as true.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (!v.is_number()) return Fail(Errorf("{} must be a number", Quote(name)));
    return v.get<double>();
  }

  const json& e_;
  std::set<std::string, std::less<>> taken_;
};

// Strips blanks and a trailing carriage return first, then one pair of quotes; blanks inside the
// quotes stay. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Splits at every comma, quoted or not. There is always at least one cell: a line without a comma
// is one cell, and "1,,3" gives an empty one in the middle.
std::vector<std::string_view> cells(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = line.find(',');
    out.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

std::optional<double> cellNumber(std::string_view s) {
  if (s == "true") return 1.0;
  if (s == "false") return 0.0;
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // The whole cell must be the number, so "12kV" is refused. from_chars also accepts "inf" and
  // "nan", which the finite check turns away before they could reach a model.
  if (ec != std::errc() || p != end || s.empty() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The cells of one column of a CSV file. A column named by its header
// needs the header line; with a column number (from 0), a first line whose
// cell there is no number is a header and is skipped.
Result<std::vector<double>> readColumn(const std::filesystem::path& file, const json& column) {
  auto text = readFile(file);
  if (!text) return Fail(text.error());
  // Views into text, which therefore has to live until the values are converted.
  std::vector<std::string_view> lines;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Trimming before the test also drops lines that hold only a carriage return, such as a blank
    // line at the end of a file with CRLF endings.
    if (!trim(line).empty()) lines.push_back(line);
  }
  const std::string name = Quote(file.string());
  size_t index = 0;
  size_t first = 0;
  if (column.is_string()) {
    if (lines.empty()) return Fail(Errorf("{} has no header line", name));
    const auto head = cells(lines[0]);
    auto it = std::ranges::find(head, column.get<std::string>());
    if (it == head.end()) return Fail(Errorf("{} has no column {}", name, Quote(column.get<std::string>())));
    index = static_cast<size_t>(it - head.begin());
    first = 1;
  } else if (column.is_number_unsigned()) {
    index = column.get<size_t>();
    if (!lines.empty()) {
      const auto head = cells(lines[0]);
      // With column 1, a first line "time,load" is a header because "load" is no number, while
      // "0,1.5" is already data. A first line too short for the column is kept and fails in the
      // loop below.
      if (index < head.size() && !cellNumber(head[index])) first = 1;
    }
  } else {
    return Fail(Errorf("\"column\" must be a header name or a column number from 0"));
  }
  std::vector<double> out;
  for (size_t i = first; i < lines.size(); ++i) {
    const auto row = cells(lines[i]);
    if (index >= row.size()) return Fail(Errorf("{} line {}: no column {}", name, i + 1, index));
    auto v = cellNumber(row[index]);
    if (!v) return Fail(Errorf("{} line {}: {} is not a number", name, i + 1, Quote(row[index])));
    out.push_back(*v);
  }
  // An empty list is refused because At takes an index modulo the number of values.
  if (out.empty()) return Fail(Errorf("{} has no values", name));
  return out;
}

// One entry of the file; dir is the file's directory.
Result<profile> parseEntry(const json& e, const std::filesystem::path& dir) {
  profile p;
  fields f(e);
  auto ref = f.Text("ref");
  if (!ref) return Fail(ref.error());
  p.ref = *ref;
  // One of these characters is enough to make the reference a pattern for fnmatch; otherwise it
  // has to equal an attribute's path exactly.
  p.pattern = p.ref.find_first_of("*?[") != std::string::npos;
  auto kind = f.Text("kind");
  if (!kind) return Fail(kind.error());
  // Stores a result in its field, or passes its error on and leaves the field untouched. The
  // branches below chain these calls on st, so reading stops at the first error and that one is
  // reported.
  auto check = [](auto r, auto& into) -> Status {
    if (!r) return Fail(r.error());
    into = *r;
    return {};
  };
  Status st;
  if (*kind == "constant") {
    p.kind = profile::Kind::Constant;
    st = check(f.Number("value"), p.value);
  } else if (*kind == "sine") {
    p.kind = profile::Kind::Sine;
    if (st = check(f.Number("amplitude"), p.amplitude); st) st = check(f.Span("period"), p.period);
    if (st) st = check(f.Number("offset", 0), p.offset);
  } else if (*kind == "ramp") {
    p.kind = profile::Kind::Ramp;
    if (st = check(f.Number("from"), p.from); st) st = check(f.Number("to"), p.to);
    if (st) st = check(f.Span("period"), p.period);
    if (st && f.Has("mode")) {
      std::string mode;
      if (st = check(f.Text("mode"), mode); st && mode != "wrap" && mode != "bounce") {
        st = Fail(Errorf("\"mode\" is \"wrap\" or \"bounce\", not {}", Quote(mode)));
      }
      // mode is empty when its text could not be read, but st then holds the error and p is not
      // returned. Without the field, bounce keeps its default.
      p.bounce = mode == "bounce";
    }
  } else if (*kind == "walk") {
    p.kind = profile::Kind::Walk;
    if (st = check(f.Number("step"), p.step); st) st = check(f.Number("min"), p.min);
    if (st) st = check(f.Number("max"), p.max);
    if (st && !(p.min <= p.max)) st = Fail(Errorf("\"min\" is above \"max\""));
    if (st && p.step < 0) st = Fail(Errorf("\"step\" is negative"));
    // Without a start the walk begins midway: min 10 and max 20 give 15. The default needs both
    // bounds, so it is read after them.
    if (st) st = check(f.Number("start", (p.min + p.max) / 2), p.start);
    if (st && (p.start < p.min || p.start > p.max)) st = Fail(Errorf("\"start\" is outside min and max"));
    if (st && f.Has("seed")) {
      const json* s = f.Raw("seed");
      if (!s->is_number_unsigned()) st = Fail(Errorf("\"seed\" must be an unsigned integer"));
      else p.seed = s->get<uint64_t>();
    }
  } else if (*kind == "steps") {
    p.kind = profile::Kind::Steps;
    if (st = check(f.Numbers("values"), p.values); st) st = check(f.Span("dwell"), p.dwell);
  } else if (*kind == "csv") {
    p.kind = profile::Kind::CSV;
    std::string file;
    st = check(f.Text("file"), file);
    const json* column = st ? f.Raw("column") : nullptr;
    if (st && column == nullptr) st = Fail(Errorf("missing \"column\""));
    // The interval goes into dwell, so that At treats rows of a CSV file just like the values of a
    // steps profile.
    if (st) st = check(f.Span("interval"), p.dwell);
    // The file is read last, when the other fields of the entry are known to be good. A relative
    // name is taken from the profile file's directory; an absolute one replaces dir.
    if (st) st = check(readColumn(dir / file, *column), p.values);
  } else {
    return Fail(Errorf("unknown kind {} (one of {})", Quote(*kind), kindNames));
  }
  if (!st) return Fail(st.error());
  // Comes after the kind's own checks, so a missing or bad field is reported ahead of an unknown
  // one.
  if (auto left = f.NoneLeft(); !left) return Fail(left.error());
  return p;
}

// The type a profile's numbers are converted to, for an attribute that can
// take them: a number, a boolean or a double point.
bool numericTarget(const model::DataAttribute& a, drivenAttr& d) {
  using ostrel::mms::Type;
  d.kind = a.kind;
  // Arrays take no number, whatever the type of their elements.
  if (a.count != 0) return false;
  // Of the bit strings only a double point can be driven; others, quality among them, are refused.
  if (a.kind == Type::BitString) {
    d.dbpos = a.bType == "Dbpos";
    return d.dbpos;
  }
  if (a.kind == Type::Float32 || a.kind == Type::Float64 || a.kind == Type::Boolean) return true;
  struct range {
    std::string_view bType;
    double lo, hi;
  };
  // The upper bound of INT64 has no exact double and becomes 2^63, one above the largest value;
  // Apply handles that case before it casts.
  static constexpr range ranges[] = {
      {"INT8", -128, 127},
      {"Enum", -128, 127},
      {"INT16", -32768, 32767},
      {"INT32", -2147483648.0, 2147483647.0},
      {"INT64", -9223372036854775808.0, 9223372036854775807.0},
      {"INT8U", 0, 255},
      {"INT16U", 0, 65535},
      {"INT32U", 0, 4294967295.0},
  };
  if (a.kind != Type::Integer && a.kind != Type::Unsigned) return false;
  // Bounds for a bType that the table does not list: 32 bits, signed or unsigned by kind.
  d.lo = a.kind == Type::Integer ? -2147483648.0 : 0;
  d.hi = a.kind == Type::Integer ? 2147483647.0 : 4294967295.0;
  for (const auto& r : ranges) {
    if (r.bType == a.bType) {
      d.lo = r.lo;
      d.hi = r.hi;
    }
  }
  return true;
}

// The next number of a splitmix64 generator whose state is x.
uint64_t splitmix64(uint64_t& x) {
  // Advances the caller's state in place, so successive calls on the same x give successive
  // numbers.
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The 64-bit FNV-1a hash. Bind uses it to turn a reference into a part of the generator's starting
// state, so a change here changes the walks that a given seed produces.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Walks one model's basic attributes and binds those the entries name.
class binder {
 public:
  binder(const std::vector<std::shared_ptr<const profile>>& entries, std::vector<size_t>& hits,
         std::vector<drivenAttr>& out)
      : entries_(entries), hits_(hits), out_(out) {}

  // One path buffer is extended and cut back during the whole walk. Up to here it reads like
  // LD0/MMXU1.TotW. The first error ends the walk.
  Status Model(const model::Model& m) {
    std::string path;
    for (const auto& ld : m.devices) {
      for (const auto& ln : ld->nodes) {
        for (const auto& obj : ln->objects) {
          path = ld->name + "/" + ln->name + "." + obj->name;
          if (auto st = object(path, *obj); !st) return st;
        }
      }
    }
    return {};
  }

 private:
  // Runs fn with path extended by the component name, then takes it off.
  template <class F>
  static Status within(std::string& path, std::string_view name, F fn) {
    const size_t len = path.size();
    path += '.';
    path += name;
    Status st = fn();
    // Cut back on failure too, so the caller finds path as it was.
    path.resize(len);
    return st;
  }

  Status object(std::string& path, const model::DataObject& obj) {
    // The recursion for a nested object comes through here again, so objLen always ends at the
    // innermost data object. In LD0/MMXU1.A.phsA.cVal.mag.f it covers LD0/MMXU1.A.phsA, and q is
    // looked up there.
    const size_t objLen = path.size();
    for (const auto& a : obj.attributes) {
      if (auto st = within(path, a.name, [&] { return attribute(path, objLen, obj, a); }); !st) return st;
    }
    for (const auto& sub : obj.objects) {
      if (auto st = within(path, sub->name, [&] { return object(path, *sub); }); !st) return st;
    }
    return {};
  }

  // path is the attribute's reference, its first objLen characters that of
  // obj, the data object it belongs to.
  Status attribute(std::string& path, size_t objLen, const model::DataObject& obj, const model::DataAttribute& a) {
    if (a.count != 0) return {};  // an array: its elements are not addressed one by one
    if (!a.children.empty()) {
      // Components keep the objLen and obj of the enclosing data object, since a structure such as
      // cVal has no q and t of its own to look for.
      for (const auto& c : a.children) {
        if (auto st = within(path, c.name, [&] { return attribute(path, objLen, obj, c); }); !st) return st;
      }
      return {};
    }
    drivenAttr d;
    const bool numeric = numericTarget(a, d);
    // Patterns take status and measured values only, and leave alone the
    // objects that clients control; a reference may name any attribute,
    // but only one that can take a number.
    const bool process = (a.fc == FC::ST || a.fc == FC::MX) && !Controlled(obj);
    std::optional<size_t> first;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const profile& p = *entries_[i];
      if (p.pattern ? !(numeric && process && fnmatch(p.ref.c_str(), path.c_str(), 0) == 0) : p.ref != path) continue;
      // Reached only by an exact reference, because a pattern has already passed over attributes
      // that take no number.
      if (!numeric) {
        return Fail(Errorf("entry {} {}: an attribute of type {} takes no number", i + 1, Quote(p.ref),
                           a.bType.empty() ? ostrel::mms::String(a.kind) : a.bType));
      }
      // Every matching entry is counted, but the first in the file drives the attribute. An entry
      // whose attributes are all taken by earlier ones is thus not reported as matching nothing.
      ++hits_[i];
      if (!first) first = i;
    }
    if (!first) return {};
    d.value = model::ObjectReference(path);
    d.fc = a.fc;
    // The q and t of the attribute's data object, under the same FC.
    auto beside = [&](std::string_view name) {
      const model::DataAttribute* x = obj.Attribute(name);
      // A q or t that is missing or has another FC gives an empty reference, which Apply takes as
      // nothing to update.
      if (x == nullptr || x->fc != a.fc) return model::ObjectReference();
      std::string r = path.substr(0, objLen);
      r += '.';
      r += name;
      return model::ObjectReference(std::move(r));
    };
    d.qRef = beside("q");
    d.tRef = beside("t");
    d.how = entries_[*first];
    out_.push_back(std::move(d));
    return {};
  }

  const std::vector<std::shared_ptr<const profile>>& entries_;
  std::vector<size_t>& hits_;
  std::vector<drivenAttr>& out_;
};

}  // namespace

// Depends on elapsed alone, so calls may come at uneven intervals without drift. Time before the
// origin counts as zero. The spans must be positive and values non-empty, as parseEntry ensures.
double profile::At(Duration elapsed) const {
  if (elapsed < Duration::zero()) elapsed = Duration::zero();
  switch (kind) {
    case Kind::Constant:
      return value;
    case Kind::Sine: {
      // The remainder is taken on integer ticks before the conversion, which keeps the phase exact
      // however long the run. With a period of 10 s, 12.5 s is 0.25 of a turn and gives offset
      // plus amplitude.
      const double turn = static_cast<double>(elapsed.count() % period.count()) / static_cast<double>(period.count());
      return offset + amplitude * std::sin(2 * std::numbers::pi * turn);
    }
    case Kind::Ramp: {
      const int64_t n = elapsed.count() / period.count();
      double frac = static_cast<double>(elapsed.count() % period.count()) / static_cast<double>(period.count());
      // Odd periods run backwards. From 0 to 100 with a period of 10 s, 12 s is n = 1 and frac =
      // 0.2: bouncing gives 80, wrapping 20.
      if (bounce && n % 2 == 1) frac = 1 - frac;
      return from + (to - from) * frac;
    }
    case Kind::Steps:
    case Kind::CSV:
      // Values 1, 2, 3 with a dwell of 2 s: at 7 s the index is 3 modulo 3, so the list starts
      // over with 1.
      return values[static_cast<size_t>(elapsed.count() / dwell.count()) % values.size()];
    case Kind::Walk:
      // A walk depends on its previous value, which Apply keeps per attribute; only its start can
      // be given here.
      break;
  }
  return start;
}

Result<simProfiles> simProfiles::Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return Fail(text.error());
  json doc;
  try {
    doc = json::parse(*text);
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...": the part after the tag.
    std::string_view what(e.what());
    if (const size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    return Fail(Errorf("{}: {}", Quote(path), what));
  }
  const auto list = doc.is_object() ? doc.find("profiles") : doc.end();
  // Comparing the size with 1 refuses other top-level fields, so a misspelt or stray one is not
  // silently ignored.
  if (!doc.is_object() || list == doc.end() || !list->is_array() || doc.size() != 1) {
    return Fail(Errorf("{}: want an object with one field, \"profiles\", an array of entries", Quote(path)));
  }
  simProfiles out;
  out.path_ = path;
  // Empty for a bare file name; the CSV files are then looked for in the working directory.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (size_t i = 0; i < list->size(); ++i) {
    const json& e = (*list)[i];
    if (!e.is_object()) return Fail(Errorf("{}: entry {}: not an object", Quote(path), i + 1));
    auto p = parseEntry(e, dir);
    if (!p) {
      const auto ref = e.find("ref");
      if (ref == e.end() || !ref->is_string()) {
        return Fail(Errorf("{}: entry {}: {}", Quote(path), i + 1, p.error().Text()));
      }
      return Fail(Errorf("{}: entry {} {}: {}", Quote(path), i + 1, Quote(ref->get<std::string>()), p.error().Text()));
    }
    // Held by shared pointers so that bound attributes keep their entry alive independently of
    // this object. The order in the file is kept, since it decides which entry wins in Bind.
    out.entries_.push_back(std::make_shared<const profile>(std::move(*p)));
  }
  return out;
}

// The result is parallel to models. hits is shared by all of them, so an entry needs a match in at
// least one model, not in each.
Result<std::vector<std::vector<drivenAttr>>> simProfiles::Bind(std::span<const model::Model* const> models) const {
  std::vector<size_t> hits(entries_.size());
  std::vector<std::vector<drivenAttr>> out(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    binder b(entries_, hits, out[i]);
    if (auto st = b.Model(*models[i]); !st) return Fail(Wrapf(st.error(), "{}", Quote(path_)));
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (hits[i] != 0) continue;
    const profile& p = *entries_[i];
    return Fail(Errorf("{}: entry {} {}: {}", Quote(path_), i + 1, Quote(p.ref),
                       p.pattern ? "matches no status or measured value that takes a number" : "no such attribute"));
  }
  for (auto& attrs : out) {
    for (auto& a : attrs) {
      a.walked = a.how->start;
      // Mixing in the reference gives attributes under one pattern different walks, while the same
      // seed and reference start from the same state on every run.
      a.rng = a.how->seed ^ fnv1a(a.value.String());
    }
  }
  return out;
}

void profileRunner::Apply(server::Tx& tx) {
  // Read once, so that all attributes of this transaction are computed for the same instant.
  const Duration elapsed = clock_.Now().Sub(origin_);
  for (auto& a : attrs_) {
    const profile& p = *a.how;
    double v = 0;
    if (p.kind == profile::Kind::Walk) {
      // A step of at most p.step either way, reflected at the bounds.
      const double u = static_cast<double>(splitmix64(a.rng) >> 11) * 0x1p-53;
      // The shift leaves 53 random bits, so u lies in [0, 1) and the change in [-step, step). The
      // walk moves once per call, so its pace follows the calls and not the clock.
      v = a.walked + p.step * (2 * u - 1);
      // With max 10, a value of 10.3 is reflected to 9.7. If step is large against the range, one
      // reflection on each side may not suffice: between 0 and 1, 3.4 goes to -1.4, then 1.4, and
      // the clamp makes it 1.
      if (v > p.max) v = 2 * p.max - v;
      if (v < p.min) v = 2 * p.min - v;
      v = std::clamp(v, p.min, p.max);
      a.walked = v;
    } else {
      v = p.At(elapsed);
    }
    mms::Value nv;
    using mms::Type;
    if (a.dbpos) {
      // Rounded and held to the four states that two bits can express: 2.6 gives 3, and so does 7.
      nv = model::TwoBitValue(static_cast<uint8_t>(std::clamp(std::llround(v), 0LL, 3LL)));
    } else if (a.kind == Type::Float32) {
      nv = mms::Value::NewFloat32(static_cast<float>(v));
    } else if (a.kind == Type::Float64) {
      nv = mms::Value::NewFloat64(v);
    } else if (a.kind == Type::Boolean) {
      // Rounds first, so 0.4 is false and 0.5 is true.
      nv = mms::Value::NewBool(std::llround(v) != 0);
    } else {
      // Rounded to the nearest integer within the type's range.
      const double r = std::clamp(std::round(v), a.lo, a.hi);
      if (a.kind == Type::Unsigned) {
        // The comparison guards the cast: a double of 2^64 or more does not fit, and converting it
        // would be undefined. The signed branch does the same at 2^63, which the INT64 bound
        // reaches.
        nv = mms::Value::NewUint64(r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(r));
      } else {
        nv = mms::Value::NewInt64(r >= 9223372036854775807.0 ? INT64_MAX : static_cast<int64_t>(r));
      }
    }
    // An unchanged value writes nothing, so t keeps the time of the last change. A constant is
    // thus written once, and again only after something else has altered the attribute.
    if (const mms::Value* cur = tx.Get(a.value, a.fc); cur != nullptr && *cur == nv) continue;
    tx.Set(a.value, a.fc, std::move(nv));
    if (!a.qRef.Empty()) tx.SetQuality(a.qRef, a.fc, model::Quality());
    if (!a.tRef.Empty()) tx.SetTimestampNow(a.tRef, a.fc);
  }
}

profileRunner::profileRunner(std::vector<drivenAttr> attrs, Clock& clock, Time origin)
    : attrs_(std::move(attrs)), clock_(clock), origin_(origin) {
  // Holds the driven values only; the q and t references that Apply also writes are not in the
  // set.
  for (const auto& a : attrs_) refs_.insert(a.value);
}

}  // namespace ostreld
