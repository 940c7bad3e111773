// The detection thread behind the proxy provider: configuration sources and refresh rules on the
// platform clock, per-URL resolution, the provider's pending and direct answers, the host cache,
// message 15, the PAC downloader, and the credential store's saved form.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_request_test_util.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "proxy_detection.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "vekbiz/app_prop_store.h"
#include "veklib/clock.h"
#include "veklib/utf8.h"
#include "vorltask/runner_names.h"
#include "wNet/proxy/proxy_credential_storage.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/proxy/vorl_proxy_detect_thread.h"
#include "wNet/proxy/vorl_proxy_pac_file_downloader.h"
#include "wNet/request/event_log_types.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using VorlProxy::ProxyAuthInfoStore;
using VorlProxy::ProxyInfo;
using VorlProxy::ProxyProvider;
using wnet_test::LoopbackHttpServer;
using wnet_test::RunOffMainThread;
using wnet_test::ScopedManualProxy;
using wnet_test::ScriptedResponse;
using DetectThread = ProxyProvider::CVorlProxyDetectThread;

// An upper bound for the waits on the main loop, which end as soon as their condition holds.
constexpr auto kWait = std::chrono::seconds(20);

// Records what the provider tells its host and supplies the answers the provider asks for. The
// counters are atomic because a test may read them while another thread reports. The plain fields
// are set before the provider is initialised with the sink and not changed while detection runs.
class Sink : public VorlProxy::IProxyProviderSink {
 public:
  void PromptProxyCredentials(const Vek::CStringT<wchar_t>&, unsigned, const Vek::CStringT<wchar_t>&) override {
    ++prompts;
  }
  int IsDetectWaitLimited() override { return wait_limited; }
  int IsProxyDetectDisabled() override { return disabled; }
  void* GetCredentialStorage() override { return storage; }
  Vek::CStringT<wchar_t> GetSinkText() override { return Vek::CStringT<wchar_t>(); }
  void OnProxyDetectStatus() override {
    ++status_calls;
    // Keeps the thread of the latest call, so a test can check that the status was brought over
    // from the detection thread.
    on_main = Vek::VekGetCurrentThreadId() == Vek::VekGetMainThreadId();
  }

  int wait_limited = 0;
  int disabled = 0;
  VorlProxy::IProxyCredentialStorage* storage = nullptr;
  std::atomic<int> prompts{0};
  std::atomic<int> status_calls{0};
  std::atomic<bool> on_main{false};
};

// The provider's AfterInit; the policy read there (direct-first off) turns the shared host cache on,
// which the tests keep off so that each test's answers stay its own.
void AfterInit(VorlProxy::IProxyProviderSink* sink, int start) {
  // With a start value of 0 the detection thread is created but left idle. With 1 it begins
  // detecting at once.
  ProxyProvider::GetInstance().AfterInit(sink, start);
  ProxyProvider::GetInstance().EnableHostCache(0);
}

// Holds the platform clock still, beginning at the present wall time, for as long as the object
// lives. Time then moves only through AdvanceSeconds. Create it before detection starts, so that
// the times the thread stores are on the same clock as the later steps.
struct ManualClock {
  ManualClock() { Vek::clock::UseManualClock(Vek::clock::WallMicros()); }
  ~ManualClock() { Vek::clock::UseRealClock(); }
  // The clock counts microseconds, so 5 seconds become 5,000,000.
  void AdvanceSeconds(int64_t s) { Vek::clock::Advance(s * 1'000'000); }
};

std::string Describe(const std::vector<Vek::ProxyHost_s>& list) {
  std::string out;
  for (const auto& entry : list) {
    out += std::to_string(entry.type) + " " + entry.host.str() + ":" + std::to_string(entry.port);
    if (!entry.user.IsEmpty()) out += " " + entry.user.Reveal().str() + "/" + entry.password.Reveal().str();
    out += ";";
  }
  return out;
}

std::string Describe(const ProxyInfo& info) {
  std::string out;
  for (const auto& server : info.servers()) out += server.ToURI() + ";";
  return out;
}

// Runs `rules` through the provider's list query off the main thread.
std::pair<ProxyResult, std::string> Query(const std::string& url, int force = 0) {
  // The list is created and turned into text on the other thread, and only the finished pair comes
  // back.
  return RunOffMainThread([&] {
    std::vector<Vek::ProxyHost_s> list;
    const ProxyResult result = ProxyProvider::GetInstance().GetProxyForURL(url.c_str(), list, nullptr, force);
    return std::make_pair(result, Describe(list));
  });
}

// Gives each test a provider without thread, credentials, cached hosts or direct-first flag, and a
// settings folder of its own. The provider is a single object for the whole process, so whatever a
// test leaves in it would change the next test's answers.
class ProxyDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dal_dir_.ok());
    platform::settings::Set("paths.dal", dal_dir_.path());
    platform::settings::Set("policy.52", false);
    Reset();
  }
  void TearDown() override {
    // The detection thread reads the settings, so it is ended before the overrides disappear.
    Reset();
    platform::settings::ClearOverrides();
  }
  wnet_test::PrivateSyncFolder dal_dir_;
  static void Reset() {
    ProxyProvider& provider = ProxyProvider::GetInstance();
    // This joins the detection thread, so the state below is cleared with no reader left.
    provider.BeforeTerm();
    provider.ClearAuthInfo();
    provider.SetDirectFirstFlag(0);
    provider.EnableHostCache(0);
    provider.ClearHostCache();
  }
  host::MainLoop loop_;
};

