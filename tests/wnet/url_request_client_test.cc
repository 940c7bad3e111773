// The request client end to end: entities emitted on the host's main loop (and from other threads),
// run by the real runner against loopback peers, delivered back to their callbacks.
#include <gtest/gtest.h>

#include "proxy_detection.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "tinyproxy.h"
#include "veklib/clock.h"
#include "veklib/event_log.h"
#include "veklib/perf_telemetry.h"
#include "vekbiz/experiment.h"
#include "vekbiz/proxy_module.h"
#include "wNet/request/ipv4_retry_switch.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"
#include "veklib/utf8.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/task.h"
#include "wNet/client/connection_pk_processer.h"
#include "wNet/RequestHub/http_rate_limiter.h"
#include "wNet/client/url_request_client.h"
#include "wNet/request/request_runner.h"
#include "wNet/client/proxy_mgr_impl.h"
#include "wNet/proxy/proxy_provider.h"
#include "vekbiz/policy.h"
#include "wNet/request/http_request.h"

namespace wnet_client_test {
namespace {

using QV_webservice::CallbackableEntity;
using QV_webservice::wNetHttpRequestEntity;
using QV_webservice::httprequest::IHttpRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using wNet::UrlRequestClient;

constexpr auto kWait = std::chrono::seconds(30);

// What one entity's callback saw.
struct Outcome {
  int calls = 0;
  int succeeded = -1;
  int status = 0;
  int failure = 0;
  int result = 0;
  int curl_error = 0;
  std::string body;
  std::string header;
  std::string primary_ip;
  std::string runner;
  Vek::CStringT<wchar_t> id;
};

// Outcomes of many entities, filled on whichever thread calls back.
struct Outcomes {
  std::mutex lock;
  std::vector<std::pair<std::string, Outcome>> all;
  size_t Size() {
    std::lock_guard guard(lock);
    return all.size();
  }
  Outcome Of(const std::string& name) {
    std::lock_guard guard(lock);
    for (auto& [n, o] : all) {
      if (n == name) return o;
    }
    return Outcome{};
  }
  std::vector<std::string> Order() {
    std::lock_guard guard(lock);
    std::vector<std::string> names;
    for (auto& [n, o] : all) names.push_back(n);
    return names;
  }
};

// A GET entity for `url` whose callback records into `out` under `name`. The caller owns one
// reference.
wNetHttpRequestEntity* MakeEntity(const std::string& url, Outcomes* out, const std::string& name) {
  auto* entity = new wNetHttpRequestEntity();
  entity->AddRef();
  entity->url = Vek::Utf8ToWide(url);
  entity->want_headers = 1;
  entity->handler = [out, name](wNetHttpRequestEntity& e) {
    Outcome o;
    o.calls = 1;
    o.succeeded = e.succeeded;
    o.status = e.response.status;
    o.failure = e.failure_code;
    o.result = e.result;
    o.curl_error = e.response.curl_result;
    o.primary_ip = e.response.primary_ip.str();
    o.body.assign(e.response.Body() != nullptr ? e.response.Body() : "", e.response.BodyLength());
    for (const auto& [name, value] : e.response.headers) {
      if (name == "x-test" || name == "X-Test") o.header = value;
    }
    o.runner = vorltask::GetRunnerNameOfCurrentThread();
    o.id = e.request_id;
    std::lock_guard guard(out->lock);
    out->all.emplace_back(name, o);
  };
  return entity;
}

// The client on a host main loop, the loop's idle turns driving its heartbeat.
struct ClientHarness {
  explicit ClientHarness(bool requestHub = false) {
    platform::settings::Set("experiment.RequestHub", requestHub);
    client = std::make_unique<UrlRequestClient>();
    loop.SetIdleCallback([this] {
      if (client) client->OnIdle();
    });
  }
  ~ClientHarness() {
    client.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
  }
  bool RunUntil(const std::function<bool()>& condition) { return loop.RunUntil(condition, kWait); }

  host::MainLoop loop;
  std::unique_ptr<UrlRequestClient> client;
};

// The manual platform clock for one test.
struct ManualClock {
  ManualClock() { Vek::clock::UseManualClock(Vek::clock::WallMicros()); }
  ~ManualClock() { Vek::clock::UseRealClock(); }
  void AdvanceSeconds(int64_t s) { Vek::clock::Advance(s * 1'000'000); }
  void AdvanceMs(int64_t ms) { Vek::clock::Advance(ms * 1000); }
};

TEST(UrlRequestClient, DeliveryTable) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "hello body").WithHeader("X-Test", "yes"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "nope"));
  ClientHarness h;
  Outcomes out;

  struct Row {
    const char* name;
    std::string url;
    int emit_answer;
    int succeeded;
    int status;
    int failure;
    const char* body;
  };
  const Row rows[] = {
      {"ok", server.Url("/ok"), 1, 1, 200, 0, "hello body"},
      {"missing", server.Url("/missing"), 1, 0, 404, 5, "nope"},
      // A refused port: the transfer fails (code 5) with its curl error.
      {"refused-port", "http://127.0.0.1:9/closed", 1, 0, 0, 5, ""},
  };
  for (const Row& row : rows) {
    wNetHttpRequestEntity* entity = MakeEntity(row.url, &out, row.name);
    EXPECT_EQ(h.client->EmitRequest(entity), row.emit_answer) << row.name;
    entity->Release();
  }
  {  // An entity of a kind no emitter serves is not taken and never called back.
    wNetHttpRequestEntity* entity = MakeEntity(server.Url("/ok"), &out, "wrong-kind");
    entity->kind = 1;
    EXPECT_EQ(h.client->EmitRequest(entity), 0);
    entity->Release();
  }
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == std::size(rows); }));
  for (const Row& row : rows) {
    const Outcome o = out.Of(row.name);
    EXPECT_EQ(o.calls, 1) << row.name;
    EXPECT_EQ(o.succeeded, row.succeeded) << row.name;
    EXPECT_EQ(o.failure, row.failure) << row.name;
    if (row.status != 0) {
      EXPECT_EQ(o.status, row.status) << row.name;
    }
    EXPECT_EQ(o.body, row.body) << row.name;
    EXPECT_EQ(o.runner, vorltask::kMainThreadRunner) << row.name;
  }
  EXPECT_EQ(out.Of("ok").header, "yes");
  EXPECT_EQ(out.Of("ok").primary_ip, "127.0.0.1");
  EXPECT_EQ(out.Of("missing").primary_ip, "127.0.0.1");
  EXPECT_NE(out.Of("missing").result, 0);  // the maker error code
  EXPECT_EQ(out.Of("refused-port").curl_error, 7);
  EXPECT_EQ(h.client->InFlightCount(), 0u);
  EXPECT_EQ(h.client->ChainCount(), 0u);
}

// Named policies the host registers through the client reach the hub's limiter: past its rule a
// request raises an alert labelled with the policy, yet still goes (named policies never hold a
// request); once removed, the policy and its counter are gone. With the hub off nothing is kept.
TEST(UrlRequestClient, NamedRateLimitPoliciesReachTheHubLimiterAndTheirRemovalLiftsThem) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  const wNet::wRequestRatelimitPolicy::Rule twoPerMinute{2, 60'000, 0, 0};
  for (bool hubOn : {true, false}) {
    SCOPED_TRACE(hubOn ? "hub on" : "hub off");
    ClientHarness h(hubOn);
    const std::string url = server.Url("/named");
    wNet::wRequestRatelimitPolicy policy;
    policy.name = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(url));
    policy.rules = {twoPerMinute};
    wNet::IUrlRequestClient* face = h.client.get();
    face->AddRequestRatelimitPolicy({policy});
    wNet::wHttpRateLimiter& limiter = h.client->Runner()->Hub().Scheduler().Limiter();
    EXPECT_EQ(limiter.PolicyRuleCount(policy.name), hubOn ? 1u : 0u);
    const auto counter = limiter.FindSharedCounter(twoPerMinute);
    EXPECT_EQ(counter != nullptr, hubOn);

    Outcomes out;
    auto emitAll = [&](const std::string& prefix, int count) {
      for (int i = 0; i < count; ++i) {
        wNetHttpRequestEntity* entity = MakeEntity(url, &out, prefix + std::to_string(i));
        EXPECT_EQ(h.client->EmitRequest(entity), 1);
        entity->Release();
      }
    };
    emitAll("limited", 4);
    ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 4; }));
    if (counter != nullptr) {
      EXPECT_EQ(counter->handler.AlertCount(), 2u) << "the third and fourth are past two a minute";
      EXPECT_EQ(counter->handler.LastAlert().at("policyName"), url);
    }

    face->RemoveRequestRatelimitPolicy(policy.name);
    EXPECT_EQ(limiter.PolicyRuleCount(policy.name), 0u);
    EXPECT_EQ(limiter.FindSharedCounter(twoPerMinute), nullptr);
    const uint64_t alertsBefore = counter != nullptr ? counter->handler.AlertCount() : 0;
    emitAll("lifted", 3);
    ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 7; }));
    if (counter != nullptr) {
      EXPECT_EQ(counter->handler.AlertCount(), alertsBefore) << "a removed policy raises no more alerts";
    }
    for (const std::string& name : out.Order()) {
      EXPECT_EQ(out.Of(name).status, 200) << name;
      EXPECT_EQ(out.Of(name).succeeded, 1) << name;
    }
    EXPECT_EQ(server.RequestCount(), hubOn ? 7u : 14u);
  }
}

