// WebSocket frames: the writer's exact bytes, and the parser's events for a table of server streams,
// each fed in one read, split in two at every byte and fed byte by byte (the events must not
// change), plus the endpoint's answers (pongs, close echoes, failure closes) through a data sender.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "veklib/event_log.h"
#include "websocket_peer.h"
#include "wNet/websocket/web_socket_handshake.h"
#include "wNet/websocket/websocket_frame.h"

namespace wnet_websocket_test {
namespace {

using QV_webservice::BuildWebSocketFrame;
using QV_webservice::CWebSocketFrameEndpoint;
using QV_webservice::CWebSocketFrameParser;
using QV_webservice::IWebSocketFrameSink;
using QV_webservice::httprequest::IWebSocketDataSender;
using wnet_test::DecodeClientFrames;
using wnet_test::RawServerFrame;
using wnet_test::ServerClose;
using wnet_test::ServerFrame;

// Repeats 23 consecutive characters from the seed, so index 23 is 'a' again. The default gives 'a'
// to 'w', which is valid UTF-8, and since 23 shares no factor with powers of two, a lost or
// shifted block of such a size changes the text.
std::string Bytes(size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + (i % 23));
  return out;
}

// Every event as one line of text.
class RecordingSink : public IWebSocketFrameSink {
 public:
  // An empty payload leaves the trailing space in place, which is why the table expects strings
  // such as "ping " and "close -1 ".
  void OnWebSocketMessage(uint8_t opcode, const uint8_t* data, size_t length) override {
    events.push_back("msg " + std::to_string(opcode) + " " + Text(data, length));
  }
  void OnWebSocketPing(const uint8_t* data, size_t length) override { events.push_back("ping " + Text(data, length)); }
  void OnWebSocketPong(const uint8_t* data, size_t length) override { events.push_back("pong " + Text(data, length)); }
  void OnWebSocketClose(int code, const uint8_t* reason, size_t length) override {
    events.push_back("close " + std::to_string(code) + " " + Text(reason, length));
  }
  void OnWebSocketExtraPayload(uint8_t opcode, const uint8_t* data, size_t length) override {
    events.push_back("extra " + std::to_string(opcode) + " " + Text(data, length));
  }
  void OnWebSocketFailure(int closeCode) override { events.push_back("fail " + std::to_string(closeCode)); }

  // Copies by length, so zero bytes survive and the recorded event does not depend on the parser's
  // buffer after the callback.
  static std::string Text(const uint8_t* data, size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  std::vector<std::string> events;
};

// The cuts are ascending offsets into the stream: {3, 5} on 8 bytes feeds 3, 2 and 3 bytes. A
// descending cut would wrap the unsigned subtraction. The result of Feed is ignored on purpose of
// coverage: pieces after a failure are still fed, so an extra event from a failed parser would
// show.
std::vector<std::string> FeedInPieces(const std::string& stream, const std::vector<size_t>& cuts, uint64_t limit) {
  RecordingSink sink;
  CWebSocketFrameParser parser(&sink, limit);
  size_t at = 0;
  for (size_t cut : cuts) {
    parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, cut - at);
    at = cut;
  }
  parser.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, stream.size() - at);
  return sink.events;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
  // Rows that leave this out run with the default limit; only the row about exceeding it supplies
  // its own.
  uint64_t limit = QV_webservice::kWsDefaultMaxMessageBytes;
};

