// The rows of the upload resume store (table "UploadInfos" of the transfer database): an entry as
// a JSON object and back. A row comes from a file anyone may have changed, so reading one checks
// every field: a known state, an id (the row's key) and an absolute path, sizes and times in range,
// a part size that gives a sane part count, server texts that pass the protocol's checks, and part
// tags that parse and lie within the part count. A row that fails is refused with the reason.
//
// Pure functions; any thread.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

#include "wNet/filexfer/upload/upload_db_entry.h"

namespace wXfer {

inline constexpr char kUploadTableName[] = "UploadInfos";
// Bounds of what a row may hold.
inline constexpr int64_t kMaxUploadPartCount = 100000;
inline constexpr size_t kMaxUploadKeyBytes = 256;
inline constexpr size_t kMaxUploadMetadataBytes = 65536;
inline constexpr int64_t kMaxUploadTimeSeconds = 32503680000;  // the year 3000

// The row key of an entry: its id in UTF-8.
std::string UploadRowKey(const Vek::CStringT<wchar_t>& id);
Json::Value UploadEntryToRow(const UploadDBEntry& entry);
// False (with `why`) for a row that is not a usable entry stored under `key`.
bool UploadRowToEntry(std::string_view key, const Json::Value& row, UploadDBEntry& entry, std::string* why = nullptr);

}  // namespace wXfer
