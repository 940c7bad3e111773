// The parts of one upload in flight (`wXfer::UploadTransferImpl`): one UploadWorker per part, at
// most the transfer spec's parallel_parts at once, each with the part's source stream and progress record,
// and a progress sampler that a repeating task reads every 500 ms on the file runner.
//
// A transfer neither retries nor decides anything about the protocol: its job calls Start again
// with the parts still missing.
//
// Threads: Start, Pause, Resume, Cancel, MarkPartCompleted, GetBytesSent and the worker callbacks
// run on the main thread, so the maps need no lock. The timer task reads only the sampler (an
// immutable snapshot published with atomic shared-pointer operations and atomic counters). The
// delegate's bridges are called from the timer (file runner) and from the worker callbacks (main
// thread); they only post work. Ownership: the job owns the transfer; workers and the timer hold
// no reference to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "vorltask/task.h"
#include "wNet/filexfer/upload/upload_file.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wNet/filexfer/upload/upload_worker.h"

namespace wXfer {

struct UploadResponseEntity;

// What a transfer reports to its job.
class UploadTransferDelegate {
 public:
  virtual ~UploadTransferDelegate() = default;
  virtual void OnTransferProgressBridge(int64_t sent, int64_t total) = 0;
  virtual void OnTransferPartCompletedBridge(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity,
                                             int64_t bytes) = 0;
  virtual void OnTransferPartFailedBridge(int32_t part, int32_t code,
                                          const std::shared_ptr<UploadResponseEntity>& entity) = 0;
  virtual std::shared_ptr<std::atomic<bool>> GetAliveFlag() = 0;
};

struct UploadPartEntry {
  int32_t part_number = 0;  // 0: the one part of a simple upload
  int64_t offset = 0;
  int64_t length = 0;
};

struct UploadTransferSpec {
  std::vector<UploadPartEntry> parts;
  xqv::ref_auto_ptr<UploadUrlParameters> params;
  std::shared_ptr<UploadFileImpl> file;
  std::string upload_id;
  std::string server_path;
  std::string metadata;
  bool send_sha1 = false;
  int32_t parallel_parts = 1;
};

class IUploadTransfer {
 public:
  virtual ~IUploadTransfer() = default;
  virtual void Start(const UploadTransferSpec& spec) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Cancel(bool byUser) = 0;
  virtual int64_t GetBytesSent() = 0;
  virtual bool HasActiveWorkers() = 0;
  virtual int32_t GetActiveWorkerCount() = 0;
  virtual void MarkPartCompleted(int32_t part, int64_t size) = 0;
};

// Sent bytes: completed + each record's min(length, sent), kept within 0 .. total.
int64_t SampleUploadProgress(const std::vector<std::shared_ptr<UploadPartProgress>>& records, int64_t total,
                             int64_t completed);

class UploadTransferImpl : public IUploadTransfer, public UploadWorker::Delegate {
 public:
  // The period of the progress timer.
  static constexpr int64_t kProgressPeriodMs = 500;

  struct ProgressSamplerState {
    explicit ProgressSamplerState(int64_t totalBytes) : total(totalBytes) {}
    const int64_t total;
    std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<UploadPartProgress>>>> snapshot;
    std::atomic<int64_t> completed{0};
    std::function<void(int64_t, int64_t)> reporter;  // set once, before the timer is first posted
    void Tick();
  };

  UploadTransferImpl(UploadTransferDelegate* delegate, int64_t total, Vek::CStringT<wchar_t> id);
  ~UploadTransferImpl() override;
  UploadTransferImpl(const UploadTransferImpl&) = delete;
  UploadTransferImpl& operator=(const UploadTransferImpl&) = delete;

  void Start(const UploadTransferSpec& spec) override;
  void Pause() override;
  void Resume() override;
  void Cancel(bool byUser) override;
  int64_t GetBytesSent() override;
  bool HasActiveWorkers() override { return !workers_.empty(); }
  int32_t GetActiveWorkerCount() override { return static_cast<int32_t>(workers_.size()); }
  void MarkPartCompleted(int32_t part, int64_t size) override;

  // UploadWorker::Delegate
  void OnWorkerStarted(int32_t /*part*/) override {}
  void OnWorkerProgress(int32_t part, int64_t sent) override;
  void OnWorkerCompleted(int32_t part, const std::shared_ptr<UploadResponseEntity>& entity) override;
  void OnWorkerFailed(int32_t part, int32_t code, const std::shared_ptr<UploadResponseEntity>& entity) override;

  bool TimerRunning() const { return timer_ != nullptr; }

 private:
  void PublishSnapshot();
  void StartProgressTimer();
  void StopProgressTimer();
  void RemovePart(int32_t part);

  UploadTransferDelegate* const delegate_;
  const int64_t total_;
  std::unordered_map<int32_t, std::shared_ptr<UploadWorker>> workers_;
  std::unordered_map<int32_t, std::shared_ptr<UploadSourceStream>> streams_;
  std::unordered_map<int32_t, std::shared_ptr<UploadPartProgress>> progresses_;
  std::map<int32_t, int64_t> completed_sizes_;
  std::shared_ptr<ProgressSamplerState> sampler_;
  std::shared_ptr<UploadFileImpl> file_;
  std::shared_ptr<vorltask::ITask> timer_;
  bool timer_posted_ = false;
  std::string timer_key_;
  const Vek::CStringT<wchar_t> id_;
};

}  // namespace wXfer
