// The server-sent-event service end to end: streams opened through the request client on the host's
// main loop, served by the loopback HTTP server, their events and ends heard by a listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "pelm/ref_count.h"
#include "settings/settings.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "wNet/client/url_request_client.h"
#include "wNet/websocket/sse_message_service.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wnet_sse_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using wNet::ISseMessageService;
using wNet::SseMessageServiceImpl;

// Passed as the limit to each RunUntil call, so a stream that never ends fails its test instead of
// blocking the run.
constexpr auto kWait = std::chrono::seconds(30);

Vek::CStringT<wchar_t> W(const std::string& text) { return Vek::CStringT<wchar_t>(Vek::Utf8ToWide(text)); }
std::string N(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// Hears one or more streams; every call is recorded with the thread it came on.
class RecordingListener : public wNet::ISSeServiceListener {
 public:
  struct Event {
    std::string id;
    std::string data;
    bool on_main = false;
  };
  struct End {
    int32_t result = 0;
    bool success = false;
    std::string id;
    bool on_main = false;
  };

  // Must be constructed on the thread that turns the main loop, since on_main compares later
  // callers with the thread seen here.
  RecordingListener() : main_(std::this_thread::get_id()) {}

  void OnSseMessage(const Vek::CStringT<wchar_t>& requestId, const std::string& data) override {
    // The flag is read before the lock is taken, so a call that started before the cancel returned
    // is not counted as late. If such a call records its event afterwards, the cancel test still
    // notices, because EventCount() then exceeds the count taken at the cancel.
    if (cancel_returned.load()) late.fetch_add(1);
    std::lock_guard hold(lock_);
    events_.push_back({N(requestId), data, std::this_thread::get_id() == main_});
  }
  void OnSseStreamEnd(int32_t result, bool success, const Vek::CStringT<wchar_t>& requestId) override {
    End end{result, success, N(requestId), std::this_thread::get_id() == main_};
    {
      // The lock covers only the push and is released before on_end runs. The mutex is not
      // recursive, so a callback that read Ends() or EndCount() under it would deadlock. Recording
      // first also means the callback already finds its own end in the list.
      std::lock_guard hold(lock_);
      ends_.push_back(end);
    }
    if (on_end) on_end(end);
  }

  // Returns a copy made under the lock, so a test can walk the result while a worker thread is
  // still appending events.
  std::vector<Event> Events() {
    std::lock_guard hold(lock_);
    return events_;
  }
  std::vector<End> Ends() {
    std::lock_guard hold(lock_);
    return ends_;
  }
  size_t EventCount() {
    std::lock_guard hold(lock_);
    return events_.size();
  }
  size_t EndCount() {
    std::lock_guard hold(lock_);
    return ends_.size();
  }

  // Not guarded by the lock, so set it before opening a stream. It may open another stream from
  // inside the call.
  std::function<void(const End&)> on_end;  // runs on the main thread
  // Set by the test itself once CancelSseMessage has returned; from then on, any event that comes
  // in raises late.
  std::atomic<bool> cancel_returned{false};
  std::atomic<int> late{0};  // events heard after cancel_returned was set

 private:
  std::thread::id main_;
  std::mutex lock_;
  std::vector<Event> events_;
  std::vector<End> ends_;
};

// The client on a host main loop (its idle turns drive the heartbeat) and the process's crypto
// utility, which query values pass through.
struct SseHarness {
  SseHarness() {
    // The setting is written before the client is constructed and put back only after the client
    // is gone, so the client has the same value for its whole life.
    platform::settings::Set("experiment.RequestHub", false);
    client = std::make_unique<wNet::UrlRequestClient>();
    loop.SetIdleCallback([this] {
      // The check matters because client is empty until the constructor has filled it and again
      // once the destructor has reset it, while the loop outlives both moments.
      if (client) client->OnIdle();
    });
  }
  ~SseHarness() {
    // The client goes first, while the loop and the crypto utility it works with still exist. The
    // null value then clears the setting for the tests that follow in the same process.
    client.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  ISseMessageService& service() { return *client->SseService(); }
  bool RunUntil(const std::function<bool()>& condition) { return loop.RunUntil(condition, kWait); }

  // Declared first so that it exists before the client and is destroyed last.
  // QueryNeedsTheCryptoUtility leaves this object out, and there GetWNetCryptoUtil() is null and a
  // request with a query is refused.
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  std::unique_ptr<wNet::UrlRequestClient> client;
};

// Joins the pieces with nothing in between, so each line has to bring its own line ending, and an
// event is closed only by a piece that is a bare line ending.
std::string EventStream(const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += line;
  return body;
}

ScriptedResponse Stream(std::string body) {
  return ScriptedResponse::Text(200, std::move(body), "text/event-stream");
}

TEST(SseMessageService, EventsSplitAcrossChunksArriveOnceInOrder) {
  // Four JSON events, one plain-text event (dropped) and an event of two data lines.
  auto body = [](const std::string& eol) {
    return EventStream({"data: {\"n\":1}" + eol, eol,                                    //
                        ": a comment" + eol, "data:[2,3]" + eol, eol,                    //
                        "data: plain words" + eol, eol,                                  //
                        "event: tick" + eol, "data: {\"n\":4," + eol, "data: \"m\":5}" + eol, eol,  //
                        "id: 7" + eol, "data:  {\"n\":6}" + eol, eol});
  };
  // Exactly one space after the colon is removed: "data:[2,3]" has none to lose, and the two
  // spaces before {"n":6} leave one. Two data lines become one event joined by "\n", also when the
  // stream itself uses CRLF. The comment, event and id lines add nothing to the data.
  const std::vector<std::string> expected = {"{\"n\":1}", "[2,3]", "{\"n\":4,\n\"m\":5}", " {\"n\":6}"};

  struct Row {
    const char* name;
    std::string eol;
    size_t piece;  // bytes per chunk
  };
  // The body is 120 bytes with LF and 134 with CRLF, so a piece of 200 sends all of it at once,
  // while a piece of 1 makes the parser keep its state across every byte.
  const Row rows[] = {
      {"lf-byte-by-byte", "\n", 1},             // every boundary, inside "data:" included
      {"crlf-byte-by-byte", "\r\n", 1},         // also between each CR and its LF
      {"crlf-three", "\r\n", 3},                // boundaries fall at shifting places
      {"lf-inside-data", "\n", 9},              // "data: {\"n" | "\":1}\n\nda" | ...
      {"crlf-several-per-chunk", "\r\n", 200},  // every event in one chunk
  };
  for (const Row& row : rows) {
    // Server, harness and listener are new for each row, so no parser state or count carries over.
    // The server is declared before the harness and so outlives the client that is connected to
    // it.
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    server.SetResponse("/events", Stream(body(row.eol)).Chunked(row.piece));
    SseHarness h;
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/events")), id, listener, {}, {})) << row.name;
    EXPECT_FALSE(id.IsEmpty()) << row.name;
    ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; })) << row.name;

    const auto events = listener->Events();
    // Has to be an ASSERT, because the loop below indexes expected by the number of events heard.
    ASSERT_EQ(events.size(), expected.size()) << row.name;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].data, expected[i]) << row.name << " #" << i;
      EXPECT_EQ(events[i].id, N(id)) << row.name;
      // Events do not wait for a main loop turn, which is why the listener has to lock its lists;
      // ends, checked below, come on the main thread.
      EXPECT_FALSE(events[i].on_main) << row.name;  // the request's worker thread
    }
    const auto ends = listener->Ends();
    EXPECT_TRUE(ends[0].success) << row.name;
    EXPECT_EQ(ends[0].id, N(id)) << row.name;
    EXPECT_TRUE(ends[0].on_main) << row.name;
    // No second end comes on later turns.
    h.loop.RunOnce();
    EXPECT_EQ(listener->EndCount(), 1u) << row.name;
  }
}