// ---- credential store ----

TEST(ProxyAuthStore, SavedFormTable) {
  // One saved text, whether it can be read, and what the store writes out afterwards.
  struct Case {
    const char* name;
    const char* saved;      // read into an empty store
    bool reads;
    const char* serialized;  // what the store saves afterwards
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"no credentials", "127.0.0.1:3128;", true, "127.0.0.1:3128;"},
      {"user, empty password", "u:@127.0.0.1:1;", true, "u:@127.0.0.1:1;"},
      {"reserved characters", "u%20s:%3B%40%3A@127.0.0.1:1;", true, "u%20s:%3B%40%3A@127.0.0.1:1;"},
      {"first token wins", "a:1@127.0.0.1:1;b:2@127.0.0.1:1;c:3@127.0.0.1:2;", true, "a:1@127.0.0.1:1;c:3@127.0.0.1:2;"},
      {"bad escape", "a:%zz@127.0.0.1:1;", false, "x:y@127.0.0.1:9;"},
      {"bad proxy", "a:b@:1;", false, "x:y@127.0.0.1:9;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyAuthInfoStore store;
    // For text that must be refused the store begins with an entry of its own. Finding exactly
    // that entry afterwards shows that a failed read changes nothing, not even partly.
    if (!c.reads) store.Add(ProxyType_Http, "127.0.0.1", 9, "x", "y");
    EXPECT_EQ(store.Parse(c.saved), c.reads);
    Vek::CSensitiveStringT<char> saved;
    store.Serialize(saved);
    EXPECT_EQ(saved.Reveal().str(), c.serialized);
  }
  // A password holding ";", "@" and ":" survives the round trip.
  ProxyAuthInfoStore store;
  store.Add(ProxyType_Http, "127.0.0.1", 3128, "user", ";@:pw");
  // A second entry follows the awkward one. If the password's semicolon were saved unescaped, the
  // list would be cut there and this entry could not be read back.
  store.Add(ProxyType_Http, "127.0.0.1", 3129, "next", "ok");
  Vek::CSensitiveStringT<char> saved;
  store.Serialize(saved);
  ProxyAuthInfoStore back;
  ASSERT_TRUE(back.Parse(saved.view()));
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> password;
  int usable = 0;
  ASSERT_EQ(back.Lookup("127.0.0.1", 3128, user, password, usable), 1);
  EXPECT_EQ(user, "user");
  // Lookup gives the password in plain form, unlike the provider's answers, which are
  // percent-encoded.
  EXPECT_EQ(password, ";@:pw");
  ASSERT_EQ(back.Lookup("127.0.0.1", 3129, user, password, usable), 1);
  EXPECT_EQ(password, "ok");
}

TEST_F(ProxyDetection, CredentialsAreSavedEncipheredAndReadBack) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  platform::settings::Set("paths.wnetutils", folder.File("keys"));
  QV_webservice::WNetCryptoUtilImp crypto;
  Vek::CVorlAppPropStore props{Vek::FilePath(folder.File("props"))};
  VorlProxy::AppPropCredentialStorage storage(&props);
  Sink sink;
  sink.storage = &storage;
  ProxyProvider& provider = ProxyProvider::GetInstance();
  // Saving needs the sink for its storage but no detection thread, so the provider is not
  // initialised yet.
  provider.SetSink(&sink);
  const std::wstring password = L"s;e@c:ret-pw";
  provider.UserInputUsernamePasswordForProxy(L"127.0.0.1", 3128, L"someone", Vek::CSensitiveStringT<wchar_t>(std::wstring_view(password)), 0);
  provider.WriteAuthInfoToLocal();
  Vek::CStringT<wchar_t> value;
  ASSERT_EQ(storage.Read(ProxyProvider::kAuthInfoKey, value), 1);
  // This part of the password has no reserved characters, so it would be found even if the text
  // had merely been percent-encoded. The user name on the next line serves the same way.
  EXPECT_EQ(std::wstring(value.view()).find(L"ret-pw"), std::wstring::npos);
  EXPECT_EQ(std::wstring(value.view()).find(L"someone"), std::wstring::npos);
  // The data file is searched as raw bytes too, because the check above sees only what the storage
  // hands back.
  std::ifstream file(props.DataFilePath().value(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("ret-pw"), std::string::npos);

  // Read back after the provider's life cycle.
  provider.ClearAuthInfo();
  AfterInit(&sink, 0);
  Vek::CSensitiveStringT<char> user;
  Vek::CSensitiveStringT<char> pw;
  ASSERT_EQ(provider.GetAuthInfo(ProxyType_Http, "127.0.0.1", 3128, user, pw), ProxyResult_Listed);
  EXPECT_EQ(user, "someone");
  // The provider answers in encoded form: ";" becomes %3B, "@" becomes %40 and ":" becomes %3A,
  // while the rest stays as typed.
  EXPECT_EQ(pw, "s%3Be%40c%3Aret-pw");

  // A damaged saved value leaves the store as it was.
  ASSERT_EQ(storage.Write(ProxyProvider::kAuthInfoKey, L"not a cipher text"), 1);
  provider.ReadAuthInfoFromLocal();
  // The one entry from before is still there: text that cannot be deciphered does not empty the
  // store.
  EXPECT_EQ(provider.AuthInfoStore().size(), 1u);
  // An empty store saves an empty value.
  provider.ClearAuthInfo();
  provider.WriteAuthInfoToLocal();
  ASSERT_EQ(storage.Read(ProxyProvider::kAuthInfoKey, value), 1);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(wnet_request_test::WholeMemoryLog().find("ret-pw"), std::string::npos);
}

