// The runner under load from several threads, with the hub on and off: hundreds of GETs emitted on
// the main thread (a quarter of them to one URL, so the hub's limiter holds many in its delay
// queue), cancels of half of them from a second thread while they are emitted and after, network
// changes and hub questions from a third; then the runner destroyed while requests are still in
// flight. Every request reaches its owner at most once, each one not cancelled succeeds, and what
// was not delivered when the runner went is still the owner's to free (ASan and scripts/test
// --tsan check the rest). Logging is kept to errors: its lock would order the threads' steps and
// hide from ThreadSanitizer what they share without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambit/log.h"
#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "wNet/Telemetry/host_telemetry_standin.h"

namespace wnet_runner_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(60);
// Requests of the first wave (all delivered) and of the second (the runner goes while they run).
constexpr int kFirstWave = 240;
constexpr int kSecondWave = 90;
// One request in kSameEvery goes to the one shared URL (at most 10 a second pass the hub limiter,
// the rest wait in its delay queue); every one of those is among the cancelled.
constexpr int kSameEvery = 4;
// The other thread cancels the requests whose number is a multiple of kCancelEvery.
constexpr int kCancelEvery = 2;

// Lower-case letters for a number: paths whose masked form stays distinct.
std::string Letters(int n) {
  std::string text;
  do {
    text.push_back(static_cast<char>('a' + n % 26));
    n /= 26;
  } while (n > 0);
  return text;
}

class RunnerStress : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::settings::Set("experiment.RequestHub", GetParam());
    wNet::host_telemetry::TelemetryStandIn::Instance().Install();
    ambit::SetMaxLevel(ambit::kLogError);
  }
  void TearDown() override {
    platform::settings::Set("experiment.RequestHub", Json::Value());
    ambit::SetMaxLevel(ambit::kLogDebug);
  }
};

TEST_P(RunnerStress, CancelsAndNetworkChangesFromOtherThreadsWhileTheRunnerWorksAndGoes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/same", ScriptedResponse::Text(200, "same"));
  server.SetDefaultResponse(ScriptedResponse::Text(200, std::string(60, 'x')).Slow(20, std::chrono::milliseconds(15)));

  // Declared before the runner: requests outlive it, whatever it did not deliver.
  std::vector<std::unique_ptr<CHttpRequest>> requests;
  std::vector<Vek::CStringT<wchar_t>> ids;
  for (int i = 0; i < kFirstWave + kSecondWave; ++i) {
    const std::string url = i % kSameEvery == 0 ? server.Url("/same") : server.Url("/p/" + Letters(i));
    const std::wstring id = L"stress-" + std::to_wstring(i);
    requests.push_back(MakeRequest(url, id));
    ids.emplace_back(id);
  }

  host::MainLoop loop;
  RecordingSink sink;
  auto runner = std::make_unique<CQVHttpRequestRunner>(&sink, 1);
  loop.SetIdleCallback([&]() {
    if (runner != nullptr) runner->HeartBeat();
  });
  ASSERT_EQ(runner->IsRequestHubEnabled(), GetParam());

  std::atomic<bool> stop{false};
  std::atomic<bool> emitting{true};
  // Round after round over its share of the ids, as fast as it can while the main thread emits
  // (the delay queue grows under it), then at a gentler pace.
  std::thread canceller([&]() {
    while (!stop.load()) {
      for (size_t i = 0; i < ids.size() && !stop.load(); i += kCancelEvery) {
        runner->CancelRequest(ids[i], FS_CancelReason_Default);
        if (emitting.load()) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }
    }
  });
  std::atomic<int> networkChanges{0};
  std::thread network;
  // Both threads end before the runner goes, also when an assertion ends the test early.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& a;
    std::thread& b;
    ~Join() {
      stop.store(true);
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } join{stop, canceller, network};
  network = std::thread([&]() {
    while (!stop.load()) {
      runner->OnNetworkStateChanged();
      EXPECT_EQ(runner->IsRequestHubEnabled(), GetParam());
      networkChanges.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // First wave: emitted in batches between turns of the loop, then every one is delivered.
  for (int i = 0; i < kFirstWave; ++i) {
    ASSERT_EQ(runner->EmitAsyncHttpRequest(requests[i].get(), 0), 1) << i;
    if (i % 16 == 15) loop.RunOnce();
  }
  emitting.store(false);
  ASSERT_TRUE(loop.RunUntil([&] { return sink.delivered.size() >= static_cast<size_t>(kFirstWave); }, kWait))
      << sink.delivered.size() << " of " << kFirstWave;

  // Second wave: the runner goes while these run, wait or are held.
  for (int i = kFirstWave; i < kFirstWave + kSecondWave; ++i) {
    ASSERT_EQ(runner->EmitAsyncHttpRequest(requests[i].get(), 0), 1) << i;
  }
  loop.RunFor(std::chrono::milliseconds(150));
  stop.store(true);
  canceller.join();
  network.join();
  EXPECT_GT(networkChanges.load(), 0);
  runner.reset();
  loop.RunFor(std::chrono::milliseconds(20));  // nothing posted by the runner may act now

  std::map<IHttpRequest*, int> deliveries;
  for (IHttpRequest* r : sink.delivered) ++deliveries[r];
  for (int i = 0; i < kFirstWave + kSecondWave; ++i) {
    IHttpRequest* r = requests[i].get();
    const int count = deliveries.count(r) != 0 ? deliveries[r] : 0;
    EXPECT_LE(count, 1) << i;
    if (i < kFirstWave) {
      EXPECT_EQ(count, 1) << i;
      if (i % kCancelEvery != 0) {
        EXPECT_EQ(r->GetHttpStatus(), 200) << i;
        EXPECT_EQ(r->GetCurlErrorCode(), CURLE_OK) << i;
      }
    }
  }
  server.Stop();
  // `requests` frees every request here: none was freed by the runner or its hub.
}

INSTANTIATE_TEST_SUITE_P(HubOnAndOff, RunnerStress, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Hub" : "Workers");
                         });

}  // namespace
}  // namespace wnet_runner_test
