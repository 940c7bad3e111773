// The download side of a request: `wXfer::URLLoaderClient`, the client a download request carries;
// `wXfer::URLResponseHead`, what the request learned from the headers of a 2xx answer; and
// `wXfer::URLLoaderCompletionStatus`, how the request ended.
//
// The download response handler (download/download_response_handler.h) implements the client.
// Threads: the request calls OnReceiveResponse and the stream-handle getter on its transfer thread;
// the download factory calls MarkWriteError and OnComplete on the request hub's delivery thread;
// the resource downloader calls the rest on "main.thread.runner". Implementations only copy their
// arguments into tasks for the main runner. Operations 4 to 9 and 11 have neutral defaults, so a
// client that only feeds a stream (a test's) implements the first three and the range query.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wNet {
struct FileTransferDiagnosticInfo;
}

namespace wXfer {

class DownloadStreamHandle;
class DownloadResponseEntity;

// What the request learned from the header block of an answer with status 200 to 206. Passed by
// value and copied into tasks.
struct URLResponseHead {
  int64_t content_length = -1;  // -1 when the answer has none
  int64_t total_size = 0;       // the number after "/" of "Content-Range"; 0 when absent or unreadable
  std::string mime_type;        // "Content-Type"
  int64_t http_status = 0;
  std::string last_modified;    // "Last-Modified"
  std::string etag;             // "ETag"
  // The first byte of "Content-Range" ("bytes 100-199/1000" gives 100); -1 when absent or
  // unreadable. A 206 that starts elsewhere than asked is never spliced onto the partial file.
  int64_t range_start = -1;
  // The last byte of "Content-Range"; -1 when absent or unreadable.
  int64_t range_end = -1;
};

// How a download request ended.
struct URLLoaderCompletionStatus {
  int response_code = 0;    // the request's return code (the HTTP status; 0 without an answer)
  int vorl_error_code = 0;  // the request engine's composed error code; 0 on success
  // libcurl's result of the transfer (0 success). A failure after a 2xx head ends the download
  // instead of counting what arrived as the whole body.
  int curl_code = 0;
};

class URLLoaderClient {
 public:
  // 1. The header block of a 200..206 answer has ended (request's transfer thread).
  virtual void OnReceiveResponse(const URLResponseHead& head) = 0;
  // 2. The stream the request feeds the body into; asked at setURLLoaderClient and per delivery.
  virtual std::shared_ptr<DownloadStreamHandle> GetDownloadStreamHandle() = 0;
  // 3. The client's task key text, for the request's log lines (carries no personal data).
  virtual std::string GetIdentity() const = 0;
  // 4. The body pipe refused bytes (libcurl's write error): the download ends with CURL_WRITE_ERROR.
  virtual void MarkWriteError() {}
  // 5. Reserved; does nothing.
  virtual void OnReserved(int value) { (void)value; }
  // 6. The request has ended (request hub's delivery thread).
  virtual void OnComplete(const URLLoaderCompletionStatus& status,
                          std::shared_ptr<wNet::FileTransferDiagnosticInfo> diagnostics,
                          std::shared_ptr<DownloadResponseEntity> entity) {
    (void)status;
    (void)diagnostics;
    (void)entity;
  }
  // 7. Cancels the client's pending tasks and forgets its delegate ("main.thread.runner").
  virtual void Detach() {}
  // 8. Whether the download keeps every response header line.
  virtual bool KeepResponseHeaders() const { return false; }
  // 9. Whether this is a parallel slice request.
  virtual bool IsParallel() const { return false; }
  // 10. Whether the download asks for a byte range (a resume offset or an explicit range).
  virtual bool IsRangeRequest() const = 0;
  // 11.
  virtual void SetRangeRequest(bool range_request) { (void)range_request; }
  // 12.
  virtual ~URLLoaderClient() = default;
};

}  // namespace wXfer