std::vector<Case> Table() {
  std::vector<Case> cases;
  // Framing: every length form at its bounds, three frames in one read, an empty text.
  for (size_t n : {size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{70000}}) {
    // Lengths 1 and 125 fit in the second header byte, 126 and 65535 take the 16-bit form, and
    // 65536 and 70000 the 64-bit form.
    const std::string payload = Bytes(n);
    cases.push_back({"length form", ServerFrame(2, payload), {"msg 2 " + payload}});
  }
  cases.push_back({"three frames",
                   ServerFrame(1, "one") + ServerFrame(2, "two") + ServerFrame(1, "three"),
                   {"msg 1 one", "msg 2 two", "msg 1 three"}});
  // A data frame without payload raises no event, whether text or binary, while an empty ping is
  // still reported.
  cases.push_back({"empty text", ServerFrame(1, "") + ServerFrame(2, ""), {}});
  // Ping and pong.
  cases.push_back({"ping 0", ServerFrame(9, ""), {"ping "}});
  cases.push_back({"ping 125", ServerFrame(9, Bytes(125)), {"ping " + Bytes(125)}});
  {
    Case tenPings{"ten pings", "", {}};
    for (int i = 0; i < 10; ++i) {
      tenPings.stream += ServerFrame(9, std::string("p").append(std::to_string(i)));
      tenPings.expected.push_back("ping p" + std::to_string(i));
    }
    cases.push_back(tenPings);
  }
  cases.push_back({"lone pong", ServerFrame(10, "x"), {"pong x"}});
  // A control frame may carry at most 125 bytes, so one byte more than the accepted ping above is
  // a protocol error.
  cases.push_back({"ping 126", ServerFrame(9, Bytes(126)), {"fail 1002"}});
  // Reserved bits on data and control frames.
  for (uint8_t bit : {uint8_t{0x40}, uint8_t{0x20}, uint8_t{0x10}}) {
    // 0x81 is FIN plus the text opcode; with bit 0x40 it becomes 0xC1. The valid frame that
    // follows must stay silent, because a failure is final.
    cases.push_back({"rsv on text", RawServerFrame(static_cast<uint8_t>(0x81 | bit), "abc") + ServerFrame(1, "after"),
                     {"fail 1002"}});
    cases.push_back({"rsv on ping", RawServerFrame(static_cast<uint8_t>(0x89 | bit), "abc"), {"fail 1002"}});
  }
  // Opcodes this client does not know.
  for (uint8_t op : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    // The payload is handed over first and the failure comes second. Both events belong to the
    // unknown frame, and the text after it yields nothing.
    cases.push_back({"unknown opcode", ServerFrame(op, "xp") + ServerFrame(1, "after"),
                     {"extra " + std::to_string(op) + " xp", "fail 1002"}});
  }
  // Fragmentation.
  cases.push_back({"fin clear", RawServerFrame(0x01, "part") + ServerFrame(0, "rest"), {"fail 1003"}});
  // A continuation with nothing before it breaks the protocol, 1002. The text with FIN clear above
  // is refused with 1003 instead, since fragments are not joined.
  cases.push_back({"lone continuation", ServerFrame(0, "rest"), {"fail 1002"}});
  // 0x09 is a ping with FIN clear. Control frames may not be fragmented, so this gives 1002 and
  // not the 1003 of a fragmented data frame.
  cases.push_back({"fragmented ping", RawServerFrame(0x09, "p"), {"fail 1002"}});
  // UTF-8.
  for (const char* valid : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "a\xF4\x8F\xBF\xBFz"}) {
    // Sequences of two, three and four bytes, then U+10FFFF, the highest code point, between two
    // ASCII letters.
    cases.push_back({"valid utf-8", ServerFrame(1, valid), {std::string("msg 1 ") + valid}});
  }
  for (const char* invalid : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
    // In order: overlong forms of two and three bytes, the surrogate U+D800, a value just above
    // U+10FFFF, a sequence cut short, and a byte that UTF-8 does not use.
    cases.push_back({"invalid utf-8", ServerFrame(1, invalid) + ServerFrame(1, "after"), {"fail 1007"}});
  }
  // Close.
  for (int code : {1000, 1001, 1003, 1007, 1011, 3000, 4999}) {
    cases.push_back({"valid close", ServerClose(code, "bye"), {"close " + std::to_string(code) + " bye"}});
  }
  // A close without payload is legal and reported with code -1, since there is no code to pass on.
  cases.push_back({"empty close", ServerFrame(8, ""), {"close -1 "}});
  // The code takes two bytes, so a single byte cannot be a valid close payload.
  cases.push_back({"one-byte close", ServerFrame(8, "\x03"), {"fail 1002"}});
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
    // These are values below 1000, reserved codes, and the neighbours of the accepted range 3000
    // to 4999.
    cases.push_back({"invalid close code", ServerClose(code), {"fail 1002"}});
  }
  // The code is valid here, so the failure is about the text of the reason and uses 1007, not
  // 1002.
  cases.push_back({"bad reason", ServerClose(1000, "\xC0\xAF"), {"fail 1007"}});
  cases.push_back({"data after close", ServerClose(1000) + ServerFrame(1, "late"), {"close 1000 "}});
  // Limits.
  cases.push_back({"over the limit", ServerFrame(2, Bytes(1001)), {"fail 1009"}, 1000});
  // The explicit length 10 keeps the zero bytes, where a plain literal would end at the first one.
  // 0x7F selects the 64-bit length, whose top bit must be clear; this is reported as 1002 and not
  // as an oversized message.
  cases.push_back({"64-bit top bit", std::string("\x82\x7F\x80\x00\x00\x00\x00\x01\x00\x00", 10), {"fail 1002"}});
  cases.push_back({"masked", RawServerFrame(0x81, "abc", true), {"fail 1002"}});
  // Lengths must use the shortest form. 0x0064 is 100, which fits in the second byte, and 0x03E8
  // in the next row is 1000, which fits in 16 bits.
  cases.push_back({"16-bit form for 100 bytes", std::string("\x82\x7E\x00\x64", 4) + Bytes(100), {"fail 1002"}});
  cases.push_back({"64-bit form for 1000 bytes", std::string("\x82\x7F\x00\x00\x00\x00\x00\x00\x03\xE8", 10) + Bytes(1000),
                   {"fail 1002"}});
  return cases;
}

