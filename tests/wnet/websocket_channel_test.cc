// WebSocket channels held through the client's WebSocket service, end to end: node's "ws" (plain
// and TLS) for echoes, closes and server restarts, the scripted peer for silent peers, unanswered
// upgrades and unanswered closes. The host's main loop drives everything; the platform clock is
// moved for every time-out, and every sink call is checked for its thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "node_ws_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "veklib/clock.h"
#include "veklib/event_log.h"
#include "veklib/utf8.h"
#include "websocket_peer.h"
#include "wNet/client/url_request_client.h"
#include "wNet/websocket/web_socket_channel.h"
#include "wNet/websocket/web_socket_service.h"
#include "wNet/websocket/websocket_stream.h"

namespace wnet_websocket_channel_test {
namespace {

using QV_webservice::CWebSocketChannel;
using QV_webservice::CWebSocketService;
using QV_webservice::IWebSocketSink;
using wnet_test::ScriptedWebSocketPeer;
using wnet_test::WebSocketScript;
using wNet::UrlRequestClient;

// An upper bound for a wait, not a delay: waits return as soon as their condition holds.
// WaitOffTheLoop measures it on the steady clock, so a test that holds or moves the platform clock
// neither shortens nor stretches it there.
constexpr auto kWait = std::chrono::seconds(30);
constexpr int kCurlCouldntConnect = 7;  // libcurl's CURLE_COULDNT_CONNECT

// Records every sink call as text, checks that it comes on the thread that made the sink (the
// host's main thread), and fails the test for any call once `ended` is set.
class RecordingSink : public IWebSocketSink {
 public:
  // Merges the test's headers into the map it is given. The call is checked but not recorded in
  // `events`, so tests that compare the whole event list need not allow for it.
  void GetWebSocketExtraHeaders(const Vek::CStringT<wchar_t>& id,
                                std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>>& headers) override {
    Check("headers");
    (void)id;
    // Assignment, not insert: a header of the same name already in the map is replaced.
    for (const auto& [name, value] : extra_headers) headers[name] = value;
  }
  void OnWebSocketConnectResult(const Vek::CStringT<wchar_t>& id, int code) override {
    Add("connect " + std::to_string(code), id);
  }
  void OnWebSocketData(const Vek::CStringT<wchar_t>& id, const uint8_t* data, size_t length, int type) override {
    // The bytes are copied with their explicit length, so a payload that starts with a zero byte
    // is kept whole. The event text holds only type and length: "last" as a text message becomes
    // "data 1 4".
    messages.emplace_back(type, std::string(reinterpret_cast<const char*>(data), length));
    Add("data " + std::to_string(type) + " " + std::to_string(length), id);
  }
  void OnWebSocketDataSent(const Vek::CStringT<wchar_t>& id, int value) override {
    Add("sent " + std::to_string(value), id);
  }
  void OnWebSocketClosed(const Vek::CStringT<wchar_t>& id, int code) override {
    Add("closed " + std::to_string(code), id);
  }
  // Only counted, since the call carries no id and its number depends on timing. Keeping it out of
  // `events` lets exact comparisons of that list hold in ping-ex mode too.
  void OnWebSocketPingEx() override {
    Check("pingex");
    ++ping_ex;
  }
  void OnWebSocketExtraPayload(const Vek::CStringT<wchar_t>& id, const uint8_t* data, size_t length) override {
    Add("extra " + std::string(reinterpret_cast<const char*>(data), length), id);
  }

  // Matches the whole text, so "connect 0" counts successful connects only. CountPrefix("connect")
  // takes results of any code.
  size_t Count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
  size_t CountPrefix(const std::string& prefix) const {
    // rfind with start position 0 can only match at the front, which makes it a starts-with test
    // that does not search the rest of the string.
    return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }
  bool Has(const std::string& event) const { return Count(event) != 0; }

  // Taken when the sink is constructed, so a sink must be made on the thread that is to receive
  // its calls.
  std::thread::id main = std::this_thread::get_id();
  // Set by a test once the channel has ended from the host's point of view. From then on any sink
  // call fails the test, though it is still recorded.
  bool ended = false;
  std::vector<std::string> events;
  // Runs parallel to `events`: Add is the one place that appends to either, so equal indexes
  // belong to the same call.
  std::vector<Vek::CStringT<wchar_t>> ids;
  std::vector<std::pair<int, std::string>> messages;
  std::map<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>> extra_headers;
  int ping_ex = 0;

 private:
  // Uses EXPECT rather than ASSERT, so a wrong thread or a late call marks the test as failed
  // while the event is still recorded and shows up in the printed list.
  void Check(const std::string& what) {
    EXPECT_EQ(std::this_thread::get_id(), main) << what << " off the main thread";
    EXPECT_FALSE(ended) << what << " after the end";
  }
  void Add(std::string event, const Vek::CStringT<wchar_t>& id) {
    // Must come before the move in the next line, because the check uses the event's text in its
    // failure message.
    Check(event);
    events.push_back(std::move(event));
    ids.push_back(id);
  }
};

// The client implements both runner interfaces that InitWith takes as separate arguments. Base and
// Runner each pick one of them explicitly.
QV_webservice::IBaseRequestRunner* Base(UrlRequestClient* client) {
  return static_cast<QV_webservice::IBaseRequestRunner*>(client);
}
wNet::IUrlRequestRunner* Runner(UrlRequestClient* client) { return static_cast<wNet::IUrlRequestRunner*>(client); }

// The manual platform clock for one test.
struct ManualClock {
  // Starts from the present wall time, so time stands still at a realistic value until a test
  // advances it. Tests declare the clock before their Harness, so the client is destroyed while
  // the manual clock is still in force and the real clock comes back last.
  ManualClock() { Vek::clock::UseManualClock(Vek::clock::WallMicros()); }
  ~ManualClock() { Vek::clock::UseRealClock(); }
  // Takes whole seconds and passes microseconds: 5 becomes 5,000,000. Moving the clock runs
  // nothing by itself; the loop has to turn, or a heartbeat be called, before a time-out takes
  // effect.
  void AdvanceSeconds(int64_t s) { Vek::clock::Advance(s * 1'000'000); }
};

// The client on a host main loop; the loop's idle turns are its heartbeat, which drives the service.
struct Harness {
  Harness() {
    // Set before the client is constructed, so the client is built under this value. The
    // destructor puts a null value back after the client is gone.
    platform::settings::Set("experiment.RequestHub", false);
    client = std::make_unique<UrlRequestClient>();
    // Makes `sink` the default for channels opened without a sink of their own, which is why most
    // tests pass nullptr to OpenWith.
    client->InitWebSocketService(&sink);
    service = client->GetWebSocketService();
    loop.SetIdleCallback([this] {
      // The check matters during teardown: reset() empties the pointer before it deletes the
      // client, so a loop turn made from the client's destructor finds null here and does not call
      // back into it.
      if (client) client->OnIdle();
    });
  }
  ~Harness() {
    // Ends the client first, while the sink, the loop and the setting it was built under are all
    // still in place.
    client.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  // The result must be checked: false means that the condition did not come true within kWait.
  bool RunUntil(const std::function<bool()>& condition) { return loop.RunUntil(condition, kWait); }
  // Turns the loop a few times, so that anything already due has run.
  void Settle() {
    // Tests call this before checking that something did not happen. With the manual clock
    // standing still, the turns cannot make a later time-out due.
    for (int i = 0; i < 20; ++i) loop.RunOnce();
  }
  CWebSocketChannel* Channel(const Vek::CStringT<wchar_t>& id) { return service->FindChannelWithID(id); }
  // Gives -100 when the service has no such channel, a value apart from the states compared here,
  // so a condition on a state simply stays false for a removed channel instead of reading through
  // null.
  int State(const Vek::CStringT<wchar_t>& id) {
    CWebSocketChannel* channel = Channel(id);
    return channel != nullptr ? channel->GetState() : -100;
  }

  // Members are destroyed in reverse order, so the loop and the sink, declared before the client,
  // outlive it.
  host::MainLoop loop;
  RecordingSink sink;
  std::unique_ptr<UrlRequestClient> client;
  CWebSocketService* service = nullptr;
};

// ---- node's "ws" ---------------------------------------------------------------------------------

class ChannelOnNode : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. TearDown still runs, which is
    // harmless as it only clears the setting.
    if (!wnet_test::NodeWsAvailable()) GTEST_SKIP() << "node and its ws package are not installed";
    ASSERT_TRUE(folder_.ok());
    if (GetParam()) {
      ASSERT_TRUE(pki_.ok()) << pki_.error();
      // Has to be in place before the test body builds its Harness, so that the client can verify
      // the test server's certificate against the test's own authority.
      platform::settings::Set("tls.ca_file", Json::Value(pki_.ca_bundle_file()));
    }
    // The last step on purpose: an ASSERT inside Start only returns from Start, but the fatal
    // failure it records still stops googletest from running the body.
    Start();
  }
  void TearDown() override { platform::settings::Set("tls.ca_file", Json::Value()); }
  // Port 0 leaves the choice of port to the server, and port() tells it afterwards. A restart
  // passes the earlier port so that the channel's unchanged URL reaches the new server. Empty
  // certificate and key paths select plain ws.
  void Start(int port = 0) {
    server_ = GetParam() ? std::make_unique<wnet_test::NodeWsServer>(folder_.File("node.log"), pki_.leaf().chain_file,
                                                                     pki_.leaf().key_file, port)
                         : std::make_unique<wnet_test::NodeWsServer>(folder_.File("node.log"), std::string(),
                                                                     std::string(), port);
    ASSERT_TRUE(server_->ok()) << server_->log();
  }
  // Turns the host's loop while it waits, because the client's part may need heartbeats. The whole
  // log is searched, so a line written before the call satisfies it at once.
  bool WaitForServerLine(Harness& h, const std::string& line) {
    return h.RunUntil([&] { return server_->log().find(line) != std::string::npos; });
  }