// ---- provider answers ----

TEST_F(ProxyDetection, DirectFirstPendingAndDisabled) {
  // No thread: go direct, nothing appended.
  EXPECT_EQ(Query("http://127.0.0.1/a"), std::make_pair(ProxyResult_NoProxy, std::string()));
  {
    ScopedManualProxy manual("127.0.0.1:3128");
    ASSERT_TRUE(manual.ok());
    ProxyProvider::GetInstance().SetDirectFirstFlag(1);
    // With the flag set the configured proxy is not offered. The list holds just a direct entry,
    // where the query without a thread added nothing at all.
    EXPECT_EQ(Query("http://127.0.0.1/a"), std::make_pair(ProxyResult_NoProxy, std::string("0 :0;")));
    // Forcing the query overrides the flag. The proxy comes first and a direct entry closes the
    // list as the last resort.
    EXPECT_EQ(Query("http://127.0.0.1/a", 1), std::make_pair(ProxyResult_Listed, std::string("1 127.0.0.1:3128;0 :0;")));
    ProxyProvider::GetInstance().SetDirectFirstFlag(0);
  }
  // A thread not started: pending until 5 s after the first pending query.
  ManualClock clock;
  Sink sink;
  AfterInit(&sink, 0);
  // This query starts the wait. Exactly five seconds later the answer is still pending, and at six
  // it turns into a direct connection, so the limit itself still belongs to the wait.
  EXPECT_EQ(Query("http://127.0.0.1/a").first, ProxyResult_Pending);
  clock.AdvanceSeconds(5);
  EXPECT_EQ(Query("http://127.0.0.1/a").first, ProxyResult_Pending);
  clock.AdvanceSeconds(1);
  EXPECT_EQ(Query("http://127.0.0.1/a").first, ProxyResult_NoProxy);
  // Giving up the wait changes the answer given to the caller, not the state of detection, which
  // has not run.
  EXPECT_EQ(ProxyProvider::GetInstance().IsProxyDetectComplete(), 0);
  ProxyProvider::GetInstance().BeforeTerm();
  // StartDetect stamps the start when the sink limits the wait.
  sink.wait_limited = 1;
  AfterInit(&sink, 0);
  ProxyProvider::GetInstance().StartDetect(0);
  // No query was made before the clock moved. A wait counted from the first query would only begin
  // on the next line, so the direct answer there depends on the time stored by StartDetect.
  clock.AdvanceSeconds(6);
  EXPECT_EQ(Query("http://127.0.0.1/a").first, ProxyResult_NoProxy);
  ProxyProvider::GetInstance().BeforeTerm();
  // A disabled thread never runs: complete without configuration, every query direct at once.
  sink.disabled = 1;
  AfterInit(&sink, 1);
  // Complete here means that there is nothing to wait for. Without it the queries would stay
  // pending for the length of the wait.
  EXPECT_EQ(ProxyProvider::GetInstance().IsProxyDetectComplete(), 1);
  EXPECT_EQ(Query("http://127.0.0.1/a"), std::make_pair(ProxyResult_NoProxy, std::string()));
}

TEST_F(ProxyDetection, RefusedOsThreadCountsAsCompleteWithoutConfiguration) {
  Sink sink;
  // Armed before the provider is initialised, because that is where the thread is started. A
  // refused start must not leave queries pending on a thread that does not exist.
  Vek::FailThreadStartsForTesting(1);
  AfterInit(&sink, 1);
  EXPECT_EQ(ProxyProvider::GetInstance().IsProxyDetectComplete(), 1);
  EXPECT_EQ(Query("http://127.0.0.1/a"), std::make_pair(ProxyResult_NoProxy, std::string()));
}

