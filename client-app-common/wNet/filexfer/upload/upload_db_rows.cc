/*
 * Turns an upload entry into a JSON row and checks a row field by field on the way back. The
 * reader fills a local entry and hands it over only when every check has passed, so a refused row
 * leaves the caller's entry as it was. The order of checks matters: the file size bounds the bytes
 * sent and the part size, and the file and part sizes give the part count that bounds the tags.
 */
#include "wNet/filexfer/upload/upload_db_rows.h"

#include <map>

#include "veklib/utf8.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wXfer {

namespace {

// Both directions use these names, and stored rows carry them: after a rename, an old row is
// refused for the missing field, or reads 0 for device and inode.
constexpr char kId[] = "id";
constexpr char kPath[] = "path";
constexpr char kState[] = "state";
constexpr char kLastError[] = "last_error";
constexpr char kUploadId[] = "upload_id";
constexpr char kServerPath[] = "server_path";
constexpr char kMetadata[] = "metadata";
constexpr char kBytesSent[] = "bytes_sent";
constexpr char kPartSize[] = "part_size";
constexpr char kPartTags[] = "part_tags";
constexpr char kFileSize[] = "file_size";
constexpr char kUpdateTime[] = "update_time";
constexpr char kSaveTime[] = "save_time";
constexpr char kUploadKey[] = "upload_key";
constexpr char kMtimeNs[] = "mtime_ns";
constexpr char kDevice[] = "device";
constexpr char kInode[] = "inode";

bool Refuse(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// A missing field reads as null here, because the row is const, and so fails the type check. An
// embedded zero character is refused.
bool Text(const Json::Value& row, const char* name, std::string& out) {
  const Json::Value& value = row[name];
  if (!value.isString()) return false;
  out = value.asString();
  return out.find('\0') == std::string::npos;
}

// `out` is already overwritten when the range check fails, so callers must drop it on false.
bool Int64(const Json::Value& row, const char* name, int64_t& out, int64_t low, int64_t high) {
  const Json::Value& value = row[name];
  if (!value.isInt64()) return false;
  out = value.asInt64();
  return out >= low && out <= high;
}

// Unlike the other readers, takes a missing or null field as 0; a negative number is refused.
bool UInt64(const Json::Value& row, const char* name, uint64_t& out) {
  const Json::Value& value = row[name];
  if (value.isNull()) {
    out = 0;
    return true;
  }
  if (!value.isUInt64()) return false;
  out = value.asUInt64();
  return true;
}

}  // namespace

std::string UploadRowKey(const Vek::CStringT<wchar_t>& id) { return Vek::WideToUtf8(id.view()); }

Json::Value UploadEntryToRow(const UploadDBEntry& entry) {
  Json::Value row(Json::objectValue);
  // Written with the same function that makes the row key, since the reader refuses a row whose id
  // differs from its key.
  row[kId] = UploadRowKey(entry.id);
  row[kPath] = entry.path.value();
  row[kState] = static_cast<int>(entry.state);
  row[kLastError] = entry.last_error;
  row[kUploadId] = entry.upload_id;
  row[kServerPath] = entry.server_path;
  row[kMetadata] = entry.metadata;
  row[kBytesSent] = Json::Int64(entry.bytes_sent);
  row[kPartSize] = Json::Int64(entry.part_size);
  row[kPartTags] = entry.part_tags;
  row[kFileSize] = Json::Int64(entry.file_size);
  row[kUpdateTime] = Json::Int64(entry.update_time);
  row[kSaveTime] = Json::Int64(entry.save_time);
  row[kUploadKey] = entry.upload_key;
  row[kMtimeNs] = Json::Int64(entry.identity.mtime_ns);
  row[kDevice] = Json::UInt64(entry.identity.device);
  row[kInode] = Json::UInt64(entry.identity.inode);
  return row;
}

bool UploadRowToEntry(std::string_view key, const Json::Value& row, UploadDBEntry& entry, std::string* why) {
  if (!row.isObject()) return Refuse(why, "not an object");
  UploadDBEntry out;
  std::string id;
  if (!Text(row, kId, id) || id.empty() || id != key) return Refuse(why, "no id, or not the row's key");
  out.id = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(id));
  std::string path;
  if (!Text(row, kPath, path) || path.empty() || path[0] != '/') return Refuse(why, "no absolute path");
  out.path = Vek::FilePath(path);
  int64_t number = 0;
  // The bound limits the cast to the accepted numbers; a new state above 5 needs it raised, or its
  // rows are refused.
  if (!Int64(row, kState, number, 0, 5)) return Refuse(why, "an unknown state");
  out.state = static_cast<UploadState>(number);
  if (!Int64(row, kLastError, number, 0, INT32_MAX)) return Refuse(why, "a bad last error");
  out.last_error = static_cast<int32_t>(number);
  if (!Text(row, kUploadId, out.upload_id) || (!out.upload_id.empty() && !IsAcceptableUploadId(out.upload_id))) {
    return Refuse(why, "a bad upload id");
  }
  if (!Text(row, kServerPath, out.server_path) || !IsAcceptableServerPath(out.server_path)) {
    return Refuse(why, "a bad server path");
  }
  if (!Text(row, kMetadata, out.metadata) || out.metadata.size() > kMaxUploadMetadataBytes) {
    return Refuse(why, "bad metadata");
  }
  if (!Int64(row, kFileSize, out.file_size, 1, INT64_MAX)) return Refuse(why, "a file size out of range");
  if (!Int64(row, kBytesSent, out.bytes_sent, 0, out.file_size)) return Refuse(why, "bytes sent out of range");
  // The range check comes first and keeps the division from meeting 0. The count rounds up without
  // overflow near the top of the range: 10 bytes in parts of 4 give 9 / 4 + 1 = 3, and 8 bytes
  // give 2.
  if (!Int64(row, kPartSize, out.part_size, 1, out.file_size) ||
      (out.file_size - 1) / out.part_size + 1 > kMaxUploadPartCount) {
    return Refuse(why, "a part size out of range");
  }
  if (!Int64(row, kUpdateTime, out.update_time, 0, kMaxUploadTimeSeconds) ||
      !Int64(row, kSaveTime, out.save_time, 0, kMaxUploadTimeSeconds)) {
    return Refuse(why, "a time out of range");
  }
  if (!Text(row, kUploadKey, out.upload_key) || out.upload_key.empty() || out.upload_key.size() > kMaxUploadKeyBytes) {
    return Refuse(why, "a bad upload key");
  }
  std::map<int32_t, std::string> tags;
  if (!Text(row, kPartTags, out.part_tags) || !ParsePartTagsStrict(out.part_tags, tags)) {
    return Refuse(why, "part tags that do not parse");
  }
  const int64_t count = (out.file_size - 1) / out.part_size + 1;
  for (const auto& [part, tag] : tags) {
    if (part < 1 || part > count || !IsAcceptableEtag(tag)) return Refuse(why, "a part tag out of range");
  }
  // An entry may lack an upload id, but tags name parts of a server upload and are useless without
  // one.
  if (!tags.empty() && out.upload_id.empty()) return Refuse(why, "part tags without an upload id");
  if (!Int64(row, kMtimeNs, out.identity.mtime_ns, 0, INT64_MAX) || !UInt64(row, kDevice, out.identity.device) ||
      !UInt64(row, kInode, out.identity.inode)) {
    return Refuse(why, "a bad file identity");
  }
  entry = std::move(out);
  return true;
}

}  // namespace wXfer
