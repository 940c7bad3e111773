/*
 * Keeps a fixed table of per-request records in memory, spills it to log files of one JSON object
 * per line, and reads those files back. The recording face turns an id into a cleaned key, takes
 * the lock and updates or creates the slot of that key. WriteRecordFile prunes old files, appends
 * each finished line and empties its slot only once the line is written. ReportUnfinishedRecords
 * marks the newest unmarked file by renaming it, parses it and hands the requests left in the
 * handle switch state to telemetry. One non-recursive lock covers the table, the shared texts and
 * the pruning, writing and marking of files, so code that holds it must not call back into the
 * recorder.
 */
#include "wNet/RequestHub/net_event_record.h"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "ambit/log.h"
#include "vekbiz/host_info.h"
#include "veklib/utf8.h"
#include "veklib/vek_time.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {
namespace {

// Record files kept in the folder right after a write (the older ones plus the new one).
constexpr size_t kMaxRecordFiles = 10;
// The host's record-folder flag: 1 when writing (create the folder), 0 otherwise.
constexpr int kFolderForWrite = 1;
constexpr int kFolderForRead = 0;
// Pieces of a record file name, in order: prefix, pid, time, suffix, then the mark once reported,
// then the extension. Example: "VorlNetRecord_1234_20240131-09-05-07_win.log" becomes
// "VorlNetRecord_1234_20240131-09-05-07_win_telemetry.log". MakeFileName spells prefix, suffix and
// extension in its own format string, so a change here must be made there too, or IsRecordFileName
// no longer accepts new files.
constexpr std::string_view kNamePrefix = "VorlNetRecord_";
constexpr std::string_view kNameSuffix = "_win";
constexpr std::string_view kMark = "_telemetry";
constexpr std::string_view kExtension = ".log";
// The shortest stem that can carry the mark.
constexpr size_t kMinMarkedStem = 10;
// Length of a record time text ("2024-01-31-09:05:07:042").
constexpr size_t kRecordTimeLength = 23;
// JSON nesting accepted when reading a line back (a record line is one flat object).
constexpr int kJsonStackLimit = 8;

// Hashes record keys given as views, so a look-up makes no copy of the key.
struct KeyHash {
  using is_transparent = void;
  // Stored keys are std::string and look-ups are views; the standard guarantees that both hash
  // alike for the same characters, which the transparent look-up depends on.
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The table, its lock and the process-wide texts.
struct RecordState {
  // Guards everything below. It is also held through the file work of WriteRecordFile and
  // LoadNewestUnreportedRecords, so a setter on another thread waits for the disk meanwhile.
  std::mutex lock;
  // A slot is free when in_use is false. Emptying one means assigning a default record, which
  // clears its id as well.
  std::array<RequestInfoRecord, NetEventRecord::kSlots> slots;
  // Where each key was put. Every key a slot holds is here; an entry whose slot was emptied or
  // taken since is stale and found out by comparing the slot's key.
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index;
  // This text and the next are kept only to be handed back by the getters and ReadRecordFile; they
  // are not written into record lines.
  std::string local_ip;
  std::string pac_url;
  // Stays "unknown" until UpdateModuleBaseAddr runs. It is put into a line when the line is
  // written, not when the request is recorded.
  std::string module_base = "unknown";
};

RecordState& State() {
  // Never destroyed: a worker may record while the process exits.
  static RecordState* state = new RecordState();
  return *state;
}

int64_t NowMs() { return Vek::Time::Now().InMillisecondsSinceUnixEpoch(); }

// A request id this thread recorded lately, its record key and the slot that holds its record
// (plain arrays: usable while the thread's objects are destroyed).
struct KeptKey {
  wchar_t id[RequestInfoRecord::kRequestIdMax];
  // Zero marks an entry that was never filled. IdText skips those and never stores an empty id, so
  // the zeroed initial state matches nothing.
  size_t id_size;
  char key[RequestInfoRecord::kRequestIdMax];
  size_t key_size;
  size_t slot;  // a guess, checked before use; kSlots for none
};
// A request's steps are recorded a few at a time, a finishing request's between those of the one
// its callback emits: each thread keeps its last few ids.
constexpr size_t kKeptKeys = 4;
struct KeptKeys {
  // Filled in turn through `next`: the fifth new id on a thread overwrites the first.
  KeptKey keys[kKeptKeys];
  size_t next;
};
// Zero-initialized and without a destructor, so there is nothing to construct or tear down when a
// thread starts or ends.
thread_local KeptKeys t_kept{};

// The record key of an id: a view of this thread's kept key (or of the caller's spare text), and
// where to keep the guess of its slot. Valid until the thread's next call.
struct RecordKey {
  std::string_view text;
  size_t* slot;
};

// Compares the raw wide id first, so a repeated id skips the UTF-8 conversion and the cleaning. On
// a miss the key is built in the caller's `spare` and then copied to the kept entry. Because the
// result may point into `spare` and `spareSlot`, both must outlive it.
RecordKey IdText(const Vek::CStringT<wchar_t>& id, std::string& spare, size_t& spareSlot) {
  const std::wstring_view view = id.view();
  for (KeptKey& kept : t_kept.keys) {
    if (kept.id_size != 0 && std::wstring_view(kept.id, kept.id_size) == view) {
      return RecordKey{std::string_view(kept.key, kept.key_size), &kept.slot};
    }
  }
  // Cut to the same limit the file line uses. Ids whose first kRequestIdMax bytes agree after
  // cleaning therefore share one record.
  spare = record_file::CleanText(Vek::WideToUtf8(view), RequestInfoRecord::kRequestIdMax);
  spareSlot = NetEventRecord::kSlots;
  // An id that does not fit the fixed arrays is not kept; its key lives in the caller's text and
  // its slot is looked up through the index every time.
  if (view.empty() || view.size() > std::size(t_kept.keys[0].id) || spare.size() > std::size(t_kept.keys[0].key)) {
    return RecordKey{spare, &spareSlot};
  }
  KeptKey& kept = t_kept.keys[t_kept.next];
  t_kept.next = (t_kept.next + 1) % kKeptKeys;
  std::copy(view.begin(), view.end(), kept.id);
  std::copy(spare.begin(), spare.end(), kept.key);
  kept.key_size = spare.size();
  kept.id_size = view.size();
  // The guess belonged to the id that was just overwritten. kSlots is out of range, so FindSlot
  // goes to the index.
  kept.slot = NetEventRecord::kSlots;
  return RecordKey{std::string_view(kept.key, kept.key_size), &kept.slot};
}

// These words are the file format: StatusFromText compares against them when a line is read back.
// Changing one makes the status in files already on disk read as 0.
const char* StatusText(int32_t status) {
  switch (status) {
    case kRecordStatusCreated:
      return "created";
    case kRecordStatusEmited:
      return "emited";
    case kRecordStatusHandleSwitch:
      return "handle switch";
    case kRecordStatusCallbackReturn:
      return "call back return";
    case kRecordStatusPending:
      return "pending";
    case kRecordStatusCanceling:
      return "canceling";
    default:
      return "unknown";
  }
}

// Also written to files and matched again by TypeFromText, so the words must stay distinct and
// unchanged.
const char* TypeText(int32_t type) {
  switch (type) {
    case kRecordTypeEmitter:
      return "emitter";
    case kRecordTypeBaseRequest:
      return "base request";
    case kRecordTypeTraditional:
      return "traditional";
    default:
      return "unknown";
  }
}

int32_t StatusFromText(const std::string& text) {
  // Tries the values from created to canceling, so a new status has to lie inside that range and
  // have a text in StatusText to survive a round trip through a file. A text without a match gives
  // 0.
  for (int32_t status = kRecordStatusCreated; status <= kRecordStatusCanceling; ++status) {
    if (text == StatusText(status)) return status;
  }
  return 0;
}

int32_t TypeFromText(const std::string& text) {
  for (int32_t type = kRecordTypeEmitter; type <= kRecordTypeTraditional; ++type) {
    if (text == TypeText(type)) return type;
  }
  return 0;
}

// The slot of `key` (already cleaned), or null; its guessed slot is tried first and updated.
// Reset slots have empty ids and an empty id is never searched.
RequestInfoRecord* FindSlot(RecordState& state, const RecordKey& key) {
  // The guess may be out of date, since another thread can have emptied or reused the slot. It
  // counts only if it is in range and the slot still holds this key.
  if (*key.slot < state.slots.size() && state.slots[*key.slot].request_id == key.text) {
    return &state.slots[*key.slot];
  }
  // Keys reach slots only through InsertSlot, which indexes them: a key the index does not place
  // in a slot holding it is in none.
  const auto found = state.index.find(key.text);
  if (found == state.index.end()) return nullptr;
  // Writing or dropping a record empties its slot but leaves the index entry. Such an entry is
  // removed here, at the next look-up of its id.
  if (state.slots[found->second].request_id != key.text) {
    state.index.erase(found);
    return nullptr;
  }
  *key.slot = found->second;
  return &state.slots[found->second];
}

// Takes the first free slot, or else the one whose record was created earliest; the record it held
// is discarded without being written. The caller holds the lock and has found that the key is in
// no slot, otherwise one id would occupy two.
RequestInfoRecord& InsertSlot(RecordState& state, const RecordKey& key) {
  RequestInfoRecord* target = nullptr;
  for (RequestInfoRecord& slot : state.slots) {
    if (!slot.in_use) {
      target = &slot;
      break;
    }
  }
  if (target == nullptr) {
    target = &state.slots[0];
    for (RequestInfoRecord& slot : state.slots) {
      // record_time is set once at creation, so updates do not protect a long-running request from
      // being replaced. On equal times the lower slot wins.
      if (slot.record_time < target->record_time) target = &slot;
    }
  }
  const size_t place = static_cast<size_t>(target - state.slots.data());
  // Must come before the slot is overwritten, because the old id is read from it.
  if (!target->request_id.empty()) state.index.erase(target->request_id);
  // Entries of slots emptied elsewhere are dropped when they outnumber the slots.
  if (state.index.size() >= 2 * state.slots.size()) {
    // Rebuilt from the ids the slots hold. Without this, ids that were written or dropped and
    // never looked up again would pile up for as long as the process runs.
    state.index.clear();
    for (size_t i = 0; i < state.slots.size(); ++i) {
      if (!state.slots[i].request_id.empty()) state.index.emplace(state.slots[i].request_id, i);
    }
  }
  *target = RequestInfoRecord();
  target->in_use = true;
  target->record_time = NowMs();
  target->request_id = key.text;
  state.index.insert_or_assign(target->request_id, place);
  *key.slot = place;
  return *target;
}

// Runs `update` on the id's slot, creating it first when needed.
template <typename Update>
void UpdateRecord(const Vek::CStringT<wchar_t>& id, Update update) {
  // A record without an id could never be found again, so the call is ignored; the same goes for
  // an id that is empty after cleaning.
  if (id.IsEmpty()) return;
  std::string spare;
  size_t spareSlot = 0;
  // Done before the lock is taken, so the text conversion does not hold up other threads.
  const RecordKey key = IdText(id, spare, spareSlot);
  if (key.text.empty()) return;
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  RequestInfoRecord* slot = FindSlot(state, key);
  // Any setter creates a missing record. One that arrives after the record was dropped or written
  // therefore starts a new record holding just that field. `update` runs under the lock and must
  // not call the recorder.
  update(slot != nullptr ? *slot : InsertSlot(state, key));
}

// The recording face: process-wide, holds nothing of its own.
class RecordingFaceImpl final : public IRequestInfoRecordingAPI {
 public:
  void SetEmitTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.emit_time = epochMs; });
  }
  void SetCompleteTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.complete_time = epochMs; });
  }
  void SetCallbackReturnTime(const Vek::CStringT<wchar_t>& id, int64_t epochMs) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.callback_return_time = epochMs; });
  }
  void SetUrl(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url) override {
    // An empty URL leaves an earlier one in place. Without the URL service, however, an empty text
    // is stored, so the unmasked URL never enters the table.
    if (url.IsEmpty()) return;
    Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
    // Masked outside the lock: the URL service is not the recorder's.
    const std::string masked =
        utils != nullptr ? record_file::CleanText(utils->MaskUrlForLog(url.view()), RequestInfoRecord::kUrlMax)
                         : std::string();
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.url = masked; });
  }
  void SetRequestStatus(const Vek::CStringT<wchar_t>& id, int32_t status) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.request_status = status; });
  }
  void SetRequestType(const Vek::CStringT<wchar_t>& id, int32_t type) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.request_type = type; });
  }
  void SetHttpCode(const Vek::CStringT<wchar_t>& id, int32_t code) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.http_code = code; });
  }
  void SetCurlError(const Vek::CStringT<wchar_t>& id, int32_t code) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.curl_error = code; });
  }
  void SetVorlError(const Vek::CStringT<wchar_t>& id, int32_t code) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.vorl_error = code; });
  }
  void SetPendingReason(const Vek::CStringT<wchar_t>& id, int32_t reason) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.pending_reason = reason; });
  }
  // A WebSocket record is passed over by WriteRecordFile, so it keeps its slot until it is
  // dropped, replaced by a newer record or cleared with the whole table.
  void SetIsWebsocket(const Vek::CStringT<wchar_t>& id, bool webSocket) override {
    UpdateRecord(id, [&](RequestInfoRecord& r) { r.is_websocket = webSocket; });
  }
  void SetLocalIp(const Vek::CStringT<wchar_t>& ip) override {
    std::string text = Vek::WideToUtf8(ip.view());
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    state.local_ip = std::move(text);
  }
  void SetPacUrl(const Vek::CStringT<char>& pacUrl) override {
    std::string text(pacUrl.view());
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    state.pac_url = std::move(text);
  }
  // Clears the records but not the local IP, the PAC URL or the module base. Slot guesses kept by
  // threads need no clearing, because FindSlot compares the id before using them.
  void ResetAllRecords() override {
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    state.slots.fill(RequestInfoRecord());
    state.index.clear();
  }
  void DropRecord(const Vek::CStringT<wchar_t>& id) override {
    if (id.IsEmpty()) return;
    std::string spare;
    size_t spareSlot = 0;
    const RecordKey key = IdText(id, spare, spareSlot);
    if (key.text.empty()) return;
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    // A look-up only: dropping an unknown id creates nothing. The index entry stays behind until
    // FindSlot or a rebuild in InsertSlot removes it.
    if (RequestInfoRecord* slot = FindSlot(state, key)) *slot = RequestInfoRecord();
  }
};