TEST_F(ProxyDetection, HostCacheAnswersAnotherPathOfTheHost) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  ScopedManualProxy manual("127.0.0.1:1111");
  ASSERT_TRUE(manual.ok());
  // Enabled for this test alone; the fixture's reset switches the cache off and empties it again.
  provider.EnableHostCache(1);
  EXPECT_EQ(Query("http://127.0.0.1/a").second, "1 127.0.0.1:1111;0 :0;");
  // The configuration changes; the cached host keeps its answer, another host gets the new one.
  const int refreshes = provider.DetectThread()->RefreshCount();
  wNet::VorlProxyConfig_s config;
  config.proxy_ = L"127.0.0.1:2222";
  provider.InitProxyConfiguration(config);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, refreshes + 1));
  // The path differs but the host is the one cached above, so the old port 1111 is still the
  // answer.
  EXPECT_EQ(Query("http://127.0.0.1/b").second, "1 127.0.0.1:1111;0 :0;");
  // The cache goes by the host's text. This name reaches the same machine but has no entry, so it
  // is resolved with the new rules.
  EXPECT_EQ(Query("http://localhost/b").second, "1 127.0.0.1:2222;0 :0;");
  provider.ClearHostCache();
  EXPECT_EQ(Query("http://127.0.0.1/c").second, "1 127.0.0.1:2222;0 :0;");
  // The batch query answers each URL as the list query does.
  std::map<std::string, Vek::arrProxysWithRet_s> batch{{"http://127.0.0.1/x", {}}, {"https://localhost/y", {}}};
  EXPECT_EQ(RunOffMainThread([&] { return provider.GetSyncBatchProxyForURL(batch, 0); }), 1);
  EXPECT_EQ(batch["http://127.0.0.1/x"].result, ProxyResult_Listed);
  EXPECT_EQ(Describe(batch["https://localhost/y"].proxys), "1 127.0.0.1:2222;0 :0;");
}

// A query's two entries carry the key it asked for and the resolver's answer, as the dictionaries
// they always were; while the log does not capture they are not kept.
TEST_F(ProxyDetection, QueryEntriesCarryTheKeyAndTheAnswer) {
  // Runs the same query with the log capturing and not capturing, and compares the text of the
  // entries kept. The query goes through a writer of its own, while the check picks the entries
  // out by type.
  ScopedManualProxy manual("127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  ns_event_log::EventLog* log = ns_event_log::EventLog::Get();
  ns_event_log::EventLogWithSource writer(3);
  for (const bool capturing : {true, false}) {
    SCOPED_TRACE(capturing);
    log->SetCapturing(capturing);
    // Empties the log between the two rounds, so entries kept in the first cannot appear in the
    // second.
    log->Clear();
    RunOffMainThread([&writer] {
      std::vector<Vek::ProxyHost_s> list;
      return ProxyProvider::GetInstance().GetProxyForURL("http://127.0.0.1:8080/a?b", list, &writer, 0);
    });
    std::vector<std::string> seen;
    for (const ns_event_log::EventLogEntry& entry : log->Snapshot()) {
      if (entry.type != wNet::event_log::kProxyQuery) continue;
      EXPECT_EQ(entry.source.sub_source_type, wNet::event_log::kProxyQuerySubSource);
      seen.push_back(std::to_string(entry.phase) + " " + entry.params.ToJsonString());
    }
    // Each line is the entry's phase number followed by its parameters as JSON. The first has the
    // key asked for, the second the outcome.
    const std::vector<std::string> expected = {
        "1 " + Vek::WValue::Dict().Set("host", "http://127.0.0.1").ToJsonString(),
        "3 " + Vek::WValue::Dict()
                   .Set("error_code", 0)
                   .Set("is_direct", false)
                   .Set("is_http", true)
                   .Set("is_https", false)
                   .Set("is_socks", false)
                   .Set("proxy_server", "127.0.0.1:3128")
                   .ToJsonString()};
    EXPECT_EQ(seen, capturing ? expected : std::vector<std::string>());
  }
  // The log is shared by the whole process, so the setting must not stay behind for later tests.
  log->ResetCapturing();
}

TEST_F(ProxyDetection, SingleAnswerEncodesCredentialsOnceMore) {
  ScopedManualProxy manual("127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  // The password "%" makes each round of encoding visible. The first turns it into "%25", and the
  // second encodes that percent sign again, giving the "%2525" expected below.
  ProxyProvider::GetInstance().UserInputUsernamePasswordForProxy(L"127.0.0.1", 3128, L"u", Vek::CSensitiveStringT<wchar_t>(L"%"), 0);
  RunOffMainThread([] {
    ProxyType type = ProxyType_Direct;
    Vek::CStringT<char> host;
    unsigned port = 0;
    Vek::CSensitiveStringT<char> user;
    Vek::CSensitiveStringT<char> password;
    // This overload returns a single proxy in separate arguments, where the list query returns
    // entries.
    EXPECT_EQ(ProxyProvider::GetInstance().GetProxyForURL("http://127.0.0.1/", type, host, port, user, password,
                                                         nullptr, 0),
              ProxyResult_Listed);
    EXPECT_EQ(port, 3128u);
    EXPECT_EQ(password, "%2525");
  });
}

TEST_F(ProxyDetection, StatusReachesTheSinkOnTheMainThreadAndBeforeTermJoins) {
  Sink sink;
  AfterInit(&sink, 1);
  // The status is handed to the main thread as a task, so it arrives only while this loop runs.
  ASSERT_TRUE(loop_.RunUntil([&] { return sink.status_calls.load() > 0; }, kWait));
  EXPECT_TRUE(sink.on_main.load());
  EXPECT_EQ(ProxyProvider::GetInstance().IsProxyDetectComplete(), 1);
  ProxyProvider::GetInstance().BeforeTerm();
  // After the join the thread object is gone and completion is back to 0, so a pointer obtained
  // from DetectThread must not be kept across BeforeTerm.
  EXPECT_EQ(ProxyProvider::GetInstance().DetectThread(), nullptr);
  EXPECT_EQ(ProxyProvider::GetInstance().IsProxyDetectComplete(), 0);
}

// ---- refresh rules ----

TEST_F(ProxyDetection, RefreshRulesOnThePlatformClock) {
  // Declared ahead of the proxy object, so the clock is already held when detection stores its
  // first refresh time and is released after detection has ended.
  ManualClock clock;
  ProxyProvider& provider = ProxyProvider::GetInstance();
  ScopedManualProxy manual("127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  DetectThread* thread = provider.DetectThread();
  // Periodic refresh off: a redetect within 10 s is ignored, a later one refreshes.
  thread->RequestRedetect(0);
  clock.AdvanceSeconds(3600);
  // After an hour the count is still 1. The early request was dropped, not postponed, and with
  // periodic refresh off the passing of time triggers nothing.
  EXPECT_EQ(thread->RefreshCount(), 1);
  // The same call now comes 3600 seconds after the last refresh and is accepted.
  thread->RequestRedetect(0);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, 2));
  // A browser change refreshes.
  thread->SetBrowserType(VorlProxy::wBrowserType_Firefox);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, 3));
  // An asynchronous reset is taken on the thread's next pass.
  provider.ResetProxyDetect(1, 1);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, 4));
  // Periodic refresh on; an interval of 0 stores 1800 s.
  provider.SetDetectInterval(0);
  VorlProxy::ProxyPolicies policies;
  provider.GetPolicySettings(policies);
  EXPECT_EQ(policies.detect_interval, 1800);
  provider.SetProxyPreDetectThirtyMinutesCheck(1);
  // Taken after the settings calls, so the wait asks for one refresh more than had happened by
  // then.
  const int before = thread->RefreshCount();
  // One second past the interval of 1800.
  clock.AdvanceSeconds(1801);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, before + 1));
}

