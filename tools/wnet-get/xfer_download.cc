#include "xfer_download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "host/main_loop.h"
#include "settings/settings.h"
#include "stop_signal.h"
#include "veklib/file_util.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/parallel_download_job.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/file_xfer_client.h"

namespace wnet_get {

namespace {

constexpr const char* kPartialSuffix = ".crdownload";  // the library's partial file beside the target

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
      if (reason != 0) body_.assign(response->body.begin(), response->body.end());
    }
    // A complete file: the bar ends at its whole size.
    if (reason == 0 && amounts_.total() > amounts_.done()) amounts_.Set(amounts_.total(), amounts_.total());
    finished_ = true;
  }

  bool finished() const { return finished_; }
  int32_t reason() const { return reason_; }
  int32_t http_status() const { return http_status_; }
  int32_t transport_code() const { return transport_code_; }
  const std::string& body() const { return body_; }

 private:
  TransferAmounts& amounts_;
  bool finished_ = false;
  int32_t reason_ = 0;
  int32_t http_status_ = 0;
  int32_t transport_code_ = 0;
  std::string body_;
};

// Where a stream download's pieces go: stdout, from the engine's file runner. The first failed
// write is kept (errno) and every later piece dropped; the main thread then stops the download.
struct StdoutStream {
  void Take(const char* data, uint32_t length, int32_t end) {
    if (end != 0 || failed.load() != 0) return;
    if (!Vek::WriteAll(STDOUT_FILENO, std::string_view(data, length))) failed.store(errno != 0 ? errno : EIO);
  }
  std::atomic<int> failed{0};
};

}  // namespace

void ApplySegments(int segments) {
  // The feature toggle "EnableParallelDownload" of the group "web".
  platform::settings::Set("toggle.web.EnableParallelDownload", segments > 1 ? "true" : "false");
  if (segments <= 1) return;
  platform::settings::Set(wXfer::kSliceCountSetting, segments);
  platform::settings::Set(wXfer::kMinimumSliceBytesSetting, 1);
  platform::settings::Set(wXfer::kBuildDelaySetting, 0);
  platform::settings::Set(wXfer::kMinimumRemainingSecondsSetting, -1);
  platform::settings::Set(wXfer::kSpeedCeilingSetting, Json::Value::maxInt64);
}

void BoundQueuedBytes() {
  if (platform::settings::GetInt(wXfer::kQueuedBytesLimitSetting, 0) > 0) return;  // the settings file's
  platform::settings::Set(wXfer::kQueuedBytesLimitSetting, kQueuedBytesBound);
}

void RunXferDownload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                     std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report,
                     std::string& error_body) {
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(new wXfer::DownloadUrlParameters(
      options.url, Vek::CStringT<wchar_t>(Vek::Utf8ToWide(report.target.path))));
  // The hook may still be called while the engine lets the download go: the stream outlives it.
  auto stdout_stream = std::make_shared<StdoutStream>();
  if (report.target.kind == OutputKind::kStdoutDownload) {
    params->save_info()->stream_hook = [stdout_stream](const char* data, uint32_t length, int64_t, int32_t end) {
      stdout_stream->Take(data, length, end);
    };
  } else {
    params->save_info()->legacy_mode = true;  // recorded, kept when the run ends early
    if (!options.continue_earlier) {
      // What an earlier run left is not continued: its restored download finds no partial file and
      // starts over (a link in its place is removed, never followed).
      const std::string partial = report.target.path + kPartialSuffix;
      if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
        report.delivered = true;
        report.download_reason = wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED;
        return;
      }
    }
  }
  // Whole lines, as libcurl takes them: "Name: value" adds, "Name:" removes.
  for (const std::string& line : options.headers) params->raw_headers.emplace_back(Vek::Utf8ToWide(line));
  // The callback outlives this call when the engine still holds it: its own count keeps it.
  xqv::ref_auto_ptr<DownloadCallback> callback(new DownloadCallback(amounts));
  Vek::CStringT<wchar_t> id;
  if (manager.DownloadUrl(params, xqv::ref_auto_ptr<wXfer::RepeatingCallBack>(callback.get()), id) == 0) {
    report.refused = true;
    return;
  }
  if (!loop.RunUntil([&] { return callback->finished() || stdout_stream->failed.load() != 0 || StopSignal() != 0; },
                     bound)) {
    // --max-time: the download stops and reports itself timed out (or, without an item yet, is
    // cancelled quietly).
    report.over_time = true;
    if (manager.StopDownload(id, true, 0) == 0) (void)manager.CancelDownload(id);
    loop.RunFor(std::chrono::milliseconds(1));
  }
  report.stop_signal = callback->finished() ? 0 : StopSignal();
  if (const int error = stdout_stream->failed.load(); error != 0) {
    // stdout went away (a reader that closed its end): the rest has nowhere to go.
    report.write_error = "cannot write stdout: " + std::string(std::strerror(error));
    if (!callback->finished() && manager.CancelDownload(id) != 0) {
      (void)loop.RunUntil([&] { return callback->finished(); }, std::chrono::seconds(5));
    }
  }
  report.delivered = callback->finished() || report.over_time || !report.write_error.empty();
  error_body = callback->body();
  report.download_reason = callback->reason();
  report.http_status = callback->http_status();
  report.curl_code = callback->transport_code();
  if (report.curl_code != 0) report.curl_text = curl_easy_strerror(static_cast<CURLcode>(report.curl_code));
}

}  // namespace wnet_get
