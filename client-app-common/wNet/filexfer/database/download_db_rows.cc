/*
 * Turns download entries into JSON rows, and rows read back into entries. Writing is a plain copy
 * of fields by name. Reading goes in stages: a field reader checks presence, type and size, then
 * the guid is matched against the row key and the progress record, then state and interrupt reason
 * are checked for range, and for restorable states the figures and paths must agree with one
 * another. The first stage that fails gives the reason, and no entry is returned.
 */
#include "wNet/filexfer/database/download_db_rows.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "veklib/utf8.h"
#include "wnetutils/digest.h"

namespace wXfer {

namespace {

// Restorable public states (in progress, interrupted); complete and cancelled ones are only
// forgotten by the cache.
bool MayBeRestored(int32_t state) { return state == kDbStateInProgress || state == kDbStateInterrupted; }

// The highest interrupt reason there is.
constexpr int32_t kMaxInterruptReason = 63;

// Reads the fields of one object; the first missing or malformed field is remembered and every
// later read answers false.
class FieldReader {
 public:
  // The reader keeps a reference, so the JSON object must outlive it.
  explicit FieldReader(const Json::Value& object) : object_(object) {}

  bool Text(const char* name, std::string& out, size_t max_bytes) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isString()) return Bad(name);
    out = value->asString();
    return out.size() <= max_bytes || Bad(name);
  }
  bool Int64(const char* name, int64_t& out) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isInt64()) return Bad(name);
    out = value->asInt64();
    return true;
  }
  bool Int32(const char* name, int32_t& out) {
    const Json::Value* value = Find(name);
    // A number outside 32 bits, such as 2147483648, fails here instead of being cut down.
    if (value == nullptr || !value->isInt()) return Bad(name);
    out = value->asInt();
    return true;
  }
  bool Bool(const char* name, bool& out) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isBool()) return Bad(name);
    out = value->asBool();
    return true;
  }
  bool TextList(const char* name, std::vector<std::string>& out) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isArray() || value->size() > kMaxRowUrlChain) return Bad(name);
    out.clear();
    for (const Json::Value& item : *value) {
      if (!item.isString() || item.asString().size() > kMaxRowUrlBytes) return Bad(name);
      out.push_back(item.asString());
    }
    return true;
  }
  bool Slices(const char* name, std::vector<ReceivedSlice>& out) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isArray() || value->size() > kMaxRowSlices) return Bad(name);
    out.clear();
    for (const Json::Value& item : *value) {
      if (!item.isArray() || item.size() != 3 || !item[0].isInt64() || !item[1].isInt64() || !item[2].isBool()) {
        return Bad(name);
      }
      out.push_back(ReceivedSlice{item[0].asInt64(), item[1].asInt64(), item[2].asBool()});
    }
    return true;
  }
  const Json::Value* Object(const char* name) {
    const Json::Value* value = Find(name);
    if (value == nullptr || !value->isObject()) {
      Bad(name);
      return nullptr;
    }
    return value;
  }

  bool ok() const { return bad_.empty(); }
  const std::string& bad() const { return bad_; }

 private:
  // Returns null for an absent name without adding it to the object, and also once an earlier read
  // has failed, which is how one failure makes the later reads fail too.
  const Json::Value* Find(const char* name) const {
    if (!ok()) return nullptr;
    return object_.find(name, name + std::char_traits<char>::length(name));
  }
  bool Bad(const char* name) {
    if (bad_.empty()) bad_ = std::string("malformed field \"") + name + "\"";
    return false;
  }

  const Json::Value& object_;
  std::string bad_;
};

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Guids are printable ASCII (hex digests, or a GUID's text in braces).
bool PlainGuid(std::string_view guid) {
  for (char c : guid) {
    // The range leaves out space and control characters. Bytes of 0x80 and up fail on either kind
    // of platform: as signed char they are negative and below 0x21, as unsigned char they are
    // above 0x7E.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return !guid.empty();
}

// The reason a restorable download's figures cannot be true, or null when they can.
const char* FiguresProblem(const DownloadDBProgress& p) {
  if (p.total_bytes < 0 || p.received_bytes < 0 || p.bytes_discarded < 0 || p.auto_resume_count < 0) {
    return "negative count";
  }
  // A total of 0 switches the upper limit off, here and in the slice loop: 120 received bytes pass
  // with a total of 0 but not with a total of 100.
  if (p.total_bytes > 0 && p.received_bytes > p.total_bytes) return "received bytes past the total";
  if (p.range_start < -1 || p.range_end < -1) return "negative range";
  int64_t end = 0;
  // `end` is where the previous slice stopped, so touching slices pass and gaps are allowed. With
  // a total of 150, [0,100] and [100,50] move it to 100 and then 150; [0,100] followed by [90,10]
  // fails because 90 is below 100.
  for (const ReceivedSlice& slice : p.received_slices) {
    if (slice.offset < 0 || slice.received_size < 0) return "negative slice";
    if (slice.offset < end) return "overlapping slices";
    // Checked by subtraction before adding, because offset plus size could overflow int64_t when
    // no total limits them. The offset is already known not to be negative, so the subtraction
    // itself cannot overflow.
    if (slice.received_size > std::numeric_limits<int64_t>::max() - slice.offset) return "slice past the total";
    end = slice.offset + slice.received_size;
    if (p.total_bytes > 0 && end > p.total_bytes) return "slice past the total";
  }
  return nullptr;
}

// The reason a restorable download's paths are not its own, or null when they are.
const char* PathsProblem(const std::string& guid, const DownloadDBProgress& p) {
  const std::string& target = p.target_path.value();
  if (target.empty() || HasNul(target)) return "no target path";
  // The hash is taken over the exact text, so another spelling of the same file, such as a doubled
  // slash, does not match the guid.
  if (DownloadIdOfPath(target) != guid) return "target is not the path the download was requested for";
  const std::string& current = p.current_path.value();
  // For the target /d/a.zip the current path may be empty or /d/a.zip.crdownload. Exact equality
  // also keeps a NUL out of it, as the target was found to have none.
  if (!current.empty() && current != target + kPartialFileSuffix) return "current path is not the target's partial file";
  return nullptr;
}

Json::Value SlicesValue(const std::vector<ReceivedSlice>& slices) {
  Json::Value list(Json::arrayValue);
  for (const ReceivedSlice& slice : slices) {
    Json::Value item(Json::arrayValue);
    item.append(Json::Int64(slice.offset));
    item.append(Json::Int64(slice.received_size));
    item.append(slice.finished);
    list.append(std::move(item));
  }
  return list;
}

}  // namespace

std::string DownloadIdOfPath(std::string_view utf8_path) { return wnetutils::Sha256Hex(utf8_path); }

std::string DownloadRowKey(const Vek::CStringT<wchar_t>& guid) { return Vek::WideToUtf8(guid.view()); }

Json::Value DownloadRowFromEntry(const DownloadDBEntry& entry) {
  if (!entry.info.has_value()) return Json::Value();
  const DownloadDBInfo& info = *entry.info;
  Json::Value row(Json::objectValue);
  row["guid"] = DownloadRowKey(info.guid);
  row["id"] = info.id;
  if (!info.progress.has_value()) return row;
  const DownloadDBProgress& p = *info.progress;
  // `out` refers to the object inside the row, so the fields land there directly. Names and types
  // must stay in step with the reads in DownloadEntryFromRow, which refuses a row lacking any of
  // them.
  Json::Value& out = row["progress"] = Json::Value(Json::objectValue);
  out["guid"] = DownloadRowKey(p.guid);
  out["url"] = p.url;
  Json::Value& chain = out["url_chain"] = Json::Value(Json::arrayValue);
  for (const std::string& url : p.url_chain) chain.append(url);
  out["url_token"] = p.url_token;
  out["item_flag"] = p.item_flag;
  out["etag"] = p.etag;
  out["last_modified"] = p.last_modified;
  out["total_bytes"] = Json::Int64(p.total_bytes);
  out["mime_type"] = p.mime_type;
  out["original_mime_type"] = p.original_mime_type;
  out["current_path"] = p.current_path.value();
  out["target_path"] = p.target_path.value();
  out["received_bytes"] = Json::Int64(p.received_bytes);
  out["start_time"] = Json::Int64(p.start_time);
  out["end_time"] = Json::Int64(p.end_time);
  out["received_slices"] = SlicesValue(p.received_slices);
  out["hash"] = p.hash;
  out["state"] = p.state;
  out["interrupt_reason"] = p.interrupt_reason;
  out["paused"] = p.paused;
  out["bytes_discarded"] = Json::Int64(p.bytes_discarded);
  out["auto_resume_count"] = p.auto_resume_count;
  out["record_flag"] = p.record_flag;
  out["range_start"] = Json::Int64(p.range_start);
  out["range_end"] = Json::Int64(p.range_end);
  return row;
}

std::optional<DownloadDBEntry> DownloadEntryFromRow(std::string_view key, const Json::Value& row,
                                                    std::string* problem) {
  const auto refuse = [problem](std::string reason) -> std::optional<DownloadDBEntry> {
    if (problem != nullptr) *problem = std::move(reason);
    return std::nullopt;
  };
  // jsoncpp's find is only valid on an object or null, so other kinds of value must be turned away
  // before a reader is used.
  if (!row.isObject()) return refuse("not an object");
  FieldReader fields(row);
  std::string guid;
  int32_t id = 0;
  fields.Text("guid", guid, kMaxRowTextBytes);
  fields.Int32("id", id);
  const Json::Value* progress_value = fields.Object("progress");
  // Must come before *progress_value is used, as that pointer is null when the read failed.
  if (!fields.ok()) return refuse(fields.bad());
  if (!PlainGuid(guid) || guid != key) return refuse("key is not the download's guid");

  DownloadDBEntry entry;
  DownloadDBInfo& info = entry.info.emplace();
  info.guid = Vek::Utf8ToWide(guid);
  info.id = id;
  DownloadDBProgress& p = info.progress.emplace();
  FieldReader f(*progress_value);
  std::string progress_guid;
  std::string current_path;
  std::string target_path;
  // The results of these reads are not checked one by one: after a failure the rest do nothing,
  // and the test below reports the first bad field in this order.
  f.Text("guid", progress_guid, kMaxRowTextBytes);
  f.Text("url", p.url, kMaxRowUrlBytes);
  f.TextList("url_chain", p.url_chain);
  f.Text("url_token", p.url_token, kMaxRowTextBytes);
  f.Bool("item_flag", p.item_flag);
  f.Text("etag", p.etag, kMaxRowTextBytes);
  f.Text("last_modified", p.last_modified, kMaxRowTextBytes);
  f.Int64("total_bytes", p.total_bytes);
  f.Text("mime_type", p.mime_type, kMaxRowTextBytes);
  f.Text("original_mime_type", p.original_mime_type, kMaxRowTextBytes);
  f.Text("current_path", current_path, kMaxRowPathBytes);
  f.Text("target_path", target_path, kMaxRowPathBytes);
  f.Int64("received_bytes", p.received_bytes);
  f.Int64("start_time", p.start_time);
  f.Int64("end_time", p.end_time);
  f.Slices("received_slices", p.received_slices);
  f.Text("hash", p.hash, kMaxRowTextBytes);
  f.Int32("state", p.state);
  f.Int32("interrupt_reason", p.interrupt_reason);
  f.Bool("paused", p.paused);
  f.Int64("bytes_discarded", p.bytes_discarded);
  f.Int32("auto_resume_count", p.auto_resume_count);
  f.Bool("record_flag", p.record_flag);
  f.Int64("range_start", p.range_start);
  f.Int64("range_end", p.range_end);
  if (!f.ok()) return refuse(f.bad());
  if (progress_guid != guid) return refuse("progress of another download");
  // This relies on the four states being consecutive, 0 to 3.
  if (p.state < kDbStateInProgress || p.state > kDbStateInterrupted) return refuse("unknown state");
  if (p.interrupt_reason < 0 || p.interrupt_reason > kMaxInterruptReason) return refuse("unknown interrupt reason");
  p.guid = info.guid;
  p.current_path = Vek::FilePath(current_path);
  p.target_path = Vek::FilePath(target_path);
  // Complete and cancelled rows come back as entries without these two checks, so their figures
  // and paths have only passed the type and size tests.
  if (MayBeRestored(p.state)) {
    if (const char* reason = FiguresProblem(p)) return refuse(reason);
    if (const char* reason = PathsProblem(guid, p)) return refuse(reason);
  }
  return entry;
}

}  // namespace wXfer