TEST_F(ProxyDetection, ConfigurationSourcesInPriorityOrder) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  platform::settings::Set("proxy.ie.proxy", "127.0.0.1:7001");
  {
    // The Windows settings.
    ScopedManualProxy windows(nullptr);
    ASSERT_TRUE(windows.ok());
    VorlProxy::ProxyConfig config;
    provider.GetCurrentProxyConfig(config);
    EXPECT_EQ(config.proxy_rules().single_proxy.host_port_pair().port(), 7001);
    EXPECT_EQ(provider.DetectThread()->GetBrowserType(), VorlProxy::wBrowserType_Other);
  }
  {
    // The application's configuration wins, PAC URL included.
    wNet::VorlProxyConfig_s app;
    app.pac_url_ = L"http://127.0.0.1:9/app.pac";
    provider.InitProxyConfiguration(app);
    AfterInit(nullptr, 1);
    ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider));
    VorlProxy::ProxyConfig config;
    provider.GetCurrentProxyConfig(config);
    EXPECT_EQ(config.pac_url().spec(), "http://127.0.0.1:9/app.pac");
    // No rules at all, so port 7001 was not taken over beside the script address.
    EXPECT_EQ(config.proxy_rules().type, VorlProxy::ProxyConfig::ProxyRules::TYPE_NO_RULES);
    provider.BeforeTerm();
  }
  // The Windows settings' proxy text never reaches the log.
  platform::settings::Set("proxy.ie.proxy", "someone:hidden-pw@127.0.0.1:7001");
  ScopedManualProxy windows(nullptr);
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(wnet_request_test::WholeMemoryLog().find("hidden-pw"), std::string::npos);
}

// ---- per-URL resolution ----

TEST_F(ProxyDetection, ResolutionTable) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/p.pac", ScriptedResponse::Text(200, "function FindProxyForURL(u, h) { return 'PROXY 127.0.0.1:5555'; }"));
  // The configuration of one run, the address asked for, and the expected code and servers. In
  // these rows 0 comes with a proxy, -1 with a bypassed address that goes direct, and -2 with an
  // empty list because nothing is configured.
  struct Case {
    const char* name;
    std::string rules;    // application manual rules
    std::string bypass;
    std::string pac_url;
    const char* url;
    int code;
    const char* servers;
  };
  const Case cases[] = {
      {"bypassed ip", "127.0.0.1:1", "10.0.0.0/8;127.0.0.1", "", "http://127.0.0.1/x", -1, "direct://;"},
      {"bypassed pattern", "127.0.0.1:1", "*.bypass.test", "", "http://a.bypass.test/x", -1, "direct://;"},
      {"single", "127.0.0.1:1", "*.bypass.test", "", "http://a.other.test/x", 0, "127.0.0.1:1;"},
      {"http rule", "http=127.0.0.1:1;https=127.0.0.1:2", "", "", "http://a.test/", 0, "127.0.0.1:1;"},
      {"https rule", "http=127.0.0.1:1;https=127.0.0.1:2", "", "", "https://a.test/", 0, "127.0.0.1:2;"},
      {"https without its rule", "http=127.0.0.1:1", "", "", "https://a.test/", 0, "127.0.0.1:1;"},
      {"pac url before rules", "127.0.0.1:1", "", server.Url("/p.pac"), "http://a.test/", 0, "127.0.0.1:5555;"},
      {"missing script: rules", "127.0.0.1:1", "", server.Url("/none.pac"), "http://a.test/", 0, "127.0.0.1:1;"},
      {"nothing", "", "", "", "http://a.test/", -2, ""},
  };
  ProxyProvider& provider = ProxyProvider::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is read when detection starts, so the previous row's thread must be gone
    // before the next configuration is set.
    provider.BeforeTerm();
    wNet::VorlProxyConfig_s app;
    app.proxy_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(c.rules));
    app.proxy_bypass_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(c.bypass));
    app.pac_url_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(c.pac_url));
    provider.InitProxyConfiguration(app);
    AfterInit(nullptr, 1);
    // Without this wait the query could run before the new configuration has been taken over.
    ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider));
    ProxyInfo info;
    // Asks the thread directly, below the provider, so the raw code is visible before it is turned
    // into a provider result.
    const int code = RunOffMainThread([&] { return provider.DetectThread()->GetProxyForURL(nullptr, c.url, info, 0, 0, 0); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(Describe(info), c.servers);
  }
  provider.BeforeTerm();
}

