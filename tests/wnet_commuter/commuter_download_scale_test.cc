// Two hundred downloads queued at once against a throttled nginx location, so they overlap: each
// ends byte-identical, never more easy handles than the engine's maximum, no thread per download
// and no more body buffers lent than handles can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commuter_download_util.h"

namespace commuter_test {
namespace {

TEST(CommuterDownloadScale, TwoHundredQueuedDownloadsEndWholeWithinBounds) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  constexpr int kDownloads = 200;
  constexpr size_t kSize = 300 * 1024;
  wnet_test::TestFolder folder;
  RangeLoggingNginx nginx(folder, "    location /slow/ { limit_rate 256k; }\n");
  std::vector<std::string> digests;
  for (int i = 0; i < kDownloads; ++i) {
    const std::string data = Pattern(kSize + static_cast<size_t>(i), static_cast<uint32_t>(1000 + i));
    ASSERT_TRUE(nginx.Write("slow/f" + std::to_string(i) + ".bin", data));
    digests.push_back(wnetutils::Sha256Hex(data));
  }
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const int threads_before = ThreadsNamed("");
  DownloadHarness h;
  h.Start();
  std::vector<Transfer*> transfers;
  for (int i = 0; i < kDownloads; ++i) {
    transfers.push_back(h.NewTransfer(nginx.Url("/slow/f" + std::to_string(i) + ".bin")));
    ASSERT_EQ(AddDownload(h, transfers.back(), L"scale-" + std::to_wstring(i), folder.File("out" + std::to_string(i))),
              0);
  }
  int most_threads = 0;
  size_t most_buffers = 0;
  ASSERT_TRUE(h.Pump(
      [&] {
        most_threads = std::max(most_threads, ThreadsNamed(""));
        most_buffers = std::max(most_buffers, commuter::commuter_context::instance().snapshot().buffers_out);
        return std::all_of(transfers.begin(), transfers.end(), [&](Transfer* t) { return h.sink.DidCalls(t) == 1; });
      },
      std::chrono::seconds(180)));
  for (int i = 0; i < kDownloads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.sink.Value("did_completed", transfers[static_cast<size_t>(i)]), 0);
    EXPECT_EQ(Sha256OfFile(folder.File("out" + std::to_string(i))), digests[static_cast<size_t>(i)]);
  }
  const commuter::commuter_engine_stats stats = h.engine->stats();
  EXPECT_LE(stats.most_running_handles, commuter::kMaxRunningHandles);
  EXPECT_GE(stats.most_running_handles, 32);  // they did overlap
  EXPECT_LE(most_buffers, static_cast<size_t>(commuter::kMaxRunningHandles));
  EXPECT_LE(most_threads - threads_before, 8);  // the engine's two threads and the server's, not one per download
  h.ExpectIdle();
}

}  // namespace
}  // namespace commuter_test