  // The order counts: pki_ is built from the folder's path, and server_ comes last so that it
  // stops before its certificates and log folder go away.
  wnet_test::TestFolder folder_;
  wnet_test::TestPki pki_{folder_.path()};
  std::unique_ptr<wnet_test::NodeWsServer> server_;
};

// The channel's event-log entries of one connection, in order, without repeats in a row.
std::vector<int> ChannelEntries() {
  std::vector<int> out;
  for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    // The snapshot covers the whole process, so entries of other sources are dropped here. Entries
    // of different channels are not told apart, so the test clears the log first and opens a
    // single channel.
    if (entry.source.sub_source_type != CWebSocketChannel::kEventLogSubSource) continue;
    if (entry.type < CWebSocketChannel::kEventBindStream || entry.type > CWebSocketChannel::kEventCloseFrame) continue;
    // State changes lie inside the accepted range of types but would interleave with the
    // connection's own steps.
    if (entry.type == CWebSocketChannel::kEventStateChange) continue;
    // Folds runs of one type, so 94, 99, 99, 97 becomes 94, 99, 97. A type that returns after
    // another one is kept.
    if (out.empty() || out.back() != entry.type) out.push_back(entry.type);
  }
  return out;
}

// Runs one connection from upgrade to local close and checks three records of it: the sink's
// calls, the server's log and the channel's event log. Capturing starts before the client exists,
// so no early entry is missed.
TEST_P(ChannelOnNode, EchoesReachTheSinkAndALocalCloseIsCleanWithoutReconnect) {
  ns_event_log::EventLog::Get()->SetCapturing(true);
  ns_event_log::EventLog::Get()->Clear();
  Harness h;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(server_->Url("/echo"), id, 0, /*reconnect=*/1, nullptr, 0), 1);
  ASSERT_FALSE(id.IsEmpty());
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events)
                                                                    << server_->log();
  const std::string text = "hello, channel";
  // The length is given because the text starts with a zero byte, which would otherwise end the
  // string at once.
  const std::string binary("\x00\x01\xFE\xFF", 4);
  ASSERT_EQ(h.service->SendData(id, text.data(), text.size()), 1);
  ASSERT_EQ(h.service->SendDataEx(2, id, binary.data(), binary.size()), 1);
  // Waits for both kinds of event, since the echoes and the data-sent reports are separate sink
  // calls.
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 2 && h.sink.Count("sent 0") == 2; }))
      << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.sink.messages[0], std::make_pair(1, text));
  EXPECT_EQ(h.sink.messages[1], std::make_pair(2, binary));
  // However fast the echo, a frame's data-sent report comes before the echo it brings back.
  for (size_t i = 0; i < 20; ++i) {
    const std::string payload = "round " + std::to_string(i);
    ASSERT_EQ(h.service->SendData(id, payload.data(), payload.size()), 1);
    // Two echoes came before this loop, so round 0 waits for the third message and round 19 for
    // the twenty-second. Waiting in each round keeps one frame in flight at a time.
    ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 3 + i; })) << testing::PrintToString(h.sink.events);
  }
  size_t sent = 0;
  size_t data = 0;
  for (const std::string& event : h.sink.events) {
    if (event == "sent 0") ++sent;
    if (event.rfind("data ", 0) == 0) {
      // Checked at every echo, not just at the end: when the third "data" event is met, at least
      // three "sent 0" events must already have been passed.
      EXPECT_LE(++data, sent) << testing::PrintToString(h.sink.events);
    }
  }
  for (const auto& eventId : h.sink.ids) EXPECT_EQ(eventId, id);

  h.service->Close(id, 1000);
  // A close started by the host is reported as 0, while the server sees the 1000 that was put on
  // the wire.
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("closed 0"); })) << testing::PrintToString(h.sink.events);
  EXPECT_TRUE(WaitForServerLine(h, "closed 1000")) << server_->log();
  // The next heartbeat removes the finished channel; nothing more reaches the sink.
  h.sink.ended = true;
  ASSERT_TRUE(h.RunUntil([&] { return h.service->ChannelCount() == 0; }));
  h.Settle();
  EXPECT_EQ(h.sink.Count("closed 0"), 1u);
  EXPECT_EQ(h.sink.CountPrefix("connect"), 1u);
  // Bound, good, the close frame sent, ..., the connection let go at the request's end.
  const std::vector<int> entries = ChannelEntries();
  ASSERT_GE(entries.size(), 4u) << testing::PrintToString(entries);
  // Only the first three entries and the last are fixed; what lies between them may vary with
  // timing.
  EXPECT_EQ(std::vector<int>(entries.begin(), entries.begin() + 3), (std::vector<int>{92, 94, 99}))
      << testing::PrintToString(entries);
  EXPECT_EQ(entries.back(), 97) << testing::PrintToString(entries);
  ns_event_log::EventLog::Get()->ResetCapturing();
}

