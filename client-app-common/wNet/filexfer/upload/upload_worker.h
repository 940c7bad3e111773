// One part of an upload sent as one file-carrying request (`wXfer::UploadWorker`): the single form
// POST of a simple upload (part 0) or the PUT of one part of a multipart upload.
//
// The worker waits until the part's source stream has data, computes the part's SHA-1 when asked,
// makes the request's ResourceUploader, feeds the body from the source stream (libcurl is paused
// while the stream is dry and resumed when data arrives), keeps the part's progress record and
// reports the outcome to its delegate (the transfer).
//
// Threads: SendRequest, Resume, Cancel, SetPaused and the setters run on the main thread; ReadBody
// and the progress calls on the request's transfer thread (under the request handler's lock);
// OnStreamDataReady on whichever thread delivers the source's data; OnComplete and OnFailure on
// the hub's delivery thread. Reports to the delegate always arrive on the main thread as posted
// tasks (never inside the caller's stack), and not after Cancel. The uploader pointer is guarded by
// the worker's lock because the data-ready thread resumes the body through it. Ownership: made with
// std::make_shared and held by the transfer; posted tasks hold weak references.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "wNet/filexfer/upload/resource_uploader.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace wXfer {

// A part's progress, written by its worker (transfer thread) and read by the transfer's sampler.
class UploadPartProgress {
 public:
  UploadPartProgress(int32_t part, int64_t length) : part_(part), length_(length < 0 ? 0 : length) {}
  int32_t part() const { return part_; }
  int64_t length() const { return length_; }
  int64_t sent() const { return sent_.load(std::memory_order_acquire); }
  // Stores `sent` clamped to 0 .. length.
  void SetSent(int64_t sent) {
    sent_.store(sent < 0 ? 0 : sent > length_ ? length_ : sent, std::memory_order_release);
  }

 private:
  const int32_t part_;
  const int64_t length_;
  std::atomic<int64_t> sent_{0};
};

class UploadWorker : public ResourceUploader::Listener, public std::enable_shared_from_this<UploadWorker> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnWorkerStarted(int32_t part) = 0;                // not called by workers
    virtual void OnWorkerProgress(int32_t part, int64_t sent) = 0;  // not called by workers
    virtual void OnWorkerCompleted(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity) = 0;
    virtual void OnWorkerFailed(int32_t part, int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) = 0;
  };

  enum State : int32_t {
    kCreated = 0,
    kSending = 1,    // SendRequest has run
    kRunning = 2,    // the request was started or resumed
    kPaused = 3,
    kCompleted = 4,
    kCancelled = 5,
    kFailed = 6,
  };

  UploadWorker(Delegate* delegate, std::shared_ptr<UploadSourceStream> stream,
               std::shared_ptr<UploadPartProgress> progress, std::shared_ptr<UploadFileImpl> file);
  ~UploadWorker() override;
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  void SetUploadId(std::string id) { upload_id_ = std::move(id); }
  void SetServerPath(std::string path) { server_path_ = std::move(path); }
  void SetMetadata(std::string metadata) { metadata_ = std::move(metadata); }
  void SetSendSha1(bool send) { send_sha1_ = send; }

  void SendRequest(xqv::ref_auto_ptr<UploadUrlParameters> params);
  void Resume();
  void Cancel();
  void SetPaused() { state_.store(kPaused); }
  int32_t part_number() const { return part_; }
  State state() const { return static_cast<State>(state_.load()); }
  const std::string& part_sha1() const { return part_sha1_; }

  // ResourceUploader::Listener
  size_t ReadBody(char* buffer, size_t size) override { return ReadPartData(buffer, size); }
  bool SeekBody(int64_t offset, int origin) override { return SeekPartData(offset, origin); }
  int OnBodyProgress(int64_t sent, int64_t total) override {
    OnUploadProgress(sent, total);
    return 0;
  }
  void OnUploadProgress(int64_t sent, int64_t total) override;
  void OnBodyComplete(int64_t size) override;
  void OnComplete(const std::shared_ptr<UploadResponseEntity>& entity) override;
  void OnFailure(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) override;

  size_t ReadPartData(char* buffer, size_t size);
  bool SeekPartData(int64_t /*offset*/, int /*origin*/) { return false; }

 private:
  void OnStreamDataReady();
  void StartHttpRequest();
  bool PrepareSha1();
  void OnRequestFailed(int32_t code, std::shared_ptr<UploadResponseEntity> entity);
  // Posts `function` to the main runner under the worker's key; it runs only while the worker
  // lives. With `inlineOnMain`, a call on the main runner runs it at once instead.
  void PostToMain(const char* name, std::function<void(UploadWorker&)> function, bool inlineOnMain);

  Delegate* const delegate_;
  const int32_t part_;
  const int64_t offset_;
  const int64_t length_;
  const std::shared_ptr<UploadSourceStream> stream_;
  const std::shared_ptr<UploadPartProgress> progress_;
  const std::shared_ptr<UploadFileImpl> file_;
  std::atomic<int32_t> state_{kCreated};
  xqv::ref_auto_ptr<UploadUrlParameters> params_;
  Vek::CStringT<wchar_t> id_;
  std::string upload_id_;
  std::string server_path_;
  std::string metadata_;
  std::mutex lock_;  // uploader_
  std::shared_ptr<ResourceUploader> uploader_;
  std::atomic<bool> start_pending_{false};
  std::atomic<bool> resume_running_{false};
  std::atomic<bool> read_paused_{false};
  bool sha1_computed_ = false;
  std::string part_sha1_;
  bool send_sha1_ = false;
  std::string task_key_;
};

}  // namespace wXfer
