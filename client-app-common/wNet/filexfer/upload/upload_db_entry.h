// `wXfer::UploadDBEntry`: what the upload resume cache keeps of one multipart upload that did not
// finish (upload_db_cache.h), so that a later request for the same file continues the server's
// upload instead of starting over; with the match rule that decides whether it may, and the text
// form of the parts the server already holds.
//
// Values; copied freely on "main.thread.runner" (and on the store's runner, which writes copies).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_job_params.h"

namespace wXfer {

class UploadItemImpl;

struct UploadDBEntry {
  // An entry saved longer ago than this no longer matches (the server drops old uploads).
  static constexpr int64_t kMaxAgeSeconds = 82800;
  // Update times within this many seconds of each other are the same.
  static constexpr int64_t kUpdateTimeSlackSeconds = 1;

  Vek::CStringT<wchar_t> id;
  Vek::FilePath path;
  UploadState state = UploadState::IN_PROGRESS;
  int32_t last_error = 0;
  std::string upload_id;
  std::string server_path;
  std::string metadata;
  int64_t bytes_sent = 0;
  int64_t part_size = 0;
  std::string part_tags;  // JoinPartTags of the item's tags
  int64_t file_size = 0;
  int64_t update_time = 0;  // seconds since 1970
  int64_t save_time = 0;    // seconds since 1970 when the entry was made
  std::string upload_key;
  SourceIdentity identity;  // the file's identity when known

  // Equal id, path, state, upload id, bytes sent and upload key.
  friend bool operator==(const UploadDBEntry& a, const UploadDBEntry& b) {
    return a.id == b.id && a.path == b.path && a.state == b.state && a.upload_id == b.upload_id &&
           a.bytes_sent == b.bytes_sent && a.upload_key == b.upload_key;
  }

  // Whether this entry may continue an upload of that file: equal path, size and key; update times
  // within a second (when the entry has one); saved at most 23 hours ago (a save time in the future
  // passes); and, when both know it, the same file identity. `why`, when given, names the first
  // rule broken.
  bool Matches(const Vek::FilePath& filePath, int64_t size, int64_t updateTime, const std::string& key,
               const SourceIdentity& fileIdentity, std::string* why = nullptr) const;

  // The entry of an item now (save time = now).
  static UploadDBEntry ToDBEntry(const UploadItemImpl& item);
};

// "<part>:<tag>" pieces in part order joined by ","; empty for no tags. A "%" or "," inside a tag
// (servers choose tags) is written as "%25" or "%2C", so every tag reads back as it was.
std::string JoinPartTags(const std::map<int32_t, std::string>& tags);
// The tags of a joined text (an empty text has none). A piece without ":", or whose part number
// is not a decimal 32-bit number, is skipped; numbers of 0 or less are kept for the caller to
// judge.
std::map<int32_t, std::string> ParsePartTags(std::string_view text);
// The tags of a text that must hold nothing else: false (and `tags` unusable) when a piece has no
// ":", no decimal part number, or a part number twice.
bool ParsePartTagsStrict(std::string_view text, std::map<int32_t, std::string>& tags);

}  // namespace wXfer