std::string JoinPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// Creation time in seconds: the birth time where the file system keeps one, else the last write.
int64_t CreationTime(const std::string& path) {
  struct statx info {};
  // A file that cannot be examined gets 0 and so sorts as the oldest: the first to be pruned and
  // the last to be picked as newest.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) return 0;
  // The call can succeed without a birth time; the returned mask tells whether the field was
  // really filled.
  if ((info.stx_mask & STATX_BTIME) != 0) return info.stx_btime.tv_sec;
  return info.stx_mtime.tv_sec;
}

// The regular files of the record form in `folder`; only unreported ones when asked.
std::vector<RecordFileEntry> ListRecordFiles(const std::string& folder, bool unreportedOnly) {
  std::vector<RecordFileEntry> files;
  if (folder.empty()) return files;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return files;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    bool marked = false;
    // Files with other names are invisible to listing, reporting and pruning alike, so nothing
    // else in the folder gets deleted.
    if (!record_file::IsRecordFileName(name, &marked)) continue;
    if (unreportedOnly && marked) continue;
    const std::string path = JoinPath(folder, name);
    struct stat info {};
    // lstat does not follow links, so a symbolic link with a matching name is left out too.
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    RecordFileEntry file;
    file.full_path = Vek::Utf8ToWide(path);
    file.file_name = Vek::Utf8ToWide(name);
    file.creation_time = CreationTime(path);
    files.push_back(std::move(file));
  }
  return files;
}

