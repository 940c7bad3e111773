#include "xfer_download.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "download_outcome.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "progress_bar.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/filexfer/file_xfer_client.h"

namespace wnet_get {

namespace {

constexpr const char* kFileXferClassId = "vorlus.class.IFileXferClient";
// A download without --max-time is still bounded, so a stuck library cannot hang the program.
constexpr std::chrono::hours kLongestRun{24};
constexpr size_t kDefaultColumns = 80;
constexpr int kExitNoLibrary = 1;

size_t Columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

// What the download tells this program, on the main thread.
class DownloadCallback final : public wXfer::RepeatingCallBack {
 public:
  explicit DownloadCallback(bool bar) : bar_(bar, Columns(), ProgressBar::Clock::now()) {}
  void OnDownloadStarted(const Vek::CStringT<wchar_t>&) override {}
  void OnDownloadProgress(const Vek::CStringT<wchar_t>&, int64_t received, int64_t total) override {
    done_ = received > 0 ? static_cast<uint64_t>(received) : 0;
    total_ = total > 0 ? static_cast<uint64_t>(total) : 0;
    Write(bar_.Update(ProgressBar::Clock::now(), done_, total_));
  }
  void OnDownloadResult(const Vek::CStringT<wchar_t>&, int32_t reason, int32_t code) override {
    outcome.reason = reason;
    outcome.code = code;
    if (response != nullptr) {
      outcome.http_status = response->http_status;
      outcome.transport_code = response->transport_code;
      record = response;
    }
    if (reason == 0) done_ = std::max(done_, total_);
    Write(bar_.Finish(done_, total_));
    finished = true;
  }

  DownloadOutcome outcome;
  std::shared_ptr<wXfer::DownloadResponseEntity> record;
  bool finished = false;

 private:
  static void Write(const std::string& text) {
    if (text.empty()) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }
  ProgressBar bar_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

int RunXferDownload(host::ModuleHost& module, host::MainLoop& loop, const GetOptions& options,
                    const std::string& target, bool progress_bar,
                    const std::function<void(const std::string&)>& error,
                    const std::function<void(const std::string&, const std::string&)>& show_header) {
  auto* manager = module.FaceAs<wXfer::IFileXferClient>(kFileXferClassId);
  if (manager == nullptr) {
    error("the module object serves no file-transfer manager");
    return kExitNoLibrary;
  }
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(
      new wXfer::DownloadUrlParameters(options.url, Vek::CStringT<wchar_t>(Vek::Utf8ToWide(target))));
  for (const std::string& line : options.headers) params->raw_headers.emplace_back(Vek::Utf8ToWide(line));
  params->keep_response_headers = options.verbose ? 1 : 0;
  xqv::ref_auto_ptr<DownloadCallback> callback(new DownloadCallback(progress_bar));
  if (options.verbose) {
    std::fprintf(stderr, "> GET %s\n> (saved to %s by the file-transfer manager)\n", options.url.c_str(), target.c_str());
  }
  Vek::CStringT<wchar_t> id;
  if (manager->DownloadUrl(params, xqv::ref_auto_ptr<wXfer::RepeatingCallBack>(callback.get()), id) == 0) {
    error("the library refused the download of " + options.url);
    return kExitNoLibrary;
  }
  const auto bound = options.max_time_seconds > 0
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::duration<double>(options.max_time_seconds))
                         : std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun);
  if (!loop.RunUntil([&] { return callback->finished; }, bound)) {
    // --max-time: the download stops and reports itself timed out (or, without an item yet, is
    // cancelled quietly).
    callback->outcome.timed_out = true;
    if (manager->StopDownload(id, true, 0) == 0) (void)manager->CancelDownload(id);
    loop.RunFor(std::chrono::milliseconds(1));
  }
  if (options.verbose && callback->record != nullptr) {
    std::fprintf(stderr, "< HTTP status %d\n", callback->record->http_status);
    if (callback->record->header_lines != nullptr) {
      for (const Vek::CStringT<char>& line : *callback->record->header_lines) {
        std::string text = line.str();
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0) continue;  // the status line and the end
        const size_t value = text.find_first_not_of(" \t", colon + 1);
        show_header(text.substr(0, colon), value == std::string::npos ? std::string() : text.substr(value));
      }
    }
  }
  const int code = DownloadExitCode(callback->outcome);
  if (code != 0) {
    error(DownloadErrorLine(callback->outcome,
                            wXfer::DownloadInterruptReasonToString(
                                static_cast<wXfer::DownloadInterruptReason>(callback->outcome.reason)),
                            target));
  }
  return code;
}

}  // namespace wnet_get
