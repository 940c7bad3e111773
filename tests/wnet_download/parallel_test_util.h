// What the end-to-end parallel download tests share: the size of their resources (just above the
// smallest download that may be split), the slice offsets a fresh download of that size is cut
// at, and the settings that make a download split at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "settings/settings.h"
#include "wNet/filexfer/download/download_job.h"
#include "wNet/filexfer/download/download_slices.h"
#include "wNet/filexfer/download/parallel_download_job.h"

namespace wnet_download_test {

// Just above the smallest size that may be split, and not a multiple of the slice count.
inline constexpr int64_t kParallelTestSize = wXfer::kParallelMinimumTotalBytes + 4099;

// The offsets of the slice requests of a fresh download of `size` bytes cut into `count` slices
// (the main request keeps the first slice).
inline std::vector<int64_t> ExpectedSliceOffsets(int64_t size, int32_t count, int64_t minimum = 1) {
  std::vector<int64_t> offsets;
  const std::vector<wXfer::ReceivedSlice> slices = wXfer::SplitRemainingContent(0, size, minimum, count);
  for (size_t i = 1; i < slices.size(); ++i) offsets.push_back(slices[i].offset);
  return offsets;
}

// For the life of the object: parallel downloads on, decided as soon as the file is initialised,
// without the speed and remaining-time gates, cut into `count` slices.
class ParallelSettings {
 public:
  explicit ParallelSettings(int32_t count = 3) {
    platform::settings::Set("toggle.web.EnableParallelDownload", "true");
    platform::settings::Set(wXfer::kSliceCountSetting, count);
    platform::settings::Set(wXfer::kMinimumSliceBytesSetting, 1);
    platform::settings::Set(wXfer::kBuildDelaySetting, 0);
    platform::settings::Set(wXfer::kMinimumRemainingSecondsSetting, -1);
    platform::settings::Set(wXfer::kSpeedCeilingSetting, Json::Int64(1) << 50);
  }
  ~ParallelSettings() {
    for (const char* key : {"toggle.web.EnableParallelDownload", wXfer::kSliceCountSetting, wXfer::kMinimumSliceBytesSetting,
                            wXfer::kBuildDelaySetting, wXfer::kMinimumRemainingSecondsSetting, wXfer::kSpeedCeilingSetting}) {
      platform::settings::Set(key, Json::Value());
    }
  }
  ParallelSettings(const ParallelSettings&) = delete;
  ParallelSettings& operator=(const ParallelSettings&) = delete;
};

// Holds a server's answer back (in its after_piece hook) until the test opens it; a wait ends after
// 30 s at the latest. Any thread.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace wnet_download_test
