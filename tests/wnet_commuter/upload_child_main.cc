// A child for the upload kill tests: a host main loop with a request runner in commuter mode, one
// upload request of a file handed to the engine, the result printed when it comes back.
//   commuter_upload_child <url> <file> [hold-hashing]
// Output lines: "hashing" once the upload waits for its digest (with hold-hashing the hashing
// thread is kept busy first, so the upload stays in that state until the child is killed), then
// "result <status> <libcurl code> <body>" and exit 0; exit 2 for bad arguments, 3 when nothing came
// back within a minute.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "host/main_loop.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using QV_webservice::httprequest::IQVHttpRequestRunnerSink;

constexpr int kUploadRequestType = 324;
constexpr int64_t kCommuterModeOption = 0x4;

class Owner : public IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* request) override { finished = request; }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  IHttpRequest* finished = nullptr;
};

// Work that keeps the hashing thread busy until the process ends.
class Busy : public commuter::commuter_curlsession_dependence {
 public:
  Busy() : commuter_curlsession_dependence(L"busy") {}
  void run(const std::atomic<int>* running) override {
    while (running->load() != 0 && !is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

class Blocker : public commuter::commuter_curlsession {
 public:
  explicit Blocker(const commuter::commuter_session_attr_t& attr) : commuter_curlsession(0, nullptr, attr, nullptr) {}
  commuter::commuter_prepared prepare() override { return {new Busy(), 0}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string url = argv[1];
  const std::string file = argv[2];
  const bool hold_hashing = argc > 3 && std::string(argv[3]) == "hold-hashing";
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  Owner owner;
  auto runner = std::make_unique<CQVHttpRequestRunner>(&owner, 1);
  runner->SetOpClientOptions(kCommuterModeOption);
  std::shared_ptr<commuter::commuter_curlrunner> engine = commuter::GetProcessCommuterEngine();
  if (engine == nullptr) return 4;
  CURL* blocker_easy = nullptr;
  if (hold_hashing) {
    blocker_easy = curl_easy_init();
    commuter::commuter_session_attr_t attr(L"blocker", 4, L"", 0, 0);
    if (engine->add_session(new Blocker(attr), blocker_easy) != 0) return 4;
  }

  HttpRequestCreateParam_s param(kUploadRequestType, Vek::CStringT<char>(url));
  param.method = 1;
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(L"killed-upload"));
  if (request->AddPostFile(Vek::CStringT<wchar_t>(L"source"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(file)),
                           Vek::CStringT<wchar_t>(L"application/octet-stream")) != 1) {
    return 2;
  }
  commuter::commuter_mlpupld_attr_t upload;
  upload.user_jid = L"user-1";
  request->setCommuterMlpupldattr(upload);
  if (runner->EmitAsyncHttpRequest(request.get(), 0) != 1) return 4;
  bool told = false;
  const bool done = loop.RunUntil(
      [&] {
        if (!told && engine->stats().dependences >= (hold_hashing ? 2u : 1u)) {
          std::printf("hashing\n");
          std::fflush(stdout);
          told = true;
        }
        return owner.finished != nullptr;
      },
      std::chrono::seconds(60));
  if (!done) return 3;
  const char* data = request->GetResponseData();
  const std::string body = data != nullptr ? std::string(data, request->GetResponseDataLen()) : std::string();
  std::printf("result %d %d %s\n", request->GetHttpStatus(), request->GetCurlErrorCode(), body.c_str());
  std::fflush(stdout);
  runner->NotifyBeforeTerm();
  runner.reset();
  if (blocker_easy != nullptr) curl_easy_cleanup(blocker_easy);
  return 0;
}