TEST(UrlRequestClient, RefusedEmitFailsWithCodeOne) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  ClientHarness h;
  // A runner whose threads were stopped refuses every request.
  h.client->Runner()->NotifyStopThread();
  Outcomes out;
  wNetHttpRequestEntity* entity = MakeEntity(server.Url("/x"), &out, "refused");
  EXPECT_EQ(h.client->EmitRequest(entity), 0);
  entity->Release();
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.Of("refused").failure, 1);
  EXPECT_EQ(server.RequestCount(), 0u);
}

// An emitter that builds no request, and the factory override that makes it.
class NoRequestEmitter : public wNet::wNetHttpRequestEmitter<QV_webservice::wBaseEmitter> {
 public:
  using wNetHttpRequestEmitter::wNetHttpRequestEmitter;
  IHttpRequest* CreateRequest(int& flags) override {
    (void)flags;
    return nullptr;
  }
};
class NoRequestCreator : public QV_webservice::wEmitterCreator {
 public:
  QV_webservice::wBaseEmitter* Create(CallbackableEntity* entity) override {
    return new NoRequestEmitter(static_cast<wNetHttpRequestEntity*>(entity));
  }
};

TEST(UrlRequestClient, AnEmitterThatBuildsNoRequestFailsWithCodeTwo) {
  ClientHarness h;
  NoRequestCreator creator;
  h.client->SetEmitterCreatorOverride(&creator);
  Outcomes out;
  wNetHttpRequestEntity* entity = MakeEntity("http://127.0.0.1:9/none", &out, "none");
  EXPECT_EQ(h.client->EmitRequest(entity), 0);
  entity->Release();
  ASSERT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.Of("none").failure, 2);
  EXPECT_EQ(out.Of("none").succeeded, 0);
  EXPECT_EQ(h.client->InFlightCount(), 0u);
}

TEST(UrlRequestClient, SameKeyEntitiesRunInOrderOneAfterAnother) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 3; ++i) {
    server.SetResponse("/k" + std::to_string(i),
                       ScriptedResponse::Text(200, "k" + std::to_string(i)).DelayResponse(std::chrono::milliseconds(20)));
  }
  ClientHarness h;
  Outcomes out;
  for (int i = 0; i < 3; ++i) {
    wNetHttpRequestEntity* entity = MakeEntity(server.Url("/k" + std::to_string(i)), &out, "k" + std::to_string(i));
    entity->merge_key = L"chain";
    entity->callback_key = L"owner";
    EXPECT_EQ(h.client->EmitRequest(entity), 1);
    entity->Release();
  }
  // The second and third wait in the first one's chain: one request in flight.
  EXPECT_EQ(h.client->InFlightCount(), 1u);
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 3; }));
  EXPECT_EQ(out.Order(), (std::vector<std::string>{"k0", "k1", "k2"}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].path, "/k" + std::to_string(i));
  EXPECT_EQ(out.Of("k2").body, "k2");
}

TEST(UrlRequestClient, EmitFromAnotherThreadQueuesAndDiscardKeepsTheOthersInOrder) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "any"));
  ClientHarness h;
  Outcomes out;
  // Records queued off the main thread: keys alternate between "drop" and "keep".
  std::thread worker([&] {
    for (int i = 0; i < 6; ++i) {
      const bool drop = i % 2 == 0;
      wNetHttpRequestEntity* entity = MakeEntity(server.Url("/e" + std::to_string(i)), &out, "e" + std::to_string(i));
      entity->callback_key = drop ? L"drop" : L"keep";
      entity->merge_key = entity->callback_key;  // one chain per key: each runs after the one before
      EXPECT_EQ(h.client->EmitRequest(entity), 1);
      // The queued entity already carries its record's GUID.
      EXPECT_TRUE(entity->request_id.StartsWith(L"{"));
      entity->Release();
    }
  });
  worker.join();
  EXPECT_EQ(h.client->PendingEmitCount(), 6u);
  EXPECT_EQ(h.client->InFlightCount(), 0u);  // nothing reaches the runner before the pump runs
  EXPECT_EQ(h.client->DiscardRequest(L"drop", 0), 1);
  EXPECT_EQ(h.client->DiscardRequest(L"", 0), 0);
  EXPECT_EQ(h.client->PendingEmitCount(), 3u);
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 3; }));
  EXPECT_EQ(out.Order(), (std::vector<std::string>{"e1", "e3", "e5"}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/e1");
  // A pump task that finds its queue drained does nothing: three posts, three requests.
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(UrlRequestClient, CallbackRunsOnTheEmittingRunner) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "any"));
  ClientHarness h;
  Outcomes out;
  UrlRequestClient* client = h.client.get();
  std::string url = server.Url("/runner");
  auto task = vorltask::CreateVorlTask(vorltask::TaskAttr{.name = "emit from a runner"}, [client, url, &out] {
    wNetHttpRequestEntity* entity = MakeEntity(url, &out, "runner");
    (void)client->EmitRequest(entity);
    entity->Release();
  });
  ASSERT_TRUE(vorltask::GetQXTManager()->PostTask(vorltask::kDefParallelRunner, task));
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 1; }));
  EXPECT_EQ(out.Of("runner").runner, vorltask::kDefParallelRunner);
  EXPECT_EQ(out.Of("runner").body, "any");  // the copy the entity owns outlives the request
}

TEST(UrlRequestClient, CancelReachesTheInFlightRequestAndNoCallbackFollows) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/silent", ScriptedResponse::Silence());
  ClientHarness h;
  Outcomes out;
  wNetHttpRequestEntity* entity = MakeEntity(server.Url("/silent"), &out, "silent");
  ASSERT_EQ(h.client->EmitRequest(entity), 1);
  const Vek::CStringT<wchar_t> id = entity->request_id;
  entity->Release();
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  h.client->CancelRequest(id, FS_CancelReason_Default, 0);
  EXPECT_EQ(h.client->InFlightCount(), 0u);
  // The runner hands the cancelled request back; it is released without a callback.
  h.loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(out.Size(), 0u);
  server.Stop();
}

TEST(UrlRequestClient, BodyPastItsTimeOutFailsWithOverTimeOnThePlatformClock) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/slow", ScriptedResponse::Silence());
  ManualClock clock;
  ClientHarness h;
  Outcomes out;
  wNetHttpRequestEntity* entity = MakeEntity(server.Url("/slow"), &out, "slow");
  entity->transfer_timeout_seconds = 5;
  ASSERT_EQ(h.client->EmitRequest(entity), 1);
  entity->Release();
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  h.loop.RunFor(std::chrono::milliseconds(20));
  EXPECT_EQ(out.Size(), 0u);
  clock.AdvanceSeconds(4);
  h.loop.RunFor(std::chrono::milliseconds(20));
  EXPECT_EQ(out.Size(), 0u);
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 1; }));
  const Outcome o = out.Of("slow");
  EXPECT_EQ(o.failure, 4);
  EXPECT_EQ(o.result, UrlRequestClient::kOverTimeErrorCode);
  EXPECT_EQ(o.succeeded, 0);
  server.Stop();
}

