/*
 * Checks the small text helpers (base64, hex, joining, splitting, replacing, length narrowing) and
 * the two ways of writing a log line, a direct LogLine and a ScopedTrace. The helper tests compare
 * fixed inputs with exact outputs and share no state. The logging tests hand a recording logger to
 * the code under test and then read back the level and text pairs it kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "recording_logger.h"
#include "wbtls/logging.h"
#include "wbtls/text.h"
#include "wbtls/tls_config.h"

namespace wbtls {
namespace {

TEST(WbtlsText, Base64Forms) {
  EXPECT_EQ(base64::Encode("abc").Value(), "YWJj");
  // The byte FB is 11111011, which splits into the groups 111110 and 110000, that is 62 and 48, or
  // "+" and "w". Two "=" fill the block; the URL form writes "-" for "+" and drops the padding.
  EXPECT_EQ(base64::Encode("\xFB").Value(), "+w==");
  EXPECT_EQ(base64::EncodeURL("\xFB").Value(), "-w");
  EXPECT_EQ(base64::EncodeURL("ab").Value().size(), 3u);
  EXPECT_EQ(base64::EncodeURL("abc").Value().size(), 4u);
  EXPECT_EQ(base64::EncodeURL("").Value(), "");
  EXPECT_EQ(base64::Encode(std::string("\xFF\xFF\xFE", 3)).Value(), "///+");
  EXPECT_EQ(base64::EncodeURL(std::string("\xFF\xFF\xFE", 3)).Value(), "___-");
}

TEST(WbtlsText, HexJoinSplitAndFriends) {
  EXPECT_EQ(ToHex(std::string("\x0A\xFF", 2)).Value(), "0A:FF");
  EXPECT_EQ(ToHex("").Value(), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Basename("a/b\\c/d.cc"), "d.cc");
  EXPECT_EQ(Basename("x\\y/z\\w.cc"), "w.cc");
  EXPECT_EQ(Basename("plain"), "plain");
  EXPECT_TRUE(IsSpace('\t'));
  EXPECT_TRUE(IsSpace('\r'));
  EXPECT_TRUE(IsSpace(' '));
  EXPECT_FALSE(IsSpace(0));
  EXPECT_FALSE(IsSpace(0xA0));
  EXPECT_EQ(Split(";", ';'), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Split("a;b;", ';'), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(Split("", ';'), (std::vector<std::string>{""}));
  // Replaced text is not scanned again: three "a" become six, where a rescan would never end. An
  // empty pattern leaves the text as it is.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(NarrowLength(0x7fffffffu).Value(), 0x7fffffff);
  EXPECT_EQ(NarrowLength(0x80000000u).GetError()->Message(), "narrowing error");
  EXPECT_EQ(ValueOrMessage(ErrorOrResult<std::string>(MakeError("boom"))), "boom");
  EXPECT_EQ(ValueOrMessage(ErrorOrResult<std::string>(std::string("v"))), "v");
}

TEST(WbtlsLogging, LineFormatAndDroppedWithoutLogger) {
  auto logger = std::make_shared<testing::RecordingLogger>("curl");
  LogLine(logger, "AbCd", kLogWarning, "/some/dir/conn.cc", 42, "hello");
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_EQ(logger->Lines()[0].first, kLogWarning);
  EXPECT_EQ(logger->Lines()[0].second, "wbtls(curl,AbCd): conn.cc:42: hello");
  // No logger and no default logger: nothing happens.
  LogLine(nullptr, "", kLogError, "x.cc", 1, "dropped");
  EXPECT_EQ(logger->Lines().size(), 1u);
}

TEST(WbtlsLogging, TraceReportsWholeMilliseconds) {
  auto logger = std::make_shared<testing::RecordingLogger>();
  TLSConfig config;
  config.SetLogger(logger);
  int64_t reported = -1;
  {
    ScopedTrace trace(&config, "work: step", "dir/verifier.cc", 7, [&](int64_t ms) { reported = ms; });
    // Spins for 1.9 ms so that the count in whole milliseconds is at least 1. The test sets no
    // upper bound, because a busy machine may stretch the wait. The closing line and the callback
    // come when the trace leaves its scope.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1900);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, kLogTrace);
  EXPECT_EQ(lines[0].second, "wbtls(test," + config.LogTag() + "): verifier.cc:7: + work: step");
  EXPECT_GE(reported, 1);
  EXPECT_EQ(lines[1].second, "wbtls(test," + config.LogTag() + "): verifier.cc:7: - work: step [time=" +
                                 std::to_string(reported) + "ms]");
}

}  // namespace
}  // namespace wbtls
