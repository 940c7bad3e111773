// The upload-side client that a request carries (`wXfer::UploadRequestClient`): the source of a
// streamed request body. The request passes it to libcurl as the data of its read, seek and
// progress callbacks and as the stream of multipart file fields.
//
// Called by libcurl on the thread that drives the request's transfer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wXfer {

class UploadRequestClient {
 public:
  // Read answer that asks libcurl to pause the upload (CURL_READFUNC_PAUSE).
  static constexpr size_t kReadPause = 0x10000000;

  virtual ~UploadRequestClient() = default;
  // Copies up to `length` body bytes into `buffer`: the bytes given (0 at the end of the body),
  // or kReadPause when none are ready yet.
  virtual size_t Read(char* buffer, size_t length) = 0;
  // Moves the read position (origin as for fseek); non-zero on success.
  virtual int Seek(int64_t offset, int origin) = 0;
  // Upload progress: bytes sent so far and bytes to send.
  virtual void OnProgress(int64_t sent, int64_t total) = 0;
};

}  // namespace wXfer
