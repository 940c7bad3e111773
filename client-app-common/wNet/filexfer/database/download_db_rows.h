// The rows of the download table "InProgressInfos" in the transfer database (xfer_db.h): one row per
// download, under its guid, holding the entry's fields by name:
//
//   {"guid":"<guid>","id":3,"progress":{"guid":...,"url":...,"url_chain":[...],"url_token":...,
//    "item_flag":false,"etag":...,"last_modified":...,"total_bytes":N,"mime_type":...,
//    "original_mime_type":...,"current_path":...,"target_path":...,"received_bytes":N,
//    "start_time":N,"end_time":N,"received_slices":[[offset,size,finished],...],"hash":...,
//    "state":N,"interrupt_reason":N,"paused":false,"bytes_discarded":N,"auto_resume_count":N,
//    "record_flag":false,"range_start":N,"range_end":N}}
//
// A row read back is outside input (the file may have been changed, cut or planted): it becomes an
// entry only when every field is there with its type and within bounds, and, for a download that
// could be restored (in progress or interrupted), when it describes a download this process could
// have made itself: the guid is the download id of the target path (so the target is the very
// path text that is asked for when the download is requested again), the current path is empty or
// the target plus ".crdownload", the received slices are sorted, not
// negative, not overlapping and within the total, and the received bytes are within the total.
// Anything else is refused with a short reason, so no path or range of a bad row is ever used.
//
// Pure functions; any thread.
#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

#include "wNet/filexfer/database/download_db_entry.h"

namespace wXfer {

inline constexpr char kDownloadTableName[] = "InProgressInfos";

// Bounds of a row's texts and lists.
inline constexpr size_t kMaxRowUrlBytes = 64 * 1024;
inline constexpr size_t kMaxRowTextBytes = 4096;
inline constexpr size_t kMaxRowPathBytes = 4096;
inline constexpr size_t kMaxRowUrlChain = 64;
inline constexpr size_t kMaxRowSlices = 4096;

// The suffix of a download's partial file.
inline constexpr char kPartialFileSuffix[] = ".crdownload";

// The row key of an entry (its guid as UTF-8).
std::string DownloadRowKey(const Vek::CStringT<wchar_t>& guid);
// The row of an entry that has download information (an entry without it has no row: null).
Json::Value DownloadRowFromEntry(const DownloadDBEntry& entry);
// The entry of the row stored under `key`, or none with the reason in `problem`.
std::optional<DownloadDBEntry> DownloadEntryFromRow(std::string_view key, const Json::Value& row,
                                                    std::string* problem);
// The download id the file-transfer manager gives a request that saves to `utf8_path`: the
// lower-case hex SHA-256 of the path's UTF-8 text.
std::string DownloadIdOfPath(std::string_view utf8_path);

}  // namespace wXfer
