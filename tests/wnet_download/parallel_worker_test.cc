// Slice requests of the parallel job against a loopback server, with an item that has no download
// file (so each stream that arrives is handed back): what reaches the file for each kind of answer,
// what a slice request carries (its range, the main response's validator, a fresh connection), and
// the job's rules for workers (one per offset, none without parameters, cancelled ones stay silent).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/parallel_download_job.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// Records each slice stream before the job handles it.
class RecordingParallelJob : public wXfer::ParallelDownloadJob {
 public:
  struct Arrival {
    bool completed_at_once = false;  // a CompletedInputStream stood in for the response
    wXfer::DownloadInterruptReason status = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
    wXfer::DownloadInterruptReason result = wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
  };
  using ParallelDownloadJob::ParallelDownloadJob;
  void OnSliceStreamReady(wXfer::DownloadWorker* worker, std::shared_ptr<wXfer::InputStream> stream,
                          std::shared_ptr<wXfer::DownloadCreateInfo> info) override {
    Arrival arrival;
    arrival.completed_at_once = dynamic_cast<wXfer::CompletedInputStream*>(stream.get()) != nullptr;
    arrival.status = stream->GetCompletionStatus();
    arrival.result = info != nullptr ? info->result : wXfer::DOWNLOAD_INTERRUPT_REASON_NONE;
    arrivals[worker->slice_offset()] = arrival;
    ParallelDownloadJob::OnSliceStreamReady(worker, std::move(stream), std::move(info));
  }
  std::map<int64_t, Arrival> arrivals;
};

// An item of a download of `url` (started, no file yet) and a recording parallel job for it.
struct SliceBench {
  SliceBench(const std::string& url, bool with_parameters, const std::string& etag) {
    auto save_info = std::make_shared<wXfer::DownloadSaveInfo>(Vek::CStringT<wchar_t>(L"/tmp/wnet-never-written"));
    wXfer::DownloadCreateInfo info(Vek::Time::Now(), save_info);
    info.guid = L"{slice-bench}";
    info.url_chain = {url};
    info.etag = etag;
    info.total_bytes = 1 << 20;
    if (with_parameters) {
      params = xqv::ref_auto_ptr<wXfer::DownloadUrlParameters>(
          new wXfer::DownloadUrlParameters(url, Vek::CStringT<wchar_t>(L"/tmp/wnet-never-written")));
      params->id = L"{slice-bench}";
      info.download_parameters = params;
    }
    item = std::make_unique<wXfer::DownloadItemImpl>(&delegate, 1, info);
    job = std::make_unique<RecordingParallelJob>(item.get(), [this](bool user) { main_cancels.push_back(user); }, info);
  }
  ~SliceBench() {
    job.reset();
    item.reset();
  }
  wXfer::DownloadItemImplDelegate delegate;
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params;
  std::unique_ptr<wXfer::DownloadItemImpl> item;
  std::unique_ptr<RecordingParallelJob> job;
  std::vector<bool> main_cancels;
};

