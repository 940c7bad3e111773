// The PAC runner service and the Sync resolver, with scripts from the loopback server.
#include "wNet/proxy/pac/js_runner_provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/clock.h"
#include "veklib/thread.h"
#include "wNet/proxy/proxy_resolve_telemetry.h"
#include "wNet/proxy/proxy_resolver.h"

namespace {

using VorlProxy::ProxyInfo;
using VorlProxy::ProxyServer;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using xqv::js_runner_provider_t;

constexpr int kFromIE = 1;
constexpr int kFromFirefox = 2;

// A message that holds the worker until the test opens it.
struct GateMsg : xqv::thread_msg_t {
  // Held by shared_ptr from both the fixture and the message, so it lasts until the later of the
  // two is gone, whichever thread that is on.
  struct State {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
  };
  explicit GateMsg(std::shared_ptr<State> s) : thread_msg_t(77), state(std::move(s)) {}
  void on_message() override {
    std::unique_lock<std::mutex> g(state->lock);
    // Raised before the wait, so Block() returns only once the worker is really inside this call.
    // The wait releases the lock, which lets Block() and Open() take it.
    state->entered = true;
    state->cv.notify_all();
    // The predicate covers an Open() that came before the wait began. The limit of 30 s frees the
    // worker when no test opens the gate.
    state->cv.wait_for(g, std::chrono::seconds(30), [&] { return state->open; });
  }
  std::shared_ptr<State> state;
};

// The work is empty on purpose: what counts is that send_msg returns after the worker has got as
// far as this message.
struct NoopMsg : xqv::thread_msg_t {
  NoopMsg() : thread_msg_t(78) {}
  void on_message() override {}
};

class JsRunnerProvider : public ::testing::Test {
 protected:
  // The service is one instance shared by the tests, so its cache is emptied here and again in
  // TearDown. The settings are put in place before instance() is called, and discovery starts out
  // with nothing to find.
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    platform::settings::Set("proxy.wpad.dns", "");
    platform::settings::Set("proxy.wpad.dhcp", "");
    platform::settings::Set("paths.special26", folder_.path());
    service_ = js_runner_provider_t::instance();
    ASSERT_NE(service_, nullptr);
    service_->reset_cache();
  }
  void TearDown() override {
    // A test that stopped between Block() and Open() would otherwise leave the worker waiting out
    // its gate. Opening a gate that is already open changes nothing.
    if (gate_) Open();
    service_->reset_cache();
    platform::settings::ClearOverrides();
    // The clock is shared by the process, so a manual clock left in place would stop time for
    // later tests.
    Vek::clock::UseRealClock();
  }
  // The answer is pasted between single quotes of the script, so it must not contain a single
  // quote or a backslash.
  void Script(const std::string& path, const std::string& answer) {
    server_.SetResponse(path, ScriptedResponse::Text(
                                  200, "function FindProxyForURL(u, h) { return '" + answer + "'; }"));
  }
  // Sets the three values together, so the script URL is the only source left in these settings.
  void IePac(const std::string& url) {
    platform::settings::Set("proxy.ie.auto_detect", false);
    platform::settings::Set("proxy.ie.auto_config_url", url);
    platform::settings::Set("proxy.ie.proxy", "");
  }
  // With IsRelative=1 the path "p" counts from the folder of profiles.ini, which is why the
  // preferences go to Mozilla/Firefox/p/prefs.js. folder_ is the value that SetUp gave to
  // paths.special26.
  void FirefoxPrefs(const std::string& prefs) {
    ASSERT_TRUE(folder_.WriteFile("Mozilla/Firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n"));
    ASSERT_TRUE(folder_.WriteFile("Mozilla/Firefox/p/prefs.js", prefs));
  }
  // Holds the worker until Open().
  void Block() {
    // A new state for each call, so the flags of an earlier gate cannot let this one through.
    gate_ = std::make_shared<GateMsg::State>();
    ASSERT_EQ(service_->thread()->post_msg(xqv::make_ref<GateMsg>(gate_)), xqv::kThreadMsgOk);
    std::unique_lock<std::mutex> g(gate_->lock);
    // Posting alone does not prove that the worker has stopped; waiting for entered does. The
    // predicate also holds if the worker got there before this thread took the lock.
    ASSERT_TRUE(gate_->cv.wait_for(g, std::chrono::seconds(10), [&] { return gate_->entered; }));
  }
  // Needs an earlier Block(), since gate_ is null until then.
  void Open() {
    std::lock_guard<std::mutex> g(gate_->lock);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  // A round trip through the worker: everything queued or due before it has run.
  void Flush() { ASSERT_EQ(service_->thread()->send_msg(xqv::make_ref<NoopMsg>(), 30000), xqv::kThreadMsgOk); }

  LoopbackHttpServer server_;
  wnet_test::TestFolder folder_{"jsrp"};
  js_runner_provider_t* service_ = nullptr;
  std::shared_ptr<GateMsg::State> gate_;
};

TEST_F(JsRunnerProvider, InstanceAndInterfaces) {
  EXPECT_EQ(js_runner_provider_t::instance(), service_);
  EXPECT_EQ(service_->query_interface(js_runner_provider_t::kServiceInterfaceId), service_);
  // A class with several bases may keep the sink part at another address than the object itself,
  // so the expected pointer is made with a cast before the two are compared as plain addresses.
  EXPECT_EQ(service_->query_interface(js_runner_provider_t::kSinkInterfaceId),
            static_cast<xqv::js_runner_sink*>(service_));
  EXPECT_EQ(service_->query_interface(0x7034D58Dull), nullptr);
  EXPECT_FALSE(service_->is_cancelled());
  EXPECT_EQ(service_->thread()->name(), "vorl.js");
}

// Follows one host through the resolver, the service and the cache: the first URL costs one
// request for the script, the second has another path and a query but the same host and costs
// none.
TEST_F(JsRunnerProvider, AnotherUrlOfAHostIsAnsweredFromTheCache) {
  Script("/p.pac", "PROXY a:8080; PROXY b:3128");
  IePac(server_.Url("/p.pac"));
  VorlProxy::SyncProxyResolver resolver;
  ASSERT_EQ(resolver.SetPacScript("", false, VorlProxy::kBrowserTypeIE), 0);
  ProxyInfo info;
  ASSERT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/one", &info, nullptr, nullptr, nullptr), 0);
  // The script names two proxies and the list has three entries, as a direct entry stands in
  // front: DIRECT, a:8080, b:3128.
  ASSERT_EQ(info.servers().size(), 3u);
  EXPECT_TRUE(info.servers()[0].is_direct());
  EXPECT_EQ(info.servers()[1], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("a", 8080)));
  EXPECT_EQ(info.servers()[2], ProxyServer(ProxyServer::SCHEME_HTTP, VorlProxy::HostPortPair("b", 3128)));
  EXPECT_EQ(server_.RequestCount(), 1u);
  ProxyInfo again;
  ASSERT_EQ(resolver.GetProxyForURL(nullptr, "http://x.example/two?q=1", &again, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(again.servers(), info.servers());
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(service_->cache_size(), 1u);
  EXPECT_EQ(VorlProxy::proxy_env::instance().resolver(), VorlProxy::kEnvResolverSync);
  // The resolver has no separate cache to clear here: its reset empties the one of the service.
  resolver.ResetCache();
  EXPECT_EQ(service_->cache_size(), 0u);
}

TEST_F(JsRunnerProvider, EntriesLiveWhileReadAndGoAfterTheLifetime) {
  // Has to come before the inserts, so that the entries get their times from the manual clock. It
  // counts in microseconds, as the value of minute below shows, and moves only through Advance().
  Vek::clock::UseManualClock(1700000000000000);
  std::string answer = "PROXY a:1";
  service_->_insert("http://a.example/", "a.example", "", answer, false);
  answer = "PROXY b:2";
  service_->_insert("http://b.example/", "b.example", "", answer, false);
  EXPECT_TRUE(service_->sweep_running());
  const int64_t minute = 60 * 1000 * 1000;
  // Entry a is read at 10, 20 and 30 minutes, and each read renews its life; b is not read at all.
  // The flush after each step lets a sweep that has come due run on the worker before the cache is
  // looked at.
  for (int i = 0; i < 3; ++i) {
    Vek::clock::Advance(10 * minute);
    Flush();
    std::string cached;
    ASSERT_TRUE(service_->_in_cache("http://a.example/other", "a.example", "", cached, 1));
    EXPECT_EQ(cached, "PROXY a:1");
  }
  Flush();
  EXPECT_EQ(service_->cache_size(), 1u);  // b was not read for 30 minutes
  std::string cached;
  EXPECT_FALSE(service_->_in_cache("http://b.example/", "b.example", "", cached, 1));
  // Now 30 minutes have passed since the last read of a, so it goes too, and with an empty cache
  // the sweep stops.
  Vek::clock::Advance(30 * minute);
  Flush();
  EXPECT_EQ(service_->cache_size(), 0u);
  EXPECT_FALSE(service_->sweep_running());
}

// The answer is passed in and out: after each call it holds the whole merged entry for the host,
// not just the text that was handed in.
TEST_F(JsRunnerProvider, InsertMergesAndSplitsCommas) {
  std::string answer = "PROXY b:80";
  service_->_insert("u", "h", "", answer, false);
  answer = "PROXY a:80";
  // The last argument puts the new text in front, so a:80 comes before the stored b:80.
  service_->_insert("u", "h", "", answer, true);
  EXPECT_EQ(answer, "PROXY a:80;PROXY b:80");
  answer = "PROXY b:80";
  // b:80 is already in the entry, so nothing is added, and the caller still gets both servers
  // back.
  service_->_insert("u", "h", "", answer, false);
  EXPECT_EQ(answer, "PROXY a:80;PROXY b:80");
  // A comma between two items counts as a separator and is stored as a semicolon.
  answer = "PROXY a:1,PROXY b:2";
  service_->_insert("u2", "h2", "", answer, false);
  EXPECT_EQ(answer, "PROXY a:1;PROXY b:2");
}

TEST_F(JsRunnerProvider, AScriptTheEngineCannotCompleteMovesToTheWinHttpPath) {
  platform::settings::Set("proxy.ie.auto_detect", false);
  platform::settings::Set("proxy.ie.auto_config_url", "");
  // This manual proxy is the only thing the Windows settings can answer with, so finding it in the
  // answer proves which path was taken.
  platform::settings::Set("proxy.ie.proxy", "w:3128");
  const std::string failing = "function FindProxyForURL(u, h) { throw new Error('no'); }";
  int32_t no_complete = 0;
  std::string answer;
  // The call reports success although the script threw: no_complete is set to 1 and the answer
  // comes from the manual proxy.
  EXPECT_EQ(service_->_run("http://a.example/", "a.example", failing, false, answer, &no_complete, false), 0);
  EXPECT_EQ(no_complete, 1);
  EXPECT_EQ(answer, "PROXY w:3128");
  // Without a flag the failure is reported as it is.
  answer.clear();
  EXPECT_EQ(service_->_run("http://a.example/", "a.example", failing, false, answer, nullptr, false), 999);
}

TEST_F(JsRunnerProvider, FirefoxWithAutoDetectionUnavailableAnswersAtOnce) {
  service_->set_js_status(js_runner_provider_t::kStatusAutoUnavailable);
  // With the worker held, an answer can come only from the calling thread; a call that needed the
  // worker would be stuck behind the gate for up to 30 s.
  Block();
  std::string answer;
  EXPECT_EQ(service_->sync_detect(nullptr, "http://a.example/", "a.example", answer, 60000, nullptr, kFromFirefox),
            js_runner_provider_t::kSyncNoAnswer);
  Open();
  // Lets anything that was queued by mistake run first, so the request count of 0 below means
  // something.
  Flush();
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(JsRunnerProvider, ATimeOutAnswersOneAndTheLateDetectionIsHarmless) {
  Script("/p.pac", "PROXY late:1");
  IePac(server_.Url("/p.pac"));
  // The held worker makes the 200 ms run out for certain before the detection can start.
  Block();
  {
    std::string answer;  // gone before the detection runs
    EXPECT_EQ(service_->sync_detect(nullptr, "http://late.example/", "late.example", answer, 200, nullptr, kFromIE),
              js_runner_provider_t::kSyncTimeout);
    EXPECT_TRUE(answer.empty());
  }
  Open();
  Flush();
  // The late detection still filled the cache.
  std::string answer;
  EXPECT_EQ(service_->sync_detect(nullptr, "http://late.example/x", "late.example", answer, 5000, nullptr, kFromIE),
            js_runner_provider_t::kSyncFound);
  // The script returned "PROXY late:1", but for this browser the single proxy is answered without
  // its keyword. The Firefox test below gets the keyword back.
  EXPECT_EQ(answer, "late:1");
}

TEST_F(JsRunnerProvider, FirefoxAnswersDirectAndALongHost) {
  // 300 characters is more than a DNS name may have, so the host has to pass through the answer,
  // the cache and the list without being cut to a fixed size.
  const std::string long_host(300, 'h');
  Script("/wpad.dat", "DIRECT; PROXY " + long_host + ":8080");
  platform::settings::Set("proxy.wpad.dns", server_.Url("/wpad.dat"));
  // Type 4 is Firefox's setting for detecting the proxy automatically, which leads to the script
  // address set just above.
  FirefoxPrefs("user_pref(\"network.proxy.type\", 4);\n");
  std::string answer;
  ASSERT_EQ(service_->sync_detect(nullptr, "http://f.example/", "f.example", answer, 10000, nullptr, kFromFirefox),
            js_runner_provider_t::kSyncFound);
  EXPECT_EQ(answer, "DIRECT;PROXY " + long_host + ":8080");

  VorlProxy::SyncProxyResolver resolver;
  ASSERT_EQ(resolver.SetPacScript("", false, VorlProxy::kBrowserTypeFirefox), 0);
  ProxyInfo info;
  ASSERT_EQ(resolver.GetProxyForURL(nullptr, "http://f.example/b", &info, nullptr, nullptr, nullptr), 0);
  // The direct entry is the script's own and is not doubled: two items in the answer give two
  // servers.
  ASSERT_EQ(info.servers().size(), 2u);
  EXPECT_TRUE(info.servers()[0].is_direct());
  EXPECT_EQ(info.servers()[1].host_port_pair().host(), long_host);
}

// A result sink that records where and what it was told.
class RecordingSink : public xqv::js_runner_sink {
 public:
  explicit RecordingSink(bool cancelled) : cancelled_(cancelled) {}
  void on_detect_result(const std::string& answer) override {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = answer;
    thread_id_ = Vek::VekGetCurrentThreadId();
    called_ = true;
    cv_.notify_all();
  }
  // Answers from a constant, so it needs no lock whichever thread asks.
  bool is_cancelled() override { return cancelled_; }
  void* query_interface(uint64_t) override { return nullptr; }
  // False means that 10 s passed without a result. A result that came before the call is seen at
  // once through called_.
  bool Wait() {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return called_; });
  }
  bool called() {
    std::lock_guard<std::mutex> g(lock_);
    return called_;
  }
  std::string answer_;
  uint64_t thread_id_ = 0;

 private:
  const bool cancelled_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool called_ = false;
};

TEST_F(JsRunnerProvider, AsyncDetectionAnswersOnTheListeningThread) {
  // Placed in the cache first, so the three detections below need neither a script nor the server.
  std::string cached = "PROXY async:1";
  service_->_insert("http://async.example/", "async.example", "", cached, false);
  xqv::thread_wrapper_t* listener =
      xqv::thread_mgr_t::instance(true)->spawn(0, 8, 9002, true, "listener", 0, false, nullptr);
  ASSERT_NE(listener, nullptr);
  xqv::ref_auto_ptr<RecordingSink> on_listener(new RecordingSink(false));
  // With a listener given, the result is delivered on that thread; the case after it passes null
  // and gets its result on the service's worker.
  ASSERT_TRUE(service_->async_detect(nullptr, "http://async.example/x", "async.example", on_listener, listener, 1));
  ASSERT_TRUE(on_listener->Wait());
  EXPECT_EQ(on_listener->answer_, "PROXY async:1");
  EXPECT_EQ(on_listener->thread_id_, listener->thread_id());

  xqv::ref_auto_ptr<RecordingSink> on_worker(new RecordingSink(false));
  ASSERT_TRUE(service_->async_detect(nullptr, "http://async.example/y", "async.example", on_worker, nullptr, 1));
  ASSERT_TRUE(on_worker->Wait());
  EXPECT_EQ(on_worker->thread_id_, service_->thread()->thread_id());

  xqv::ref_auto_ptr<RecordingSink> cancelled(new RecordingSink(true));
  ASSERT_TRUE(service_->async_detect(nullptr, "http://async.example/z", "async.example", cancelled, listener, 1));
  // Two round trips in this order: the first makes sure the worker has handled the detection, the
  // second that the listener has handled whatever the worker passed on. Only then does a missing
  // call prove that the cancelled sink was left alone.
  Flush();
  ASSERT_EQ(listener->send_msg(xqv::make_ref<NoopMsg>(), 30000), xqv::kThreadMsgOk);
  EXPECT_FALSE(cancelled->called());
  // The 1 is the single listener spawned above with this type; it is stopped before the sinks go
  // out of scope.
  EXPECT_EQ(xqv::thread_mgr_t::instance(true)->stop_threads_by_type(9002), 1);
}

TEST_F(JsRunnerProvider, FirefoxWithoutDiscoveryMarksAutoDetectionUnavailable) {
  FirefoxPrefs("user_pref(\"network.proxy.type\", 4);\n");
  std::string answer;
  EXPECT_EQ(service_->sync_detect(nullptr, "http://f.example/", "f.example", answer, 10000, nullptr, kFromFirefox),
            js_runner_provider_t::kSyncNoAnswer);
  // This is the status that an earlier test sets by hand; here the failed discovery has to set it
  // by itself.
  EXPECT_EQ(service_->js_status(), js_runner_provider_t::kStatusAutoUnavailable);
}

}  // namespace

namespace {

// The service goes with the test program, as it goes with the module at shut-down.
class ServiceEnvironment : public ::testing::Environment {
 public:
  // Runs after the last test. The worker must be gone once destroy() returns, and the second call
  // shows that destroying an absent service does no harm.
  void TearDown() override {
    xqv::js_runner_provider_t::destroy();
    EXPECT_EQ(xqv::thread_mgr_t::instance(true)->find_by_type(xqv::js_runner_provider_t::kThreadType), nullptr);
    xqv::js_runner_provider_t::destroy();
  }
};
// Registered while globals are initialised, so it is known before the tests start. GoogleTest
// takes ownership and deletes the object, so nothing here may.
const ::testing::Environment* const kServiceEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

}  // namespace