TEST(SseMessageService, RequestCarriesStreamHeadersAndQuery) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/s", Stream("data: {}\n\n"));
  SseHarness h;

  struct Row {
    const char* name;
    std::string path;  // the URL's path and query
    ISseMessageService::QueryMap query;
    std::string target;  // as the server received it
  };
  // In the encoded row the space, &, = and # become %20, %26, %3D and %23, the slash stays as it
  // is, and U+00E9 is sent as its two UTF-8 bytes, %C3%A9. A pair with an empty name vanishes
  // together with its separator, whereas an empty value keeps "e=".
  const Row rows[] = {
      {"no-query", "/s", {}, "/s"},
      {"first-with-question-mark", "/s", {{L"a", L"1"}, {L"b", L"2"}}, "/s?a=1&b=2"},
      {"after-existing-query", "/s?x=0", {{L"a", L"1"}}, "/s?x=0&a=1"},
      {"values-encoded", "/s", {{L"q", L"a b&c=d#e/\u00e9"}}, "/s?q=a%20b%26c%3Dd%23e%2F%C3%A9"},
      {"empty-name-skipped-empty-value-kept", "/s", {{L"", L"x"}, {L"e", L""}, {L"f", L"1"}}, "/s?e=&f=1"},
  };
  size_t received = 0;
  for (const Row& row : rows) {
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url(row.path)), id, listener, row.query, {})) << row.name;
    ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; })) << row.name;
    // One server serves all rows, so the running total shows that each call made exactly one
    // request and that back() below is the request of this row.
    ASSERT_EQ(server.RequestCount(), ++received) << row.name;
    const auto request = server.Requests().back();
    EXPECT_EQ(request.method, "GET") << row.name;
    EXPECT_EQ(request.target, row.target) << row.name;
    EXPECT_EQ(request.Header("Accept"), "text/event-stream") << row.name;
    EXPECT_EQ(request.Header("Connection"), "keep-alive") << row.name;
    EXPECT_EQ(request.Header("Origin"), "https://vorl-client.localhost") << row.name;
    EXPECT_EQ(request.Header("Referer"), "https://vorl-client.localhost/") << row.name;
  }

  // The origin's host is a setting; a value that is not a localhost name is not sent.
  for (const auto& [setting, origin] : {std::pair<std::string, std::string>{"app.localhost", "https://app.localhost"},
                                        {"localhost", "https://localhost"},
                                        {"example.com", "https://vorl-client.localhost"},
                                        {"evil.com/.localhost", "https://vorl-client.localhost"},
                                        {"bad host\r\nX: y.localhost", "https://vorl-client.localhost"}}) {
    // The client stays the same throughout, so the setting must take effect at the next request. A
    // refused value falls back to the default host and does not fail the request. Ending in
    // ".localhost" is not enough: a slash would make evil.com the host, and a line break would
    // start another header line.
    platform::settings::Set(wNet::kSseOriginHostSetting, setting);
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), id, listener, {}, {}));
    ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; }));
    ASSERT_EQ(server.RequestCount(), ++received);
    EXPECT_EQ(server.Requests().back().Header("Origin"), origin) << setting;
    EXPECT_EQ(server.Requests().back().Header("Referer"), origin + "/") << setting;
  }
  // The harness restores only its own setting, so this one is cleared here, before the next
  // request and the tests that follow.
  platform::settings::Set(wNet::kSseOriginHostSetting, Json::Value());

  // The customizer sees the filled entity and may change it.
  {
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    // Runs after the service has put in its own headers and before the request is sent. The checks
    // inside would pass unnoticed if it were never called; the X-Extra header seen by the server
    // proves that it was.
    auto customizer = [](QV_webservice::HttpRequestEntity* entity) {
      EXPECT_EQ(entity->kind, QV_webservice::CallbackableEntity::kKindSseStream);
      EXPECT_EQ(entity->headers[L"Accept"], L"text/event-stream");
      entity->headers[L"X-Extra"] = L"1";
    };
    ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), id, listener, {}, customizer));
    ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; }));
    ASSERT_EQ(server.RequestCount(), ++received);
    EXPECT_EQ(server.Requests().back().Header("X-Extra"), "1");
  }
}

