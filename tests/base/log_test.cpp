/*
 * Runs the text log handler in two ways: Format turns a single Record into a line directly, and a
 * Logger sends lines through a handler whose sink appends to a string. The handler holds the
 * minimum level, and a Logger built without one takes the default handler of that moment.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

namespace ostrel::log {
namespace {

TEST(Log, TextFormatQuotesWhereNeeded) {
  Attr attrs[] = {{"peer", "127.0.0.1:4000"}, {"err", "read tcp: connection reset"}, {"empty", ""},
                  {"n", 42},  {"neg", -3},  {"ok", true}, {"f", 0.5}, {"eq", "a=b"}, {"nl", "x\ny"}};
  Record r{Time::Unix(1709280930, 250'000'000), Level::Info, "server: association established", attrs};
  // The offset of 3600 seconds moves 08:15:30.250 UTC to 09:15:30.250+01:00. Values with a space,
  // an equals sign or a line break, and empty ones, are quoted; the colons in the peer address do
  // not call for quotes.
  EXPECT_EQ(TextHandler::Format(r, 3600),
            "time=2024-03-01T09:15:30.250+01:00 level=INFO msg=\"server: association established\" "
            "peer=127.0.0.1:4000 err=\"read tcp: connection reset\" empty=\"\" n=42 neg=-3 ok=true f=0.5 "
            "eq=\"a=b\" nl=\"x\\ny\"");
  Record plain{Time::Unix(0), Level::Warn, "serving", {}};
  EXPECT_EQ(TextHandler::Format(plain, 0), "time=1970-01-01T00:00:00.000Z level=WARN msg=serving");
}

TEST(Log, MinimumLevelFiltersAndCanChange) {
  std::string out;
  auto h = std::make_shared<TextHandler>([&](std::string_view l) { out += l; }, Level::Info);
  Logger lg(h);
  lg.Debug("hidden");
  lg.Info("shown", {{"k", "v"}});
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("level=INFO msg=shown k=v\n"), std::string::npos);
  // The level belongs to the shared handler, so the existing Logger follows the change.
  h->SetLevel(Level::Debug);
  EXPECT_TRUE(lg.Enabled(Level::Debug));
  lg.Debug("now shown");
  EXPECT_NE(out.find("level=DEBUG msg=\"now shown\""), std::string::npos);
  lg.Error("bad", {{"err", Error("x: y")}});
  EXPECT_NE(out.find("level=ERROR msg=bad err=\"x: y\""), std::string::npos);
}

TEST(Log, DefaultHandlerIsReplaceable) {
  std::string out;
  auto old = DefaultHandler();
  SetDefaultHandler(std::make_shared<TextHandler>([&](std::string_view l) { out += l; }, Level::Warn));
  Logger lg;  // picks up the default at construction
  lg.Info("dropped");
  lg.Warn("kept");
  // The old handler goes back before out is destroyed, since the sink refers to that local string.
  SetDefaultHandler(old);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find("msg=kept"), std::string::npos);
  EXPECT_FALSE(Logger(Discard()).Enabled(Level::Error));
}

}  // namespace
}  // namespace ostrel::log
