// The multipart upload (`wXfer::MultiPartUploadJob`): the whole file's SHA-256 on the file runner,
// /upload/init, passes over the parts through an upload transfer (how many at once chosen from the
// part size, a warm-up and the time left), part retries with growing delays, restarts of the whole
// upload on certain statuses, /upload/complete, and /upload/abort when it gives up or the user
// cancels. `wXfer::MultiPartResumeUploadJob` continues a server session a resume entry recorded,
// without digest or init.
//
// Threads: the job's state belongs to "main.thread.runner": Start, Pause, Resume, Cancel, the posted
// tasks and the passes over the parts run there, and the delegate is called only there. The digest
// runs on "xfer_download_task_runner" over captured copies. The init and complete answers come on
// the request hub's delivery thread: their replies are read there and handed to the main runner as
// tasks. The transfer reports progress from the file runner and part outcomes on the main runner;
// every report becomes a task, so the job never acts inside the transfer's own call, and a transfer
// the job lets go (cancel, restart) is destroyed by a later task. Tasks hold the job weakly and do
// nothing once it is gone or no longer alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "wNet/filexfer/upload/upload_job.h"
#include "wNet/filexfer/upload/upload_job_params.h"
#include "wNet/filexfer/upload/upload_requests.h"
#include "wNet/filexfer/upload/upload_transfer.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

class UploadFileImpl;

class MultiPartUploadJob : public UploadJob, public UploadTransferDelegate {
 public:
  using Delegate = MultiPartJobDelegate;

  static constexpr int64_t kPartSize = 5242880;
  static constexpr int32_t kDefaultParallelParts = 2;
  static constexpr int32_t kMaxParallelParts = 4;
  // Parts smaller than this go one at a time.
  static constexpr int64_t kMinParallelPartSize = 4194304;
  // One part at a time during this long after Start, and while the rest would take less than
  // kSingleRemainingSeconds at the measured rate.
  static constexpr int64_t kWarmUpMs = 500;
  static constexpr double kSingleRemainingSeconds = 8.0;
  static constexpr int32_t kMaxPartRetries = 3;
  static constexpr int32_t kMaxSessionRestarts = 3;
  static constexpr int64_t kRetryBaseDelayMs = 1000;  // retry n waits kRetryBaseDelayMs << n
  // A total of this many bytes or more is refused before anything is sent.
  static constexpr int64_t kMaxTotalBytes = 8589934592LL;
  // The digest gives up (and the init goes without one) past this much platform-clock time,
  // looked at every kDigestCheckBytes read.
  static constexpr int64_t kDigestBudgetMicros = 10'000'000;
  static constexpr int64_t kDigestCheckBytes = 4194304;

  MultiPartUploadJob(Delegate* delegate, const UploadJobParams& params);
  ~MultiPartUploadJob() override;
  MultiPartUploadJob(const MultiPartUploadJob&) = delete;
  MultiPartUploadJob& operator=(const MultiPartUploadJob&) = delete;

  // UploadJob.
  void Start() override;
  void Pause() override;
  void Resume() override;
  void Cancel(bool byUser) override;
  bool SupportsResume() override { return true; }
  int64_t GetBytesSent() override;
  int64_t GetTotalSize() override { return total_; }

  // UploadTransferDelegate.
  void OnTransferProgressBridge(int64_t sent, int64_t total) override;
  void OnTransferPartCompletedBridge(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity,
                                     int64_t bytes) override;
  void OnTransferPartFailedBridge(int32_t part, int32_t code,
                                  const std::shared_ptr<UploadResponseEntity>& entity) override;
  std::shared_ptr<std::atomic<bool>> GetAliveFlag() override { return alive_; }

  // What the parts at once of the next pass are chosen from.
  struct ParallelismFacts {
    int32_t asked = 0;         // the parameters' parallel_parts; 0 or less: kDefaultParallelParts
    int64_t part_size = 0;
    int32_t part_count = 0;
    int64_t elapsed_ms = -1;   // since Start on the platform clock; negative: not started
    int64_t sent = 0;          // bytes sent so far
    int64_t total = 0;
  };
  // The asked count within 1..kMaxParallelParts, but one part at a time for parts under
  // kMinParallelPartSize or a single part, during the warm-up, and once the rest would take less
  // than kSingleRemainingSeconds at the rate measured so far.
  static int32_t ChooseParallelism(const ParallelismFacts& facts);
  // The same for this job now, for `partCount` parts.
  int32_t ChooseParallelism(int32_t partCount);
  int32_t PartCount() const;
  int64_t PartLength(int32_t part) const;
  const std::string& upload_id() const { return upload_id_; }
  int32_t session_restarts() const { return session_restart_count_; }