// With a script address that has no script behind it and no manual rules, the first query fails to
// get a script and the thread remembers that. Later queries, for other hosts too, get the same
// code without a new download until a refresh clears the memory.
TEST_F(ProxyDetection, NoScriptIsStickyAndTheMainThreadIsRefused) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  ProxyProvider& provider = ProxyProvider::GetInstance();
  wNet::VorlProxyConfig_s app;
  app.pac_url_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(server.Url("/none.pac")));
  provider.InitProxyConfiguration(app);
  AfterInit(nullptr, 1);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider));
  DetectThread* thread = provider.DetectThread();
  ProxyInfo info;
  EXPECT_EQ(RunOffMainThread([&] { return thread->GetProxyForURL(nullptr, "http://a.test/", info, 0, 0, 0); }), 809);
  // Counted after the first failure. The next query names a different host, so an unchanged count
  // shows that the memory covers the configuration and not one host.
  const size_t asked = server.RequestCount();
  EXPECT_EQ(RunOffMainThread([&] { return thread->GetProxyForURL(nullptr, "http://b.test/", info, 0, 0, 0); }), 809);
  EXPECT_EQ(server.RequestCount(), asked);
  // Although the code is not 0, the result still names a direct connection that a caller can use.
  EXPECT_EQ(Describe(info), "direct://;");
  // A refresh clears it: the next URL asks the resolvers again.
  const int refreshes = thread->RefreshCount();
  provider.ResetProxyDetect(0, 0);
  ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider, refreshes + 1));
  RunOffMainThread([&] { (void)thread->GetProxyForURL(nullptr, "http://c.test/", info, 0, 0, 0); });
  // Only an increase is required, as the number of downloads per attempt is not part of the rule.
  EXPECT_GT(server.RequestCount(), asked);
}

// Hosts named in advance are resolved by the detection thread itself, so that the main thread can
// be answered from stored results without any waiting.
TEST_F(ProxyDetection, PreDetectedHostsAreKeyedByBareHostAndAnswerTheMainThread) {
  ProxyProvider& provider = ProxyProvider::GetInstance();
  // Given before detection starts, so the hosts are known on the first pass. The first entry is
  // reduced to "pre.test", the second is a bare host already.
  provider.InitPreDetectHosts({"https://pre.test:8443/some/path", "other.test"});
  ScopedManualProxy manual("127.0.0.1:3128");
  ASSERT_TRUE(manual.ok());
  ProxyInfo info;
  // These calls run on the main thread on purpose. Scheme, port and path differ from the entry
  // given above, yet the stored answer is found by the host.
  EXPECT_EQ(provider.DetectThread()->GetProxyForURL(nullptr, "http://pre.test/x", info, 0, 0, 0), 0);
  EXPECT_EQ(Describe(info), "127.0.0.1:3128;");
  EXPECT_EQ(provider.DetectThread()->GetProxyForURL(nullptr, "http://other.test:81/", info, 0, 0, 0), 0);
  // This host has no stored answer, and resolving it could block, so the main thread gets a
  // refusal code instead.
  EXPECT_EQ(provider.DetectThread()->GetProxyForURL(nullptr, "http://unknown.test/", info, 0, 0, 0), -100);
}

// Firefox as the default browser, with its profile in the test's folder.
class FirefoxDetection : public ProxyDetection {
 protected:
  void SetUp() override {
    ProxyDetection::SetUp();
    ASSERT_TRUE(folder_.ok());
    platform::settings::Set("paths.special26", folder_.path());
    platform::settings::Set("os.default_browser", "/usr/lib/firefox/firefox");
    // mkdir does not create missing parents, so the folders are made from the outermost inwards.
    for (const char* dir : {"Mozilla", "Mozilla/Firefox", "Mozilla/Firefox/p"}) ::mkdir(folder_.File(dir).c_str(), 0700);
    // The relative path makes "p" a folder beside this file, which is where Prefs writes.
    ASSERT_TRUE(folder_.WriteFile("Mozilla/Firefox/profiles.ini", "[Profile0]\nIsRelative=1\nPath=p\n"));
  }
  // Call this before detection starts, as the file is read during detection.
  void Prefs(const std::string& text) { ASSERT_TRUE(folder_.WriteFile("Mozilla/Firefox/p/prefs.js", text)); }
  // Starts detection with no application rules, copies the configuration it found, and ends
  // detection on return. A test that wants to query afterwards therefore starts another.
  VorlProxy::ProxyConfig Detect() {
    ScopedManualProxy detection(nullptr);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the function goes on.
    EXPECT_TRUE(detection.ok());
    VorlProxy::ProxyConfig config;
    ProxyProvider::GetInstance().GetCurrentProxyConfig(config);
    EXPECT_EQ(ProxyProvider::GetInstance().DetectThread()->GetBrowserType(), VorlProxy::wBrowserType_Firefox);
    return config;
  }
  wnet_test::TestFolder folder_{"ffdetect"};
};

