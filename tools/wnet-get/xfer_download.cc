#include "xfer_download.h"

#include <curl/curl.h>

#include "host/main_loop.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/filexfer/file_xfer_client.h"

namespace wnet_get {

namespace {

// What the download tells this program, on the main thread.
class DownloadCallback final : public wXfer::RepeatingCallBack {
 public:
  explicit DownloadCallback(TransferAmounts& amounts) : amounts_(amounts) {}
  void OnDownloadStarted(const Vek::CStringT<wchar_t>&) override {}
  void OnDownloadProgress(const Vek::CStringT<wchar_t>&, int64_t received, int64_t total) override {
    amounts_.Set(received > 0 ? static_cast<uint64_t>(received) : 0, total > 0 ? static_cast<uint64_t>(total) : 0);
  }
  void OnDownloadResult(const Vek::CStringT<wchar_t>&, int32_t reason, int32_t /*code*/) override {
    reason_ = reason;
    if (response != nullptr) {
      http_status_ = response->http_status;
      transport_code_ = response->transport_code;
    }
    // A complete file: the bar ends at its whole size.
    if (reason == 0 && amounts_.total() > amounts_.done()) amounts_.Set(amounts_.total(), amounts_.total());
    finished_ = true;
  }

  bool finished() const { return finished_; }
  int32_t reason() const { return reason_; }
  int32_t http_status() const { return http_status_; }
  int32_t transport_code() const { return transport_code_; }

 private:
  TransferAmounts& amounts_;
  bool finished_ = false;
  int32_t reason_ = 0;
  int32_t http_status_ = 0;
  int32_t transport_code_ = 0;
};

}  // namespace

void RunXferDownload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                     std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report) {
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(new wXfer::DownloadUrlParameters(
      options.url, Vek::CStringT<wchar_t>(Vek::Utf8ToWide(report.target.path))));
  // Whole lines, as libcurl takes them: "Name: value" adds, "Name:" removes.
  for (const std::string& line : options.headers) params->raw_headers.emplace_back(Vek::Utf8ToWide(line));
  // The callback outlives this call when the engine still holds it: its own count keeps it.
  xqv::ref_auto_ptr<DownloadCallback> callback(new DownloadCallback(amounts));
  Vek::CStringT<wchar_t> id;
  if (manager.DownloadUrl(params, xqv::ref_auto_ptr<wXfer::RepeatingCallBack>(callback.get()), id) == 0) {
    report.refused = true;
    return;
  }
  if (!loop.RunUntil([&] { return callback->finished(); }, bound)) {
    // --max-time: the download stops and reports itself timed out (or, without an item yet, is
    // cancelled quietly).
    report.over_time = true;
    if (manager.StopDownload(id, true, 0) == 0) (void)manager.CancelDownload(id);
    loop.RunFor(std::chrono::milliseconds(1));
  }
  report.delivered = callback->finished() || report.over_time;
  report.download_reason = callback->reason();
  report.http_status = callback->http_status();
  report.curl_code = callback->transport_code();
  if (report.curl_code != 0) report.curl_text = curl_easy_strerror(static_cast<CURLcode>(report.curl_code));
}

}  // namespace wnet_get
