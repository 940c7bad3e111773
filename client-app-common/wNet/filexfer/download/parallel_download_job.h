// The job of a download that may be split into parallel ranged requests
// (`wXfer::ParallelDownloadJob`), and the settings a host may tune it with.
//
// A while after the download file is initialised (the build delay, 3 s unless tuned), the job looks
// at what the item has received, its speed and the time left. A resumed download with holes gets a
// request for every hole at once; a download missing only its tail is split into equal slices when
// it is slow (below the speed ceiling) and would take long (more than the minimum remaining time).
// The main request keeps the first slice; a DownloadWorker fetches each other slice from its offset
// to the end of the resource, and the download file stops each stream where the next one's data
// begins and asks the job to cancel that request. Slices are decided at most once per job.
//
// Tuning (the settings source; each missing value gives the default in brackets):
//   "xfer.parallel.slice_count"                [3]        slices a tail is cut into (at most 16)
//   "xfer.parallel.minimum_slice_bytes"        [1365333]  the smallest slice
//   "xfer.parallel.minimum_remaining_seconds"  [15]       split only when more time than this is
//                                                         left at the current speed (negative: always)
//   "xfer.parallel.build_delay_ms"             [3000]     from the file's initialisation to the decision
//   "xfer.parallel.speed_ceiling"              [2097152]  split only below this many bytes per second
//
// Threads: everything on "main.thread.runner" (the item calls the job there; the download file's
// requests reach it there). The delayed build is a task on that runner, on the platform clock; it
// holds the job's weak holder and is stopped when the job pauses, is cancelled or goes.
//
// Ownership: the item owns the job; the job owns its workers (at most one per offset), each of
// which owns its request. Destroying the job cancels every slice request still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "vorltask/task.h"
#include "wNet/filexfer/download/download_job.h"
#include "wNet/filexfer/download/download_worker.h"
#include "wNet/filexfer/weak_holder.h"

namespace wXfer {

// Setting names of the tuning above, and their defaults.
inline constexpr const char* kSliceCountSetting = "xfer.parallel.slice_count";
inline constexpr const char* kMinimumSliceBytesSetting = "xfer.parallel.minimum_slice_bytes";
inline constexpr const char* kMinimumRemainingSecondsSetting = "xfer.parallel.minimum_remaining_seconds";
inline constexpr const char* kBuildDelaySetting = "xfer.parallel.build_delay_ms";
inline constexpr const char* kSpeedCeilingSetting = "xfer.parallel.speed_ceiling";
inline constexpr int32_t kDefaultSliceCount = 3;
inline constexpr int32_t kMaxSliceCount = 16;  // a larger setting is taken as this
inline constexpr int64_t kDefaultMinimumSliceBytes = 1'365'333;
inline constexpr int64_t kDefaultMinimumRemainingSeconds = 15;  // 15,000,000 microseconds
inline constexpr int64_t kDefaultBuildDelayMs = 3000;           // 3,000,000 microseconds
inline constexpr int64_t kMaxBuildDelayMs = 3'600'000;          // a larger setting is taken as this
inline constexpr int64_t kDefaultSpeedCeiling = 2'097'152;      // 2 MiB per second

class ParallelDownloadJob : public DownloadJobImpl, public DownloadWorker::Delegate {
 public:
  // `info` is the main response's: the main request runs from its save-info offset for its total
  // bytes. The item's received slices at this moment are kept.
  ParallelDownloadJob(DownloadItem* item, std::function<void(bool)> cancel_request, const DownloadCreateInfo& info);
  ~ParallelDownloadJob() override;

  // DownloadJob.
  void Cancel(bool user_cancel) override;
  void Pause() override;
  void Resume(bool resume_request) override;
  // At the main request's offset: the main request is cancelled through the cancel-request
  // callback; elsewhere the worker of that offset is cancelled (nothing without one).
  void CancelRequestAtOffset(int64_t offset) override;
  // Reports the result to the item first; a successful initialisation schedules the build.
  void OnDownloadFileInitialized(const FileInitializedCallback& callback, DownloadInterruptReason reason,
                                 int64_t bytes_discarded) override;

  // The tuning, read from the settings source at every call.
  virtual int32_t SliceRequestCount() const;
  virtual int64_t MinimumSliceBytes() const;
  virtual int64_t MinimumRemainingSeconds() const;
  // One slice request from `offset` to the end of the resource.
  virtual void CreateSliceRequest(int64_t offset);

  // DownloadWorker::Delegate.
  void OnSliceStreamReady(DownloadWorker* worker, std::shared_ptr<InputStream> stream,
                          std::shared_ptr<DownloadCreateInfo> create_info) override;

  static int64_t BuildDelayMs();
  static int64_t SpeedCeiling();

  int64_t main_offset() const { return main_offset_; }
  int64_t main_length() const { return main_length_; }
  bool slices_launched() const { return slices_launched_; }
  bool build_pending() const { return build_task_ != nullptr; }
  const std::unordered_map<int64_t, std::unique_ptr<DownloadWorker>>& slice_workers() const { return slice_workers_; }

 private:
  using WeakSelf = WeakHolder<ParallelDownloadJob>;

  void BuildParallelRequestAfterDelay();
  void CancelBuildTask();
  void DecideSliceRequests();
  void LaunchSliceRequests(const std::vector<ReceivedSlice>& slices);

  std::unordered_map<int64_t, std::unique_ptr<DownloadWorker>> slice_workers_;
  int64_t main_offset_ = 0;
  std::vector<ReceivedSlice> slices_at_start_;
  int64_t main_length_ = 0;
  std::shared_ptr<vorltask::ITask> build_task_;
  bool slices_launched_ = false;
  bool job_cancelled_ = false;
  std::shared_ptr<WeakSelf> weak_holder_;
};

}  // namespace wXfer