  // The whole file's SHA-256 in hex (empty: none) within the budget, stopped by `stop`.
  static std::string ComputeUploadDigest(const Vek::FilePath& path, int64_t size, const std::atomic<bool>* stop);

 protected:
  using WeakSelf = WeakHolder<MultiPartUploadJob>;

  void InitiateMultipartUpload();
  void StartParts();
  void CompleteMultipartUpload();
  void AbortMultipartUpload();

  // Runs `function` now on the main runner, else posts it there under the main key.
  void PostToMainThread(const char* name, std::function<void(MultiPartUploadJob&)> function);
  // Posts `function` to the main runner under the main key (never inline); false when not posted.
  bool PostMain(const char* name, std::function<void(MultiPartUploadJob&)> function, int64_t delayMs = 0);

  Delegate* const delegate_;
  UploadJobParams params_;
  std::string upload_id_;
  std::string server_path_;
  std::string metadata_;
  int64_t part_size_ = kPartSize;
  int64_t total_ = 0;
  std::map<int32_t, UploadedPart> completed_;
  bool session_active_ = false;
  int64_t start_time_ms_ = 0;

 private:
  void DoInitiateMultipartUploadOnMainThread(const std::string& digest);
  void OnInitResponse(const InitReply& reply);
  void OnTransferPartCompletedOnMainThread(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity);
  void OnTransferPartFailedOnMainThread(int32_t part, int32_t code, const std::shared_ptr<UploadResponseEntity>& entity);
  void RetryOrFail(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity);
  void ScheduleRetry(int64_t delayMs);
  void RestartSession();
  void FailJob(int32_t code, const std::shared_ptr<UploadResponseEntity>& entity);
  void Finish(int32_t code, std::shared_ptr<UploadResponseEntity> entity);
  void DoCompleteMultipartUpload();
  void OnCompleteResponse(const CompleteReply& reply);
  // Sends the abort of `uploadId` (its reply is not read).
  void SendAbort(const std::string& uploadId);
  // Cancels the transfer and hands it to a task that destroys it.
  void RetireTransfer(bool byUser);

  // Starts a built control request (init or complete) and remembers its id until it is answered,
  // so that a cancel or the job's end drops it at the factory. False when it could not start.
  bool StartControlRequest(QV_webservice::httprequest::IHttpRequest* request);
  // Gives a control request a client that reads its reply with `read` on the delivery thread and
  // hands it to `handle` on the main runner, while the job lives.
  template <typename Reply>
  void InstallReplyClient(QV_webservice::httprequest::IHttpRequest* request, const char* name,
                          Reply (*read)(QV_webservice::httprequest::IHttpRequest*),
                          void (MultiPartUploadJob::*handle)(const Reply&));
  void DropControlRequest();

  std::unique_ptr<IUploadTransfer> transfer_;
  std::shared_ptr<UploadFileImpl> file_;
  Vek::CStringT<wchar_t> control_request_id_;  // the init or complete in flight
  bool completing_ = false;
  bool abort_sent_ = false;
  bool finished_ = false;
  bool keep_server_session_ = false;
  int32_t part_retry_count_ = 0;
  bool retry_pending_ = false;  // a pass over the parts is scheduled after a failure
  int32_t session_restart_count_ = 0;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<std::atomic<bool>> stop_digest_;
  std::shared_ptr<WeakSelf> weak_holder_;
  std::string file_task_key_;
  std::string main_task_key_;
};

class MultiPartResumeUploadJob : public MultiPartUploadJob {
 public:
  using MultiPartUploadJob::MultiPartUploadJob;
  // Continues the recorded session: the parts still missing, or the complete when none is.
  void Start() override;

 private:
  void ApplyResumeRecord();
};

// A request id of the protocol: `prefix` and the wall clock in 100 ns units.
Vek::CStringT<wchar_t> MakeControlRequestId(const char* prefix);

}  // namespace wXfer
