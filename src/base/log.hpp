// Structured, levelled logging.
//
// A record is a fixed message text plus key/value attributes. A Logger hands
// records to a Handler; the TextHandler writes one line per record:
//
//   time=2024-03-01T08:15:30.250+01:00 level=INFO msg="server: association established" peer=127.0.0.1:40112
//
// Text values that are empty or contain a space, '=', '"' or a control
// character are quoted with escapes. Loggers are cheap to copy and safe to
// use from any thread. Check Enabled before building expensive attributes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/sync.hpp"
#include "base/time.hpp"

namespace ostrel::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr {
  using Val = std::variant<std::string, int64_t, uint64_t, double, bool>;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const ostrel::Error& e) : key(std::move(k)), value(e.Text()) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) value = static_cast<int64_t>(v);
    else value = static_cast<uint64_t>(v);
  }

  std::string key;
  Val value;
};

struct Record {
  Time time;
  Level level;
  std::string_view msg;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual void Handle(const Record& r) = 0;
};

// Writes records as key=value lines to a sink (one call per line, newline
// included). The time is local time with milliseconds and zone offset.
class TextHandler : public Handler {
 public:
  using Sink = std::function<void(std::string_view line)>;
  TextHandler(Sink sink, Level min);
  // A handler writing to standard error.
  static std::shared_ptr<TextHandler> Stderr(Level min);

  bool Enabled(Level l) const override;
  void Handle(const Record& r) override;
  void SetLevel(Level l);

  // The line a record renders to, without the trailing newline.
  static std::string Format(const Record& r, int utcOffsetSeconds);

 private:
  Mutex mu_;  // serialises the lines written to the sink
  Sink sink_ GUARDED_BY(mu_);
  std::atomic<int> min_;
};

class Logger {
 public:
  // A logger on the process-wide default handler at the time of the call.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}

  bool Enabled(Level l) const { return h_ && h_->Enabled(l); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  const std::shared_ptr<Handler>& handler() const { return h_; }

 private:
  std::shared_ptr<Handler> h_;
};

// The process-wide default handler: text on standard error at level info
// until replaced.
std::shared_ptr<Handler> DefaultHandler();
void SetDefaultHandler(std::shared_ptr<Handler> h);
Logger Default();

// A handler that drops everything (for quiet tests and benchmarks).
std::shared_ptr<Handler> Discard();

}  // namespace ostrel::log