TEST(WebSocketFrameParser, AnySplitOfAStreamGivesTheSameEvents) {
  for (const Case& c : Table()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedInPieces(c.stream, {}, c.limit), c.expected);
    // Every split point within short streams; around the headers and the end of long ones.
    std::vector<size_t> points;
    for (size_t k = 1; k < c.stream.size(); ++k) {
      // Long streams are sampled, since each split parses the whole stream again. The 65536-byte
      // payload makes a stream of 65546 bytes: 39 cuts at the front, 39 at the end and 15
      // multiples of 4099, so 93 runs instead of 65545.
      if (c.stream.size() <= 400 || k < 40 || k + 40 > c.stream.size() || k % 4099 == 0) points.push_back(k);
    }
    for (size_t k : points) {
      ASSERT_EQ(FeedInPieces(c.stream, {k}, c.limit), c.expected) << "split at " << k;
    }
    if (c.stream.size() <= 400) {
      std::vector<size_t> everyByte;
      // Cuts at 1 to size - 1 make every piece one byte long; FeedInPieces supplies the last one.
      for (size_t k = 1; k < c.stream.size(); ++k) everyByte.push_back(k);
      EXPECT_EQ(FeedInPieces(c.stream, everyByte, c.limit), c.expected) << "byte by byte";
    }
  }
}