// Takes the server away, lets two attempts fail at times set by the manual clock, then brings the
// server back on the same port. Each failed attempt must report its own curl result, and the id
// must survive while the request tag changes.
TEST_P(ChannelOnNode, ServerRestartReconnectsWithBackOffAndEachAttemptReportsItsOwnCode) {
  ManualClock clock;
  Harness h;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(server_->Url("/echo"), id, 0, /*reconnect=*/1, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events);
  // Read now, because the server object is gone by the time its port is needed again.
  const int port = server_->port();
  const Vek::CStringT<wchar_t> firstTag = h.service->FindChannelWithID(id)->GetRequestTag();
  server_.reset();
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("closed") == 1; })) << testing::PrintToString(h.sink.events);
  // The clock is moved only once the channel waits for its next try, so the whole advance counts
  // toward that wait.
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));

  // First wait: 0 to 4 s. Then 7 s.
  clock.AdvanceSeconds(5);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count("connect " + std::to_string(kCurlCouldntConnect)) == 1; }))
      << testing::PrintToString(h.sink.events);
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));
  // Exactly the wait of 7 s, which must not be enough: the attempt goes out only after more than 7
  // s, at the next step to 8 s.
  clock.AdvanceSeconds(7);
  h.Settle();
  EXPECT_EQ(h.sink.Count("connect " + std::to_string(kCurlCouldntConnect)), 1u) << "the second wait is 7 s";
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count("connect " + std::to_string(kCurlCouldntConnect)) == 2; }))
      << testing::PrintToString(h.sink.events);
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));

  // The server comes back on its port; the third attempt (after 9 s) connects under the same id.
  Start(port);
  // The third wait is 9 s, and 10 s passes it in one step. The server was started first, so this
  // attempt finds it listening.
  clock.AdvanceSeconds(10);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count("connect 0") == 2; })) << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.sink.ids.back(), id) << "the id is kept across reconnects";
  EXPECT_NE(h.service->FindChannelWithID(id)->GetRequestTag(), firstTag) << "each connect request has its own tag";
  // A successful connect sets the count back to zero, so a later loss would start again with the
  // short first wait.
  EXPECT_EQ(h.service->FindChannelWithID(id)->GetReconnectCount(), 0u);
  const std::string text = "again";
  ASSERT_EQ(h.service->SendData(id, text.data(), text.size()), 1)
      << "state " << h.State(id) << " events " << testing::PrintToString(h.sink.events);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 1; }));
  h.service->Term();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ChannelOnNode, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// Follows every back-off wait against a port that refuses, until the channel gives up trying. It
// then stays listed in its waiting state and makes no further attempt, however much time passes.
TEST(Channel, AttemptsStopAtTheMaximumAndTheChannelStaysInTryToReconnect) {
  ManualClock clock;
  Harness h;
  const int port = wnet_test::PickFreeLoopbackPort();  // nothing listens there
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith("ws://127.0.0.1:" + std::to_string(port) + "/", id, 0, 1, nullptr, 0), 1);
  const std::string refused = "connect " + std::to_string(kCurlCouldntConnect);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count(refused) == 1; })) << testing::PrintToString(h.sink.events);
  // Waits after the first: 0-4, 7, 9, 13, 21 s; each checked one second short, then reached.
  const int64_t waits[] = {4, 7, 9, 13, 21};
  for (size_t attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));
    // The first wait can be anything from 0 to 4 s, so there is no moment just before it to test.
    // The later waits are fixed and are checked from both sides.
    if (attempt != 0) {
      clock.AdvanceSeconds(waits[attempt]);
      h.Settle();
      ASSERT_EQ(h.sink.Count(refused), attempt + 1) << "attempt " << attempt + 2 << " came before its wait";
      clock.AdvanceSeconds(1);
    } else {
      clock.AdvanceSeconds(waits[0] + 1);
    }
    // The opening attempt already counts as one refusal, so the step for attempt 0 waits for the
    // second and the step for attempt 4 for the sixth.
    ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count(refused) == attempt + 2; }))
        << "attempt " << attempt + 2 << " " << testing::PrintToString(h.sink.events);
  }
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));
  EXPECT_EQ(h.service->FindChannelWithID(id)->Close(1000), 0) << "nothing to close while waiting";
  // Well beyond the 37 s that CalculateWaitTime gives for a fifth count, so a further attempt
  // would have become due by now.
  clock.AdvanceSeconds(120);
  h.Settle();
  // The opening attempt plus five reconnects.
  EXPECT_EQ(h.sink.Count(refused), 6u);
  EXPECT_EQ(h.State(id), QV_webservice::WebSocketState_TryToReconnect);
  EXPECT_EQ(h.service->ChannelCount(), 1u);
  for (const auto& eventId : h.sink.ids) EXPECT_EQ(eventId, id);
}

// ---- The scripted peer ---------------------------------------------------------------------------

std::vector<int> Opcodes(const std::vector<wnet_test::ClientFrame>& frames) {
  // Reduces frames to their RFC 6455 opcodes, so that a test can compare a whole exchange at once:
  // 8 is close, 9 is ping, 10 is pong.
  std::vector<int> out;
  for (const auto& frame : frames) out.push_back(frame.opcode());
  return out;
}

// The parameter is passed on as OpenWith's ping-ex argument: 0 lets the library send its pings, 1
// leaves keeping alive to the host.
class ChannelOnScriptedPeer : public testing::TestWithParam<int> {};

// The peer answers the upgrade and then sends nothing. In both modes the connection must last
// through second 45 and be cut at second 46, whether or not the client sent anything meanwhile.
TEST_P(ChannelOnScriptedPeer, ASilentPeerGetsAPingThenIsCutAtTheSilenceLimit) {
  const int pingEx = GetParam();
  ManualClock clock;
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(WebSocketScript{});
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/silent"), id, pingEx, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events);
  const std::string payload = "still here";
  // Goes in steps of one second with a loop turn after each, so that the heartbeat sees the time
  // pass as it would in a running host and an early cut is pinned to its second.
  for (int second = 1; second <= 45; ++second) {
    clock.AdvanceSeconds(1);
    if (pingEx != 0 && second % 5 == 0) {
      // The host's own sends: in ping-ex mode they never count as the peer being alive.
      ASSERT_EQ(h.service->SendDataEx(1, id, payload.data(), payload.size()), 1) << second;
    }
    h.loop.RunOnce();
    ASSERT_EQ(h.sink.CountPrefix("closed"), 0u) << "cut at " << second << " s";
  }
  if (pingEx == 0) {
    // The loop keeps turning while the ping goes out: the channel's heartbeat runs on it.
    ASSERT_TRUE(h.RunUntil([&] { return !peer.ClientFrames().empty(); }));
    const auto frames = peer.ClientFrames();
    // One opcode in the list means one ping in all 45 s: silence after it does not bring a second
    // one.
    EXPECT_EQ(Opcodes(frames), std::vector<int>{9}) << "one empty ping after the interval";
    EXPECT_TRUE(frames[0].payload.empty());
    // RFC 6455 requires a client to mask every frame it sends, an empty one included.
    EXPECT_TRUE(frames[0].masked);
  }
  if (pingEx != 0) {
    // Reads that found nothing are reported in ping-ex mode.
    EXPECT_TRUE(h.RunUntil([&] { return h.sink.ping_ex > 0; }));
  }
  // Second 46, the first one past the limit.
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("closed 1001"); })) << testing::PrintToString(h.sink.events);
  EXPECT_TRUE(peer.WaitForEnd(kWait));
  // The cut is reported once, even though the connection's own end follows it.
  EXPECT_EQ(h.sink.CountPrefix("closed"), 1u);
}

