// `wXfer::DownloadResponseHandler`: the URL-loader client of one download request. The request
// engine hands it the response head when the header block of a 2xx answer ends and feeds the body
// into its stream handle; the download factory hands it the completion. It turns the head into a
// `DownloadCreateInfo`, maps statuses and transfer failures to interrupt reasons, completes the
// stream, and reports to its delegate (the resource downloader) on "main.thread.runner".
//
// Threads: OnReceiveResponse on the request's transfer thread and OnComplete on the request hub's
// delivery thread only copy their arguments into tasks for "main.thread.runner" (task kind 33,
// under the handler's key "<guid>@response<request id>"); every state change happens there. The
// tasks hold the handler weakly (and strongly while they run): once the handler is gone, or detached
// (Detach cancels its tasks and forgets the delegate), nothing more reaches the delegate. Always
// made through std::make_shared. MarkWriteError may come from the hub's
// delivery thread and is atomic.
//
// Lifetime: shared between the resource downloader and the request (its URL-loader client) until
// both let it go. It hands the create info over at most once and processes at most one completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/filexfer/url_loader_client.h"

namespace ns_event_log {
class EventLogWithSource;
}

namespace wXfer {

class DownloadCreateInfo;
class DownloadSaveInfo;

class DownloadResponseHandler : public URLLoaderClient, public std::enable_shared_from_this<DownloadResponseHandler> {
 public:
  // The downloader's face, called on "main.thread.runner".
  class Delegate {
   public:
    // 1. The response started: its create info and the stream its body arrives on.
    virtual void OnResponseStarted(std::shared_ptr<DownloadCreateInfo> create_info,
                                   std::shared_ptr<DownloadStreamHandle> stream_handle) = 0;
    // 2. Ignored by the downloader.
    virtual void OnResponseReserved() {}
    // 3. The request ended: 0, or the completion code of a failure.
    virtual void OnResponseCompleted(uint32_t code) = 0;
    // 4. The finished request's figures and response record.
    virtual void OnResponseEntityReady(std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                                       std::shared_ptr<DownloadResponseEntity>& entity) = 0;
    // 5. Answers false.
    virtual bool OnResponseQuery(int value) {
      (void)value;
      return false;
    }
    // 6. Ignored by the downloader.
    virtual void OnResponseNotice(int first, int second) {
      (void)first;
      (void)second;
    }
    // 7. The downloader's event-log source (may be null).
    virtual std::shared_ptr<ns_event_log::EventLogWithSource> GetEventLog() = 0;

   protected:
    ~Delegate() = default;
  };

  // What a resumed request asked for, so that a 206 answer that does not continue the partial file
  // is never spliced onto it.
  struct RangeExpectation {
    int64_t offset = 0;          // the first byte asked for (0: not a resume)
    std::string etag;            // the validators the request sent (If-Range), empty when none
    std::string last_modified;
  };

  // Interrupt reasons this handler produces.
  static constexpr int kReasonNone = 0;
  static constexpr int kReasonNetworkFailed = 20;           // NETWORK_FAILED
  static constexpr int kReasonServerNoRange = 31;           // SERVER_NO_RANGE: a 206 other than asked
  static constexpr int kReasonServerUnauthorized = 34;      // SERVER_UNAUTHORIZED: 401
  static constexpr int kReasonContentLengthMismatch = 38;   // SERVER_CONTENT_LENGTH_MISMATCH: body cut short
  static constexpr int kReasonCurlWriteError = 54;          // CURL_WRITE_ERROR: the body pipe refused bytes
  static constexpr int kReasonRangeNotSatisfiable = 55;     // RANGE_NOT_Satisfiable: 416
  static constexpr int kReasonResNotModified = 57;          // RES_NOT_MODIFIED: 304
  // Completion code of a request that ended without an answer and without an error code.
  static constexpr uint32_t kCodeRequestSetupFailed = 5008;
  // Bytes queued in the stream at which the request pauses its transfer until the file has
  // written them: eight receive buffers, so a fast network costs little memory. The pause is short:
  // the reader that drains the stream wakes the request's worker at once.
  static constexpr int64_t kStreamPauseBytes = 1024 * 1024;
  // Libcurl's result for a body that ended before its announced length (CURLE_PARTIAL_FILE).
  static constexpr int kCurlPartialFile = 18;

