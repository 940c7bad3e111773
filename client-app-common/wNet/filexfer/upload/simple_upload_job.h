// The simple upload (`wXfer::SimpleUploadJob`): the whole file as one multipart-form POST to the
// parameters' URL, sent by an upload transfer as its single part 0, with the transfer's reports
// brought back to the main thread.
//
// Threads: Start, Pause, Resume, Cancel and destruction run on "main.thread.runner". The transfer
// calls the bridges on its own threads (progress on "xfer_download_task_runner", part outcomes on
// the main thread); each bridge only posts a task to "main.thread.runner" under the job's key, so
// the delegate is told there, never inside the transfer's own call. After Cancel, or once the job
// is destroyed, nothing it posted reaches the delegate; after the end it reports (completed or
// failed) no progress follows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "wNet/filexfer/upload/upload_job.h"
#include "wNet/filexfer/upload/upload_job_params.h"
#include "wNet/filexfer/upload/upload_transfer.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

class UploadFileImpl;

class SimpleUploadJob : public UploadJob, public UploadTransferDelegate {
 public:
  using Delegate = UploadJobDelegate;

  SimpleUploadJob(Delegate* delegate, const UploadJobParams& params);
  ~SimpleUploadJob() override;
  SimpleUploadJob(const SimpleUploadJob&) = delete;
  SimpleUploadJob& operator=(const SimpleUploadJob&) = delete;

  // UploadJob.
  void Start() override;
  void Pause() override {}
  void Resume() override {}
  void Cancel(bool byUser) override;
  bool SupportsResume() override { return false; }
  int64_t GetBytesSent() override { return bytes_sent_; }
  int64_t GetTotalSize() override { return bytes_to_send_; }

  // UploadTransferDelegate.
  void OnTransferProgressBridge(int64_t sent, int64_t total) override;
  void OnTransferPartCompletedBridge(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity,
                                     int64_t bytes) override;
  void OnTransferPartFailedBridge(int32_t part, int32_t code,
                                  const std::shared_ptr<UploadResponseEntity>& entity) override;
  std::shared_ptr<std::atomic<bool>> GetAliveFlag() override { return alive_; }

  const std::string& task_key() const { return task_key_; }

 private:
  using WeakSelf = WeakHolder<SimpleUploadJob>;

  // Posts `body` to the main runner; it runs while the job exists and is alive.
  void PostToMain(const char* name, std::function<void(SimpleUploadJob&)> body);

  Delegate* const delegate_;
  UploadJobParams params_;
  std::unique_ptr<UploadTransferImpl> transfer_;
  std::shared_ptr<UploadFileImpl> file_;
  int64_t bytes_sent_ = 0;
  const int64_t bytes_to_send_;
  std::shared_ptr<std::atomic<bool>> alive_;
  bool cancelled_ = false;
  bool ended_ = false;  // completion or failure reported: later progress is stale
  std::string task_key_;
  std::shared_ptr<WeakSelf> weak_holder_;
};

}  // namespace wXfer