// A host proxy-service delegate that records what reaches its certificate prompt.
class PromptDelegate : public wNet::IProxyServiceDelegate {
 public:
  int PromptProxyCredentials(const Vek::CStringT<wchar_t>&, unsigned, const Vek::CStringT<wchar_t>&) override {
    return 0;
  }
  int PromptCertificate(const wNet::CertItemInfo& record, const Vek::CStringT<char>& requestId,
                        const Vek::CStringT<char>& url, const Vek::CStringT<char>& rawText) override {
    ++prompts;
    last = record;
    last_url = url.str();
    last_id = requestId.str();
    (void)rawText;
    return take ? 1 : 0;
  }
  int prompts = 0;
  bool take = true;
  wNet::CertItemInfo last;
  std::string last_url;
  std::string last_id;
};

class UrlRequestClientCertificates : public testing::TestWithParam<bool> {};

TEST_P(UrlRequestClientCertificates, SelfSignedLeafReachesThePromptAndParksUntilAnswered) {
  const bool accept = GetParam();
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  LoopbackHttpServer server(pki.self_signed_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  server.SetResponse("/secret", ScriptedResponse::Text(200, "behind tls"));
  {
    ClientHarness h;
    PromptDelegate delegate;
    h.client->SetProxyServiceDelegate(&delegate);
    Outcomes out;
    wNetHttpRequestEntity* entity = MakeEntity(server.Url("/secret?access_token=tok123"), &out, "tls");
    ASSERT_EQ(h.client->EmitRequest(entity), 1);
    entity->Release();
    ASSERT_TRUE(h.RunUntil([&] { return delegate.prompts == 1; }));
    EXPECT_TRUE(delegate.last.IsValid());
    EXPECT_EQ(delegate.last_url.find("tok123"), std::string::npos);
    EXPECT_EQ(h.client->PendingRequests().HasPendingRequests(UrlRequestClient::kReasonCertificate), 1);
    EXPECT_EQ(out.Size(), 0u);
    // The "%VTLS%" line went to its module with the URL masked.
    bool vtls = false;
    for (const auto& line : ambit::MemoryLogSnapshot()) {
      if (line.message.find("%VTLS% failed") == std::string::npos) continue;
      vtls = true;
      EXPECT_EQ(line.module, ambit::kModuleVtls);
      EXPECT_EQ(line.message.find("tok123"), std::string::npos);
    }
    EXPECT_TRUE(vtls);
    if (accept) {
      // Accepting stores the fingerprint and re-emits; the leaf is still untrusted by the TLS
      // library, so the re-emitted request fails again and reaches the prompt a second time.
      h.client->VTLS_ConfirmAcceptCertItem(delegate.last, 1, 0, 0);
      EXPECT_FALSE(h.client->AcceptedFingerprints().IsEmpty());
      EXPECT_EQ(h.client->InFlightCount(), 1u);
      ASSERT_TRUE(h.RunUntil([&] { return delegate.prompts == 2; }));
      delegate.take = false;
      h.client->VTLS_ConfirmAcceptCertItem(delegate.last, 0, 0, 0);
    } else {
      h.client->VTLS_ConfirmAcceptCertItem(delegate.last, 0, 0, 0);
    }
    ASSERT_EQ(out.Size(), 1u);
    EXPECT_EQ(out.Of("tls").curl_error, UrlRequestClient::kCertificateRejectedCurlError);
    EXPECT_EQ(out.Of("tls").succeeded, 0);
  }
  platform::settings::Set("tls.ca_file", Json::Value());
}

INSTANTIATE_TEST_SUITE_P(RejectOrAccept, UrlRequestClientCertificates, testing::Values(false, true));

TEST(UrlRequestClient, TeardownWithRequestsInFlightQueuedAndPostedReleasesEverything) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/silent", ScriptedResponse::Silence());
  server.SetResponse("/fast", ScriptedResponse::Text(200, "fast"));
  for (const bool notify : {true, false}) {
    Outcomes out;
    {
      ClientHarness h;
      for (int i = 0; i < 3; ++i) {
        wNetHttpRequestEntity* entity = MakeEntity(server.Url("/silent"), &out, "in-flight");
        entity->merge_key = i == 0 ? L"" : L"chain";
        ASSERT_EQ(h.client->EmitRequest(entity), 1);
        entity->Release();
      }
      std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
          wNetHttpRequestEntity* entity = MakeEntity(server.Url("/fast"), &out, "queued");
          EXPECT_EQ(h.client->EmitRequest(entity), 1);
          entity->Release();
        }
        h.client->CancelRequest(L"{00000000-0000-0000-0000-000000000000}", FS_CancelReason_Default, 0);
      });
      worker.join();
      if (notify) {
        h.client->NotifyBeforeTerm();
        // After the notification nothing new is taken.
        wNetHttpRequestEntity* late = MakeEntity(server.Url("/fast"), &out, "late");
        EXPECT_EQ(h.client->EmitRequest(late), 0);
        late->Release();
      }
      h.client.reset();
      // Posted pump tasks find the client gone and do nothing.
      h.loop.RunFor(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(out.Size(), 0u) << "notify " << notify;
  }
  server.Stop();
}

TEST(UrlRequestClient, ProxyWaitReparksThenFailsAtItsLimitEvenWhileDetectionNeverCompletes) {
  for (const bool detection_complete : {true, false}) {
    std::unique_ptr<wnet_test::ScopedManualProxy> detection;
    if (detection_complete) {
      detection = std::make_unique<wnet_test::ScopedManualProxy>("");
      ASSERT_TRUE(detection->ok());
    }
    ManualClock clock;
    ClientHarness h;
    Outcomes out;
    wNetHttpRequestEntity* entity = MakeEntity("http://127.0.0.1:9/wait", &out, "wait");
    QV_webservice::wBaseEmitter* emitter = nullptr;
    IHttpRequest* request = nullptr;
    ASSERT_EQ(h.client->CreateRaceRequest(entity, emitter, request), 1);
    entity->Release();
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(h.client->TrackRequest(request, emitter), 1);
    ASSERT_EQ(h.client->AddPendingRequest(request, UrlRequestClient::kReasonProxyWait, 0), 1);
    h.client->OnIdle();
    clock.AdvanceSeconds(11);
    h.client->OnIdle();
    EXPECT_EQ(h.client->PendingRequests().HasPendingRequests(UrlRequestClient::kReasonProxyWait), 1);
    EXPECT_EQ(out.Size(), 0u);
    clock.AdvanceSeconds(1);
    h.client->OnIdle();
    EXPECT_EQ(h.client->PendingRequests().HasPendingRequests(UrlRequestClient::kReasonProxyWait), 0);
    ASSERT_EQ(out.Size(), 1u) << "detection complete " << detection_complete;
    EXPECT_EQ(out.Of("wait").failure, 10);
  }
}

// The host's network-change listener.
class NetworkListener : public wNet::INetworkChangeListener {
 public:
  void OnNetworkChanged(int kind, const std::vector<uint8_t>& info) override {
    kinds.push_back(kind);
    infos.push_back(info);
  }
  void OnNetSettingChanged(int value) override { settings.push_back(value); }
  std::vector<int> kinds;
  std::vector<std::vector<uint8_t>> infos;
  std::vector<int> settings;
};

TEST(UrlRequestClient, NetworkChangeFreshnessAndDescription) {
  ManualClock clock;
  ClientHarness h;
  NetworkListener listener;
  h.client->SetNetworkChangeListener(&listener);
  const std::vector<uint8_t> description = {1, 0, 0, 0, 'w', 'i', 'f', 'i'};
  h.client->OnNetworkStateChanged(1, description);
  const Vek::Time first = h.client->LastRedetectTime();
  EXPECT_FALSE(first.is_null());
  clock.AdvanceSeconds(600);
  h.client->OnNetworkStateChanged(0, {1, 2});  // shorter than its leading word: passed on empty
  EXPECT_EQ(h.client->LastRedetectTime(), first);  // 600 s exactly: not fresh
  clock.AdvanceSeconds(1);
  h.client->OnNetworkStateChanged(5, {});
  EXPECT_NE(h.client->LastRedetectTime(), first);  // 601 s: fresh
  ASSERT_EQ(listener.kinds, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(listener.infos[0], (std::vector<uint8_t>{'w', 'i', 'f', 'i'}));
  EXPECT_TRUE(listener.infos[1].empty());
  h.client->OnNetSettingChange(7);
  EXPECT_EQ(listener.settings, std::vector<int>{7});
}

// A progress sink counting its calls.
// Counts only the client's passes (on the main thread); the transfer reports on its worker too.
class CountingProgress : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>&, double, double) override {
    if (std::this_thread::get_id() == main_) {
      ++calls;
    } else {
      ++worker_calls;
    }
  }
  std::atomic<int> calls{0};
  std::atomic<int> worker_calls{0};
  std::thread::id main_ = std::this_thread::get_id();
};