TEST(WebSocketFrameParser, AFrameOverTheLimitFailsAtItsHeaderWithoutBuffering) {
  RecordingSink sink;
  CWebSocketFrameParser parser(&sink, 1000);
  const std::string header("\x82\x7E\x03\xE9", 4);  // 1001 bytes announced
  // The four header bytes are enough to reject the frame: 0x03E9 is 1001, one over the limit.
  EXPECT_FALSE(parser.Feed(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
  EXPECT_EQ(sink.events, std::vector<std::string>{"fail 1009"});
  EXPECT_EQ(parser.PendingBytes(), 0u);
  const std::string more = Bytes(500);
  // The payload arriving later is refused too, without a second failure event and without the
  // parser starting over in the middle of a frame.
  EXPECT_FALSE(parser.Feed(reinterpret_cast<const uint8_t*>(more.data()), more.size()));
  EXPECT_EQ(sink.events.size(), 1u);
}

TEST(WebSocketFrameParser, AnIncompleteFrameIsHeldWhole) {
  RecordingSink sink;
  CWebSocketFrameParser parser(&sink, QV_webservice::kWsDefaultMaxMessageBytes);
  const std::string frame = ServerFrame(2, Bytes(3000));
  EXPECT_TRUE(parser.Feed(reinterpret_cast<const uint8_t*>(frame.data()), 1));  // inside the header
  EXPECT_EQ(parser.PendingBytes(), 1u);
  // PendingBytes counts header bytes as well: 1 + 2000 gives 2001. The frame is 4 + 3000 = 3004
  // bytes, so the last feed brings the remaining 1003 and empties the buffer.
  EXPECT_TRUE(parser.Feed(reinterpret_cast<const uint8_t*>(frame.data()) + 1, 2000));
  EXPECT_EQ(parser.PendingBytes(), 2001u);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(parser.Feed(reinterpret_cast<const uint8_t*>(frame.data()) + 2001, frame.size() - 2001));
  EXPECT_EQ(parser.PendingBytes(), 0u);
  EXPECT_EQ(sink.events, std::vector<std::string>{"msg 2 " + Bytes(3000)});
}

TEST(WebSocketFrameParser, TheMessageLimitComesFromItsSetting) {
  EXPECT_EQ(QV_webservice::WebSocketMaxMessageBytes(), 64u * 1024 * 1024);
  // The setting is read again on each call, so a new value shows at once.
  platform::settings::Set(QV_webservice::kWsMaxMessageSetting, 4096);
  EXPECT_EQ(QV_webservice::WebSocketMaxMessageBytes(), 4096u);
  platform::settings::Set(QV_webservice::kWsMaxMessageSetting, -5);  // not a limit: the default holds
  EXPECT_EQ(QV_webservice::WebSocketMaxMessageBytes(), 64u * 1024 * 1024);
  // Replaces the test value with null so that it does not carry over into later tests.
  platform::settings::Set(QV_webservice::kWsMaxMessageSetting, Json::Value());
}

TEST(WebSocketFrameWriter, LengthFormsAndMaskingAreExact) {
  struct Row {
    size_t length;
    uint8_t second;
    size_t total;
  };
  // The second byte is the mask bit 0x80 plus the length or its marker, 126 or 127. The total is 2
  // bytes, the extended length, a 4-byte key and the payload: 126 gives 2 + 2 + 4 + 126 = 134, and
  // 65536 gives 2 + 8 + 4 + 65536 = 65550.
  const Row rows[] = {{0, 0x80, 6}, {125, 0xFD, 131}, {126, 0xFE, 134}, {65535, 0xFE, 65543}, {65536, 0xFF, 65550}};
  for (const Row& row : rows) {
    const std::string payload = Bytes(row.length);
    // Passing a key fixes the mask, so the decoded key can be compared exactly. Without that
    // argument the writer draws its own.
    const Vek::CStringT<char> frame = BuildWebSocketFrame(2, payload.data(), payload.size(), 0xA1B2C3D4u);
    ASSERT_EQ(frame.str().size(), row.total) << row.length;
    EXPECT_EQ(static_cast<uint8_t>(frame.str()[0]), 0x82);
    EXPECT_EQ(static_cast<uint8_t>(frame.str()[1]), row.second);
    const auto decoded = DecodeClientFrames(frame.str());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(decoded[0].masked);
    EXPECT_EQ(decoded[0].key, 0xA1B2C3D4u);
    EXPECT_EQ(decoded[0].payload, payload);
  }
  // A fresh key per frame.
  const Vek::CStringT<char> a = BuildWebSocketFrame(1, "x", 1);
  const Vek::CStringT<char> b = BuildWebSocketFrame(1, "x", 1);
  const Vek::CStringT<char> c = BuildWebSocketFrame(1, "x", 1);
  // Fails only when all three keys are equal, so one chance repeat is tolerated.
  EXPECT_FALSE(DecodeClientFrames(a.str())[0].key == DecodeClientFrames(b.str())[0].key &&
               DecodeClientFrames(b.str())[0].key == DecodeClientFrames(c.str())[0].key);
}

// Reads the key back from the frame's bytes, so it is the one really sent.
uint32_t FreshKey() { return DecodeClientFrames(BuildWebSocketFrame(1, "x", 1).str()).at(0).key; }

TEST(WebSocketFrameWriter, KeysStayFreshAcrossBlocksAndInAForkedChild) {
  // Keys are read ahead in blocks: several blocks' worth never repeats one.
  std::set<uint32_t> keys;
  for (int i = 0; i < 300; ++i) keys.insert(FreshKey());
  // One chance collision is allowed. With 300 random 32-bit keys there are 44850 pairs, so even
  // one is expected in only about 1 run in 96,000.
  EXPECT_GE(keys.size(), 299u);
  // A child forked with part of a block left draws new keys, not the ones its parent draws next.
  (void)FreshKey();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t drawn[4];
    for (uint32_t& key : drawn) key = FreshKey();
    // The child only draws and reports; its checks are left to the parent. It leaves through _exit
    // so that it does not run the rest of the tests or the exit handlers inherited from the
    // parent.
    const bool whole = ::write(fds[1], drawn, sizeof(drawn)) == static_cast<ssize_t>(sizeof(drawn));
    ::_exit(whole ? 0 : 1);
  }
  ::close(fds[1]);
  uint32_t fromChild[4] = {};
  size_t got = 0;
  // The parent's own write end is closed by now, so a child that dies early ends this loop with a
  // zero read instead of blocking it. A read may also return fewer bytes than asked, hence the
  // running offset.
  while (got < sizeof(fromChild)) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(fromChild) + got, sizeof(fromChild) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, sizeof(fromChild));
  int same = 0;
  // The parent now draws its next four keys and compares them by position. A child that had gone
  // on with the inherited block would match all four; fewer matches are left to chance.
  for (uint32_t key : fromChild) same += FreshKey() == key ? 1 : 0;
  EXPECT_LT(same, 4);
}