TEST(SseMessageService, RefusedStreamsEmitNothingAndTellNobody) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/s", Stream("data: {}\n\n"));
  SseHarness h;
  const auto url = W(server.Url("/s"));

  struct Row {
    const char* name;
    Vek::CStringT<wchar_t> url;
    ISseMessageService::QueryMap query;
    bool enforce_url_check = false;
  };
  // Values are encoded, but a name that could alter the query is refused: "a&admin" with value 1
  // would otherwise read as two parameters, a and admin=1. The last row is the only one that turns
  // on enforcement of the URL check.
  const Row rows[] = {
      {"empty-url", L"", {}},
      {"name-with-ampersand", url, {{L"a&admin", L"1"}}},
      {"name-with-equals", url, {{L"a=1", L"1"}}},
      {"name-with-hash", url, {{L"a#", L"1"}}},
      {"name-with-question-mark", url, {{L"a?b", L"1"}}},
      {"name-with-space", url, {{L"a b", L"1"}}},
      {"name-with-control", url, {{L"a\nb", L"1"}}},
      {"name-with-delete", url, {{L"a\x7f", L"1"}}},
      {"rejected-url-checked", L"ftp://127.0.0.1/s", {}, true},
  };
  for (const Row& row : rows) {
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    auto customizer = [&row](QV_webservice::HttpRequestEntity* entity) {
      entity->url_check.enforce = row.enforce_url_check ? 1 : 0;
    };
    EXPECT_FALSE(h.service().RequestSseMessage(row.url, id, listener, row.query, customizer)) << row.name;
    EXPECT_TRUE(id.IsEmpty()) << row.name;
    // One turn of the loop gives an end that was wrongly queued the chance to arrive before the
    // count is checked. For a refused stream the false return value is the only notice the caller
    // gets.
    h.loop.RunOnce();
    EXPECT_EQ(listener->EndCount(), 0u) << row.name;
  }
  {  // No listener.
    Vek::CStringT<wchar_t> id;
    EXPECT_FALSE(h.service().RequestSseMessage(url, id, nullptr, {}, {}));
  }
  {  // No runner; a cancel without one does nothing.
    SseMessageServiceImpl alone;
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    EXPECT_FALSE(alone.RequestSseMessage(url, id, listener, {}, {}));
    alone.CancelSseMessage(L"{none}");
  }
  // Covers every attempt above at once: each was turned down before anything reached the server.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(SseMessageService, QueryNeedsTheCryptoUtility) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/s", Stream("data: {}\n\n"));
  platform::settings::Set("experiment.RequestHub", false);
  host::MainLoop loop;
  auto client = std::make_unique<wNet::UrlRequestClient>();
  // A precondition of the test: with a crypto utility present, the refusal below would say nothing
  // about its absence. The client is therefore built by hand here, without SseHarness.
  ASSERT_EQ(GetWNetCryptoUtil(), nullptr);
  xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
  Vek::CStringT<wchar_t> id;
  // The URL is a valid one and the name "a" is allowed, so the missing utility is what gets this
  // request refused.
  EXPECT_FALSE(client->SseService()->RequestSseMessage(W(server.Url("/s")), id, listener, {{L"a", L"1"}}, {}));
  client.reset();
  platform::settings::Set("experiment.RequestHub", Json::Value());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(SseMessageService, ServerEndsTheStreamAndTheListenerOpensTheNext) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // Answers are given out in order, the first request getting stream 1 and the second stream 2, so
  // the data shows which request an event belongs to.
  server.SetResponses("/s", {Stream("data: {\"stream\":1}\n\n"), Stream("data: {\"stream\":2}\n\ndata: [2]\n\n")});
  SseHarness h;
  xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
  Vek::CStringT<wchar_t> second;
  bool reopened = false;
  // Opens the next stream from inside the end call of the first, so the service must accept a
  // request at that point. The listener is captured by reference; a counted copy stored in its own
  // on_end would keep it alive forever.
  listener->on_end = [&](const RecordingListener::End&) {
    // Without this guard the end of the second stream would open a third, and so on.
    if (reopened) return;
    reopened = true;
    EXPECT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), second, listener, {}, {}));
  };
  Vek::CStringT<wchar_t> first;
  ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), first, listener, {}, {}));
  ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 2; }));

  const auto ends = listener->Ends();
  EXPECT_EQ(ends[0].id, N(first));
  EXPECT_EQ(ends[1].id, N(second));
  EXPECT_NE(ends[0].id, ends[1].id);
  for (const auto& end : ends) {
    EXPECT_TRUE(end.success);
    EXPECT_TRUE(end.on_main);
  }
  const auto events = listener->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "{\"stream\":1}");
  EXPECT_EQ(events[0].id, N(first));
  EXPECT_EQ(events[1].data, "{\"stream\":2}");
  EXPECT_EQ(events[1].id, N(second));
  EXPECT_EQ(events[2].data, "[2]");
  h.loop.RunOnce();
  EXPECT_EQ(listener->EndCount(), 2u);
}