  DownloadResponseHandler(const Vek::CStringT<wchar_t>& request_id, const Vek::CStringT<wchar_t>& guid,
                          const std::string& method, Delegate* delegate, std::shared_ptr<DownloadSaveInfo> save_info,
                          bool is_parallel, std::vector<std::string> url_chain, bool keep_response_headers);
  ~DownloadResponseHandler() override;
  DownloadResponseHandler(const DownloadResponseHandler&) = delete;
  DownloadResponseHandler& operator=(const DownloadResponseHandler&) = delete;

  // Set by the downloader before the request is sent.
  void SetRangeExpectation(RangeExpectation expectation) { expectation_ = std::move(expectation); }

  // URLLoaderClient.
  void OnReceiveResponse(const URLResponseHead& head) override;
  std::shared_ptr<DownloadStreamHandle> GetDownloadStreamHandle() override { return stream_handle_; }
  std::string GetIdentity() const override { return task_key_; }
  void MarkWriteError() override { write_error_.store(true); }
  void OnReserved(int value) override { (void)value; }
  void OnComplete(const URLLoaderCompletionStatus& status, std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                  std::shared_ptr<DownloadResponseEntity> entity) override;
  void Detach() override;
  bool KeepResponseHeaders() const override { return keep_response_headers_; }
  bool IsParallel() const override { return is_parallel_; }
  bool IsRangeRequest() const override { return range_request_.load(); }
  void SetRangeRequest(bool range_request) override { range_request_.store(range_request); }

  // The interrupt reason of a finished request (status, transfer result, what the head said). Pure.
  // A 2xx answer counts as complete only when libcurl finished the transfer and, for a 206 to a
  // request without an explicit range, the range reaches the total.
  static int ReasonForCompletion(const URLLoaderCompletionStatus& status, bool write_error, const URLResponseHead* head,
                                 bool explicit_range);
  // The stream status that carries a reason to the download file.
  static int StreamStatusForReason(int reason);
  // The create-info result of a head, before the range checks: 304, 401 and 416 map to their
  // reasons, anything else to 0.
  static int ResultForStatus(int64_t http_status);
  // Whether a 206 answer continues what `expectation` asked for: the same first byte and, when the
  // request sent a validator, the same strong ETag (else Last-Modified).
  static bool ContinuesExpectedRange(const URLResponseHead& head, const RangeExpectation& expectation);

 private:
  void ProcessHead(const URLResponseHead& head);
  void ProcessCompletion(const URLLoaderCompletionStatus& status,
                         std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                         std::shared_ptr<DownloadResponseEntity> entity);
  // `answered`: the head is a real answer's (the range checks apply), not the default head of a
  // request that never started.
  std::shared_ptr<DownloadCreateInfo> BuildCreateInfo(const URLResponseHead& head, bool answered);
  void HandOver();

  Delegate* delegate_;
  std::shared_ptr<DownloadCreateInfo> create_info_;
  bool started_ = false;
  std::shared_ptr<DownloadSaveInfo> save_info_;
  std::vector<std::string> url_chain_;
  std::string method_;
  bool completed_ = false;
  std::atomic<bool> write_error_{false};
  std::shared_ptr<DownloadStreamHandle> stream_handle_;
  bool keep_response_headers_;
  bool is_parallel_;
  std::atomic<bool> range_request_{false};
  std::string task_key_;  // "<guid>@response<request id>" (UTF-8)
  Vek::CStringT<wchar_t> guid_;
  RangeExpectation expectation_;
  bool has_head_ = false;
  URLResponseHead head_;  // the head of the answer that started, for the completion checks
};

}  // namespace wXfer