// A data sender that keeps what it is given.
class RecordingSender : public IWebSocketDataSender {
 public:
  ns_event_log::EventLogWithSource& RequestLogWithSource() override { return log_; }
  int WebSocketSendData(std::unique_ptr<Vek::CStringT<char>> frame) override {
    std::lock_guard guard(lock_);
    // Frames are joined as on a connection, so Frames() decodes them in the order they were sent.
    bytes_ += frame->str();
    return 1;
  }
  void WebSocketClosed() override {
    std::lock_guard guard(lock_);
    // A count, not a flag, so that a second notification for one connection would show as 2.
    ++closed_;
  }
  void WebSocketTerm() override {}
  std::vector<wnet_test::ClientFrame> Frames() {
    std::lock_guard guard(lock_);
    return DecodeClientFrames(bytes_);
  }
  int Closed() {
    std::lock_guard guard(lock_);
    return closed_;
  }

 private:
  // Guards bytes_ and closed_, for the sender calls as well as for the test's readers.
  std::mutex lock_;
  std::string bytes_;
  int closed_ = 0;
  ns_event_log::EventLogWithSource log_;
};

TEST(WebSocketFrameEndpoint, AnswersPingsClosesAndFailures) {
  struct Row {
    const char* name;
    std::string stream;
    std::vector<std::pair<int, std::string>> replies;  // opcode, payload
    // The expected number of WebSocketClosed calls; it also decides whether the final SendFrame
    // should be refused.
    int closed;
  };
  // Builds a close payload with the high byte first: 1002 is 0x03EA, so the bytes are 03 and EA.
  // The replies carry the code alone, without the peer's reason.
  auto code = [](int c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; };
  const Row rows[] = {
      {"pings", ServerFrame(9, "abc") + ServerFrame(9, "") + ServerFrame(10, "ignored"), {{10, "abc"}, {10, ""}}, 0},
      {"close with reason", ServerClose(1001, "going"), {{8, code(1001)}}, 1},
      {"empty close", ServerFrame(8, ""), {{8, ""}}, 1},
      {"invalid close code", ServerClose(1005), {{8, code(1002)}}, 1},
      {"bad text", ServerFrame(1, "\xFF"), {{8, code(1007)}}, 1},
      {"unknown opcode", ServerFrame(5, "img"), {{8, code(1002)}}, 1},
      {"fragment", RawServerFrame(0x02, "x"), {{8, code(1003)}}, 1},
      {"ping after close", ServerClose(1000) + ServerFrame(9, "late"), {{8, code(1000)}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sender = std::make_shared<RecordingSender>();
    // Declared before the endpoint, which gets its address, so it is destroyed after it.
    RecordingSink upper;
    CWebSocketFrameEndpoint endpoint(sender, &upper, QV_webservice::kWsDefaultMaxMessageBytes);
    (void)endpoint.Feed(reinterpret_cast<const uint8_t*>(row.stream.data()), row.stream.size());
    const auto frames = sender->Frames();
    // Must stop here on a mismatch, because the loop uses the frame index to read the expected
    // replies. In the first row three frames arrive and two replies leave, since a pong is not
    // answered.
    ASSERT_EQ(frames.size(), row.replies.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].masked);
      EXPECT_TRUE(frames[i].fin());
      EXPECT_EQ(frames[i].opcode(), row.replies[i].first);
      EXPECT_EQ(frames[i].payload, row.replies[i].second);
    }
    EXPECT_EQ(sender->Closed(), row.closed);
    // Nothing is sent after the close.
    EXPECT_EQ(endpoint.SendFrame(1, "x", 1), row.closed != 0 ? 0 : 1);
  }
}

}  // namespace
}  // namespace wnet_websocket_test