INSTANTIATE_TEST_SUITE_P(PingModes, ChannelOnScriptedPeer, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) { return info.param ? "PingEx" : "LibraryPings"; });

// Each connect attempt has its own limit of 20 s, counted from when it was sent. The times in the
// comments count from the first attempt, so the second, sent at t = 5, must outlive t = 20 and end
// at t = 25.
TEST(Channel, UnansweredUpgradesEndAtTheirOwnLimitAndNoStaleTimeOutCutsALaterAttempt) {
  ManualClock clock;
  Harness h;
  wnet_test::RawSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  // The first connection is refused at once (its time-out signal stays due); later ones never answer.
  std::vector<wnet_test::RawReply> replies;
  replies.push_back(wnet_test::RawReply::Close("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"));
  replies.push_back(wnet_test::RawReply::Hold());
  replies.push_back(wnet_test::RawReply::Hold());
  peer.SetReplies(std::move(replies));
  Vek::CStringT<wchar_t> id;
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/upgrade";
  ASSERT_EQ(h.service->OpenWith(url, id, 0, 1, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("connect") == 1; })) << testing::PrintToString(h.sink.events);
  // When the server answers the upgrade with an HTTP error, the sink gets the HTTP status as the
  // connect code.
  EXPECT_EQ(h.sink.events.back(), "connect 503");
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));

  clock.AdvanceSeconds(5);  // the second attempt goes out at t = 5
  // Both halves are needed: the peer must hold the second connection and the channel must be back
  // in its connecting state, 1, before the clock moves. Otherwise the attempt could start at a
  // later time than the sums below assume.
  ASSERT_TRUE(h.RunUntil([&] { return peer.ConnectionCount() == 2 && h.State(id) == 1; }))
      << peer.ConnectionCount() << " " << h.State(id) << testing::PrintToString(h.sink.events);
  clock.AdvanceSeconds(15);  // t = 20: the first attempt's signal arrives; the second is 15 s old
  h.Settle();
  EXPECT_EQ(h.sink.CountPrefix("connect"), 1u) << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.State(id), QV_webservice::WebSocketState_Connecting);
  clock.AdvanceSeconds(5);  // t = 25: the second attempt's own limit
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("connect") == 2; })) << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.sink.events.back(), "connect 1001") << "the time-out's status, not the earlier attempt's 503";

  // The third attempt (after 7 s) also ends at 20 s after its own emit.
  ASSERT_TRUE(h.RunUntil([&] { return h.State(id) == QV_webservice::WebSocketState_TryToReconnect; }));
  // Past the second wait of 7 s, so the third attempt goes out at t = 33.
  clock.AdvanceSeconds(8);
  ASSERT_TRUE(h.RunUntil([&] { return peer.ConnectionCount() == 3 && h.State(id) == 1; }));
  // t = 52, when the third attempt is 19 s old. One more second brings it to its limit of 20 s at
  // t = 53.
  clock.AdvanceSeconds(19);
  h.Settle();
  EXPECT_EQ(h.sink.CountPrefix("connect"), 2u);
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("connect") == 3; })) << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.sink.events.back(), "connect 1001");
  h.service->Term();
}

// Closes locally against a peer that reads the close frame but never answers. The channel has to
// wait 10 s for the answer, then end by itself and be removed, although it was opened with
// reconnect on.
TEST(Channel, AServerThatNeverAnswersACloseIsCutAtTheClosingLimit) {
  ManualClock clock;
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(WebSocketScript{});
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/close"), id, 0, 1, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events);
  h.service->Close(id, 1000);
  ASSERT_TRUE(peer.WaitForClientFrames(1, kWait));
  EXPECT_EQ(Opcodes(peer.ClientFrames()), std::vector<int>{8});
  // The close status as two bytes, high byte first: 1000 is 0x03E8.
  EXPECT_EQ(peer.ClientFrames()[0].payload, std::string("\x03\xE8", 2));
  clock.AdvanceSeconds(9);
  h.Settle();
  EXPECT_EQ(h.sink.CountPrefix("closed"), 0u) << "the connection waits for the server's answer";
  EXPECT_EQ(h.State(id), QV_webservice::WebSocketState_Closing);
  clock.AdvanceSeconds(1);
  // Still 0, as for an answered close: the host asked for it, so the missing answer is not
  // reported as an error.
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("closed 0"); })) << testing::PrintToString(h.sink.events);
  EXPECT_TRUE(peer.WaitForEnd(kWait));
  h.sink.ended = true;
  // Would cover the first reconnect wait of up to 4 s many times over, so a reconnect, if one were
  // planned, would reach the sink and fail there.
  clock.AdvanceSeconds(60);
  h.Settle();
  EXPECT_EQ(h.service->ChannelCount(), 0u) << "closed locally: no reconnect, removed";
}

TEST(Channel, AServerCloseIsEchoedAndReportedWithItsStatusAndReason) {
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  WebSocketScript script;
  // The message and the close are sent back to back, so this also checks that data read together
  // with a close is delivered before it.
  script.frames = wnet_test::ServerFrame(1, "last") + wnet_test::ServerClose(4002, "bye");
  peer.Script(script);
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/"), id, 0, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("closed") == 1; })) << testing::PrintToString(h.sink.events);
  // Compares the full list, which fixes the order: the reason arrives as extra payload before the
  // closed event, and nothing is repeated.
  EXPECT_EQ(h.sink.events, (std::vector<std::string>{"connect 0", "data 1 4", "extra bye", "closed 4002"}));
  ASSERT_TRUE(peer.WaitForClientFrames(1, kWait));
  EXPECT_EQ(Opcodes(peer.ClientFrames()), std::vector<int>{8});
  // The server's own status comes back to it: 4002 is 0x0FA2.
  EXPECT_EQ(peer.ClientFrames()[0].payload, std::string("\x0F\xA2", 2));
}

TEST(Channel, PingsAreAnsweredOnlyWhileASinkIsBound) {
  for (bool withSink : {true, false}) {
    SCOPED_TRACE(withSink ? "sink" : "no sink");
    Harness h;
    ScriptedWebSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    WebSocketScript script;
    // The text frame after the ping gives the run with a sink something to wait for that proves
    // reading went on past the ping.
    script.frames = wnet_test::ServerFrame(9, "abc") + wnet_test::ServerFrame(1, "x");
    peer.Script(script);
    // Made through the client rather than the service, because the service would put its default
    // sink in place of a null one and the run without a sink could not be tested.
    auto* channel = h.client->CreateWebSocketChannel();
    // Given back even when an assertion ends the iteration early.
    std::unique_ptr<CWebSocketChannel, std::function<void(CWebSocketChannel*)>> owned(
        channel, [&h](CWebSocketChannel* c) { h.client->DestroyWebSocketChannel(c); });
    ASSERT_EQ(channel->InitWith(Base(h.client.get()), Runner(h.client.get()), withSink ? &h.sink : nullptr, peer.Url("/"), 0, 0, 0),
              1);
    // InitWith only prepares the channel, so a channel made by hand must also be told to connect.
    // OpenWith takes care of this for the other tests.
    ASSERT_EQ(channel->TryConnect(), 1);
    ASSERT_TRUE(h.RunUntil([&] { return channel->GetState() == QV_webservice::WebSocketState_Connected; }));
    if (withSink) {
      ASSERT_TRUE(h.RunUntil([&] { return !peer.ClientFrames().empty(); }));
      EXPECT_EQ(Opcodes(peer.ClientFrames()), std::vector<int>{10});
      EXPECT_EQ(peer.ClientFrames()[0].payload, "abc");
      ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 1; }));
    } else {
      // With no sink there is no event to wait for, so the loop is given some turns before
      // checking that no pong went out.
      h.Settle();
      EXPECT_TRUE(peer.ClientFrames().empty());
    }
  }
}

