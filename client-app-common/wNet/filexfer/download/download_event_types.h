// The host event log's entry types that downloads write, under a source of type 5 that the
// file-transfer manager makes for each download. Readers of the host's event log match on these
// numbers, so they never change.
#pragma once

#include <cstdint>

namespace wXfer::download_event {

inline constexpr int32_t kSourceType = 5;  // the event-log source type of a download

enum EntryType : int32_t {
  kRequested = 80,          // requested or resumed: {"url", "downloadId", "resume_download"}
  kRequestStarted = 81,     // the request started
  kResponseStarted = 82,    // the response started
  kItemStarted = 83,        // the item started: {"is_parallelizable", "received_slices"}
  kFileInitialized = 84,    // the file was initialised: {"result", "internal_state"}
  kRequestCompleted = 85,   // the request completed
  kDownloaderDestroyed = 86,  // the downloader was destroyed
  kDataComplete = 87,       // every byte is on disk: {"file_closed", "total_bytes"}
  kFinalRename = 88,        // the final rename: {"reason"}
  kFileReleased = 89,       // the file was released: {"reason", "internal_state", "destroy_file", "file_opened"}
  kCompleted = 90,          // the download completed
  kFinalState = 91,         // the download's final state
};

}  // namespace wXfer::download_event
