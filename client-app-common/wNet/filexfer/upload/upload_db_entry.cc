#include "wNet/filexfer/upload/upload_db_entry.h"

#include "veklib/clock.h"
#include "veklib/string_number.h"
#include "wNet/filexfer/upload/upload_item_impl.h"

namespace wXfer {

namespace {

int64_t NowSeconds() { return Vek::clock::WallMicros() / 1'000'000; }

bool Fail(std::string* why, const char* rule) {
  if (why != nullptr) *why = rule;
  return false;
}

}  // namespace

bool UploadDBEntry::Matches(const Vek::FilePath& filePath, int64_t size, int64_t updateTime, const std::string& key,
                            const SourceIdentity& fileIdentity, std::string* why) const {
  if (path != filePath) return Fail(why, "another path");
  if (file_size != size) return Fail(why, "the file's size changed");
  if (update_time > 0) {
    const int64_t apart = update_time > updateTime ? update_time - updateTime : updateTime - update_time;
    if (apart > kUpdateTimeSlackSeconds) return Fail(why, "the file's update time changed");
  }
  if (upload_key != key) return Fail(why, "another upload key");
  if (save_time != 0 && NowSeconds() - save_time > kMaxAgeSeconds) return Fail(why, "the entry is too old");
  if (identity.known() && fileIdentity.known() && identity != fileIdentity) {
    return Fail(why, "the file was rewritten or replaced");
  }
  return true;
}

UploadDBEntry UploadDBEntry::ToDBEntry(const UploadItemImpl& item) {
  UploadDBEntry entry;
  entry.id = item.GetId();
  entry.path = item.path();
  entry.state = item.GetState();
  entry.last_error = item.GetLastError();
  entry.upload_id = item.GetUploadId();
  entry.server_path = item.server_path();
  entry.metadata = item.metadata();
  entry.bytes_sent = item.GetBytesSent();
  entry.part_size = item.part_size();
  entry.part_tags = JoinPartTags(item.part_tags());
  entry.file_size = item.GetFileBytes();
  entry.update_time = item.update_time();
  entry.save_time = NowSeconds();
  entry.upload_key = item.job_params().upload_key;
  entry.identity = item.job_params().identity;
  return entry;
}

std::string JoinPartTags(const std::map<int32_t, std::string>& tags) {
  std::string text;
  for (const auto& [part, tag] : tags) {
    if (!text.empty()) text += ',';
    text += std::to_string(part);
    text += ':';
    for (char c : tag) {
      if (c == '%') {
        text += "%25";
      } else if (c == ',') {
        text += "%2C";
      } else {
        text += c;
      }
    }
  }
  return text;
}

std::map<int32_t, std::string> ParsePartTags(std::string_view text) {
  std::map<int32_t, std::string> tags;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t colon = piece.find(':');
    int part = 0;
    if (colon == std::string_view::npos || !Vek::StringToInt(piece.substr(0, colon), &part)) continue;
    std::string tag;
    const std::string_view raw = piece.substr(colon + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && raw.substr(i, 3) == "%25") {
        tag += '%';
        i += 2;
      } else if (raw[i] == '%' && raw.substr(i, 3) == "%2C") {
        tag += ',';
        i += 2;
      } else {
        tag += raw[i];
      }
    }
    tags[part] = std::move(tag);
  }
  return tags;
}

}  // namespace wXfer