TEST(UrlRequestClient, ProgressPassesAreThrottledOnThePlatformClock) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // Half the body, then silence: the request stays in flight with progress to report.
  server.SetResponse("/hold", ScriptedResponse::Bytes(200, std::string(64 * 1024, 'y')).Slow(16 * 1024, std::chrono::seconds(20)));
  CountingProgress progress;  // outlives the client and its requests
  ManualClock clock;
  ClientHarness h;
  Outcomes out;
  wNetHttpRequestEntity* entity = MakeEntity(server.Url("/hold"), &out, "hold");
  entity->transfer_progress = &progress;
  ASSERT_EQ(h.client->EmitRequest(entity), 1);
  entity->Release();
  // Wait until some of the body arrived (the first piece comes at once).
  ASSERT_TRUE(h.RunUntil([&] {
    if (progress.calls.load() > 0) return true;
    clock.AdvanceMs(200);
    return false;
  }));
  const int before = progress.calls.load();
  for (int i = 0; i < 5; ++i) h.client->OnIdle();
  EXPECT_EQ(progress.calls.load(), before);  // the clock did not move: no pass
  clock.AdvanceMs(199);
  h.client->OnIdle();
  EXPECT_EQ(progress.calls.load(), before);
  clock.AdvanceMs(1);
  h.client->OnIdle();
  EXPECT_EQ(progress.calls.load(), before + 1);
  server.Stop();
}

TEST(UrlRequestClient, UtilityAnswers) {
  ClientHarness h;
  // System error 21000, curl error 35, status 404.
  const uint32_t code = (21000u % 20000u) * 100000u + 35u * 1000u + 404u;
  EXPECT_EQ(h.client->SplitMakerErrorCode(code, 0), 1000u);
  EXPECT_EQ(h.client->SplitMakerErrorCode(code, 1), 35u);
  EXPECT_EQ(h.client->SplitMakerErrorCode(code, 2), 404u);
  EXPECT_EQ(h.client->SplitMakerErrorCode(code, 3), 0u);
  wNet::CertItemInfo record;
  record.fingerprint = "AA BB";
  h.client->StoreAcceptedCertificates({record, record}, 0);
  h.client->StoreAcceptedCertificates({record}, 0);
  EXPECT_EQ(h.client->AcceptedFingerprints(), Vek::CStringT<char>("AA BB;"));
  EXPECT_EQ(h.client->GetProxyScheme(4), 1);
  // The client's runner made the process's commuter engine: a download's resume file is deleted
  // (0), a missing one is not (-1).
  wnet_test::TestFolder folder;
  const std::string target = folder.File("download.bin");
  ASSERT_TRUE(folder.WriteFile("download.bin.qxfragcfg", "record"));
  EXPECT_EQ(h.client->RemoveResumeFile(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(target))), 0);
  EXPECT_FALSE(std::filesystem::exists(target + ".qxfragcfg"));
  EXPECT_EQ(h.client->RemoveResumeFile(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(target))), -1);
  const std::string version = UrlRequestClient::LibraryVersionText();
  EXPECT_EQ(version.rfind("Curl Version:", 0), 0u);
  EXPECT_NE(version.find(" OpenSSL Version:"), std::string::npos);
  EXPECT_EQ(UrlRequestClient::CurlFeatureText(1u).substr(0, 44), " libcurl supported features: IPV6 Support: 1");
  EXPECT_NE(UrlRequestClient::CurlFeatureText(1u).find(", features in binary: 00000000000000000000000000000001"),
            std::string::npos);
}