// Oldest first; equal creation times by name (the name carries the writing time).
bool OlderFile(const RecordFileEntry& a, const RecordFileEntry& b) {
  // Times are whole seconds, so ties are possible; the name then gives sort and max_element a
  // definite order.
  if (a.creation_time != b.creation_time) return a.creation_time < b.creation_time;
  return a.file_name.view() < b.file_name.view();
}

std::string Utf8(const Vek::CStringT<wchar_t>& text) { return Vek::WideToUtf8(text.view()); }

// Moves a file to its marked name, never over an existing file.
bool MarkReported(const std::string& fullPath) {
  // The folder part keeps its slash, so the target name can be appended directly; a bare name
  // gives an empty folder part.
  const size_t slash = fullPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : fullPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
  if (record_file::IsMarkedName(name)) return true;
  const std::string target = folder + record_file::MarkedName(name);
  if (renameat2(AT_FDCWD, fullPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the flag or the call is not supported. Any other, such as an
  // existing target, is final and leaves the file under its old name.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link fails on an existing target as well.
  if (link(fullPath.c_str(), target.c_str()) != 0) return false;
  // If removing the old name fails, the file exists under both names and the answer is false.
  return unlink(fullPath.c_str()) == 0;
}

// Reads a record file of the folder, bounded; false when it cannot be opened or is no regular file.
bool ReadBounded(const std::string& path, std::string& content) {
  // O_NONBLOCK keeps the open from waiting when the name belongs to a pipe. The type is then
  // checked on the descriptor, so the check concerns the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return false;
  }
  content.clear();
  char buffer[16384];
  while (content.size() < record_file::kMaxReadBytes) {
    // Never asks for more than is left up to the bound, so `content` cannot exceed kMaxReadBytes.
    const size_t want = std::min(sizeof(buffer), record_file::kMaxReadBytes - content.size());
    const ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was read up to then is kept and the
    // result is still true.
    if (got <= 0) break;
    content.append(buffer, static_cast<size_t>(got));
  }
  if (content.size() >= record_file::kMaxReadBytes) {
    WLOG(ambit::kLogWarning, "NerReadCap1", << "record file " << path << " is larger than the read bound; the rest is left");
    // The last line may have been cut in the middle, so everything after the last newline is
    // discarded. With no newline at all nothing remains. A file exactly as long as the bound comes
    // here too and loses nothing if it ends in a newline.
    const size_t last = content.rfind('\n');
    content.resize(last == std::string::npos ? 0 : last + 1);
  }
  close(fd);
  return true;
}

// write may take only part of the data, so the rest is offered again. On false, the file may
// already hold the beginning of `data`.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Opens the file of this second: created 0600, or, when a write of the same second made it, appended
// to. Never follows a link and never writes to anything but a regular file.
int OpenRecordFile(const std::string& path, bool& created, size_t& size) {
  created = false;
  size = 0;
  // O_EXCL makes the open fail when the name exists, so `created` is true only for a file made by
  // this call; WriteRecordFile relies on that before it removes an empty one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    created = true;
    return fd;
  }
  if (errno != EEXIST) return -1;
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info {};
  // An existing file must be a regular one owned by the effective user before anything is appended
  // to it.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    close(fd);
    // The caller logs errno, which neither a successful fstat nor close would have set to a
    // fitting value.
    errno = EPERM;
    return -1;
  }
  // Lets the caller count the earlier content towards kMaxFileBytes.
  size = static_cast<size_t>(info.st_size);
  return fd;
}