TEST_F(FirefoxDetection, SslOnlyManualListUsesItsProxy) {
  // Type 1 is Firefox's manual setting. Of the proxies just the one for SSL is given, so the rules
  // must be kept per scheme and not as a single proxy.
  Prefs("user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
        "user_pref(\"network.proxy.ssl_port\", 8443);\nuser_pref(\"network.proxy.no_proxies_on\", \"b.test\");");
  const VorlProxy::ProxyConfig config = Detect();
  EXPECT_EQ(config.proxy_rules().type, VorlProxy::ProxyConfig::ProxyRules::TYPE_PROXY_PER_SCHEME);
  EXPECT_EQ(config.proxy_rules().proxy_for_https.host_port_pair().port(), 8443);
  EXPECT_EQ(config.proxy_rules().bypass_rules, "b.test");
  ScopedManualProxy detection(nullptr);
  ASSERT_TRUE(detection.ok());
  EXPECT_EQ(Query("https://a.test/").second, "1 127.0.0.1:8443;0 :0;");
  // The excluded host gives an empty list, without even the direct entry that closes the list for
  // the other host.
  EXPECT_EQ(Query("https://b.test/").second, "");
}

TEST_F(FirefoxDetection, AutoDetectAsksOnlyTheScriptResolver) {
  // Type 4 makes Firefox look for a script on the network by itself.
  Prefs("user_pref(\"network.proxy.type\", 4);");
  const VorlProxy::ProxyConfig config = Detect();
  EXPECT_TRUE(config.auto_detect());
  EXPECT_TRUE(config.IsFFAutoDetect());
  ScopedManualProxy detection(nullptr);
  ASSERT_TRUE(detection.ok());
  // Resolver runs are read from the log below, so capturing must be on before the query.
  ns_event_log::EventLog::Get()->SetCapturing(true);
  ns_event_log::EventLogWithSource log;
  // The outcome of the query is ignored because it depends on the network the test runs in. What
  // matters is which resolvers were asked.
  ProxyInfo info;
  (void)RunOffMainThread(
      [&] { return ProxyProvider::GetInstance().DetectThread()->GetProxyForURL(&log, "http://a.test/", info, 0, 0, 0); });
  std::string asked;
  // The names are joined in the order they were asked, so a second resolver would lengthen the
  // text and fail the comparison.
  for (const auto& entry : wnet_request_test::EventsOf(wNet::event_log::kProxyResolverRun, log.GetSource())) {
    asked += entry.params.FindString("resolver_name") + ";";
  }
  ns_event_log::EventLog::Get()->ResetCapturing();
  EXPECT_EQ(asked, "Sync;");
}

TEST_F(ProxyDetection, ChromeReadsTheWindowsSettings) {
  platform::settings::Set("os.default_browser", "C:/Program Files/Google/Chrome/Application/chrome.exe");
  platform::settings::Set("proxy.ie.proxy", "127.0.0.1:7002");
  ScopedManualProxy detection(nullptr);
  ASSERT_TRUE(detection.ok());
  VorlProxy::ProxyConfig config;
  ProxyProvider::GetInstance().GetCurrentProxyConfig(config);
  EXPECT_EQ(config.proxy_rules().single_proxy.host_port_pair().port(), 7002);
  // Chrome is reported as the general type, because it has no proxy settings of its own to read
  // here.
  EXPECT_EQ(ProxyProvider::GetInstance().DetectThread()->GetBrowserType(), VorlProxy::wBrowserType_Other);
}

TEST_F(ProxyDetection, DirectFromWinHttpIsCheckedAgainUnlessDisabled) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The script mentions SOCKS; for these URLs it answers DIRECT.
  server.SetResponse("/d.pac", ScriptedResponse::Text(
                                   200, "function FindProxyForURL(u, h) { if (h == 's.test') return 'SOCKS 127.0.0.1:1080';"
                                        " return 'DIRECT'; }"));
  ProxyProvider& provider = ProxyProvider::GetInstance();
  // The same script is resolved with the second check switched off and then on. Each round starts
  // its own detection thread, so nothing found in the first can answer the second.
  for (const int disabled : {1, 0}) {
    SCOPED_TRACE(disabled);
    provider.BeforeTerm();
    wNet::VorlProxyConfig_s app;
    app.pac_url_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(server.Url("/d.pac")));
    provider.InitProxyConfiguration(app);
    AfterInit(nullptr, 1);
    ASSERT_TRUE(ScopedManualProxy::WaitForRefresh(provider));
    // Set after detection has started, and it still applies to the query that follows.
    provider.SetDisableDoubleCheckDirect(disabled);
    ProxyInfo info;
    const int code = RunOffMainThread([&] {
      // The resolver step is called directly, because its own code tells an unchecked direct
      // answer from a checked one.
      return provider.DetectThread()->GetProxy_ByResolver(nullptr, "http://a.test/", "http://a.test/", info, 0, 1, 0, 0);
    });
    if (disabled != 0) {
      EXPECT_EQ(code, -3);  // DIRECT stands unchecked
    } else {
      EXPECT_NE(code, -3);  // the WinINet resolver answered once more
    }
  }
  provider.BeforeTerm();
}

