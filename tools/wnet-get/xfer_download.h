// wnet-get's downloads: a plain GET into a file (-o FILE or -O, output_sink.h's kDownload) goes
// through the module's file-transfer manager (IFileXferClient::DownloadUrl) the way the host
// application downloads files. The download's progress calls feed the progress bar; its result
// and response record fill the transfer report that outcome.h turns into the exit code and the
// error line, as for every other request.
//
// Main thread only (the host loop's): the manager's calls and callbacks all happen there.
#pragma once

#include <chrono>

#include "get_options.h"
#include "outcome.h"
#include "progress_bar.h"

namespace host {
class MainLoop;
}  // namespace host

namespace wXfer {
class IFileXferClient;
}  // namespace wXfer

namespace wnet_get {

// Downloads options.url into report.target.path and runs `loop` until the download's result
// arrives or `bound` passes; then the download is stopped and the report says it ran over time.
// Fills the report's refused, delivered, over_time, curl_code, curl_text, http_status and
// download_reason; `amounts` follows the download's progress.
void RunXferDownload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                     std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report);

}  // namespace wnet_get
