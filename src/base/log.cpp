/*
 * Turns log calls into single text lines and hands them to a sink. Logger::Log drops records of a
 * level that is not enabled, stamps the rest with the time and passes them to its handler;
 * TextHandler formats and writes them. A process-wide default handler sits behind its own mutex
 * and serves loggers made without one.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"

namespace ostrel::log {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

TextHandler::TextHandler(Sink sink, Level min) : sink_(std::move(sink)), min_(static_cast<int>(min)) {}

std::shared_ptr<TextHandler> TextHandler::Stderr(Level min) {
  return std::make_shared<TextHandler>(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
      min);
}

// Relaxed order is enough, as no other data is published through the level.
bool TextHandler::Enabled(Level l) const { return static_cast<int>(l) >= min_.load(std::memory_order_relaxed); }

void TextHandler::SetLevel(Level l) { min_.store(static_cast<int>(l), std::memory_order_relaxed); }

namespace {

void appendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) out += Quote(s);
  else out += s;
}

}  // namespace

// Gives, for instance, level=INFO msg=ready n=3 after the time; keys and strings are quoted only
// when NeedsQuoting asks for it.
std::string TextHandler::Format(const Record& r, int off) {
  std::string line;
  line.reserve(96);
  line += "time=";
  line += FormatRFC3339(r.time, off, 3);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  appendText(line, r.msg);
  for (const Attr& a : r.attrs) {
    line += ' ';
    appendText(line, a.key);
    line += '=';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) appendText(line, v);
          else if constexpr (std::is_same_v<V, bool>) line += v ? "true" : "false";
          else if constexpr (std::is_same_v<V, double>) line += FormatFloat(v);
          else line += fmt::to_string(v);
        },
        a.value);
  }
  return line;
}

void TextHandler::Handle(const Record& r) {
  // Formatted before locking, so mu_ is held just for the sink call and lines do not interleave.
  std::string line = Format(r, LocalOffset(r.time));
  line += '\n';
  MutexLock lk(mu_);
  sink_(line);
}

namespace {

Mutex gDefaultMu;
std::shared_ptr<Handler>& defaultSlot() REQUIRES(gDefaultMu) {
  // Allocated and never freed, so logging still works while static objects are destroyed.
  static auto* h = new std::shared_ptr<Handler>(TextHandler::Stderr(Level::Info));
  return *h;
}

class DiscardHandler : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  void Handle(const Record&) override {}
};

}  // namespace

std::shared_ptr<Handler> DefaultHandler() {
  MutexLock lk(gDefaultMu);
  // The copy keeps the handler alive for the caller even if it is replaced right after.
  return defaultSlot();
}

void SetDefaultHandler(std::shared_ptr<Handler> h) {
  MutexLock lk(gDefaultMu);
  defaultSlot() = std::move(h);
}

Logger Default() { return Logger(DefaultHandler()); }

std::shared_ptr<Handler> Discard() {
  static auto h = std::make_shared<DiscardHandler>();
  return h;
}

// Fixed at construction: a later SetDefaultHandler does not reach this logger.
Logger::Logger() : h_(DefaultHandler()) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  // The attrs span points into the caller's list, so a handler that keeps attributes beyond Handle
  // must copy them.
  Record r{Time::Now(), l, msg, std::span<const Attr>(attrs.begin(), attrs.size())};
  h_->Handle(r);
}

}  // namespace ostrel::log