// Turns nothing of the host's loop: waits (bounded) until `done` holds for the worker's side.
bool WaitOffTheLoop(const std::function<bool()>& done) {
  // The steady clock is independent of the platform clock, so this deadline also holds in a test
  // that stops time.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The condition is tested before the deadline, so one that already holds succeeds without any
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Gives the processor to the worker between checks. The millisecond only sets how soon the
    // change is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A server that breaks the protocol and ends its side of the connection at once still gets the
// client's close frame with the failure's code, however late the host parses what it read: the
// connection ends only once the host has it.
TEST(Channel, AProtocolFailureGetsItsCloseFrameEvenWhenThePeerEndsAtOnce) {
  struct Row {
    const char* name;
    std::string frames;
    int close_code;
  };
  // The first byte of a frame holds the final bit 0x80, the reserved bits and the opcode. 0xC1 is
  // a final text frame with the reserved bit 0x40 set, 0x81 is a plain final text frame, and 0x01
  // lacks the final bit. The bytes C0 AF are an overlong form that UTF-8 forbids, hence 1007.
  const std::vector<Row> rows = {
      {"reserved bit", wnet_test::RawServerFrame(0xC1, "abc"), 1002},
      {"unknown opcode", wnet_test::ServerFrame(3, "abc"), 1002},
      {"masked server frame", wnet_test::RawServerFrame(0x81, "abc", true), 1002},
      {"fragment", wnet_test::RawServerFrame(0x01, "abc"), 1003},
      {"bad text after a good message", wnet_test::ServerFrame(1, "ok") + wnet_test::ServerFrame(1, "\xC0\xAF"), 1007},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    ScriptedWebSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    WebSocketScript script;
    script.frames = row.frames;
    // The peer ends only its sending side after the frames, so it can still receive the client's
    // close frame.
    script.after = wnet_test::RawReply::After::kHalfClose;
    peer.Script(script);
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.service->OpenWith(peer.Url("/fail"), id, 0, 0, nullptr, 0), 1);
    CWebSocketChannel* channel = h.Channel(id);
    ASSERT_NE(channel, nullptr);
    // The worker reads the frames and the peer's end before the host's loop turns at all.
    ASSERT_TRUE(WaitOffTheLoop([&] {
      return channel->IsReadingHeld() || channel->GetState() == QV_webservice::WebSocketState_Closed;
    }));
    // Now the loop turns for the first time since the frames were read, so the host parses them
    // when the peer's end may already be known.
    ASSERT_TRUE(h.RunUntil([&] { return h.sink.CountPrefix("closed") == 1; })) << testing::PrintToString(h.sink.events);
    ASSERT_TRUE(peer.WaitForEnd(kWait));
    const auto frames = peer.ClientFrames();
    ASSERT_EQ(Opcodes(frames), std::vector<int>{8});
    // Compares just the two status bytes, as a reason may follow them. For 1002, which is 0x03EA,
    // they are 03 and EA.
    EXPECT_EQ(frames[0].payload.substr(0, 2),
              std::string({static_cast<char>(row.close_code >> 8), static_cast<char>(row.close_code & 0xFF)}));
    EXPECT_EQ(h.sink.events.back(), "closed " + std::to_string(row.close_code));
  }
}

// Pings that come in one read are answered once, with the latest one's payload.
TEST(Channel, OnlyTheLatestOfThePingsReadIsAnswered) {
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  constexpr int kPings = 20000;
  WebSocketScript script;
  // Built by appending: GCC 12 misreads "p" + std::to_string(i) as an overlapping copy.
  const auto payload = [](int i) { return std::string("p").append(std::to_string(i)); };
  // The payloads are numbered from p0 to p19999, so a pong shows which ping it answers. With two
  // header bytes each frame takes at most 8 bytes, and many of them fit into one read.
  for (int i = 0; i < kPings; ++i) script.frames += wnet_test::ServerFrame(9, payload(i));
  script.frames += wnet_test::ServerFrame(1, "after the pings");
  peer.Script(script);
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/pings"), id, 0, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 1; })) << testing::PrintToString(h.sink.events);
  // The text message may reach the sink before the last pong reaches the peer, so the pong for
  // p19999 is waited for separately.
  ASSERT_TRUE(h.RunUntil([&] {
    const auto frames = peer.ClientFrames();
    return !frames.empty() && frames.back().payload == payload(kPings - 1);
  }));
  const auto frames = peer.ClientFrames();
  // How the bytes fall into reads varies from run to run, so the bound is loose, yet far below the
  // 20000 pongs that answering each ping would give.
  EXPECT_LE(frames.size(), 64u) << "one pong per read at most, not one per ping";
  for (const auto& frame : frames) EXPECT_EQ(frame.opcode(), 10);
  h.service->Term();
}

// A host whose loop does not turn: the connection stops reading near the bound of what may wait
// for the host, and everything arrives whole once the loop turns.
TEST(Channel, AHostThatFallsBehindHoldsTheReadingAndGetsEverythingAfter) {
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  constexpr int kMessages = 24;
  constexpr size_t kMessageBytes = 1u << 20;
  // Each message is exactly 1 MiB, one letter repeated and a digit at the end. Message 11 is all
  // 'l' with a final '1', so a lost, repeated or misplaced message shows in the comparison.
  auto message = [&](int i) { return std::string(kMessageBytes - 1, static_cast<char>('a' + i % 26)) + char('0' + i % 10); };
  WebSocketScript script;
  for (int i = 0; i < kMessages; ++i) script.frames += wnet_test::ServerFrame(2, message(i));
  peer.Script(script);
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/flood"), id, 0, 0, nullptr, 0), 1);
  CWebSocketChannel* channel = h.Channel(id);
  ASSERT_NE(channel, nullptr);
  // Reading is held only after a step has gone over the bound, so one step's worth of bytes may
  // come on top of it.
  const size_t allowed = CWebSocketChannel::kMaxUndeliveredBytes + QV_webservice::httprequest::CWebSocketBasicStream::kMaxReadBytesPerStep;
  // Going over the allowance also ends the wait, so a reader that does not stop fails the next
  // check at once instead of using up kWait.
  ASSERT_TRUE(WaitOffTheLoop([&] { return channel->IsReadingHeld() || channel->GetUndeliveredBytes() > allowed; }));
  EXPECT_LE(channel->GetUndeliveredBytes(), allowed);
  // The lower bound shows that reading was held because the host's queue was full, not for some
  // earlier reason.
  EXPECT_GE(channel->GetUndeliveredBytes(), CWebSocketChannel::kMaxUndeliveredBytes);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == kMessages; })) << h.sink.messages.size();
  // Compared inside EXPECT_TRUE so that a failure prints the index and not two strings of 1 MiB.
  for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(h.sink.messages[i].second == message(i)) << i;
  EXPECT_EQ(channel->GetUndeliveredBytes(), 0u);
  h.service->Term();
}