TEST(UrlRequestClient, ProxyCredentialLineCarriesNoUserName) {
  ClientHarness h;
  ambit::ClearMemoryLog();
  h.client->UserInputUsernamePasswordForProxy(L"127.0.0.1", 3128, L"alice.secret", L"pa55word", 1, 0);
  bool found = false;
  for (const auto& line : ambit::MemoryLogSnapshot()) {
    EXPECT_EQ(line.message.find("alice.secret"), std::string::npos);
    EXPECT_EQ(line.message.find("pa55word"), std::string::npos);
    if (line.message.find("UserInputUsernamePasswordForProxy; [127.0.0.1:3128];cancel:1;User:*****") !=
        std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}


TEST(UrlRequestClient, NotifyAfterInitUnderASettingsFileWritesTheStartUpSnapshot) {
  wnet_test::TestFolder folder;
  const std::string file = folder.path() + "/settings.json";
  ASSERT_TRUE(wnet_test::WriteWholeFile(file, R"({"policy.54": 3, "policy.58": 0, "policy.45": 60, "policy.49": true})"));
  setenv(platform::settings::kFileEnvVar, file.c_str(), 1);
  ASSERT_TRUE(platform::settings::Reload());
  ns_event_log::EventLog::Get()->SetCapturing(true);
  ns_event_log::EventLog::Get()->Clear();
  ambit::ClearMemoryLog();
  {
    ClientHarness h;
    h.client->NotifyAfterInit();
    bool policies = false;
    bool versions = false;
    for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
      if (entry.type == UrlRequestClient::kEventStartupPolicies) {
        policies = true;
        EXPECT_EQ(entry.phase, ns_event_log::EventLogPhase_End);
        EXPECT_EQ(entry.source.sub_source_type, UrlRequestClient::kEventLogSubSourceStart);
        EXPECT_EQ(entry.params.FindInt("wPolicy_PreproxyDetectPolicy"), 3);
        EXPECT_EQ(entry.params.FindInt("wPolicy_UseBackupPacForDetectFailPolicy"), 0);
        EXPECT_EQ(entry.params.FindInt("wPolicy_ProxyDetectInterval"), 60);
        // Policy 48 without a value counts as set.
        EXPECT_EQ(entry.params.FindInt("wPolicy_DisablePacCurlDownload"), 1);
        EXPECT_TRUE(entry.params.Has("wPolicy_DisableDirectConnection2Web"));
      }
      if (entry.type == UrlRequestClient::kEventStartupVersions) {
        versions = true;
        EXPECT_EQ(entry.params.FindString("net_lib_version").rfind("Curl Version:", 0), 0u);
        EXPECT_FALSE(entry.params.FindString("user_agent").empty());
      }
    }
    EXPECT_TRUE(policies);
    EXPECT_TRUE(versions);
    bool predetect_line = false;
    for (const auto& line : ambit::MemoryLogSnapshot()) {
      if (line.message.find("Set PreProxy Detect policy to 3") != std::string::npos) predetect_line = true;
      EXPECT_EQ(line.message.find("SetUseBackUpPacPolicy"), std::string::npos);  // policy 58 at 0 logs nothing
    }
    EXPECT_TRUE(predetect_line);
    // Policy 49 became the process-wide switch the request workers read.
    EXPECT_TRUE(wNet::Ipv4RetryForV6TlsError());
    // The heartbeat's two steps run inside their performance scopes.
    Vek::CVekPerfTelemetryStacks::ResetTotals();
    h.client->OnIdle();
    int scopes = 0;
    for (const auto& total : Vek::CVekPerfTelemetryStacks::Totals()) {
      if (total.category != "webservice") continue;
      if (total.name == "Http Runner heartbeat" || total.name == "m_webSocketService::Heartbeat") {
        EXPECT_EQ(total.count, 1u) << total.name;
        ++scopes;
      }
    }
    EXPECT_EQ(scopes, 2);
    // The file-transfer manager hears the termination: a download asked for afterwards is refused.
    wXfer::IFileXferClient* manager = h.client->FileXferClient();
    ASSERT_NE(manager, nullptr);
    h.client->NotifyBeforeTerm();
    xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(
        new wXfer::DownloadUrlParameters("http://127.0.0.1:9/file", L"/nonexistent/file"));
    Vek::CStringT<wchar_t> id;
    EXPECT_EQ(manager->DownloadUrl(params, nullptr, id), 0);
    EXPECT_FALSE(manager->IsReady());
  }
  unsetenv(platform::settings::kFileEnvVar);
  ASSERT_TRUE(platform::settings::Reload() || true);
  ns_event_log::EventLog::Get()->ResetCapturing();
  wNet::SetIpv4RetryForV6TlsError(false);
}

// The proxy module's enterprise settings, from a table; records what was asked.
class TableAdapter : public QXProxy::IQxProxyEnterpriseAdapter {
 public:
  bool GetBoolean(const std::string& key, int kind, int, int policy) override {
    asked.push_back(key + "/" + std::to_string(kind) + "/" + std::to_string(policy));
    auto found = bools.find(key);
    return found != bools.end() && found->second;
  }
  int64_t GetInteger(const std::string& key, int kind, int, int policy) override {
    asked.push_back(key + "/" + std::to_string(kind) + "/" + std::to_string(policy));
    auto found = ints.find(key);
    return found != ints.end() ? found->second : 0;
  }
  void AddObserver(const std::string&, QXProxy::IQxProxyFeatureObserver*) override {}
  void RemoveObserver(const std::string&, QXProxy::IQxProxyFeatureObserver*) override {}
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::vector<std::string> asked;
};

// A resolve service that takes resolutions and never answers.
class SilentResolveService : public QXProxy::IQxProxyResolveService {
 public:
  bool ResolveProxyAsync(const std::string& url, const std::string& method, ResolveCallback, const std::string&) override {
    urls.push_back(method + " " + url);
    return true;
  }
  bool ResolveProxySync(const std::string&, const std::string&, QXProxy::qxProxyInfo&, int) override { return false; }
  void CancelResolve(const std::string&) override {}
  std::vector<std::string> urls;
};

TEST(UrlRequestClient, WithTheAsyncProxyModuleItsAdapterDecidesAndTheModuleWarmsUpAndUnloads) {
  struct Row {
    const char* name;
    std::map<std::string, bool> bools;
    bool main_resolver_line;  // "enable use wininet as proxy main resolver;" logged
    int direct_first;
    int delay;
  };
  const Row rows[] = {
      {"policy word through the adapter", {{"UseWinINetResolveProxy", true}, {"TryPKRequestDirectFirst", true}}, true,
       1, 250},
      {"experiment word through the adapter", {{"UseWinINetProxyResolver", true}}, true, 0, 0},
      {"disabled wins", {{"UseWinINetResolveProxy", true}, {"DisableWinINetProxyResolver", true}}, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TableAdapter adapter;
    adapter.bools = row.bools;
    adapter.ints["ProxyPKRequestDelay"] = 250;
    SilentResolveService service;
    // Policies the adapter stands in for say the opposite: they must not be read.
    platform::settings::Set("policy.47", false);
    platform::settings::Set("policy.50", row.direct_first == 0);
    platform::settings::Set("policy.51", 999);
    platform::settings::Set("proxy_module.enabled", true);
    platform::settings::Set("experiment.enable_async_proxy_resolve", true);
    Vek::VekProxyModuleLoader::InstallForTesting(&service, &adapter);
    ambit::ClearMemoryLog();
    {
      ClientHarness h;
      h.client->NotifyAfterInit();
      bool line = false;
      for (const auto& l : ambit::MemoryLogSnapshot()) {
        if (l.message.find("enable use wininet as proxy main resolver;") != std::string::npos) line = true;
      }
      EXPECT_EQ(line, row.main_resolver_line);
      EXPECT_EQ(h.client->RaceDirectFirst(), row.direct_first);
      EXPECT_EQ(h.client->RaceDelayMs(), row.delay);
      ASSERT_EQ(service.urls.size(), 1u) << "one warm-up resolution";
      EXPECT_EQ(service.urls[0].rfind("GET https://", 0), 0u) << service.urls[0];
      EXPECT_NE(std::find(adapter.asked.begin(), adapter.asked.end(), "UseWinINetResolveProxy/0/47"),
                adapter.asked.end());
      h.client->NotifyBeforeTerm();
    }
    Vek::VekProxyModuleLoader::InstallForTesting(nullptr, nullptr);
    EXPECT_FALSE(Vek::VekProxyModuleLoader::IsAsyncProxyEnabled()) << "unloaded at termination";
  }
  for (const char* key : {"policy.47", "policy.50", "policy.51", "proxy_module.enabled",
                          "experiment.enable_async_proxy_resolve"}) {
    platform::settings::Set(key, Json::Value());
  }
}

// The start-up policies reach the detection thread through the proxy-manager facade: what the
// thread reports back is what the policies asked for (a table of policy sets).
TEST(UrlRequestClient, NotifyAfterInitHandsThePoliciesToTheDetectionThroughTheFacade) {
  struct Row {
    const char* name;
    Json::Value predetect, backup_pac, interval, no_pac_download;  // policies 54, 58, 45, 48
    int64_t want_predetect, want_backup_pac, want_interval;
    uint8_t want_no_pac_download;
  };
  const Row rows[] = {
      {"all set", 3, 2, 60, true, 3, 2, 60, 1},
      // Nothing set: the thread keeps its own defaults, and policy 48 counts as set.
      {"none set", Json::Value(), Json::Value(), Json::Value(), Json::Value(), 0, 0,
       VorlProxy::ProxyProvider::CVorlProxyDetectThread::kDefaultDetectIntervalSeconds, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::settings::Set("policy.54", row.predetect);
    platform::settings::Set("policy.58", row.backup_pac);
    platform::settings::Set("policy.45", row.interval);
    platform::settings::Set("policy.48", row.no_pac_download);
    wnet_test::ScopedManualProxy detection("");
    ASSERT_TRUE(detection.ok());
    {
      ClientHarness h;
      h.client->NotifyAfterInit();
      wNet::wNetProxyPolicySettings_s settings;
      static_cast<wNet::wNetProxyMgr_Impl*>(h.client->GetProxyManager())->GetPolicySettings(settings);
      EXPECT_EQ(settings.preDetectPolicy, row.want_predetect);
      EXPECT_EQ(settings.backUpPacPolicy, row.want_backup_pac);
      EXPECT_EQ(settings.detectIntervalSeconds, row.want_interval);
      EXPECT_EQ(settings.pacCurlDownloadDisabled, row.want_no_pac_download);
      h.client->NotifyBeforeTerm();
    }
  }
  for (const char* key : {"policy.54", "policy.58", "policy.45", "policy.48"}) platform::settings::Set(key, Json::Value());
}

TEST(UrlRequestClient, ExperimentListenerLeavesTheManagerWithTheClient) {
  ASSERT_NE(ExperimentFramework::GetExperimentMgr(), nullptr);
  {
    ClientHarness h;
    ExperimentFramework::NotifyExperimentUpdated("RequestHub");  // the client's listener hears it
  }
  // A listener left behind would be called here after it was freed (AddressSanitizer).
  ExperimentFramework::NotifyExperimentUpdated("RequestHub");
}

// Records what the client asks of the file-transfer manager.
class RecordingXferClient : public wXfer::IFileXferClient {
 public:
  struct Operation {
    std::string name;
    Vek::CStringT<wchar_t> id;
  };
  int DownloadUrl(const xqv::ref_auto_ptr<wXfer::DownloadUrlParameters>&,
                  const xqv::ref_auto_ptr<wXfer::RepeatingCallBack>&, Vek::CStringT<wchar_t>&) override {
    return 0;
  }
  int CancelDownload(const Vek::CStringT<wchar_t>& id) override { return Record("cancel", id); }
  int IgnoreDownload(const Vek::CStringT<wchar_t>& id) override { return Record("ignore", id); }
  int PauseDownload(const Vek::CStringT<wchar_t>& id, bool suspend) override {
    return Record(suspend ? "suspend" : "pause", id);
  }
  int ResumeDownload(const Vek::CStringT<wchar_t>& id) override { return Record("resume", id); }
  int StopDownload(const Vek::CStringT<wchar_t>& id, bool, int32_t code) override {
    return Record("stop " + std::to_string(code), id);
  }
  wXfer::DownloadItem* GetDownloadItem(const Vek::CStringT<wchar_t>&) override { return nullptr; }
  int PauseDownloadsOfOwner(const Vek::CStringT<wchar_t>&, int32_t) override { return 0; }
  void NotifyAfterInit() override { stopping = false; }
  void NotifyBeforeTerm() override { stopping = true; }
  void Reserved() override {}
  void SetDownloadResponseInterceptor(wXfer::IDownloadResponseInterceptor* value) override { interceptor = value; }
  bool IsReady() override { return !stopping; }
  void SetXferPendingRequestMgr(wXfer::XferPengingRequestMgr* value) override { registry = value; }
  Vek::CStringT<wchar_t> GetAdvancedDownloadId() override { return advanced; }

  int Record(const std::string& name, const Vek::CStringT<wchar_t>& id) {
    std::lock_guard guard(lock);
    operations.push_back({name, id});
    return 1;
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return operations.size();
  }

  std::mutex lock;
  std::vector<Operation> operations;
  bool stopping = false;
  wXfer::IDownloadResponseInterceptor* interceptor = nullptr;
  wXfer::XferPengingRequestMgr* registry = nullptr;
  Vek::CStringT<wchar_t> advanced;
};

TEST(UrlRequestClient, CancelOfAnIdNotInFlightActsOnTheFileTransfer) {
  ClientHarness h;
  auto* manager = new RecordingXferClient();
  h.client->ReplaceFileXferClientForTesting(manager);
  EXPECT_NE(manager->interceptor, nullptr);
  EXPECT_NE(manager->registry, nullptr);
  h.client->CancelRequest(L"t1", FS_CancelReason_Pause, 0);
  h.client->CancelRequest(L"t2", static_cast<FS_CancelReason>(7), 0);
  h.client->CancelRequest(L"t3", FS_CancelReason_Default, 0);
  // Off the main thread the cancel waits for the pump.
  std::thread worker([&] { h.client->CancelRequest(L"t4", FS_CancelReason_Signoff, 0); });
  worker.join();
  EXPECT_EQ(manager->Count(), 3u);
  ASSERT_TRUE(h.RunUntil([&] { return manager->Count() == 4; }));
  // The advanced download is suspended and resumed around the runner's own pause.
  manager->advanced = L"adv";
  h.client->PauseAdvancedDownloading();
  h.client->ResumeAdvancedDownloading();
  // Transfers parked for the certificate prompt: a rejection stops each with the rejection code,
  // as not timed out; the registry records them only while its owner is ready.
  wXfer::XferTransferRecord parked{L"t6", wNet::UrlRequestClient::kTransferReasonCertificate};
  EXPECT_EQ(h.client->AddPendingTransfer(parked), 1);
  h.client->VTLS_ConfirmAcceptCertItem(wNet::CertItemInfo(), 0, 0, 0);
  const std::pair<std::string, const wchar_t*> expected[] = {
      {"pause", L"t1"}, {"ignore", L"t2"}, {"cancel", L"t3"}, {"cancel", L"t4"},
      {"suspend", L"adv"}, {"resume", L"adv"}, {"stop 100068000", L"t6"}};
  ASSERT_EQ(manager->Count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(manager->operations[i].name, expected[i].first);
    EXPECT_EQ(manager->operations[i].id, Vek::CStringT<wchar_t>(expected[i].second));
  }
  // After the termination notification cancels do nothing, and nothing is parked.
  h.client->NotifyBeforeTerm();
  h.client->CancelRequest(L"t5", FS_CancelReason_Default, 0);
  EXPECT_EQ(manager->Count(), std::size(expected));
  EXPECT_EQ(h.client->AddPendingTransfer(parked), 0);
}

TEST(UrlRequestClient, ResendPendingRequestsKeepsTheRequestsItsFilterRejects) {
  ClientHarness h;
  for (const wchar_t* id : {L"keep-1", L"send-1", L"keep-2"}) {
    IHttpRequest* request = h.client->CreateRequestWithId(3, "http://127.0.0.1:9/", 0, 0, L"", 0, 0, 0);
    ASSERT_NE(request, nullptr);
    request->SetRequestID(id);
    ASSERT_EQ(h.client->AddPendingRequest(request, UrlRequestClient::kReasonRetry + 4, 0), 1);
  }
  const int reason = UrlRequestClient::kReasonRetry + 4;
  h.client->ResendPendingRequests(reason, 1, [](IHttpRequest* r) { return r->GetRequestID().StartsWith(L"send"); });
  std::vector<IHttpRequest*> left;
  h.client->PendingRequests().GetPendingRequests(left, reason, Vek::CStringT<wchar_t>());
  ASSERT_EQ(left.size(), 2u);
  for (IHttpRequest* request : left) {
    EXPECT_TRUE(request->GetRequestID().StartsWith(L"keep"));
    delete request;
  }
}

TEST(UrlRequestClient, NoCredentialKeyOrTokenReachesTheMemoryLog) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  ambit::ClearMemoryLog();
  ClientHarness h;
  Outcomes out;
  wNetHttpRequestEntity* entity =
      MakeEntity(server.Url("/a?access_token=TOKENVALUE1&license_key=LICENSEKEY2"), &out, "secret");
  entity->access_token = L"BEARERTOKEN3";
  entity->headers[L"Authorization"] = L"Basic QUxBRERJTjpPUEVOU0VTQU1F";
  entity->cookies[L"session"] = L"COOKIEVALUE4";
  entity->user_name = L"someone";
  entity->password = L"PASSWORDVALUE5";
  entity->auth_kind = 1;
  ASSERT_EQ(h.client->EmitRequest(entity), 1);
  entity->Release();
  ASSERT_TRUE(h.RunUntil([&] { return out.Size() == 1; }));
  EXPECT_EQ(server.Requests().back().Header("Cookie").find("COOKIEVALUE4") != std::string::npos, true);
  for (const auto& line : ambit::MemoryLogSnapshot()) {
    for (const char* secret : {"TOKENVALUE1", "LICENSEKEY2", "BEARERTOKEN3", "QUxBRERJTjpPUEVOU0VTQU1F",
                               "COOKIEVALUE4", "PASSWORDVALUE5"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << secret << " in: " << line.message;
    }
  }
}


// A type-888 entity: the host's parked-entity face, recording its delivery.
class WaitingEntity : public QV_webservice::IParkedRequestEntity {
 public:
  void OnPendingFailed() override { ++deliveries; }
  std::atomic<int> deliveries{0};
  bool notified = false;       // its request gets a notification callback
  std::atomic<int> heard{-1};  // what that callback was told
};

// The host's result delegate building type-888 requests for waiting entities; the URL is the
// entity's request id text, and a time-out is whatever the test says.
class EntityRequestDelegate : public wNet::IRequestResultDelegate {
 public:
  IHttpRequest* BuildEntityRequest(QV_webservice::IParkedRequestEntity* entity, int& flags) override {
    flags = 0;
    QV_webservice::httprequest::HttpRequestCreateParam_s param(UrlRequestClient::kTypeEntityRequest,
                                                               Vek::CStringT<char>(Vek::WideToUtf8(entity->request_id.view())));
    auto* request = new QV_webservice::httprequest::CHttpRequest(param);
    auto* waiting = static_cast<WaitingEntity*>(entity);
    if (waiting->notified) request->SetNotificationCallback([waiting](int value) { waiting->heard = value; });
    return request;
  }
  int IsTimedOut(IHttpRequest*) override { return timed_out.load(); }
  std::atomic<int> timed_out{0};
};

TEST(UrlRequestClient, WaitingEntityDeliveryTable) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "fine"));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "nope"));
  ClientHarness h;
  EntityRequestDelegate delegate;
  h.client->SetResultDelegate(&delegate);

  struct Row {
    const char* name;
    std::string url;
    int32_t kind;
    int32_t preset;     // the entity's own error code before delivery
    bool maker_code;    // the error code becomes the request's maker error code
    int32_t error;      // else this one
    int32_t curl_error;
    bool notified = false;  // a notification callback answers for the entity instead
  };
  const std::string refused = "http://127.0.0.1:9/closed";
  const Row rows[] = {
      {"ok", server.Url("/ok"), 0, 77, false, 0, 0},
      {"missing", server.Url("/missing"), 0, 77, true, 0, 0},
      {"missing, kind 150 keeps its code", server.Url("/missing"), 150, 77, false, 77, 0},
      {"missing, kind 199 keeps its code", server.Url("/missing"), 199, 77, false, 77, 0},
      {"missing, kind 200 takes the maker code", server.Url("/missing"), 200, 77, true, 0, 0},
      {"refused, kind 13 also takes the curl code", refused, 13, 0, true, 0, 7},
      {"refused, kind 12 does not", refused, 12, 0, true, 0, 0},
      {"missing, notified: the callback answers", server.Url("/missing"), 150, 77, false, 0, 0, true},
      {"refused, kind 13, notified: no curl code", refused, 13, 55, false, 0, 0, true},
  };
  std::vector<std::unique_ptr<WaitingEntity>> entities;
  for (const Row& row : rows) {
    auto entity = std::make_unique<WaitingEntity>();
    entity->request_id = Vek::Utf8ToWide(row.url);
    entity->kind = row.kind;
    entity->error_code = row.preset;
    entity->notified = row.notified;
    ASSERT_EQ(h.client->EmitEntityRequest(entity.get()), 1) << row.name;
    entities.push_back(std::move(entity));
  }
  ASSERT_TRUE(h.RunUntil([&] {
    for (const auto& e : entities) {
      if (e->deliveries.load() == 0) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const WaitingEntity& e = *entities[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(e.deliveries.load(), 1);
    if (row.maker_code) {
      EXPECT_NE(e.error_code, 0);
      EXPECT_NE(e.error_code, row.preset);
    } else {
      EXPECT_EQ(e.error_code, row.error);
    }
    EXPECT_EQ(e.curl_error, row.curl_error);
    EXPECT_EQ(e.heard.load(), row.notified ? row.kind : -1);
  }
  // Transfers that reached the server carry their connect and total times.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(entities[i]->timings[1], 0) << rows[i].name;
    EXPECT_GE(entities[i]->timings[3], 0) << rows[i].name;
  }
  // 404 keeps the maker code of its status, a refused port that of its libcurl code.
  EXPECT_EQ(entities[1]->error_code % 1000, 404);
  EXPECT_EQ((entities[5]->error_code / 1000) % 100, 7);
  EXPECT_EQ(h.client->InFlightCount(), 0u);
  h.client->SetResultDelegate(nullptr);
}

// A waiting entity over its time is delivered with 5003 at once; when it asked to be cancelled on
// time-out the request goes back to the runner, which cancels the transfer and hands it back.
TEST(UrlRequestClient, TimedOutRequestIsCancelledThroughTheRunnerOnlyWhenItAsks) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel on time-out" : "left with the runner");
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    server.SetResponse("/silent", ScriptedResponse::Silence());
    ClientHarness h;
    EntityRequestDelegate delegate;
    h.client->SetResultDelegate(&delegate);
    WaitingEntity entity;
    entity.request_id = Vek::Utf8ToWide(server.Url("/silent"));
    if (cancel) entity.options |= 2;  // cancel the request on time-out
    ASSERT_EQ(h.client->EmitEntityRequest(&entity), 1);
    ASSERT_TRUE(server.WaitForRequests(1, kWait));
    delegate.timed_out = 1;
    ASSERT_TRUE(h.RunUntil([&] { return entity.deliveries.load() == 1; }));
    EXPECT_EQ(entity.error_code, UrlRequestClient::kOverTimeErrorCode);
    EXPECT_EQ(h.client->InFlightCount(), 0u);
    if (cancel) {
      // The runner cancelled the transfer and handed the request back; it is freed, not delivered again.
      ASSERT_TRUE(h.RunUntil([&] { return h.client->DetachedCount() == 0; }));
    } else {
      h.loop.RunFor(std::chrono::milliseconds(100));
      EXPECT_EQ(h.client->DetachedCount(), 1u);  // still with the runner, freed at teardown
    }
    EXPECT_EQ(entity.deliveries.load(), 1);
    h.client->SetResultDelegate(nullptr);
    h.client.reset();
    server.Stop();
  }
}


