// Two hundred transfers added at once against nginx, slowed so that they overlap: the engine never
// runs more easy handles than its maximum, admits low-priority sessions only under its lower limit
// and after the others, keeps its thread count whatever the number of transfers, and lends no more
// body buffers than it has handles running. Each transfer comes back once, whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "commuter_test_util.h"
#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace commuter_test {
namespace {

TEST(CommuterScale, TwoHundredOverlappingTransfersStayWithinTheLimits) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  constexpr int kTransfers = 200;
  constexpr int kLowPriority = 20;
  constexpr int64_t kFileBytes = 1048576;
  wnet_test::TestFolder folder;
  wnet_test::NginxServer::Options options;
  options.server_directives = "limit_rate 2m;";
  wnet_test::NginxServer nginx(folder.path(), options);
  ASSERT_TRUE(nginx.WriteFile("files/one-mib.bin", std::string(kFileBytes, 'm')));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();

  EngineHarness h;
  std::vector<Transfer*> transfers;
  std::set<void*> low;
  std::vector<std::unique_ptr<ProbeScript>> scripts;
  for (int i = 0; i < kTransfers; ++i) {
    transfers.push_back(h.NewTransfer(nginx.Url("/files/one-mib.bin")));
    scripts.push_back(std::make_unique<ProbeScript>());
    if (i % (kTransfers / kLowPriority) == 0) low.insert(transfers.back());
  }
  // Order of starts, and the load each low-priority start saw (the curl thread writes, the test
  // reads after the run).
  std::atomic<int> normal_started{0};
  std::atomic<int> low_started_early{0};
  std::atomic<int> low_started_over_limit{0};
  h.sink.on_will_working = [&](void* request) {
    if (low.count(request) == 0) {
      normal_started.fetch_add(1);
      return;
    }
    if (normal_started.load() < kTransfers - kLowPriority) low_started_early.fetch_add(1);
    if (h.engine->running_handle_count() >= commuter::LowPriorityLimit(commuter::kMaxRunningHandles)) {
      low_started_over_limit.fetch_add(1);
    }
  };
  for (int i = 0; i < kTransfers; ++i) {
    // A buffered download session (its body lands in pooled 128 KiB buffers), counted, not kept.
    const unsigned flags = commuter::kSessionMemoryRange | (low.count(transfers[i]) != 0 ? commuter::kSessionLowPriority : 0);
    commuter::commuter_session_attr_t attr(L"scale-" + std::to_wstring(i), commuter::kKindDownload, L"", flags, 0);
    ASSERT_EQ(h.engine->add_session(new ProbeSession(attr, transfers[i], &h.sink, scripts[i].get(), h.engine.get()),
                                    transfers[i]->easy),
              0);
  }
  // All of them wait before the first cycle, so admission order is the engine's alone.
  h.Start();
  const int threads_at_start = ThreadsNamed("");
  int most_threads = 0;
  ASSERT_TRUE(h.Pump(
      [&] {
        most_threads = std::max(most_threads, ThreadsNamed(""));
        for (Transfer* t : transfers) {
          if (h.sink.DidCalls(t) != 1) return false;
        }
        return true;
      },
      std::chrono::seconds(120)));
  for (int i = 0; i < kTransfers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.sink.DidCalls(transfers[i]), 1);
    EXPECT_EQ(h.sink.Value("did_completed", transfers[i]), 0);
    EXPECT_EQ(scripts[i]->body_bytes.load(), kFileBytes);
    EXPECT_LE(scripts[i]->buffer_overdraft.load(), 0);
  }
  const commuter::commuter_engine_stats stats = h.engine->stats();
  EXPECT_EQ(stats.most_running_handles, commuter::kMaxRunningHandles);  // reached, never passed
  EXPECT_EQ(low_started_early.load(), 0);
  EXPECT_EQ(low_started_over_limit.load(), 0);
  EXPECT_EQ(most_threads, threads_at_start);
  h.ExpectIdle();
  h.engine->commuter_stop();
  EXPECT_EQ(commuter::commuter_context::instance().snapshot().buffers_out, 0u);
}

}  // namespace
}  // namespace commuter_test
