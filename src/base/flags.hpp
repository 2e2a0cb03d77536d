// Command-line flags: `-name value`, `-name=value`, and the same with two
// dashes (`--name value`, `--name=value`); boolean flags take no separate
// value (`-v`, `--v=false`). Parsing stops at the first argument that is not
// a flag, or after "--"; with SetInterspersed, flags and positional
// arguments may be mixed (only "--" ends the flags, and an argument that
// looks like a negative number, such as -5 or -.5, is positional).
// `-h`, `-help` and `--help` ask for the usage text.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ostrel {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each registers a flag writing into *dst, whose current content is the default.
  void String(const std::string& name, std::string* dst, const std::string& usage);
  void Bool(const std::string& name, bool* dst, const std::string& usage);
  // A flag that may be given several times; each value is appended to *dst.
  void Strings(const std::string& name, std::vector<std::string>* dst, const std::string& usage);
  void Int(const std::string& name, int64_t* dst, const std::string& usage);
  // A duration as ParseDuration reads it ("500ms", "10s", "2m").
  void Duration(const std::string& name, ostrel::Duration* dst, const std::string& usage);

  // Flags may follow positional arguments.
  void SetInterspersed(bool on) { interspersed_ = on; }

  // The flag names, sorted.
  std::vector<std::string> Names() const;

  enum class Outcome { Ok, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Ok;
    std::string message;  // for Error: "flag provided but not defined: -x" and the like
  };
  // Parses argv[1..]; positional arguments are collected in Args().
  ParseResult Parse(int argc, const char* const* argv);
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <program>:" and one entry per flag, sorted by name:
  //   "  -addr string\n    \tlisten address (default \":102\")\n"
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string kind;  // "string", "bool", "int", "duration" (a repeatable flag is a "string")
    std::string defText;
    std::function<Status(const std::string&)> set;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> args_;
  bool interspersed_ = false;
};

}  // namespace ostrel
