// `wXfer::DownloadDBEntry`: what the download resume cache keeps of one download, so that it can be
// restored after the process ends (download_db_cache.h). Built from an item and made ready for
// restoring by download/download_entry_conversions.h.
//
// Values; copied freely on "main.thread.runner".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/download/received_slice.h"

namespace wXfer {

struct DownloadDBProgress {
  Vek::CStringT<wchar_t> guid;
  std::string url;                     // the first URL of the chain
  std::vector<std::string> url_chain;
  std::string url_token;
  bool item_flag = false;              // a flag of the item (always false)
  std::string etag;
  std::string last_modified;
  int64_t total_bytes = 0;
  std::string mime_type;
  std::string original_mime_type;
  Vek::FilePath current_path;
  Vek::FilePath target_path;
  int64_t received_bytes = 0;
  int64_t start_time = 0;              // Vek::Time internal value
  int64_t end_time = 0;
  std::vector<ReceivedSlice> received_slices;
  std::string hash;
  int32_t state = 0;                   // public state: 0 in progress, 1 complete, 2 cancelled, 3 interrupted
  int32_t interrupt_reason = 0;
  bool paused = false;
  int64_t bytes_discarded = 0;
  int32_t auto_resume_count = 0;
  bool record_flag = false;            // the item's record flag (always false)
  int64_t range_start = -1;
  int64_t range_end = -1;
};

struct DownloadDBInfo {
  Vek::CStringT<wchar_t> guid;  // the cache key
  int32_t id = 0;
  std::optional<DownloadDBProgress> progress;
};

struct DownloadDBEntry {
  std::optional<DownloadDBInfo> info;

  // Equal when neither has info, or both have it with equal guid, id and presence of progress and,
  // with progress, equal values in every field but the URL, the current path and the target path.
  friend bool operator==(const DownloadDBEntry& a, const DownloadDBEntry& b);
};

// Public states of a download as the cache records them.
inline constexpr int32_t kDbStateInProgress = 0;
inline constexpr int32_t kDbStateComplete = 1;
inline constexpr int32_t kDbStateCancelled = 2;
inline constexpr int32_t kDbStateInterrupted = 3;

}  // namespace wXfer
