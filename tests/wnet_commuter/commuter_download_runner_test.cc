// Downloads the request runner routes to the commuter engine: a download to a file runs as a
// download session (the engine writes "<path>.qxdownload", the request places it and comes back
// once, whole, on the main thread); a cut one is resumed by the next request for the same path
// with the runner's own key; a range into memory reaches the request's file-service sink on the
// main thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "commuter_download_util.h"
#include "runner_test_util.h"

namespace commuter_test {
namespace {

using wnet_runner_test::CHttpRequest;
using wnet_runner_test::HttpRequestCreateParam_s;
using wnet_runner_test::RunnerHarness;

constexpr int kAlwaysCommuterKind = 81;
constexpr int64_t kCommuterModeOption = 0x4;
constexpr size_t kMiB = 1048576;

// An empty path leaves the second text empty, which the memory range test relies on. The caller
// keeps ownership: the runner is handed only the raw pointer, so the request has to outlive its
// delivery.
std::unique_ptr<CHttpRequest> DownloadRequest(const std::string& url, const std::wstring& id,
                                              const std::string& path) {
  HttpRequestCreateParam_s param(kAlwaysCommuterKind, Vek::CStringT<char>(url));
  param.downloading = 1;
  param.second_text = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(path));
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

// Bases are built in the order listed and destroyed in reverse, so the crypto utility exists
// before the harness and outlives it. Resume texts are enciphered through it, so swapping the two
// bases would break that.
struct RunnerDownloads : CryptoHolder, RunnerHarness {
  RunnerDownloads() : RunnerHarness(1, false) { runner->SetOpClientOptions(kCommuterModeOption); }
  // Runs the main loop until the request has come back or 60 seconds pass. The wait accepts one or
  // more deliveries, so it cannot show a duplicate; a test that cares checks the count itself.
  bool Deliver(CHttpRequest* request) {
    return loop.RunUntil([&] { return sink.CountOf(request) >= 1; }, std::chrono::seconds(60));
  }
};

TEST(CommuterDownloadsThroughTheRunner, ADownloadToAFileLandsInPlace) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder;
  RangeLoggingNginx nginx(folder);
  // 10485777 bytes: more than the 4194304 the first range request asks for, so further ranges are
  // needed, and the 17 extra bytes leave an uneven tail.
  const std::string data = Pattern(10 * kMiB + 17, 81);
  ASSERT_TRUE(nginx.Write("f.bin", data));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string path = folder.File("placed.bin");
  RunnerDownloads h;
  std::unique_ptr<CHttpRequest> request = DownloadRequest(nginx.Url("/f.bin"), L"runner-file", path);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.Deliver(request.get()));
  // Keeps the loop turning a little longer so that a second delivery would arrive and spoil the
  // exact count below.
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(h.sink.CountOf(request.get()), 1u);
  EXPECT_TRUE(h.sink.AllOnMainThread());
  EXPECT_EQ(request->CurlRequest().IsCommuterSession(), 1);
  EXPECT_EQ(request->GetCurlErrorCode(), 0);
  EXPECT_EQ(request->GetHttpStatus(), 200);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  EXPECT_FALSE(Exists(path + ".qxdownload"));
  EXPECT_FALSE(Exists(path + ".qxfragcfg"));
  EXPECT_GE(nginx.Lines().size(), 3u);  // the probe and the fragments
  EXPECT_EQ(h.runner->WorkerCount(), 0u);
}

TEST(CommuterDownloadsThroughTheRunner, ACutDownloadIsResumedByTheNextRequestForItsPath) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(9 * kMiB + 5, 82);
  peer.Set(data, "\"r\"");
  // The next two answers each close after 3145728 body bytes, so a first range of 4194304 bytes
  // arrives cut.
  peer.DropNext(2, 3 * kMiB);
  wnet_test::TestFolder folder;
  const std::string path = folder.File("resumed.bin");
  RunnerDownloads h;
  std::unique_ptr<CHttpRequest> first = DownloadRequest(peer.Url(), L"runner-cut", path);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(first.get(), 0), 1);
  ASSERT_TRUE(h.Deliver(first.get()));
  EXPECT_NE(first->GetCurlErrorCode(), 0);
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(path + ".qxdownload"));
  EXPECT_TRUE(Exists(path + ".qxfragcfg"));
  // Clears a drop the first run may have left unused, which would otherwise cut the second; the
  // reset makes the byte count below cover the second run alone.
  peer.DropNext(0, 0);
  peer.ResetCounts();
  // The id differs and only the path is the same, so the resume has to be found through the path.
  std::unique_ptr<CHttpRequest> second = DownloadRequest(peer.Url(), L"runner-cut-2", path);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(second.get(), 0), 1);
  ASSERT_TRUE(h.Deliver(second.get()));
  EXPECT_EQ(second->GetCurlErrorCode(), 0);
  EXPECT_EQ(Sha256OfFile(path), wnetutils::Sha256Hex(data));
  // Starting afresh would send at least all 9437189 bytes, so a smaller count proves that kept
  // bytes were reused.
  EXPECT_LT(peer.BytesSent(), data.size()) << ::testing::PrintToString(peer.Ranges());
}

class ServiceSink : public QV_webservice::IVorlFileServiceSink {
 public:
  void OnFileSize(const Vek::CStringT<wchar_t>&, int64_t) override {}
  size_t OnData(const Vek::CStringT<wchar_t>&, const char* data, size_t length) override {
    if (std::this_thread::get_id() != main_) off_main_ = true;
    bytes.append(data, length);
    return length;
  }
  std::string bytes;
  bool off_main_ = false;

 private:
  // Taken when the sink is constructed, so the sink must be created on the main thread.
  std::thread::id main_ = std::this_thread::get_id();
};

TEST(CommuterDownloadsThroughTheRunner, ARangeIntoMemoryReachesTheFileServiceSinkOnTheMainThread) {
  RangePeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string data = Pattern(2 * kMiB, 83);
  peer.Set(data, "\"m\"");
  RunnerDownloads h;
  ServiceSink service;
  std::unique_ptr<CHttpRequest> request = DownloadRequest(peer.Url(), L"runner-range", "");
  // Both ends are inclusive: 300000 to 699999 is 400000 bytes, hence the -1.
  request->CurlRequest().SetDownloadOffset(300000, 300000 + 400000 - 1);
  request->SetFileServiceSink(&service);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.Deliver(request.get()));
  EXPECT_EQ(request->GetCurlErrorCode(), 0);
  EXPECT_EQ(service.bytes, data.substr(300000, 400000));
  EXPECT_FALSE(service.off_main_);
  // Exactly one request, for just these bytes: no probe comes before it.
  EXPECT_EQ(peer.Ranges(), std::vector<std::string>{"bytes=300000-699999"});
}

}  // namespace
}  // namespace commuter_test