TEST(SseMessageService, CancelMidStreamSilencesTheListenerAndEndsOnce) {
  // A long stream: one event every few milliseconds until the server stops.
  std::string body;
  // The events add up to 368,890 bytes. At 64 bytes every 2 ms that takes more than 11 seconds, so
  // the stream is still running when it is cancelled.
  for (int i = 0; i < 20000; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/s", Stream(body).Chunked().Slow(64, std::chrono::milliseconds(2)));
  SseHarness h;
  xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
  Vek::CStringT<wchar_t> id;
  ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), id, listener, {}, {}));
  // Waits for a few events so that the cancel meets a stream that is already delivering, not one
  // still connecting.
  ASSERT_TRUE(h.RunUntil([&] { return listener->EventCount() >= 3; }));

  // A stream never counts as over time: an hour on the platform clock does not end it.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // The clock counts microseconds. An hour is 3,600,000,000 of them, more than 32 bits signed can
  // hold, hence the int64_t.
  Vek::clock::Advance(int64_t{3600} * 1'000'000);
  const size_t before = listener->EventCount();
  // Also stops at an end, so a stream that was wrongly timed out is noticed at once; the
  // EndCount() check below tells the two outcomes apart.
  const bool kept = h.RunUntil([&] { return listener->EventCount() >= before + 5 || listener->EndCount() != 0; });
  // Comes before the ASSERT, which leaves the test on failure and would otherwise leave the manual
  // clock running for later tests.
  Vek::clock::UseRealClock();
  ASSERT_TRUE(kept);
  EXPECT_EQ(listener->EndCount(), 0u);

  h.service().CancelSseMessage(id);
  // The flag is set only after the cancel has returned, because that return is the promise under
  // test: from then on no event may reach the listener. The end itself may still come later.
  listener->cancel_returned.store(true);
  const size_t at_cancel = listener->EventCount();
  ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; }));
  EXPECT_EQ(listener->late.load(), 0);
  EXPECT_EQ(listener->EventCount(), at_cancel);
  const auto ends = listener->Ends();
  EXPECT_FALSE(ends[0].success);
  EXPECT_EQ(ends[0].id, N(id));
  EXPECT_TRUE(ends[0].on_main);
  // Later turns bring neither events nor a second end; a second cancel changes nothing.
  h.service().CancelSseMessage(id);
  // Keeps turning the loop for a while so that a stray event from the worker thread or a second
  // end has time to show up.
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(listener->EndCount(), 1u);
  EXPECT_EQ(listener->late.load(), 0);
}

