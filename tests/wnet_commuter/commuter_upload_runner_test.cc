// Uploads on the product's road: a request with one posted file that the runner routes to the
// commuter engine runs as an upload session and comes back once, on the main thread, with the
// answer that ended it and progress up to the whole file on its listener.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "commuter_upload_test_util.h"
#include "runner_test_util.h"
#include "test_folder.h"
#include "wnetutils/vorl_crypto_util.h"

namespace commuter_test {
namespace {

using wnet_runner_test::CHttpRequest;
using wnet_runner_test::HttpRequestCreateParam_s;
using wnet_runner_test::RunnerHarness;

constexpr int kUploadRequestType = 324;       // a kind the runner always hands to the engine
constexpr int64_t kCommuterModeOption = 0x4;  // the runner's commuter mode

// The request's progress reports (the answer's download reports among them, as for any request).
class Progress : public QV_webservice::IWPAdvDownloadingProgress {
 public:
  explicit Progress(double file_size) : file_size_(file_size) {}
  void OnDownloadingProgress(const Vek::CStringT<wchar_t>& /*id*/, double total, double now) override {
    ++calls;
    if (total != file_size_) return;
    if (now < most.load()) went_back = true;
    if (now > most.load()) most = now;
  }
  std::atomic<int> calls{0};
  std::atomic<double> most{0};  // of the reports over the whole file
  std::atomic<bool> went_back{false};

 private:
  const double file_size_;
};

struct RoadCase {
  const char* name;
  int64_t size;
  bool attributes;  // the request carries upload attributes (a user: multi-part allowed)
  size_t inits;
};
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class CommuterUploadRoad : public ::testing::TestWithParam<RoadCase> {};

TEST_P(CommuterUploadRoad, AnUploadRequestComesBackOnceWithTheAnswerAndItsProgress) {
  if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy missing";
  const RoadCase& c = GetParam();
  QV_webservice::WNetCryptoUtilImp crypto;
  wnet_test::TestFolder folder;
  wnet_test::UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  const std::string path = folder.File("photo.jpg");
  const std::string sha256 = WriteSource(path, c.size);

  RunnerHarness h(1, false);
  h.runner->SetOpClientOptions(kCommuterModeOption);
  HttpRequestCreateParam_s param(kUploadRequestType, Vek::CStringT<char>(service.Url("/simple")));
  param.method = 1;
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(std::wstring(L"road-") + Vek::Utf8ToWide(c.name)));
  ASSERT_EQ(request->AddPostFile(Vek::CStringT<wchar_t>(L"source"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(path)),
                                 Vek::CStringT<wchar_t>(L"image/jpeg")),
            1);
  if (c.attributes) {
    commuter::commuter_mlpupld_attr_t upload;
    upload.user_jid = L"user-1";
    request->setCommuterMlpupldattr(upload);
  }
  Progress progress(static_cast<double>(c.size));
  request->SetDownloadingProgress(&progress, 0);
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(request.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return !h.sink.delivered.empty(); }, std::chrono::seconds(60)));
  h.loop.RunFor(std::chrono::milliseconds(50));

  EXPECT_EQ(h.sink.CountOf(request.get()), 1u);
  EXPECT_TRUE(h.sink.AllOnMainThread());
  EXPECT_EQ(request->CurlRequest().IsCommuterSession(), 1);
  EXPECT_EQ(request->GetHttpStatus(), 200);
  EXPECT_EQ(request->GetCurlErrorCode(), 0);
  const char* data = request->GetResponseData();
  const std::string body = data != nullptr ? std::string(data, request->GetResponseDataLen()) : std::string();
  EXPECT_NE(body.find("\"sha256\":\"" + sha256 + "\""), std::string::npos) << body;
  EXPECT_EQ(ServiceRequests(service, "init").size(), c.inits);
  EXPECT_EQ(StoredDigests(service), std::vector<std::string>{sha256});
  // The file went under the caller's field name and file name.
  for (const Json::Value& post : ServiceRequests(service, "simple")) {
    EXPECT_EQ(post["files"][0]["name"].asString(), "source");
    EXPECT_EQ(post["files"][0]["filename"].asString(), "photo.jpg");
    EXPECT_EQ(post["files"][0]["contentType"].asString(), "image/jpeg");
  }
  EXPECT_GT(progress.calls.load(), 0);
  if (c.inits != 0) {
    // The parts' progress counts the file's bytes up to the whole, never going back.
    EXPECT_EQ(progress.most.load(), static_cast<double>(c.size));
    EXPECT_FALSE(progress.went_back.load());
  }
  auto engine = commuter::GetProcessCommuterEngine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->stats().running, 0u);
  h.runner->NotifyBeforeTerm();
}

INSTANTIATE_TEST_SUITE_P(Road, CommuterUploadRoad,
                         ::testing::Values(RoadCase{"one_post", 2 * kMiB, false, 0},
                                           RoadCase{"multipart", 12 * kMiB, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace commuter_test
