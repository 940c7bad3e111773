// The download-side client that a request carries (`wXfer::URLLoaderClient`) and the response head
// the request hands it (`wXfer::URLResponseHead`).
//
// The download engine implements the client. The request calls it on the thread that drives its
// transfer (libcurl's header callback); the client's own threads read the stream handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace wXfer {

class DownloadStreamHandle;

// What the request learned from the headers of a 200 to 206 answer.
struct URLResponseHead {
  int64_t http_status = 0;
  int64_t content_length = -1;  // -1 when not known
  int64_t total_size = 0;       // total after "/" of "Content-Range", else 0
  std::string mime_type;
  std::string etag;
  std::string last_modified;
};

class URLLoaderClient {
 public:
  virtual ~URLLoaderClient() = default;
  // The headers of the final answer are complete.
  virtual void OnReceiveResponse(const URLResponseHead& head) = 0;
  // The stream the request feeds; may be null (the request then refuses the body).
  virtual std::shared_ptr<DownloadStreamHandle> GetDownloadStreamHandle() = 0;
  // The client's identity for log lines (no personal data).
  virtual std::string GetIdentity() const = 0;
  // Whether the download asks for a byte range.
  virtual bool IsRangeRequest() const = 0;
};

}  // namespace wXfer
