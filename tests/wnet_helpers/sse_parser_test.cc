// Server-sent-event splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wNet/request/helpers/sse_parser.h"

namespace {

using QV_webservice::SseDataLooksLikeJson;
using QV_webservice::SseEventData;
using QV_webservice::SseEventParser;
using Status = SseEventParser::Status;

// Feeds `stream` cut into pieces of `piece` bytes and collects the delivered events.
std::vector<std::string> FeedInPieces(SseEventParser& parser, const std::string& stream, size_t piece,
                                      Status* last = nullptr) {
  std::vector<std::string> events;
  auto handler = [&](std::string&& data) { events.push_back(std::move(data)); };
  Status status = Status::kOk;
  for (size_t pos = 0; pos < stream.size(); pos += piece) {
    status = parser.Feed(std::string_view(stream).substr(pos, piece), handler);
    if (status != Status::kOk) break;
  }
  if (last != nullptr) *last = status;
  return events;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> events;
  size_t left;  // bytes of an unfinished event
};

TEST(SseEventParser, SplitsAcrossWritesWithLfAndCrlf) {
  const StreamCase cases[] = {
      {"lf", "data: {\"a\":1}\n\ndata: [2]\n\n", {"{\"a\":1}", "[2]"}, 0},
      {"crlf", "data: {\"a\":1}\r\n\r\ndata: [2]\r\n\r\n", {"{\"a\":1}", "[2]"}, 0},
      {"mixed", "data: {\"a\":1}\r\n\ndata: [2]\n\r\n", {"{\"a\":1}", "[2]"}, 0},
      {"two data lines, first with cr", "data: {\"a\":\r\ndata: 1}\n\n", {"{\"a\":\n1}"}, 0},
      {"no blank after colon", "data:{\"x\":true}\n\n", {"{\"x\":true}"}, 0},
      {"only one blank is removed", "data:   {\"x\":1}\n\n", {"  {\"x\":1}"}, 0},
      {"other fields ignored", "event: update\nid: 7\n: comment\nretry: 10\ndata: {\"k\":\"v\"}\n\n",
       {"{\"k\":\"v\"}"}, 0},
      {"plain text dropped", "data: hello\n\ndata: {\"after\":1}\n\n", {"{\"after\":1}"}, 0},
      {"empty data dropped", "data:\ndata: \n\n", {}, 0},
      {"leading white space before json", "data: \t [1]\n\n", {"\t [1]"}, 0},
      {"half an event waits", "data: {\"a\":1}\n\ndata: {\"b\"", {"{\"a\":1}"}, 10},
      {"half a crlf separator waits", "data: {\"a\":1}\r\n\r", {}, 16},
      {"blank lines alone", "\n\r\n\n", {}, 0},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.stream.size()}) {
      SseEventParser parser;
      Status status;
      auto events = FeedInPieces(parser, c.stream, piece, &status);
      EXPECT_EQ(status, Status::kOk) << c.name << " piece " << piece;
      EXPECT_EQ(events, c.events) << c.name << " piece " << piece;
      EXPECT_EQ(parser.buffered(), c.left) << c.name << " piece " << piece;
    }
  }
}

TEST(SseEventParser, CountsDroppedEvents) {
  SseEventParser parser;
  auto events = FeedInPieces(parser, "data: text\n\ndata: {}\n\n: only a comment\n\n", 5);
  EXPECT_EQ(events, std::vector<std::string>{"{}"});
  EXPECT_EQ(parser.dropped_events(), 2u);
}

TEST(SseEventParser, OverLongEventIsAnError) {
  SseEventParser parser(64);
  // An unfinished event that keeps growing.
  Status status;
  auto events = FeedInPieces(parser, "data: {\"a\":1}\n\ndata: {\"big\":\"" + std::string(200, 'x'), 16, &status);
  EXPECT_EQ(status, Status::kEventTooLong);
  EXPECT_EQ(events, std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(parser.buffered(), 0u);
  // The stream cannot be split any more: further bytes are refused until Reset.
  EXPECT_EQ(parser.Feed("data: {}\n\n", nullptr), Status::kFailed);
  parser.Reset();
  std::vector<std::string> after;
  EXPECT_EQ(parser.Feed("data: {}\n\n", [&](std::string&& d) { after.push_back(d); }), Status::kOk);
  EXPECT_EQ(after, std::vector<std::string>{"{}"});
}

TEST(SseEventParser, CompleteEventOverTheLimitInOneWriteIsAnError) {
  SseEventParser parser(32);
  int delivered = 0;
  std::string big = "data: [" + std::string(40, '1') + "]\n\n";
  EXPECT_EQ(parser.Feed(big, [&](std::string&&) { ++delivered; }), Status::kEventTooLong);
  EXPECT_EQ(delivered, 0);
}

TEST(SseEventParser, EventAtTheLimitPasses) {
  const std::string event = "data: [1]\n\n";  // 11 bytes
  SseEventParser parser(event.size());
  int delivered = 0;
  EXPECT_EQ(parser.Feed(event + event, [&](std::string&&) { ++delivered; }), Status::kOk);
  EXPECT_EQ(delivered, 2);
}

TEST(SseEventData, Table) {
  EXPECT_EQ(SseEventData("data: a\ndata: b"), "a\nb");
  EXPECT_EQ(SseEventData("data: a\r\ndata: b\r"), "a\nb");
  EXPECT_EQ(SseEventData("data:"), "");
  EXPECT_EQ(SseEventData("Data: a"), "");
  EXPECT_EQ(SseEventData("xdata: a"), "");
  EXPECT_TRUE(SseDataLooksLikeJson("\r\n {"));
  EXPECT_TRUE(SseDataLooksLikeJson("[]"));
  EXPECT_FALSE(SseDataLooksLikeJson("\"text\""));
  EXPECT_FALSE(SseDataLooksLikeJson("  "));
}

}  // namespace
