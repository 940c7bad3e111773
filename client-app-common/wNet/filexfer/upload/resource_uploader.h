// One file-carrying upload request: `wXfer::ResourceUploader` builds the single form POST of a
// simple upload or the PUT of one part of a multipart upload, starts it through the upload
// factory, feeds its body from its listener and hands the outcome to the listener once;
// `wXfer::UploadResponseHandler` is the upload client that request carries.
//
// Threads and locks:
// - Start, Cancel and ResumeBody may be called from any thread (the worker calls Start and Cancel
//   on the main thread, ResumeBody from the thread that delivers the source's data).
// - The handler's ReadBody, SeekBody and OnUploadProgress run on the request's transfer thread; its
//   OnResponse on the hub's delivery thread. The handler calls its delegates under its own lock,
//   so once Detach returns no call reaches the uploader or the listener any more.
// - The uploader's lock guards the request id, the handler and the listener; the answer and Cancel
//   both take them out under it. The listener is called with that lock held and must only post
//   work (never call back into the uploader). Lock order: the handler's lock, then the uploader's.
// - The uploader never touches its request after Start: cancel and resume go through the factory
//   by request id, so a request that finished meanwhile is never reached.
// Ownership: made with std::make_shared; its owner (the worker) holds it; the request holds the
// handler. The destructor cancels.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wNet/filexfer/upload_request_client.h"

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wXfer {

struct UploadResponseEntity;

class UploadResponseHandler : public UploadRequestClient {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnResponse(const std::shared_ptr<UploadResponseEntity>& entity) = 0;
  };
  class BodyDelegate {
   public:
    virtual ~BodyDelegate() = default;
    virtual size_t ReadBody(char* buffer, size_t size) = 0;
    virtual bool SeekBody(int64_t offset, int origin) = 0;
    virtual int OnBodyProgress(int64_t sent, int64_t total) = 0;
  };

  // `stallMicros`: how long the body may make no progress (own pauses aside) before the transfer
  // fails; 0 or less: no bound.
  UploadResponseHandler(Delegate* delegate, BodyDelegate* body, bool wantsHeaders, bool isPart, int64_t stallMicros);

  void OnResponse(QV_webservice::httprequest::IHttpRequest* request,
                  const std::shared_ptr<UploadResponseEntity>& entity) override;
  void Detach() override;
  bool WantsResponseHeaders() override { return wants_headers_; }
  bool IsPartRequest() override { return is_part_; }
  size_t ReadBody(char* buffer, size_t size) override;
  bool SeekBody(int64_t offset, int origin) override;
  int OnUploadProgress(int64_t sent, int64_t total) override;

  void SetBodyDelegate(BodyDelegate* body);
  void SetExpectedSize(int64_t size) { expected_size_.store(size, std::memory_order_release); }
  bool IsCancelled();
  // True (and the paused mark cleared) when the last read paused the body and the handler is live.
  bool TakePaused();

 private:
  std::mutex lock_;
  bool cancelled_ = false;
  Delegate* delegate_;
  BodyDelegate* body_;
  bool paused_ = false;
  std::atomic<int64_t> expected_size_{0};
  const bool wants_headers_;
  const bool is_part_;
  const int64_t stall_micros_;
  int64_t last_sent_ = -1;
  int64_t last_progress_micros_ = 0;
};

// The setting that bounds how long an upload body may make no progress.
inline constexpr char kUploadStallSetting[] = "upload.stall_timeout_seconds";
inline constexpr int64_t kDefaultUploadStallSeconds = 60;

class UrlUploadHandler {
 public:
  virtual ~UrlUploadHandler() = default;
  virtual void Start() = 0;
  virtual void Cancel() = 0;
  virtual Vek::CStringT<wchar_t> GetUploadId() = 0;
  virtual void Release() = 0;
  virtual xqv::ref_auto_ptr<UploadUrlParameters> GetParameters() = 0;
};

class ResourceUploader : public UrlUploadHandler,
                         public UploadResponseHandler::Delegate,
                         public std::enable_shared_from_this<ResourceUploader> {
 public:
  class Listener : public UploadResponseHandler::BodyDelegate {
   public:
    virtual void OnUploadProgress(int64_t sent, int64_t total) = 0;
    virtual void OnBodyComplete(int64_t size) = 0;
    virtual void OnComplete(const std::shared_ptr<UploadResponseEntity>& entity) = 0;
    virtual void OnFailure(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) = 0;
  };

  ResourceUploader(xqv::ref_auto_ptr<UploadUrlParameters> params, std::string uploadId, int32_t partNumber,
                   int64_t bodySize, std::string serverPath, std::string metadata);
  ~ResourceUploader() override;
  ResourceUploader(const ResourceUploader&) = delete;
  ResourceUploader& operator=(const ResourceUploader&) = delete;

  void SetBodySize(int64_t size) { body_size_ = size; }
  void SetPartSha1(std::string sha1) { part_sha1_ = std::move(sha1); }
  void SetSendSha1(bool send) { send_sha1_ = send; }
  void SetListener(Listener* listener);

  // Builds and starts the request; a request that cannot be built or queued fails at once (11,
  // or 20 when the hub did not take it).
  void Start() override;
  void Cancel() override;
  Vek::CStringT<wchar_t> GetUploadId() override;
  void Release() override;
  xqv::ref_auto_ptr<UploadUrlParameters> GetParameters() override;
  // Reads the body again after the listener answered "pause"; nothing unless a request runs and
  // its handler is paused.
  void ResumeBody();

  const Vek::CStringT<wchar_t>& RequestId() const { return request_id_; }

  // UploadResponseHandler::Delegate (the hub's delivery thread).
  void OnResponse(const std::shared_ptr<UploadResponseEntity>& entity) override;

 private:
  QV_webservice::httprequest::IHttpRequest* BuildRequest(const std::shared_ptr<UploadResponseHandler>& handler);
  void AddRequestHeaders(QV_webservice::httprequest::IHttpRequest* request);
  void Fail(int32_t code, const char* text);

  xqv::ref_auto_ptr<UploadUrlParameters> params_;
  const std::string upload_id_;
  const std::string server_path_;
  const std::string metadata_;
  const int32_t part_number_;
  int64_t body_size_;
  std::string part_sha1_;
  bool send_sha1_ = false;
  const Vek::CStringT<wchar_t> request_id_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> answered_{false};

  std::mutex lock_;
  bool started_ = false;                            // a request was made and handed to the factory
  std::shared_ptr<UploadResponseHandler> handler_;  // the request's upload client while it runs
  Listener* listener_ = nullptr;                    // not owned
};

}  // namespace wXfer