std::string CurlVersionText() {
  const char* version = curl_version();
  // Building a std::string from a null pointer is undefined, hence the empty text.
  return version != nullptr ? version : "";
}

// Marks the newest unreported file and reads its records, under the lock.
std::vector<RequestInfoRecord> LoadNewestUnreportedRecords() {
  std::vector<RequestInfoRecord> records;
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  const std::string folder(Vek::GetRecordFullPath(kFolderForRead).view());
  std::vector<RecordFileEntry> files = ListRecordFiles(folder, true);
  if (files.empty()) return records;
  const auto newest = std::max_element(files.begin(), files.end(), OlderFile);
  const std::string path = Utf8(newest->full_path);
  // Marked before it is read, so a file is not reported twice if the process ends during reading
  // or reporting. The price is that a file that then fails to read is not tried again.
  if (!MarkReported(path)) {
    WLOG(ambit::kLogWarning, "NerMarkFail", << "record file " << path << " could not be marked: " << std::strerror(errno));
    return records;
  }
  // The file has just been renamed, so the path taken from the listing no longer exists.
  const std::string marked = JoinPath(folder, record_file::MarkedName(Utf8(newest->file_name)));
  std::string content;
  if (!ReadBounded(marked, content)) return records;
  for (std::string_view line : record_file::SplitLines(content)) {
    RequestInfoRecord record;
    // A line that does not parse is skipped; the remaining lines still count.
    if (record_file::ParseLine(line, record)) records.push_back(std::move(record));
  }
  return records;
}

