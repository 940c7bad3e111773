// The upload client a request carries (`wXfer::UploadRequestClient`): the source of a streamed
// request body, the receiver of upload progress and of the finished request.
//
// Threads: ReadBody, SeekBody and OnUploadProgress are called by libcurl on the thread that drives
// the request's transfer; OnResponse on the thread the request hub delivers finished requests on;
// Detach from the owner's thread at any time. Implementations guard what those threads share.
// The request holds the client by std::shared_ptr for its whole life.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

struct UploadResponseEntity;

class UploadRequestClient {
 public:
  // ReadBody answers that stop the transfer or pause it until the request is unpaused; libcurl's
  // own values, passed to it unchanged.
  static constexpr size_t kReadAbort = CURL_READFUNC_ABORT;
  static constexpr size_t kReadPause = CURL_READFUNC_PAUSE;

  virtual ~UploadRequestClient() = default;
  // The request has finished (answered, failed or cancelled).
  virtual void OnResponse(QV_webservice::httprequest::IHttpRequest* request,
                          const std::shared_ptr<UploadResponseEntity>& entity) = 0;
  // Stop delivering anything.
  virtual void Detach() = 0;
  // Whether the finished request's response header lines are wanted in the entity.
  virtual bool WantsResponseHeaders() = 0;
  // Whether the request sends one part of a multipart upload (its etag is read).
  virtual bool IsPartRequest() = 0;
  // Copies up to `size` body bytes into `buffer`: the bytes given (0 at the end of the body),
  // kReadPause when none are ready yet, kReadAbort to fail the transfer.
  virtual size_t ReadBody(char* buffer, size_t size) = 0;
  // Repositions the body (origin as for fseek); true when it could.
  virtual bool SeekBody(int64_t offset, int origin) = 0;
  // Bytes of the request body sent so far and to send. A non-zero answer aborts the transfer.
  virtual int OnUploadProgress(int64_t sent, int64_t total) = 0;
};

}  // namespace wXfer