// The host's result delegate with the race's part: racing allowed, held copies under one group.
class RaceResults : public wNet::IRequestResultDelegate, public wNet::IRaceResultDelegate {
 public:
  void GetGroupText(Vek::CStringT<wchar_t>& text) override { text = L"race-group"; }
  void OnRaceRequestFailed(IHttpRequest*, const Vek::CStringT<wchar_t>&) override { ++failed; }
  bool MayStartRace(IHttpRequest*) override { return allow_start; }
  std::atomic<int> failed{0};
  bool allow_start = true;
};

// Races through the client: the entity's request goes DIRECT at once, its PROXY copy waits for
// the proxy-wait pass of the heartbeat and goes through tinyproxy (the provider answers that
// proxy, then DIRECT).
class ClientRace : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(wnet_test::kTinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
    proxy_ = std::make_unique<wnet_test::Tinyproxy>(folder_, wnet_test::Tinyproxy::Auth::kNone);
    ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    ASSERT_TRUE(server_.ok());
    server_.SetResponse("/race", ScriptedResponse::Text(200, "raced"));
    detection_ = std::make_unique<wnet_test::ScopedManualProxy>("127.0.0.1:" + std::to_string(proxy_->port()));
    ASSERT_TRUE(detection_->ok());
    h_.client->SetResultDelegate(&results_);
  }
  void TearDown() override {
    if (h_.client) h_.client->SetResultDelegate(nullptr);
    h_.client.reset();
    detection_.reset();
    platform::settings::Set("policy.50", Json::Value());
    platform::settings::Set("usersetting.52", Json::Value());
  }
  // A racing GET of /race on the server's port under the name "localhost"; `direct_refused` sends
  // the direct request to ::1, where nothing listens, while the proxy reaches 127.0.0.1.
  wNetHttpRequestEntity* RacingEntity(bool direct_refused, const std::string& name, const std::string& path = "/race") {
    wNetHttpRequestEntity* entity =
        MakeEntity("http://localhost:" + std::to_string(server_.port()) + path, &out_, name);
    entity->race_info.flags = QV_webservice::RaceInfo::kInRace;
    custom_resolve_add_para entry;
    entry.host = "localhost";
    entry.port = static_cast<uint16_t>(server_.port());
    entry.addresses = {direct_refused ? "::1" : "127.0.0.1"};
    entity->custom_resolves.push_back(entry);
    return entity;
  }
  size_t ProxiedRequests() {
    size_t n = 0;
    for (const auto& r : server_.Requests()) {
      if (!r.Header("Via").empty()) ++n;
    }
    return n;
  }

  wnet_test::TestFolder folder_;
  std::unique_ptr<wnet_test::Tinyproxy> proxy_;
  std::unique_ptr<wnet_test::ScopedManualProxy> detection_;
  LoopbackHttpServer server_;
  ClientHarness h_;
  RaceResults results_;
  Outcomes out_;
};

