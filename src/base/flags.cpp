/*
 * Maps flag names to typed setters and runs a command line through them. Each registering method
 * stores a closure that takes the text and writes the caller's variable, together with the default
 * as text for Usage. Parse looks up each flag, finds its value and calls the closure, collecting
 * the other arguments in args_. The closures hold plain pointers, so the variables must outlive
 * every later Parse.
 */
#include "base/flags.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel {

void FlagSet::String(const std::string& name, std::string* dst, const std::string& usage) {
  // Registering a name again replaces the earlier flag. The default text is taken now, so later
  // changes to *dst do not show in Usage.
  flags_[name] = Flag{usage, "string", *dst, [dst](const std::string& v) -> Status {
                        *dst = v;
                        return {};
                      }};
}

void FlagSet::Strings(const std::string& name, std::vector<std::string>* dst, const std::string& usage) {
  flags_[name] = Flag{usage, "string", "", [dst](const std::string& v) -> Status {
                        dst->push_back(v);
                        return {};
                      }};
}

void FlagSet::Bool(const std::string& name, bool* dst, const std::string& usage) {
  flags_[name] = Flag{usage, "bool", *dst ? "true" : "false", [dst](const std::string& v) -> Status {
                        auto b = ParseBool(v);
                        // Returns before the write, so a bad value leaves *dst as it was.
                        if (!b) return Fail(b.error());
                        *dst = *b;
                        return {};
                      }};
}

void FlagSet::Int(const std::string& name, int64_t* dst, const std::string& usage) {
  flags_[name] = Flag{usage, "int", fmt::to_string(*dst), [dst](const std::string& v) -> Status {
                        auto n = ParseInt(v);
                        if (!n) return Fail(n.error());
                        *dst = *n;
                        return {};
                      }};
}

void FlagSet::Duration(const std::string& name, ostrel::Duration* dst, const std::string& usage) {
  // Zero is spelled "0" because Usage hides exactly that text as a zero default.
  flags_[name] = Flag{usage, "duration", *dst == ostrel::Duration::zero() ? "0" : FormatDuration(*dst),
                      [dst](const std::string& v) -> Status {
                        auto d = ParseDuration(v);
                        if (!d) return Fail(d.error());
                        *dst = *d;
                        return {};
                      }};
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  out.reserve(flags_.size());
  for (const auto& [name, f] : flags_) out.push_back(name);
  return out;
}

namespace {

// Not a flag: a lone "-" (standard input or output, by convention) and,
// where flags and arguments mix, a negative number.
bool positional(const std::string& a, bool interspersed) {
  if (a.size() < 2 || a[0] != '-') return true;
  if (!interspersed) return false;
  char c = a[1];
  return (c >= '0' && c <= '9') || c == '.';
}

}  // namespace

FlagSet::ParseResult FlagSet::Parse(int argc, const char* const* argv) {
  // Only the arguments are reset; variables set by an earlier Parse keep their values.
  args_.clear();
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (positional(a, interspersed_)) {
      // i stays on this argument, and the loop at the end collects it with all that follow.
      if (!interspersed_) break;
      args_.push_back(std::move(a));
      continue;
    }
    if (a == "--") {
      ++i;
      break;
    }
    // positional has let through only arguments of two or more characters, so a[1] exists.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {Outcome::Error, "bad flag syntax: " + a};
    }
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=', so -expr=a=b gives name expr and value a=b.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a program can define its own -h or -help.
      if (name == "h" || name == "help") return {Outcome::Help, ""};
      return {Outcome::Error, "flag provided but not defined: -" + name};
    }
    Flag& f = it->second;
    if (f.kind == "bool") {
      // A boolean never takes the next argument: -v false sets v to true and leaves false as a
      // positional argument.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= argc) return {Outcome::Error, "flag needs an argument: -" + name};
      // Taken whatever it looks like, so -n -5 passes -5 as the value.
      value = argv[++i];
    }
    if (auto st = f.set(value); !st) {
      return {Outcome::Error, fmt::format("invalid value {} for flag -{}: {}", Quote(value), name,
                                          st.error().Text())};
    }
  }
  for (; i < argc; ++i) args_.emplace_back(argv[i]);
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string head = "  -" + name;
    if (f.kind != "bool") head += " " + f.kind;
    // A one-letter boolean keeps its text on the same line.
    out += head + (head.size() <= 4 ? "\t" : "\n    \t") + f.usage;
    // Empty, false and 0 are not shown as defaults, whatever the kind of flag.
    bool zero = f.defText.empty() || f.defText == "false" || f.defText == "0";
    if (!zero) out += f.kind == "string" ? fmt::format(" (default {})", Quote(f.defText))
                                         : fmt::format(" (default {})", f.defText);
    out += "\n";
  }
  return out;
}

}  // namespace ostrel