// Exists only for its address, which lies in the module that contains this code and lets dladdr
// find where that module is loaded.
void ModuleAnchor() {}

}  // namespace

IRequestInfoRecordingAPI* NetEventRecord::RecordingFace() {
  // Created on first use and never destroyed, like the state behind it, so the pointer stays valid
  // until the process ends. The caller does not own it.
  static RecordingFaceImpl* face = new RecordingFaceImpl();
  return face;
}

void NetEventRecord::UpdateModuleBaseAddr() {
  std::string text = "unknown";
  Dl_info info{};
  // dladdr answers 0 on failure, in which case the text falls back to "unknown". Otherwise it is
  // "0x" and 16 hex digits, 18 characters, well within the buffer.
  if (dladdr(reinterpret_cast<const void*>(&ModuleAnchor), &info) != 0 && info.dli_fbase != nullptr) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "0x%016" PRIx64,
                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
    text = buffer;
  }
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  state.module_base = std::move(text);
}

// Prunes first, then writes each used non-WebSocket slot as one line. Records that are not
// written, for lack of a folder, of room or after an error, stay in the table for a later call.
void NetEventRecord::WriteRecordFile() {
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  const std::string folder(Vek::GetRecordFullPath(kFolderForWrite).view());
  if (folder.empty()) {
    WLOG(ambit::kLogWarning, "NerNoFolder", << "no record folder; records stay in memory");
    return;
  }
  std::vector<RecordFileEntry> files = ListRecordFiles(folder, false);
  if (files.size() >= kMaxRecordFiles) {
    std::sort(files.begin(), files.end(), OlderFile);
    // Leaves nine files so that the new one makes ten. With 12 files, i runs through 0, 1 and 2 (2
    // + 9 < 12) and the three oldest go. Files not yet reported are pruned like the others.
    for (size_t i = 0; i + (kMaxRecordFiles - 1) < files.size(); ++i) {
      const std::string path = Utf8(files[i].full_path);
      WLOG(ambit::kLogInfo, "NerDelete01", << "Deleting file: " << path);
      if (unlink(path.c_str()) != 0) {
        WLOG(ambit::kLogWarning, "NerDelete02", << "could not delete " << path << ": " << std::strerror(errno));
      }
    }
  }
  // The name is exact to the second, so two writes of this process within one second share a file;
  // the second one appends.
  const std::string path = JoinPath(folder, record_file::MakeFileName(getpid(), NowMs()));
  bool created = false;
  size_t size = 0;
  const int fd = OpenRecordFile(path, created, size);
  if (fd < 0) {
    WLOG(ambit::kLogError, "NerOpenFail", << "Error opening file: " << std::strerror(errno));
    return;
  }
  size_t written = 0;
  size_t left = 0;
  for (RequestInfoRecord& slot : state.slots) {
    if (!slot.in_use || slot.is_websocket) continue;
    const std::string line = record_file::FormatLine(slot, state.module_base) + "\r\n";
    // Once one record does not fit, all later ones are held back too, even shorter ones. `size`
    // starts from the existing content when the file is appended to.
    if (left != 0 || size + line.size() > record_file::kMaxFileBytes) {
      ++left;  // stays in the table for the next write
      continue;
    }
    if (!WriteAll(fd, line)) {
      WLOG(ambit::kLogError, "NerWriteFai", << "writing " << path << " failed: " << std::strerror(errno));
      // The slot is emptied only after its line is written, so this record and those after it
      // remain in the table.
      break;
    }
    size += line.size();
    ++written;
    slot = RequestInfoRecord();
  }
  close(fd);
  if (left != 0) {
    WLOG(ambit::kLogWarning, "NerFileFull", << left << " records did not fit in " << path << "; kept for the next write");
  }
  // An empty file would count towards the file limit and could be picked as the newest unreported
  // one. A file that existed before is kept.
  if (written == 0 && created) unlink(path.c_str());
}

void NetEventRecord::GetRecordFileList(std::vector<std::string>& names) {
  // Brings the records still in memory into the listed files. It must run before the lock is taken
  // below, as it takes the same non-recursive lock itself.
  WriteRecordFile();
  std::vector<RecordFileEntry> files;
  {
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    files = ListRecordFiles(std::string(Vek::GetRecordFullPath(kFolderForRead).view()), false);
  }
  names.reserve(names.size() + files.size());
  // Names are added after those already in `names`, in the order the directory gives them, not by
  // age.
  for (const RecordFileEntry& file : files) names.push_back(Utf8(file.file_name));
}