TEST(SseMessageService, BrokenStreamsEndOnceFailed) {
  const std::string first = "data: {\"n\":1}\n\n";
  struct Row {
    const char* name;
    ScriptedResponse response;
    size_t events;       // heard before the end
    int curl_error = 0;  // in the result word's maker error code; 0: not checked
  };
  // Unlike a refused request, each of these is accepted first, so the listener must hear an end.
  // The overlong event carries 1,126,400 bytes of x, and the good event after it must not be
  // heard. The dropped stream is cut after 15 + 4 bytes: one whole event and the four letters
  // "data" of the next, which must not come out as an event.
  const Row rows[] = {
      // An event beyond the parser's bound ends the transfer (libcurl's write error).
      {"overlong-event",
       Stream(first + "data: {\"big\":\"" + std::string(1100 * 1024, 'x') + "\"}\n\n" + first).Chunked(16 * 1024), 1,
       23},
      {"server-error-status", ScriptedResponse::Text(503, "busy"), 0},
      {"dropped-mid-stream", Stream(first + first + first).Chunked(8).DropAfter(first.size() + 4), 1},
  };
  for (const Row& row : rows) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    server.SetResponse("/s", row.response);
    SseHarness h;
    xqv::ref_auto_ptr<RecordingListener> listener(new RecordingListener());
    Vek::CStringT<wchar_t> id;
    ASSERT_TRUE(h.service().RequestSseMessage(W(server.Url("/s")), id, listener, {}, {})) << row.name;
    ASSERT_TRUE(h.RunUntil([&] { return listener->EndCount() == 1; })) << row.name;
    const auto events = listener->Events();
    ASSERT_EQ(events.size(), row.events) << row.name;
    if (row.events > 0) {
      EXPECT_EQ(events[0].data, "{\"n\":1}") << row.name;
    }
    const auto ends = listener->Ends();
    EXPECT_FALSE(ends[0].success) << row.name;
    EXPECT_NE(ends[0].result, 0) << row.name;
    EXPECT_EQ(ends[0].id, N(id)) << row.name;
    if (row.curl_error != 0) {
      // Drops the last three decimal digits and keeps the next two: a result ending in 23007 gives
      // 23.
      EXPECT_EQ(ends[0].result / 1000 % 100, row.curl_error) << row.name;
    }
    h.loop.RunOnce();
    EXPECT_EQ(listener->EndCount(), 1u) << row.name;
  }
}

}  // namespace
}  // namespace wnet_sse_test