TEST(Channel, TokensInTheQueryNeverReachTheLogAndHeadersFromTheSinkGoOutWhole) {
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(WebSocketScript{});
  // Drops the lines of earlier tests, so that the search below sees only what this connection
  // logged.
  ambit::ClearMemoryLog();
  const std::wstring big(32 * 1024, L'b');
  h.sink.extra_headers[L"X-Big"] = Vek::CStringT<wchar_t>(big);
  Vek::CStringT<wchar_t> id;
  // Without ping-ex mode or the keep-query flag the query is cut from the request URL, and there
  // would be no token on the wire to look for in the log.
  ASSERT_EQ(h.service->OpenWith(peer.Url("/p?access_token=SECRET4711&x=1"), id, /*pingEx=*/1, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events);
  const std::string request = peer.Request();
  EXPECT_NE(request.find("GET /p?access_token=SECRET4711&x=1 HTTP/1.1\r\n"), std::string::npos)
      << "ping-ex mode keeps the query";
  EXPECT_NE(request.find("X-Big: " + std::string(big.size(), 'b') + "\r\n"), std::string::npos);
  EXPECT_NE(request.find("QX-SRC: Client_WebSocketConnect\r\n"), std::string::npos);
  // Guards the token check against passing on an empty log: the line that carries the URL must
  // have been written.
  bool sawUrlLine = false;
  for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
    EXPECT_EQ(entry.message.find("SECRET4711"), std::string::npos) << entry.message;
    if (entry.message.find("%WebSocket% URL:") != std::string::npos) sawUrlLine = true;
  }
  EXPECT_TRUE(sawUrlLine);
  h.service->Term();
}

TEST(Channel, AnUpgradeRequestLargerThanTheSocketTakesAtOnceIsWrittenWhole) {
  if (!wnet_test::NodeWsAvailable()) GTEST_SKIP() << "node and its ws package are not installed";
  wnet_test::TestFolder folder;
  // node's header limit raised so that an 8 MiB head is read. node reads nothing of the connection
  // until the gate file exists, so the client's write fills the socket and meets would-block for
  // certain; the gate opens once the log shows it, and the write must resume to the end.
  const std::string gate = folder.File("reads.open");
  wnet_test::NodeWsServer server(folder.File("node.log"), {}, {}, 0, "--max-http-header-size=16777216", gate);
  ASSERT_TRUE(server.ok()) << server.log();
  // The platform clock stands still: on a loaded machine the 8 MiB upgrade may take longer than the
  // connecting time-out, which is not what this test is about.
  ManualClock clock;
  Harness h;
  h.sink.extra_headers[L"X-Big"] = Vek::CStringT<wchar_t>(std::wstring(8 * 1024 * 1024, L'b'));
  ambit::ClearMemoryLog();
  // Counts the log lines that tell of an interrupted write. Since the log was just cleared, a
  // single one is enough to show that this request filled the socket.
  const auto blockedLines = [] {
    int blocked = 0;
    for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
      if (entry.message.find("upgrade request write would block at ") != std::string::npos) ++blocked;
    }
    return blocked;
  };
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.service->OpenWith(server.Url("/echo"), id, 0, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return blockedLines() >= 1; })) << "the write met would-block while node read nothing";
  // Opening the stream creates the gate file, and the temporary closes it at the end of the
  // statement.
  std::ofstream(gate).put('\n');
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events)
                                                                    << server.log();
  // An echo after the large upgrade shows that the connection carries frames normally once the
  // resumed write is done.
  ASSERT_EQ(h.service->SendData(id, "after", 5), 1)
      << "state " << h.State(id) << " events " << testing::PrintToString(h.sink.events) << server.log();
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.messages.size() == 1; }));
  EXPECT_EQ(h.sink.messages[0].second, "after");
  h.service->Term();
}

// ---- The end -------------------------------------------------------------------------------------

enum class Ending { kTerm, kTermWithChannelId, kServiceTerm, kServiceDestroyed };

// Each parameter is one way to end a channel, from the channel's own Term up to destroying its
// service.
class ChannelEnd : public testing::TestWithParam<Ending> {};

// Ends a channel while large echoes are on their way, in four ways. After `ended` is set any sink
// call fails the test, yet the server must still see its connection close.
TEST_P(ChannelEnd, NothingReachesTheSinkAfterTheEndEvenWithTheWorkerMidRead) {
  if (!wnet_test::NodeWsAvailable()) GTEST_SKIP() << "node and its ws package are not installed";
  wnet_test::TestFolder folder;
  wnet_test::NodeWsServer server(folder.File("node.log"));
  ASSERT_TRUE(server.ok()) << server.log();
  Harness h;
  auto own = std::make_unique<CWebSocketService>();
  // The client owns its own service, so the case that destroys a service needs a separate one. It
  // borrows the same client and sink, and the rest of the test runs the same on either.
  CWebSocketService* service = GetParam() == Ending::kServiceDestroyed ? own.get() : h.service;
  service->InitWith(&h.sink, Runner(h.client.get()), Base(h.client.get()), nullptr);
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(service->OpenWith(server.Url("/echo"), id, 0, 1, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Has("connect 0"); })) << testing::PrintToString(h.sink.events);
  // Echoes in flight while the channel ends.
  const std::string big(1 << 20, 'e');
  // Four echoes of 1 MiB are too much to arrive at once, so the worker is likely to be reading
  // when the end comes.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(service->SendData(id, big.data(), big.size()), 1)
        << "send " << i << " state " << (service->FindChannelWithID(id) != nullptr ? service->FindChannelWithID(id)->GetState() : -100)
        << " events " << testing::PrintToString(h.sink.events);
  }
  // Set on the main thread before the sender starts and before the ending runs, so even a sink
  // call made from within the ending itself counts as too late.
  h.sink.ended = true;
  // Another thread sends while the channel ends: its frames are queued or refused, never lost in a
  // freed stream.
  std::atomic<bool> stop{false};
  std::thread sender;
  CWebSocketChannel* channel = service->FindChannelWithID(id);
  // The sender keeps using a plain channel pointer, so it runs only in the endings that act on the
  // channel itself. Ending the whole service gives up its channels, and the pointer would not stay
  // valid.
  if (GetParam() == Ending::kTerm || GetParam() == Ending::kTermWithChannelId) {
    sender = std::thread([&] {
      while (!stop.load()) (void)channel->SendData("tick", 4);
    });
  }
  switch (GetParam()) {
    case Ending::kTerm:
      service->FindChannelWithID(id)->Term();
      break;
    case Ending::kTermWithChannelId:
      service->TermWithChannelId(id);
      // The channel can still be found by its id after this ending; it has merely lost its
      // connection, so sending returns 0.
      EXPECT_NE(service->FindChannelWithID(id), nullptr);
      EXPECT_EQ(service->SendData(id, "x", 1), 0) << "the channel let go of its connection";
      break;
    case Ending::kServiceTerm:
      service->Term();
      EXPECT_EQ(service->ChannelCount(), 0u);
      break;
    case Ending::kServiceDestroyed:
      own.reset();
      break;
  }
  // Lets events that were posted before the ending come up for delivery, the moment at which a
  // stray sink call would show.
  h.Settle();
  EXPECT_TRUE(h.RunUntil([&] { return server.log().find("closed") != std::string::npos; })) << server.log();
  // Stopped only after the server has seen the end, so the sends overlap the whole teardown. No
  // ASSERT may stand between the thread's start and this join: returning with a joinable
  // std::thread ends the process.
  stop.store(true);
  if (sender.joinable()) sender.join();
  h.Settle();
}

INSTANTIATE_TEST_SUITE_P(Endings, ChannelEnd,
                         testing::Values(Ending::kTerm, Ending::kTermWithChannelId, Ending::kServiceTerm,
                                         Ending::kServiceDestroyed));

// ---- Edge cases without a peer -------------------------------------------------------------------