void NetEventRecord::ReadRecordFile(const std::string& name, NetRecordFileInfo& info) {
  info.curl_version = CurlVersionText();
  std::string folder;
  {
    RecordState& state = State();
    std::lock_guard guard(state.lock);
    // Filled in before the name is checked, so the caller gets these texts even when the name is
    // refused or the file cannot be read. `info.entries` is then left as it was.
    info.pac_url = state.pac_url;
    info.local_ip = state.local_ip;
  }
  // The name is joined to the record folder, so it has to be a bare file name in the form
  // MakeFileName produces.
  if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos ||
      !record_file::IsRecordFileName(name)) {
    WLOG(ambit::kLogWarning, "NerBadName1", << "refused to read a record file named '" << record_file::CleanText(name, 256) << "'");
    return;
  }
  folder = std::string(Vek::GetRecordFullPath(kFolderForRead).view());
  if (folder.empty()) return;
  std::string content;
  if (!ReadBounded(JoinPath(folder, name), content)) return;
  std::vector<NetRecordEntry> entries;
  for (std::string_view line : record_file::SplitLines(content)) {
    NetRecordEntry entry;
    if (record_file::ParseEntry(line, entry)) entries.push_back(std::move(entry));
  }
  info.entries = std::move(entries);
}

void NetEventRecord::ReportUnfinishedRecords() {
  // The lock is released again when this returns, so the reporter is called without it.
  const std::vector<RequestInfoRecord> records = LoadNewestUnreportedRecords();
  WebRequestTelemetryReporter& reporter = WebRequestTelemetryReporter::GetInstance();
  for (const RequestInfoRecord& record : records) {
    // Only requests last seen in the handle switch state are reported. The others are not looked
    // at again, because their file is already marked.
    if (record.is_websocket || record.request_status != kRecordStatusHandleSwitch) continue;
    reporter.ReportUnfinishedRequest(record.url, record.http_code, record.curl_error, record.vorl_error,
                                     record.module_base_addr);
  }
}

// Gives a copy made under the lock, so later updates do not show in it. `out` is untouched when
// the answer is false.
bool NetEventRecord::Find(const Vek::CStringT<wchar_t>& id, RequestInfoRecord& out) {
  std::string spare;
  size_t spareSlot = 0;
  const RecordKey key = IdText(id, spare, spareSlot);
  if (key.text.empty()) return false;
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  const RequestInfoRecord* slot = FindSlot(state, key);
  if (slot == nullptr) return false;
  out = *slot;
  return true;
}

size_t NetEventRecord::InUseCount() {
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  // Counts WebSocket records too, although they are never written to a file.
  return static_cast<size_t>(
      std::count_if(state.slots.begin(), state.slots.end(), [](const RequestInfoRecord& r) { return r.in_use; }));
}

std::string NetEventRecord::PacUrl() {
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  return state.pac_url;
}

std::string NetEventRecord::LocalIp() {
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  return state.local_ip;
}

std::string NetEventRecord::ModuleBase() {
  RecordState& state = State();
  std::lock_guard guard(state.lock);
  return state.module_base;
}

