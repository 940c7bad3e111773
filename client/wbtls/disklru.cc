/*
 * Stores each entry as a file and uses the file's modification time as its place in the eviction
 * order, so no index is kept in memory. Get, Put and Size take the global mutex and then call the
 * private helpers, which do no locking of their own and must run with it held. Put finishes by
 * listing the directory again and trimming it, so the count reflects what is on disk, including
 * entries of other processes.
 */
#include "wbtls/disklru.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "wbtls/io/file_io.h"
#include "wbtls/logging.h"

namespace wbtls {
namespace {

// Guards every operation of every cache instance; built at load time.
std::mutex g_disklru_mutex;

// Longest key accepted; keeps entry names well inside file-system name limits.
constexpr size_t kMaxKeyLength = 200;

std::string SystemText(const std::error_code& ec) { return ec.message(); }

}  // namespace

// The directory text is read as UTF-8; nothing is checked or created here, so a missing directory
// shows up as an error from the first operation.
DiskLRU::DiskLRU(const std::string& dir, std::string name, int32_t max_entries)
    : dir_(std::filesystem::u8path(dir)), name_(std::move(name)), max_entries_(max_entries) {}

bool DiskLRU::IsValidKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLength || key == "." || key == "..") return false;
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, pass, whereas a signed char
  // would make them negative and fail the control-character test.
  for (unsigned char c : key) {
    if (c == '/' || c == '\\' || c == '\0' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ErrorOrResult<std::filesystem::path> DiskLRU::pathFor(const std::string& key) const {
  if (!IsValidKey(key)) return MakeError("invalid cache key");
  // With the name "certs" and the key "ab12" the file is "certs-ab12" inside the directory.
  return dir_ / (name_ + "-" + key);
}

ErrorOrResult<Bytes> DiskLRU::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_disklru_mutex);
  auto path = pathFor(key);
  if (path.IsError()) return path.GetError();
  auto data = io::ReadFile(path.Value().string());
  if (data.IsError()) return data.GetError();
  std::error_code ec;
  std::filesystem::last_write_time(path.Value(), std::filesystem::file_time_type::clock::now(), ec);
  // The bytes are already read, so a failed refresh is logged and the hit still returned; the
  // entry merely keeps its older place in the eviction order.
  if (ec) {
    WBTLS_LOG_ERROR_NO_CONFIG("Get: failed to update mtime: " + path.Value().string() + " ec: " + SystemText(ec));
  }
  return data;
}

Status DiskLRU::Put(const std::string& key, const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(g_disklru_mutex);
  auto path = pathFor(key);
  if (path.IsError()) return path.GetError();
  // Written aside under a name that is never an entry, then renamed over the entry in one step:
  // a reader in another process sees the old bytes or the new ones, never a part.
  static std::atomic<uint64_t> sequence{0};
  // The file sits in the same directory because a rename is atomic only within one file system.
  // The process id separates processes and the counter separates writes within one. The leading
  // dot keeps getAllFiles from matching it, so an unfinished write is neither counted nor evicted.
  std::filesystem::path temporary =
      dir_ / ("." + name_ + "-" + key + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence));
  auto written = io::WriteFile(temporary.string(), bytes);
  if (written.IsError()) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path.Value(), ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return MakeError("failed to write cache entry: " + path.Value().string() + " ec: " + SystemText(ec));
  }
  // Runs after the rename so that the new entry is counted. Its failures are only logged, because
  // the entry itself is already stored.
  evict();
  return OkStatus();
}

ErrorOrResult<size_t> DiskLRU::Size() {
  std::lock_guard<std::mutex> lock(g_disklru_mutex);
  auto files = getAllFiles();
  if (files.IsError()) return files.GetError();
  return files.Value().size();
}

ErrorOrResult<std::vector<DiskLRU::EntryFile>> DiskLRU::getAllFiles() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return MakeError("failed to read cache directory: " + SystemText(ec));
  std::vector<EntryFile> files;
  const std::string prefix = name_ + "-";
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up by the check after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A separate code per entry: a file that vanishes during the listing is skipped without ending
    // the whole scan.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    std::string file_name = it->path().filename().string();
    // The size test also rejects a file named just "<name>-", whose key would be empty.
    if (file_name.size() <= prefix.size() || file_name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!IsValidKey(file_name.substr(prefix.size()))) continue;
    auto mtime = it->last_write_time(entry_ec);
    // An entry whose time cannot be read counts as the oldest: it goes first.
    if (entry_ec) mtime = std::filesystem::file_time_type::min();
    files.push_back(EntryFile{it->path(), mtime});
  }
  if (ec) return MakeError("failed to read cache directory: " + SystemText(ec));
  return files;
}

void DiskLRU::evict() {
  auto listed = getAllFiles();
  if (listed.IsError()) {
    WBTLS_LOG_ERROR_NO_CONFIG("evict: failed to get all files: " + listed.GetError()->Message());
    return;
  }
  auto& files = listed.Value();
  size_t n = files.size();
  // With a limit of 10, nine entries are left alone, while the tenth triggers the removal of the
  // five oldest. An odd count rounds down: of 11 entries, five go.
  if (static_cast<int64_t>(n) < max_entries_) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const EntryFile& a, const EntryFile& b) { return a.mtime < b.mtime; });
  for (size_t i = 0; i < n / 2; ++i) {
    auto removed = io::RemoveFile(files[i].path.string());
    // One file that cannot be removed does not stop the rest from being evicted.
    if (removed.IsError()) WBTLS_LOG_ERROR_NO_CONFIG("evict: failed to remove in evict: " + files[i].path.string());
  }
}

}  // namespace wbtls
