// One extra ranged request of a parallel download (`wXfer::DownloadWorker`) and the stand-in stream of
// a slice request that failed before it delivered data (`wXfer::CompletedInputStream`).
//
// A worker asks for the bytes from its slice offset to the end of the resource through
// UrlDownloadHandlerFactory::Create (a parallel request on a fresh connection in the transfer lane),
// and hands the response's input stream to its delegate, the parallel job, which gives it to the
// download file at the slice's offset. A response that does not continue at the slice's offset
// (the server ignored the range, or refused it) reaches the file as a stream that is complete at
// once with the failure's reason, so the file decides what the missing range means.
//
// Threads: everything on "main.thread.runner": the worker's operations, the downloader's calls and
// the stop task. The stop task holds the worker's weak holder and runs under the worker's key,
// which the worker cancels when it goes.
//
// Ownership: the parallel job owns its workers; a worker owns its downloader. Destroying a
// downloader whose request has not ended cancels the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelm/ref_count.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/input_stream.h"
#include "wNet/filexfer/download/url_download_handler.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

class DownloadCreateInfo;
class DownloadUrlParameters;

// A slice request that ended before it delivered data: complete at once, with that reason.
class CompletedInputStream final : public InputStream {
 public:
  explicit CompletedInputStream(DownloadInterruptReason reason) : reason_(reason) {}

  bool IsEmpty() override { return false; }
  StreamState Read(char* buffer, size_t* length) override;
  StreamState Read(std::unique_ptr<BytesData>& out) override;
  DownloadInterruptReason GetCompletionStatus() override { return reason_; }

 private:
  DownloadInterruptReason reason_;
};

class DownloadWorker final : public UrlDownloadHandler::Delegate {
 public:
  // The parallel job's face to its workers.
  class Delegate {
   public:
    // The slice's response started: its stream (a completed stand-in when the response failed or
    // did not continue at the slice's offset) and its create info.
    virtual void OnSliceStreamReady(DownloadWorker* worker, std::shared_ptr<InputStream> stream,
                                    std::shared_ptr<DownloadCreateInfo> create_info) = 0;

   protected:
    ~Delegate() = default;
  };

  DownloadWorker(Delegate* delegate, int64_t slice_offset);
  ~DownloadWorker();
  DownloadWorker(const DownloadWorker&) = delete;
  DownloadWorker& operator=(const DownloadWorker&) = delete;

  // Makes and starts the slice request for `params` (whose save info starts at the slice offset).
  void StartSliceRequest(const xqv::ref_auto_ptr<DownloadUrlParameters>& params,
                         std::shared_ptr<ns_event_log::EventLogWithSource> event_log);
  // Stops the slice request: a response that starts afterwards is dropped, and the downloader goes
  // (from a task), which cancels the request.
  void Cancel();

  int64_t slice_offset() const { return slice_offset_; }
  bool cancelled() const { return cancelled_; }
  bool has_downloader() const { return downloader_ != nullptr; }
  const std::string& task_key() const { return task_key_; }

  // UrlDownloadHandler::Delegate.
  void OnUrlDownloadStarted(std::shared_ptr<DownloadCreateInfo> create_info, std::shared_ptr<InputStream> input_stream,
                            uint32_t downloader_id, std::shared_ptr<ns_event_log::EventLogWithSource> event_log) override;
  void OnUrlDownloadError(const Vek::CStringT<wchar_t>& guid, uint32_t code) override;
  void OnUrlDownloadStopped(uint32_t downloader_id) override;
  void OnHandlerCreated(std::unique_ptr<UrlDownloadHandler> handler) override;
  void OnUrlDownloadResponseEntity(const Vek::CStringT<wchar_t>& guid,
                                   std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                   std::shared_ptr<DownloadResponseEntity>& entity) override;
  void OnUrlRequestConfigFaiure(const xqv::ref_auto_ptr<DownloadUrlParameters>& params) override;

 private:
  using WeakSelf = WeakHolder<DownloadWorker>;

  Delegate* delegate_;
  int64_t slice_offset_;
  bool cancelled_ = false;
  std::unique_ptr<UrlDownloadHandler> downloader_;
  std::string task_key_;  // "<guid>@main=<slice offset>", set when the request is made
  std::shared_ptr<WeakSelf> weak_holder_;
  xqv::ref_auto_ptr<DownloadUrlParameters> parameters_;
};

}  // namespace wXfer