TEST_F(ClientRace, DirectHeadersFirstWinAndTheHeldProxyCopyEnds) {
  wNetHttpRequestEntity* entity = RacingEntity(false, "direct");
  ASSERT_EQ(h_.client->EmitRequest(entity), 1);
  entity->Release();
  // No heartbeat has run yet: the PROXY copy is held, DIRECT's headers are out first.
  ASSERT_TRUE(server_.WaitForRequests(1, kWait));
  ASSERT_TRUE(h_.RunUntil([&] { return out_.Size() >= 1 && h_.client->InFlightCount() == 0 &&
                                       h_.client->PendingRequests().HasPendingRequests(6) == 0; }));
  h_.loop.RunFor(std::chrono::milliseconds(100));
  // One answer: DIRECT's. The held copy was refused at the proxy-wait pass (another member won),
  // freed with its emitter and entity clone without a callback.
  ASSERT_EQ(out_.Size(), 1u);
  const Outcome o = out_.Of("direct");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "raced");
  EXPECT_EQ(ProxiedRequests(), 0u);  // the PROXY copy never went out
  EXPECT_EQ(h_.client->ChainCount(), 0u);
}

TEST_F(ClientRace, DirectToARefusedPortLetsProxyWinAndUserSetting52FollowsIt) {
  platform::settings::Set("policy.50", true);  // direct first
  h_.client->NotifyAfterInit();
  (void)Vek::UpdateUserSettingAsBoolean(wConnectionPKProcesser::kDirectFirstUserSetting, true);
  wNetHttpRequestEntity* entity = RacingEntity(true, "refused");
  ASSERT_EQ(h_.client->EmitRequest(entity), 1);
  entity->Release();
  ASSERT_TRUE(h_.RunUntil([&] { return out_.Size() >= 1; }));
  h_.loop.RunFor(std::chrono::milliseconds(100));
  ASSERT_EQ(out_.Size(), 1u) << "one answer for the race";
  const Outcome o = out_.all[0].second;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "raced");
  EXPECT_EQ(ProxiedRequests(), 1u);
  int direct_first = -1;
  ASSERT_TRUE(Vek::QueryBooleanPolicyValueFromMemory(wConnectionPKProcesser::kDirectFirstUserSetting, direct_first));
  EXPECT_EQ(direct_first, 0);
  h_.client->NotifyBeforeTerm();
}