// A user counts as a domain user if the part before the backslash is not empty and differs from
// the computer's name. A name without a backslash is local, and with an unknown computer name any
// non-empty prefix counts as a domain.
TEST(ProxyDomainUser, NamesTable) {
  struct Case {
    const char* user;
    const char* computer;
    int domain;
  };
  const Case cases[] = {
      {"CORP\\someone", "DESKTOP1", 1},  {"DESKTOP1\\someone", "DESKTOP1", 0}, {"someone", "DESKTOP1", 0},
      {"\\someone", "DESKTOP1", 0},      {"", "DESKTOP1", 0},                   {"CORP\\someone", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyProvider::DomainUserFromNames(c.user, c.computer), c.domain) << c.user;
}

TEST_F(ProxyDetection, DomainUserFromTheSettings) {
  // The answer is computed once per process: this case fixes it.
  platform::settings::Set("os.user_sam_name", "CORP\\someone");
  platform::settings::Set("os.computer_name", "DESKTOP1");
  EXPECT_EQ(ProxyProvider::GetInstance().IsDomainUser(), 1);
  // This name alone would give 0, since its prefix equals the computer name. The answer stays 1
  // because the settings are not read again.
  platform::settings::Set("os.user_sam_name", "DESKTOP1\\someone");
  EXPECT_EQ(ProxyProvider::GetInstance().IsDomainUser(), 1);  // cached
}

TEST(ProxyWwwServiceHost, BareServiceAddressGetsWww) {
  Json::Value domains(Json::arrayValue);
  domains.append("maker.test");
  platform::settings::Set("wnetutils.maker_domains", domains);
  struct Case {
    const char* url;
    const char* expected;
  };
  // The address changes only for https and only if the whole host equals a configured domain.
  // "maker.testing" merely begins with it and "api.maker.test" merely ends with it, so both stay
  // as they are. The second row shows that no path is needed.
  const Case cases[] = {
      {"https://maker.test/a", "https://www.maker.test/a"},
      {"https://maker.test", "https://www.maker.test"},
      {"https://maker.testing/a", "https://maker.testing/a"},
      {"https://api.maker.test/a", "https://api.maker.test/a"},
      {"http://maker.test/a", "http://maker.test/a"},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    // The address is rewritten in place, and text that does not match is left untouched.
    DetectThread::UseWwwServiceHost(url);
    EXPECT_EQ(url, c.expected);
  }
  // This test has no fixture to restore the settings, so it removes its own overrides.
  platform::settings::ClearOverrides();
}

// ---- PAC downloader ----

TEST(PacFileDownloader, AnswersNotAvailableWithAnEmptyIdOrNothing) {
  host::MainLoop loop;
  std::vector<std::string> answers;
  // The callback holds the answers by reference, so the list is declared before any downloader
  // that might call it.
  VorlProxy::VorlIPACDownloader::Callback record = [&](const Vek::CStringT<wchar_t>& id, const std::string& text,
                                                       bool ok, const std::string& error) {
    answers.push_back(Vek::WideToUtf8(id.view()) + "|" + text + "|" + (ok ? "ok" : "failed") + "|" + error);
  };
  {
    VorlProxy::VorlProxyPacFileDownloader downloader;
    downloader.Download(L"caller-id", "http://127.0.0.1:9/p.pac", record, vorltask::kMainThreadRunner);
    // An empty callback must be accepted quietly. The count of one below shows that this call
    // added no answer.
    downloader.Download(L"x", "http://127.0.0.1:9/p.pac", VorlProxy::VorlIPACDownloader::Callback(),
                        vorltask::kMainThreadRunner);
    ASSERT_TRUE(loop.RunUntil([&] { return !answers.empty(); }, kWait));
    // Gives a surplus answer time to arrive, since the wait above stops at the first one.
    loop.RunFor(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(answers.size(), 1u);
  // The first field is the id. It is empty although "caller-id" was passed in, so a caller cannot
  // match the answer by its id.
  EXPECT_EQ(answers[0], "||failed|xfer is not available");
  // Deleted before its task runs: no callback.
  answers.clear();
  {
    VorlProxy::VorlProxyPacFileDownloader downloader;
    // The answer is queued for the main thread, and the loop does not run inside this block, so
    // the downloader is destroyed while its task is still waiting.
    downloader.Download(L"", "http://127.0.0.1:9/p.pac", record, vorltask::kMainThreadRunner);
  }
  // The queued task gets its chance to run here and must notice that its downloader is gone.
  loop.RunFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(answers.empty());
}

}  // namespace
