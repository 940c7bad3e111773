// wnet-get's downloads: a plain GET into a file (-o FILE or -O, output_sink.h's kDownload) goes
// through the module's file-transfer manager (IFileXferClient::DownloadUrl) the way the host
// application downloads files; a plain GET to stdout (kStdoutDownload) too, as a stream download
// whose hook writes each piece to stdout as it comes. The download's progress calls feed the
// progress bar; its result and response record fill the transfer report that outcome.h turns into
// the exit code and the error line, as for every other request.
//
// --segments N tunes the engine through the settings before the library is loaded: N ranges
// decided as soon as the file is ready, without the speed and time gates; 1 keeps one connection.
//
// Every download asks for the resume option, so the library records it (in its transfer database)
// and keeps its partial file "<FILE>.crdownload" when the run ends early: killed, or stopped by
// SIGINT or SIGTERM (stop_signal.h). With -C - the next run for the same file and URL continues
// that download from the bytes recorded; without it the earlier partial file is removed first, and
// the download starts at byte 0.
//
// Main thread only (the host loop's): the manager's calls and callbacks all happen there.
#pragma once

#include <chrono>
#include <cstdint>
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

// Downloads options.url into report.target.path and runs `loop` until the download's result
// arrives or `bound` passes; then the download is stopped and the report says it ran over time.
// Fills the report's refused, delivered, over_time, stop_signal, curl_code, curl_text, http_status,
// download_reason and write_error; `amounts` follows the download's progress. A failed download's
// answer body, when the request kept one (an error page), goes to `error_body`. A stop signal
// leaves the download running: the module's end keeps what it has.
void RunXferDownload(wXfer::IFileXferClient& manager, host::MainLoop& loop, const GetOptions& options,
                     std::chrono::milliseconds bound, TransferAmounts& amounts, TransferReport& report,
                     std::string& error_body);

// Sets what --segments N asks of the download engine (before the library is loaded).
void ApplySegments(int segments);

// The bytes a download may hold waiting for the disk, in all its connections together: 8 pieces of
// 128 KiB. The engine's own bound is 16 MiB a connection; a command-line download keeps what waits in
// memory small, as curl and aria2c do (the connections' socket buffers hold the rest).
inline constexpr int64_t kQueuedBytesBound = 1024 * 1024;
// Sets kQueuedBytesBound as the engine's bound on queued bytes (before the library is loaded), unless
// the settings file sets one.
void BoundQueuedBytes();

}  // namespace wnet_get
