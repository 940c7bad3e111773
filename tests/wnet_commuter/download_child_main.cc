// A child for the download fault tests: drives a request runner in commuter mode on a main loop of
// its own and downloads one URL to one local path through the commuter engine, as the host would.
// The resume key lives in the property store under the data folder the parent names, so children
// of one test share it (or lose it when the parent wipes the folder).
//
//   commuter_download_child <url> <local path> <data folder> <request id> [file size limit]
//
// With a file size limit the child writes no file larger than that (RLIMIT_FSIZE; SIGXFSZ is
// ignored, so a write beyond it fails instead of killing the child). It prints
// "curl=<code> status=<status>" and exits 0 when the download succeeded, 3 when it failed, 2 when
// it could not run.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_runner.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVHttpRequestRunner;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;

constexpr int kAlwaysCommuterKind = 81;
constexpr int64_t kCommuterModeOption = 0x4;
constexpr auto kDeadline = std::chrono::seconds(120);

class Sink : public QV_webservice::httprequest::IQVHttpRequestRunnerSink {
 public:
  void OnHttpRequestFinished(IHttpRequest* /*request*/) override { ++delivered; }
  int FillSSLVerifyInfo(SSLVerifyInfo_s& /*info*/) override { return 0; }
  int delivered = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <url> <local path> <data folder> <request id> [file size limit]\n", argv[0]);
    return 2;
  }
  platform::settings::Set("paths.data", argv[3]);
  platform::settings::Set("experiment.RequestHub", false);
  if (argc > 5) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(std::strtoull(argv[5], nullptr, 10)),
                       static_cast<rlim_t>(std::strtoull(argv[5], nullptr, 10))};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  }
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  Sink sink;
  int code = -1;
  int status = -1;
  {
    CQVHttpRequestRunner runner(&sink, 1);
    runner.SetOpClientOptions(kCommuterModeOption);
    HttpRequestCreateParam_s param(kAlwaysCommuterKind, Vek::CStringT<char>(argv[1]));
    param.downloading = 1;
    param.second_text = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(argv[2]));
    CHttpRequest request(param);
    request.SetRequestID(Vek::CStringT<wchar_t>(Vek::Utf8ToWide(argv[4])));
    if (runner.EmitAsyncHttpRequest(&request, 0) != 1) return 2;
    if (!loop.RunUntil([&] { return sink.delivered > 0; }, kDeadline)) return 2;
    code = request.GetCurlErrorCode();
    status = request.GetHttpStatus();
    runner.NotifyBeforeTerm();
  }
  std::printf("curl=%d status=%d\n", code, status);
  std::fflush(stdout);
  return code == 0 ? 0 : 3;
}
