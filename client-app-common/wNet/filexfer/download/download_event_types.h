// The host event-log entries a download writes, each through the event-log source (type 5) that
// the file-transfer manager makes for the download. Entries are written only while the host's
// event log captures.
#pragma once

#include "veklib/event_log.h"

namespace wXfer {

// The source type of every download's event-log source.
inline constexpr ns_event_log::EventLogSourceType kDownloadEventSourceType = 5;

inline constexpr ns_event_log::EventLogType kEventDownloadRequested = 80;      // requested or resumed {"url", "downloadId", "resume_download"}
inline constexpr ns_event_log::EventLogType kEventRequestStarted = 81;         // the request was made {"requestId"}
inline constexpr ns_event_log::EventLogType kEventResponseStarted = 82;        // its response started {"requestId", "result"}
inline constexpr ns_event_log::EventLogType kEventItemStarted = 83;            // the item started {"is_parallelizable", "received_slices"}
inline constexpr ns_event_log::EventLogType kEventFileInitialized = 84;        // the file was opened {"result", "internal_state"}
inline constexpr ns_event_log::EventLogType kEventRequestCompleted = 85;       // the request ended {"requestId", "returnCode"}
inline constexpr ns_event_log::EventLogType kEventDownloaderDestroyed = 86;    // the request's downloader went {"requestId"}
inline constexpr ns_event_log::EventLogType kEventDataComplete = 87;           // every byte is written {"file_closed", "total_bytes"}
inline constexpr ns_event_log::EventLogType kEventFinalRename = 88;            // the file got its final name {"reason"}
inline constexpr ns_event_log::EventLogType kEventFileReleased = 89;           // the item let its file go {"reason", "internal_state", "destroy_file", "file_opened"}
inline constexpr ns_event_log::EventLogType kEventDownloadCompleted = 90;      // the download completed
inline constexpr ns_event_log::EventLogType kEventDownloadFinalState = 91;     // its final state {"final_state", "reason", "returnCode", "need_resume"}

}  // namespace wXfer
