#include "xfer_upload.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>

#include "host/main_loop.h"
#include "veklib/guid.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "stop_signal.h"

namespace wnet_get {

namespace {

// The id this program gives its upload (the engine's item may carry the id of the run it continues).
constexpr wchar_t kUploadId[] = L"wnet-get-upload";
// How long the paused upload's record may take to be handed to the store before the module ends.
constexpr std::chrono::milliseconds kPauseSettle{200};

// What the upload tells this program, on the main thread.
class UploadCallback final : public wXfer::UploadCallback {
 public:
  explicit UploadCallback(TransferAmounts& amounts) : amounts_(amounts) {}
  void OnUploadAccepted(const Vek::CStringT<wchar_t>&) override {}
  void OnUploadProgress(const Vek::CStringT<wchar_t>&, int64_t sent, int64_t total) override {
    amounts_.Set(sent > 0 ? static_cast<uint64_t>(sent) : 0, total > 0 ? static_cast<uint64_t>(total) : 0);
  }
  void OnUploadComplete(const Vek::CStringT<wchar_t>&, int32_t error, int32_t /*detail*/) override {
    error_ = error;
    if (response != nullptr) {
      http_status_ = response->http_status;
      transport_code_ = response->transport_code;
      message_ = Vek::WideToUtf8(response->message.view());
      if (response->body != nullptr) answer_ = *response->body;
    }
    // A complete upload: the bar ends at its whole size.
    if (error == 0 && amounts_.total() > amounts_.done()) amounts_.Set(amounts_.total(), amounts_.total());
    finished_ = true;
  }

  bool finished() const { return finished_; }
  int32_t error() const { return error_; }
  int32_t http_status() const { return http_status_; }
  int32_t transport_code() const { return transport_code_; }
  const std::string& message() const { return message_; }
  std::string& answer() { return answer_; }

 private:
  TransferAmounts& amounts_;
  bool finished_ = false;
  int32_t error_ = 0;
  int32_t http_status_ = 0;
  int32_t transport_code_ = 0;
  std::string message_;
  std::string answer_;
};

}  // namespace

void RunXferUpload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                   std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report,
                   std::string& answer) {
  report.upload = true;
  report.upload_file = options.upload_file;
  report.upload_continuable = options.continue_earlier;
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params(new wXfer::UploadUrlParameters());
  params->url = options.url;
  params->source_kind = wXfer::UploadUrlParameters::kSourceFile;
  params->path = Vek::FilePath(options.upload_file);
  params->id = Vek::CStringT<wchar_t>(kUploadId);
  params->file_name = params->path.BaseName().value();
  params->content_type = "application/octet-stream";
  params->multipart_allowed = true;
  params->parallel_parts = options.parallel_parts;
  params->keep_response_headers = true;
  if (options.continue_earlier) {
    // The key derived from the URL and the file finds what an earlier run recorded.
    params->resume_interrupted = true;
  } else {
    // A key of this run's own: nothing recorded matches, so an earlier partial upload is dropped.
    params->upload_key = "run-" + Vek::WideToUtf8(Vek::VekGUID().GetStr(Vek::VekGUID::kFormatBraces).view());
  }
  for (const FormPart& part : options.form) params->form_fields[part.name] = part.value;
  for (const std::string& line : options.headers) {
    const size_t colon = line.find(':');
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    if (start == std::string::npos) continue;  // "Name:" removes a header: nothing of ours to remove
    params->extra_headers[line.substr(0, colon)] = line.substr(start);
  }
  xqv::ref_auto_ptr<UploadCallback> callback(new UploadCallback(amounts));
  Vek::CStringT<wchar_t> id;
  if (manager.UploadUrl(params, xqv::ref_auto_ptr<wXfer::UploadCallback>(callback.get()), id) == 0 &&
      !callback->finished()) {
    report.refused = true;
    return;
  }
  const bool ended = loop.RunUntil([&] { return callback->finished() || StopSignal() != 0; }, bound);
  if (!callback->finished() && StopSignal() != 0) {
    // Paused, its record is written for a later -C -; the module's end makes sure it is kept.
    report.stop_signal = StopSignal();
    (void)manager.PauseUpload(id);
    loop.RunFor(kPauseSettle);
  } else if (!ended) {
    report.over_time = true;
    (void)manager.CancelUpload(id);
    loop.RunFor(std::chrono::milliseconds(1));
  }
  report.delivered = callback->finished() || report.over_time || report.stop_signal != 0;
  report.upload_error = callback->error();
  report.upload_message = callback->message();
  report.http_status = callback->http_status();
  report.curl_code = callback->transport_code();
  if (report.curl_code != 0) report.curl_text = curl_easy_strerror(static_cast<CURLcode>(report.curl_code));
  answer = std::move(callback->answer());
}

}  // namespace wnet_get