namespace record_file {
namespace {

bool AllDigits(std::string_view text) {
  // Empty text is not a number. Only ASCII digits pass, whatever the locale.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that passed AllDigits and does not check for overflow; ParseRecordTime passes at
// most four digits.
int Number(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Escaping line breaks keeps a record on a single line, which SplitLines depends on. Bytes from
// 0x80 up are copied unchanged, so the text must already be valid UTF-8; FormatLine runs CleanText
// first.
void AppendEscaped(std::string& out, std::string_view text) {
  out += '"';
  // Taken as unsigned: with a signed char, bytes from 0x80 up would be negative and fall into the
  // control character case below.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Length of the valid UTF-8 sequence at `text[i]`, 0 when it is not one.
size_t SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t low = 0;
  // C0 and C1 could only begin overlong forms and are left out. `low` is the smallest code that
  // needs this many bytes, used below to reject overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    low = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  uint32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 yields 0, below 0x800), codes past the end of Unicode and the
  // surrogate range.
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::unique_ptr<Json::CharReader> StrictReader() {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Set after strictMode, which writes a nesting limit of its own.
  builder["stackLimit"] = kJsonStackLimit;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool ParseObject(std::string_view line, Json::Value& value) {
  static const std::unique_ptr<Json::CharReader> reader = StrictReader();
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(line.data(), line.data() + line.size(), &value, &errors);
  } catch (const std::exception&) {  // jsoncpp throws when its nesting limit is passed
    parsed = false;
  }
  // Valid JSON may also be an array, and the field readers call find, which needs an object.
  return parsed && value.isObject();
}

std::string StringField(const Json::Value& object, const char* key, size_t maxBytes) {
  // The length is passed explicitly because find takes a begin and an end pointer. A missing field
  // or one of another type yields an empty text.
  const Json::Value* found = object.find(key, key + std::strlen(key));
  if (found == nullptr || !found->isString()) return std::string();
  return CleanText(found->asString(), maxBytes);
}

void IntField(const Json::Value& object, const char* key, int32_t& out) {
  const Json::Value* found = object.find(key, key + std::strlen(key));
  // A missing field, another type or a number outside the int range leaves `out` at the value the
  // caller gave it.
  if (found != nullptr && found->isInt()) out = found->asInt();
}

void TimeField(const Json::Value& object, const char* key, int64_t& out) {
  const Json::Value* found = object.find(key, key + std::strlen(key));
  if (found != nullptr && found->isString()) out = ParseRecordTime(found->asString());
}

}  // namespace

// Looks at the part before the last dot, or at the whole name when there is none.
bool IsMarkedName(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  return stem.size() >= kMinMarkedStem && stem.ends_with(kMark);
}

// Applying it twice changes nothing. The mark goes before the extension, so "a.log" becomes
// "a_telemetry.log".
std::string MarkedName(std::string_view name) {
  if (IsMarkedName(name)) return std::string(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + std::string(kMark);
  return std::string(name.substr(0, dot)) + std::string(kMark) + std::string(name.substr(dot));
}

bool IsRecordFileName(std::string_view name, bool* marked) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kExtension)) return false;
  // The lengths cannot wrap below zero: the prefix contains no dot, so prefix and extension never
  // overlap in a name that passed the check above.
  std::string_view rest = name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kExtension.size());
  const bool has_mark = rest.ends_with(kMark);
  // The mark stands after the suffix, so it has to come off first.
  if (has_mark) rest.remove_suffix(kMark.size());
  if (!rest.ends_with(kNameSuffix)) return false;
  rest.remove_suffix(kNameSuffix.size());
  // <pid>_YYYYMMDD-HH-MM-SS
  constexpr size_t kTimeLength = 17;
  // At least one pid digit and the underscore must precede the time. For "1234_20240131-09-05-07",
  // 22 characters, the underscore is expected at 22 - 17 - 1 = 4.
  if (rest.size() < kTimeLength + 2 || rest[rest.size() - kTimeLength - 1] != '_') return false;
  const std::string_view pid = rest.substr(0, rest.size() - kTimeLength - 1);
  const std::string_view time = rest.substr(rest.size() - kTimeLength);
  if (!AllDigits(pid) || pid.size() > 10) return false;
  // Checks digits and separators only, not ranges: a month of 13 is accepted.
  if (!AllDigits(time.substr(0, 8)) || time[8] != '-' || !AllDigits(time.substr(9, 2)) || time[11] != '-' ||
      !AllDigits(time.substr(12, 2)) || time[14] != '-' || !AllDigits(time.substr(15, 2))) {
    return false;
  }
  // Written only on success, so a caller must not read it after a false answer.
  if (marked != nullptr) *marked = has_mark;
  return true;
}

std::string MakeFileName(int64_t pid, int64_t epochMs) {
  // Rounds down for times before 1970 as well: -1 ms gives (-1 - 999) / 1000 = -1, where plain
  // division would give 0.
  const time_t seconds = static_cast<time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[96];
  std::snprintf(buffer, sizeof(buffer), "VorlNetRecord_%" PRId64 "_%04d%02d%02d-%02d-%02d-%02d_win.log", pid,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buffer;
}

std::string FormatRecordTime(int64_t epochMs) {
  // Zero stands for a time that was never set, and ParseRecordTime turns "0" back into 0.
  if (epochMs == 0) return "0";
  const int64_t floor_seconds = epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
  const time_t seconds = static_cast<time_t>(floor_seconds);
  // Subtracting the rounded-down second keeps this between 0 and 999: for -1 ms it is -1 + 1000 =
  // 999.
  const int ms = static_cast<int>(epochMs - floor_seconds * 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d-%02d:%02d:%02d:%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  return buffer;
}

// Reads fixed positions, the hour for instance at 11 and the milliseconds at 20. Separators are
// not compared and text after the 23rd character is ignored. Text that is too short or has a
// non-digit in a number gives 0, the same as a time never set.
int64_t ParseRecordTime(std::string_view text) {
  if (text.size() < kRecordTimeLength || text == "0") return 0;
  const std::string_view year = text.substr(0, 4);
  const std::string_view month = text.substr(5, 2);
  const std::string_view day = text.substr(8, 2);
  const std::string_view hour = text.substr(11, 2);
  const std::string_view minute = text.substr(14, 2);
  const std::string_view second = text.substr(17, 2);
  const std::string_view millis = text.substr(20, 3);
  for (std::string_view part : {year, month, day, hour, minute, second, millis}) {
    if (!AllDigits(part)) return 0;
  }
  std::tm local{};
  local.tm_year = Number(year) - 1900;
  local.tm_mon = Number(month) - 1;
  local.tm_mday = Number(day);
  local.tm_hour = Number(hour);
  local.tm_min = Number(minute);
  local.tm_sec = Number(second);
  // Lets mktime decide whether daylight saving applied. The text is local time, so reading it
  // under another time zone gives a different moment.
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  // mktime reports failure as -1, so the second just before 1970 also reads as 0.
  if (seconds == static_cast<time_t>(-1)) return 0;
  return static_cast<int64_t>(seconds) * 1000 + Number(millis);
}

// Returns valid UTF-8 of at most maxBytes bytes, never ending inside a character. With a limit of
// 2, "a" followed by a two-byte letter is cut to "a".
std::string CleanText(std::string_view text, size_t maxBytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Ids and masked URLs are ASCII: such a text is kept as it is, up to the limit.
  size_t i = 0;
  const size_t plainEnd = std::min(text.size(), maxBytes);
  while (i < plainEnd && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::string out(text.substr(0, i));
  // All plain, or the limit was reached; only otherwise is the slower loop below needed.
  if (i == text.size() || i == maxBytes) return out;
  out.reserve(std::min(text.size(), maxBytes));
  while (i < text.size()) {
    const size_t length = SequenceLength(text, i);
    const std::string_view piece = length != 0 ? text.substr(i, length) : kReplacement;
    if (out.size() + piece.size() > maxBytes) break;
    out.append(piece);
    // An invalid byte is replaced on its own and reading resumes at the next one: C3 28 becomes
    // the replacement character followed by "(".
    i += length != 0 ? length : 1;
  }
  return out;
}

// The field names must match those in ParseLine and ParseEntry. The module base comes from the
// argument; `record.module_base_addr` is not used here.
std::string FormatLine(const RequestInfoRecord& record, std::string_view moduleBase) {
  std::string line;
  line.reserve(512);
  const auto key = [&](const char* name) {
    // An empty line means this is the first field, which opens the object; later ones add a comma.
    line += line.empty() ? "{\"" : ",\"";
    line += name;
    line += "\":";
  };
  const auto text = [&](const char* name, std::string_view value, size_t maxBytes) {
    key(name);
    // The limit applies to the text before escaping, so the written field can be longer than
    // maxBytes.
    AppendEscaped(line, CleanText(value, maxBytes));
  };
  const auto number = [&](const char* name, int64_t value) {
    key(name);
    line += std::to_string(value);
  };
  text("emit_time", FormatRecordTime(record.emit_time), kRecordTimeLength);
  text("complete_time", FormatRecordTime(record.complete_time), kRecordTimeLength);
  text("callback_return_time", FormatRecordTime(record.callback_return_time), kRecordTimeLength);
  text("request_status", StatusText(record.request_status), 32);
  text("request_type", TypeText(record.request_type), 32);
  number("http_code", record.http_code);
  number("curl_err", record.curl_error);
  number("vorl_err", record.vorl_error);
  number("pending_reason", record.pending_reason);
  // Written as 1 or 0 rather than true or false, because the readers fetch it with IntField.
  number("is_websocket", record.is_websocket ? 1 : 0);
  text("record_time", FormatRecordTime(record.record_time), kRecordTimeLength);
  text("url", record.url, RequestInfoRecord::kUrlMax);
  text("request_id", record.request_id, RequestInfoRecord::kRequestIdMax);
  text("module_base_addr", moduleBase, RequestInfoRecord::kModuleBaseMax);
  line += '}';
  return line;
}

bool ParseLine(std::string_view line, RequestInfoRecord& record) {
  Json::Value object;
  // request_id must be present but may have any type; one that is not a string reads as empty.
  // When the answer is false, `record` is unchanged.
  if (!ParseObject(line, object) || !object.isMember("request_id")) return false;
  record = RequestInfoRecord();
  TimeField(object, "emit_time", record.emit_time);
  TimeField(object, "complete_time", record.complete_time);
  TimeField(object, "callback_return_time", record.callback_return_time);
  TimeField(object, "record_time", record.record_time);
  const Json::Value* status = object.find("request_status", "request_status" + std::strlen("request_status"));
  if (status != nullptr && status->isString()) record.request_status = StatusFromText(status->asString());
  const Json::Value* type = object.find("request_type", "request_type" + std::strlen("request_type"));
  if (type != nullptr && type->isString()) record.request_type = TypeFromText(type->asString());
  IntField(object, "http_code", record.http_code);
  IntField(object, "curl_err", record.curl_error);
  IntField(object, "vorl_err", record.vorl_error);
  IntField(object, "pending_reason", record.pending_reason);
  int32_t websocket = 0;
  IntField(object, "is_websocket", websocket);
  // Only the value 1 counts; a missing field or any other number means no WebSocket.
  record.is_websocket = websocket == 1;
  record.url = StringField(object, "url", RequestInfoRecord::kUrlMax);
  record.request_id = StringField(object, "request_id", RequestInfoRecord::kRequestIdMax);
  record.module_base_addr = StringField(object, "module_base_addr", RequestInfoRecord::kModuleBaseMax);
  record.in_use = true;
  return true;
}

// Takes just the three texts shown to the caller of ReadRecordFile and, unlike ParseLine, does not
// ask for a request_id. WebSocket lines are refused, and the texts are passed on without cleaning
// or a length limit of their own.
bool ParseEntry(std::string_view line, NetRecordEntry& entry) {
  Json::Value object;
  if (!ParseObject(line, object)) return false;
  int32_t websocket = 0;
  IntField(object, "is_websocket", websocket);
  if (websocket == 1) return false;
  entry = NetRecordEntry();
  for (auto [key, out] : {std::pair<const char*, std::string*>{"url", &entry.url},
                          {"request_status", &entry.request_status},
                          {"request_type", &entry.request_type}}) {
    const Json::Value* found = object.find(key, key + std::strlen(key));
    if (found != nullptr && found->isString()) *out = found->asString();
  }
  return true;
}

// The results are views into `content`, which must outlive them. "a\r\n\nb" gives "a" and "b": the
// carriage return is removed, the empty line dropped and the last line needs no newline.
std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line above kMaxLineBytes is dropped whole, since a shortened one would not be valid JSON.
    if (!line.empty() && line.size() <= kMaxLineBytes) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace record_file
}  // namespace wNet