TEST(Channel, UrlMappingTable) {
  struct Row {
    std::string url;
    int ping_ex;
    int keep_query;
    int ok;
    std::string mapped;
  };
  // The query survives if either ping_ex or keep_query is set. The scheme is matched without
  // regard to case, and a missing path becomes "/". In the last row "://" does occur, but the text
  // before it, "h?x=1", is no WebSocket scheme.
  const Row rows[] = {
      {"ws://h/p?q=1", 0, 0, 1, "http://h/p"},
      {"ws://h/p?q=1", 1, 0, 1, "http://h/p?q=1"},
      {"ws://h/p?q=1", 0, 1, 1, "http://h/p?q=1"},
      {"WSS://h:8443/a/b", 0, 0, 1, "https://h:8443/a/b"},
      {"wss://h", 0, 0, 1, "https://h/"},
      {"ftp://h/p", 0, 0, 0, ""},
      {"", 0, 0, 0, ""},
      {"no scheme", 0, 0, 0, ""},
      {"h?x=1://y", 0, 0, 0, ""},
  };
  host::MainLoop loop;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    CWebSocketChannel channel;
    // The runners and the sink may be null here, since mapping the URL does not need them.
    EXPECT_EQ(channel.InitWith(nullptr, nullptr, nullptr, row.url, row.ping_ex, 0, row.keep_query), row.ok);
    if (row.ok != 0) {
      EXPECT_EQ(channel.GetUrl(), row.mapped);
    }
    // A refused URL also moves the channel to Init, so InitWith can be called once per channel
    // whatever its outcome. The second call must leave the mapped URL alone.
    EXPECT_EQ(channel.GetState(), QV_webservice::WebSocketState_Init);
    EXPECT_EQ(channel.InitWith(nullptr, nullptr, nullptr, "ws://other/", 0, 0, 0), 0) << "a second InitWith";
    if (row.ok != 0) {
      EXPECT_EQ(channel.GetUrl(), row.mapped);
    }
  }
}

TEST(Channel, SmallAnswersTable) {
  host::MainLoop loop;
  CWebSocketChannel channel;
  EXPECT_EQ(channel.GetState(), QV_webservice::WebSocketState_None);
  EXPECT_STREQ(QV_webservice::StateToString(7), "WebSocketState_TryToReconnect");
  EXPECT_STREQ(QV_webservice::StateToString(-1), "WebSocketState_None");
  EXPECT_STREQ(QV_webservice::StateToString(8), "Unknown");
  // Intervals under the minimum are raised to it: 5 becomes 30, while 45 is taken as given.
  channel.SetPingIntervalInSeconds(5);
  EXPECT_EQ(channel.GetPingIntervalInSeconds(), 30);
  channel.SetPingIntervalInSeconds(45);
  EXPECT_EQ(channel.GetPingIntervalInSeconds(), 45);
  // The wait is 5 + 2^n seconds for count n: 5 + 2 = 7, 5 + 4 = 9, 5 + 8 = 13, 5 + 16 = 21 and 5 +
  // 32 = 37.
  EXPECT_EQ(channel.CalculateWaitTime(1), 7);
  EXPECT_EQ(channel.CalculateWaitTime(2), 9);
  EXPECT_EQ(channel.CalculateWaitTime(3), 13);
  EXPECT_EQ(channel.CalculateWaitTime(4), 21);
  EXPECT_EQ(channel.CalculateWaitTime(5), 37);
  // Null data is refused and so is sending before a connection exists; each answers 0 and nothing
  // is queued.
  EXPECT_EQ(channel.SendData(nullptr, 3), 0);
  EXPECT_EQ(channel.SendData("abc", 3), 0) << "not connected";
  EXPECT_EQ(channel.Close(1000), 0) << "not connecting or connected";
  EXPECT_EQ(channel.TryConnect(), 0) << "not initialised";
}

TEST(Channel, AtMostOnePingExEventWaitsAndOtherEventsKeepTheirPlace) {
  host::MainLoop loop;
  RecordingSink sink;
  CWebSocketChannel channel;
  ASSERT_EQ(channel.InitWith(nullptr, nullptr, &sink, "ws://127.0.0.1/p", 1, 0, 0), 1);
  auto textFrame = [] {
    return std::make_unique<Vek::CStringT<char>>(std::string("\x81\x01x", 3));
  };
  // Reads that found nothing, reported by the worker while the main thread is busy elsewhere.
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) channel.OnPingEx();
    // A different event in the middle shows that dropping surplus ping-ex reports neither drops
    // nor holds back its neighbours.
    channel.OnDataSent(textFrame(), 0);
    for (int i = 0; i < 50; ++i) channel.OnPingEx();
  });
  // Joined before the loop turns, so all 101 reports are in before the first delivery and the
  // result does not depend on timing.
  worker.join();
  ASSERT_TRUE(loop.RunUntil([&] { return sink.Has("sent 0"); }, kWait));
  // More turns after the condition, so that a surplus ping-ex event still in the queue would be
  // counted.
  for (int i = 0; i < 20; ++i) loop.RunOnce();
  EXPECT_EQ(sink.ping_ex, 1) << "one waiting ping-ex event stands for all of them";
  EXPECT_EQ(sink.events, std::vector<std::string>{"sent 0"});

  // Once the waiting one was delivered, the next report queues again, still one at most.
  std::thread again([&] {
    for (int i = 0; i < 50; ++i) channel.OnPingEx();
  });
  again.join();
  ASSERT_TRUE(loop.RunUntil([&] { return sink.ping_ex == 2; }, kWait));
  for (int i = 0; i < 20; ++i) loop.RunOnce();
  EXPECT_EQ(sink.ping_ex, 2);
  channel.Term();
}