TEST_F(ClientRace, HeldCopyFailsWithCode10WhenDetectionNeverCompletesAndTheClockMoves) {
  detection_.reset();  // no detection thread: detection never completes
  ManualClock clock;
  wNetHttpRequestEntity* entity = RacingEntity(true, "held");
  ASSERT_EQ(h_.client->EmitRequest(entity), 1);
  entity->Release();
  // DIRECT fails at connect; the race keeps its result back while the PROXY copy may still win.
  ASSERT_TRUE(h_.RunUntil([&] {
    return h_.client->InFlightCount() == 0 && h_.client->PendingRequests().HasPendingRequests(6) == 1;
  }));
  h_.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(out_.Size(), 0u);
  clock.AdvanceSeconds(UrlRequestClient::kProxyWaitLimitSeconds - 1);
  h_.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(out_.Size(), 0u);
  EXPECT_EQ(h_.client->PendingRequests().HasPendingRequests(6), 1);
  clock.AdvanceSeconds(1);
  ASSERT_TRUE(h_.RunUntil([&] { return out_.Size() == 1; }));
  EXPECT_EQ(out_.all[0].second.failure, wConnectionPKProcesser::kFailWhileWaiting);
  EXPECT_EQ(h_.client->PendingRequests().HasPendingRequests(6), 0);
  h_.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(out_.Size(), 1u);
  EXPECT_EQ(h_.client->ChainCount(), 0u);
}

// Many races with every ending leave no group behind: DIRECT wins while its PROXY copy is held
// (the copy loses), DIRECT is refused and PROXY wins (DIRECT loses), and a race is cancelled while
// DIRECT waits for an answer that never comes (a cancel of its race group).
TEST_F(ClientRace, ManyRacesOfEveryEndingLeaveTheGroupTableEmpty) {
  server_.SetResponse("/silent", ScriptedResponse::Silence());
  constexpr int kRounds = 6;
  size_t silent_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const size_t answered = out_.Size();
    wNetHttpRequestEntity* won = RacingEntity(false, "won-" + n);
    wNetHttpRequestEntity* proxied = RacingEntity(true, "proxied-" + n);
    wNetHttpRequestEntity* cancelled = RacingEntity(false, "cancelled-" + n, "/silent");
    for (wNetHttpRequestEntity* entity : {won, proxied, cancelled}) ASSERT_EQ(h_.client->EmitRequest(entity), 1);
    won->Release();
    proxied->Release();
    ++silent_seen;
    ASSERT_TRUE(h_.RunUntil([&] {
      size_t silent = 0;
      for (const auto& r : server_.Requests()) silent += r.path == "/silent" ? 1 : 0;
      return out_.Size() >= answered + 2 && silent >= silent_seen;
    }));
    // The race is cancelled as a whole: DIRECT in flight and its PROXY copy, held or sent.
    h_.client->CancelRequest(cancelled->request_id, FS_CancelReason_Default, UrlRequestClient::kCancelOptionRace);
    cancelled->Release();
    ASSERT_TRUE(h_.RunUntil([&] {
      return h_.client->InFlightCount() == 0 && h_.client->PendingRequests().HasPendingRequests(6) == 0 &&
             h_.client->RaceGroupCount() == 0;
    })) << "groups left: " << h_.client->RaceGroupCount() << ", in flight: " << h_.client->InFlightCount();
    EXPECT_EQ(out_.Of("won-" + n).status, 200);
    EXPECT_EQ(out_.Of("proxied-" + n).status, 200);
  }
  h_.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(h_.client->RaceGroupCount(), 0u);
  EXPECT_EQ(h_.client->ChainCount(), 0u);
  // Every refused round's PROXY copy went out (a held copy of another round may also have gone out
  // when a heartbeat came before DIRECT's headers; it then lost).
  EXPECT_GE(ProxiedRequests(), static_cast<size_t>(kRounds));
}

// The host's race options: the THIRD request's host.
class ThirdHost : public wNet::IRaceOptionProvider {
 public:
  void GetThirdHost(Vek::CStringT<wchar_t>& h, int, int) override { h = host; }
  int GetDisableDirectRace() override { return 0; }
  Vek::CStringT<wchar_t> host;
};

TEST_F(ClientRace, ThirdRequestReachesTheOtherHostOverHttpsAfterItsDelay) {
  detection_.reset();  // no detection thread: the PROXY copy stays held
  wnet_test::TestPki pki(folder_.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  LoopbackHttpServer third(pki.leaf().ForServer());
  ASSERT_TRUE(third.ok());
  third.SetResponse("/race", ScriptedResponse::Text(200, "third host"));
  ThirdHost options;
  options.host = Vek::Utf8ToWide("localhost:" + std::to_string(third.port()));
  h_.client->SetPKOption(&options);
  ManualClock clock;

  wNetHttpRequestEntity* entity = RacingEntity(true, "third");
  entity->race_info.flags |= QV_webservice::RaceInfo::kThirdRequest;
  ASSERT_EQ(h_.client->EmitRequest(entity), 1);
  entity->Release();
  // DIRECT fails at connect; THIRD waits for its delay on the platform clock.
  h_.loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(third.RequestCount(), 0u);
  EXPECT_EQ(out_.Size(), 0u);
  clock.AdvanceMs(wConnectionPKProcesser::kThirdDelayMs);
  ASSERT_TRUE(h_.RunUntil([&] { return out_.Size() == 1; }));
  const Outcome o = out_.all[0].second;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "third host");
  ASSERT_EQ(third.RequestCount(), 1u);
  EXPECT_EQ(third.Requests()[0].Header("Host"), "localhost:" + std::to_string(third.port()));
  h_.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(out_.Size(), 1u);
  h_.client->SetPKOption(nullptr);
  platform::settings::Set("tls.ca_file", Json::Value());
  third.Stop();
}

TEST_F(ClientRace, StartRaceRequestThroughTheInternalInterfaceRunsOnlyWhenTheDelegateAllows) {
  const std::string url = server_.Url("/race");
  int created = 0;
  std::vector<int> results;
  auto make_request = [&](const std::string& u) {
    QV_webservice::httprequest::HttpRequestCreateParam_s param(7, Vek::CStringT<char>(u));
    return new QV_webservice::httprequest::CHttpRequest(param);
  };
  std::unique_ptr<IHttpRequest> direct(make_request(url));
  wRaceRequestParams params;
  params.direct = direct.get();
  params.creator = [&](const Vek::CStringT<wchar_t>& u) -> IHttpRequest* {
    ++created;
    return make_request(Vek::WideToUtf8(u.view()));
  };
  params.resultCallback = [&](IHttpRequest* r, int) {
    results.push_back(r->GetHttpStatus());
    return true;
  };
  params.proxyUrl = Vek::Utf8ToWide(url);
  params.flags = wRaceRequestParams::kProxyCopy;
  wNet::IUrlRequestClientInternal* internal = h_.client.get();

  results_.allow_start = false;
  EXPECT_EQ(internal->StartRaceRequest(params), 0);
  EXPECT_EQ(created, 0);

  results_.allow_start = true;
  ASSERT_EQ(internal->StartRaceRequest(params), 1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(h_.client->PendingRequests().HasPendingRequests(6), 1);  // the PROXY copy is held
  // The caller sends DIRECT; its headers win, the race's result callback takes the outcome.
  ASSERT_EQ(internal->EmitAsyncHttpRequest(direct.release(), 0), 1);
  ASSERT_TRUE(server_.WaitForRequests(1, kWait));  // before any heartbeat lets the copy go
  ASSERT_TRUE(h_.RunUntil([&] {
    return results.size() == 1 && h_.client->PendingRequests().HasPendingRequests(6) == 0 &&
           h_.client->InFlightCount() == 0;
  }));
  // The held copy is no race candidate of the client's own, so the proxy-wait pass may still send
  // it; the race refuses it when its headers go out, and nothing more reaches the callback.
  h_.loop.RunFor(std::chrono::milliseconds(100));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], 200);
}

}  // namespace
}  // namespace wnet_client_test
