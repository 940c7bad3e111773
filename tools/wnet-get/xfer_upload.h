// wnet-get's uploads: -T FILE goes through the module's file-transfer manager
// (IFileXferClient::UploadUrl) the way the host application uploads files: one form POST, or the
// multipart protocol for a large file. The upload's progress calls feed the progress bar; its end
// and the server's answer fill the transfer report that outcome.h turns into the exit code and the
// error line.
//
// -C - continues what an earlier run of the same file and URL left on the server (the upload's
// key is derived from them, and an interrupted upload is resumed); without it each run passes a
// key of its own, so an earlier partial upload is dropped and the upload starts over. SIGINT
// pauses the upload, so its record is written for a later -C -, and ends the run.
//
// Main thread only (the host loop's): the manager's calls and callbacks all happen there; the
// signal handler only sets a flag the loop reads.
#pragma once

#include <chrono>
#include <string>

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

// Uploads options.upload_file to options.url and runs `loop` until the upload's end arrives, SIGINT
// or SIGTERM comes (stop_signal.h: the upload is paused, its record kept for -C -) or `bound`
// passes. Fills the report's upload fields, refused, delivered, over_time, stop_signal,
// curl_code, curl_text and http_status; `answer` receives the server's answer; `amounts` follow
// the upload's progress.
void RunXferUpload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                   std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report,
                   std::string& answer);

}  // namespace wnet_get