// The worker marks a connection good before the host's loop has turned to deliver it: a heartbeat
// whose silence check runs in between counts the silence from this connection, neither from zero
// nor from an earlier connection, and the limit still holds from there.
TEST(Channel, ASilenceCheckBeforeTheConnectEventIsDeliveredKeepsTheNewConnection) {
  struct Row {
    const char* name;
    bool earlier_connection;  // a connection that ended a minute before this one
  };
  const Row rows[] = {{"first connection", false}, {"after an earlier connection", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    host::MainLoop loop;
    RecordingSink sink;
    CWebSocketChannel channel;
    ASSERT_EQ(channel.InitWith(nullptr, nullptr, &sink, "ws://127.0.0.1/quiet", 0, 0, 0), 1);
    // Each worker-side call runs, whole, on a thread of its own, as on the WebSocket worker.
    const auto onWorker = [](const std::function<void()>& call) { std::thread(call).join(); };
    // Builds a connection that began, was delivered and ended. HeartBeat delivers the waiting
    // events by hand, as the loop is never turned in this test.
    if (row.earlier_connection) {
      onWorker([&] { channel.OnConnectionGood(); });
      channel.HeartBeat(Vek::Time::Now());
      onWorker([&] { channel.OnCloseIndication(0); });
      channel.HeartBeat(Vek::Time::Now());
      // The close indication with 0 brings no closed event here, so the list holds just the first
      // connect.
      ASSERT_EQ(sink.events, std::vector<std::string>{"connect 0"});
      // A minute is longer than the silence limit, so a check that still counted from the earlier
      // connection would cut the new one at once.
      clock.AdvanceSeconds(60);
    }
    onWorker([&] { channel.OnConnectionGood(); });
    // Connected, and the connect event waits for the pump: the heartbeat's silence check runs now.
    ASSERT_EQ(channel.GetState(), QV_webservice::WebSocketState_Connected);
    // Runs the silence check directly, at the moment between the worker's report and its delivery.
    channel.OnTimerForCheckPingPong();
    ASSERT_EQ(channel.GetState(), QV_webservice::WebSocketState_Connected) << "cut before it was delivered";
    EXPECT_EQ(channel.GetCloseStatus(), CWebSocketChannel::kNoCloseStatus);
    // Delivers the connect event, which must not have been lost or replaced by the check before
    // it.
    channel.HeartBeat(Vek::Time::Now());
    EXPECT_EQ(sink.events.back(), "connect 0");
    // The silence limit counts from the connection.
    const int64_t limit = channel.GetPingIntervalInSeconds() + CWebSocketChannel::kSilenceGraceSeconds;
    // Exactly at the limit the connection stays; it is cut only when the silence is longer, one
    // second later.
    clock.AdvanceSeconds(limit);
    channel.OnTimerForCheckPingPong();
    EXPECT_EQ(channel.GetState(), QV_webservice::WebSocketState_Connected);
    clock.AdvanceSeconds(1);
    channel.OnTimerForCheckPingPong();
    EXPECT_EQ(channel.GetState(), QV_webservice::WebSocketState_Closing);
    // The check itself puts the channel into Closing with the time-out status, with no answer from
    // a server involved.
    EXPECT_EQ(channel.GetCloseStatus(), CWebSocketChannel::kTimeoutCloseStatus);
    channel.Term();
  }
}

// Hands one channel the failed completion of another channel's request and expects no effect. It
// also checks that request tags are a fixed prefix and a number that rises by one per request.
TEST(Channel, AForeignCompletionIsIgnoredAndTagsCountUp) {
  Harness h;
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(WebSocketScript{});
  Vek::CStringT<wchar_t> a, b;
  ASSERT_EQ(h.service->OpenWith(peer.Url("/a"), a, 0, 0, nullptr, 0), 1);
  ASSERT_EQ(h.service->OpenWith(peer.Url("/b"), b, 0, 0, nullptr, 0), 1);
  CWebSocketChannel* first = h.Channel(a);
  CWebSocketChannel* second = h.Channel(b);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::wstring tagA(first->GetRequestTag().view());
  const std::wstring tagB(second->GetRequestTag().view());
  const std::wstring prefix = CWebSocketChannel::kRequestTagPrefix;
  ASSERT_EQ(tagA.rfind(prefix, 0), 0u);
  // What follows the prefix is read as a number, since comparing as text would go wrong when a
  // digit is added, as from 9 to 10.
  EXPECT_EQ(std::stoul(tagB.substr(prefix.size())), std::stoul(tagA.substr(prefix.size())) + 1);
  ASSERT_TRUE(h.RunUntil([&] { return h.sink.Count("connect 0") == 2; }));

  auto* foreign = new QV_webservice::ConnectWebSocketHandler(nullptr);
  // The handler is reference-counted. The test holds its own reference across the call, so the
  // handler lives until the Release below whatever the channel does with it.
  foreign->AddRef();
  // The id of the other channel is what makes this completion foreign to `first`. The result is a
  // connect failure, so accepting it would show in the state or as a third event.
  foreign->request_id = b;
  foreign->response_.result_ = kCurlCouldntConnect;
  first->OnConnectWebSocketRequestDone(foreign);
  foreign->Release();
  EXPECT_EQ(first->GetState(), QV_webservice::WebSocketState_Connected);
  EXPECT_EQ(h.sink.events.size(), 2u);
  // Unknown ids.
  EXPECT_EQ(h.service->SendData(L"unknown", "x", 1), 0);
  EXPECT_EQ(h.service->SendDataEx(2, L"unknown", "x", 1), 0);
  // The calls without a result must simply do nothing for an unknown id; the count at the end
  // shows that both real channels are still there.
  h.service->Close(L"unknown", 1000);
  h.service->SetPingIntervalInSeconds(L"unknown", 60);
  h.service->TermWithChannelId(L"unknown");
  EXPECT_EQ(h.service->FindChannelWithID(L""), nullptr);
  EXPECT_EQ(h.service->ChannelCount(), 2u);
}

TEST(Channel, OpenWithARefusedUrlKeepsNothingAndDefaultSinkServesChannelsWithoutTheirOwn) {
  Harness h;
  Vek::CStringT<wchar_t> id;
  EXPECT_EQ(h.service->OpenWith("ftp://127.0.0.1/x", id, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(h.service->ChannelCount(), 0u);
  // The id is filled in only when opening succeeds, so the caller's variable is unchanged after a
  // refusal.
  EXPECT_TRUE(id.IsEmpty());
  ScriptedWebSocketPeer peer;
  ASSERT_TRUE(peer.ok());
  peer.Script(WebSocketScript{});
  RecordingSink own;
  Vek::CStringT<wchar_t> withOwn;
  // A sink passed here takes the place of the service's default for this one channel.
  ASSERT_EQ(h.service->OpenWith(peer.Url("/own"), withOwn, 0, 0, &own, 0), 1);
  ASSERT_EQ(h.service->OpenWith(peer.Url("/default"), id, 0, 0, nullptr, 0), 1);
  ASSERT_TRUE(h.RunUntil([&] { return own.Has("connect 0") && h.sink.Has("connect 0"); }))
      << testing::PrintToString(own.events) << " / " << testing::PrintToString(h.sink.events);
  // Comparing the whole list shows two things: neither sink heard of the other's channel, and each
  // got exactly one recorded call.
  EXPECT_EQ(own.ids, std::vector<Vek::CStringT<wchar_t>>{withOwn});
  EXPECT_EQ(h.sink.ids, std::vector<Vek::CStringT<wchar_t>>{id});
}

TEST(Channel, FinishedChannelsAreRemovedOnePerHeartbeat) {
  if (!wnet_test::NodeWsAvailable()) GTEST_SKIP() << "node and its ws package are not installed";
  wnet_test::TestFolder folder;
  wnet_test::NodeWsServer server(folder.File("node.log"));
  ASSERT_TRUE(server.ok()) << server.log();
  Harness h;
  // A separate service, heartbeats driven by hand.
  CWebSocketService service;
  // The client's idle turns drive the client's own service, not this one. Finished channels
  // therefore stay until Heartbeat is called below, and the lookups in the wait cannot return
  // null.
  service.InitWith(&h.sink, Runner(h.client.get()), Base(h.client.get()), nullptr);
  Vek::CStringT<wchar_t> a, b;
  ASSERT_EQ(service.OpenWith(server.Url("/close/4000"), a, 0, 0, nullptr, 0), 1);
  ASSERT_EQ(service.OpenWith(server.Url("/close/4000"), b, 0, 0, nullptr, 0), 1);
  // Both must be ready for removal before the first heartbeat; otherwise a count of 1 would not
  // show that a heartbeat takes just one of two.
  ASSERT_TRUE(h.RunUntil([&] {
    return service.FindChannelWithID(a)->GetState() == QV_webservice::WebSocketState_SafeToClean &&
           service.FindChannelWithID(b)->GetState() == QV_webservice::WebSocketState_SafeToClean;
  })) << testing::PrintToString(h.sink.events);
  EXPECT_EQ(h.sink.Count("closed 4000"), 2u);
  service.Heartbeat(Vek::Time::Now());
  EXPECT_EQ(service.ChannelCount(), 1u);
  service.Heartbeat(Vek::Time::Now());
  EXPECT_EQ(service.ChannelCount(), 0u);
}

}  // namespace
}  // namespace wnet_websocket_channel_test