TEST(ParallelWorker, EachAnswerReachesTheFileAsAStream) {
  const std::string body = Payload(1 << 20, 7);
  ServedResource resource;
  resource.body = body;
  LoopbackHttpServer server;
  server.SetHandler("/ranged", [&](const RecordedRequest& r) { return ServeRange(r, resource); });
  server.SetResponse("/whole", ScriptedResponse::Bytes(200, body).WithHeader("ETag", resource.etag));
  server.SetResponse("/refused", ScriptedResponse::Bytes(416, "").WithHeader("Content-Range", "bytes */1048576"));
  server.SetResponse("/other-version", ScriptedResponse::Bytes(206, body.substr(4096))
                                           .WithHeader("Content-Range", "bytes 4096-1048575/1048576")
                                           .WithHeader("ETag", "\"v2\""));
  server.SetResponse("/missing", ScriptedResponse::Text(404, "no"));
  struct Case {
    const char* path;
    bool completed_at_once;
    wXfer::DownloadInterruptReason status;
  };
  const Case cases[] = {
      {"/ranged", false, wXfer::DOWNLOAD_INTERRUPT_REASON_NONE},
      {"/whole", true, wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE},
      {"/refused", true, wXfer::DOWNLOAD_INTERRUPT_REASON_RANGE_NOT_SATISFIABLE},
      {"/other-version", true, wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE},
      {"/missing", true, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED},
  };
  DownloadHarness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SliceBench bench(server.Url(c.path), true, resource.etag);
    const size_t before = server.RequestCount();
    bench.job->CreateSliceRequest(4096);
    ASSERT_EQ(bench.job->slice_workers().size(), 1u);
    ASSERT_TRUE(h.RunUntil([&] { return bench.job->arrivals.count(4096) != 0; }));
    const RecordingParallelJob::Arrival arrival = bench.job->arrivals[4096];
    EXPECT_EQ(arrival.completed_at_once, c.completed_at_once);
    EXPECT_EQ(arrival.status, c.status);
    if (c.completed_at_once) {
      EXPECT_EQ(arrival.result, c.status);
    }
    // The item has no file: the job hands the stream back and cancels the worker.
    EXPECT_TRUE(bench.job->slice_workers().at(4096)->cancelled());
    ASSERT_TRUE(h.RunUntil([&] { return !bench.job->slice_workers().at(4096)->has_downloader(); }));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The slice's range, with the main response's validator (the item's own parameters have none).
    EXPECT_EQ(requests.back().Header("Range"), "bytes=4096-");
    EXPECT_EQ(requests.back().Header("If-Range"), resource.etag);
    EXPECT_TRUE(bench.main_cancels.empty());
  }
}

TEST(ParallelWorker, OneWorkerPerOffsetFreshConnectionsAndNoneWithoutParameters) {
  ServedResource resource;
  resource.body = Payload(1 << 20, 8);
  LoopbackHttpServer server;
  // Slow answers: the workers are still running when the test looks at them.
  server.SetHandler("/f", [&](const RecordedRequest& r) {
    return ServeRange(r, resource).Slow(64 * 1024, std::chrono::milliseconds(20));
  });
  DownloadHarness h;
  {
    SliceBench bench(server.Url("/f"), true, resource.etag);
    bench.job->CreateSliceRequest(1000);
    const wXfer::DownloadWorker* first = bench.job->slice_workers().at(1000).get();
    bench.job->CreateSliceRequest(1000);  // the first stays; the second request is cancelled at once
    bench.job->CreateSliceRequest(2000);
    ASSERT_EQ(bench.job->slice_workers().size(), 2u);
    EXPECT_EQ(bench.job->slice_workers().at(1000).get(), first);
    ASSERT_TRUE(h.RunUntil([&] { return bench.job->arrivals.size() == 2; }));
    std::vector<int> ports;
    for (const RecordedRequest& request : server.Requests()) {
      if (request.Header("Range") == "bytes=1000-" || request.Header("Range") == "bytes=2000-") {
        ports.push_back(request.remote_port);
      }
    }
    // Every slice request came on a connection of its own (the duplicate may or may not have been
    // sent before it was cancelled).
    ASSERT_GE(ports.size(), 2u);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
  }
  {
    // Cancelled before its answer: the response is dropped, nothing reaches the file.
    SliceBench bench(server.Url("/f"), true, resource.etag);
    bench.job->CreateSliceRequest(3000);
    bench.job->CancelRequestAtOffset(3000);
    EXPECT_TRUE(bench.main_cancels.empty());
    h.loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(bench.job->arrivals.empty());
    EXPECT_TRUE(bench.job->slice_workers().at(3000)->cancelled());
  }
  {
    const size_t before = server.RequestCount();
    SliceBench bench(server.Url("/f"), false, resource.etag);
    bench.job->CreateSliceRequest(4000);
    EXPECT_TRUE(bench.job->slice_workers().empty());
    h.loop.RunFor(std::chrono::milliseconds(100));
    EXPECT_EQ(server.RequestCount(), before);
  }
}

}  // namespace
}  // namespace wnet_download_test
