// AddFileToZip and the temporary post archive.
#include "wNet/request/helpers/zip_packing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <minizip/zip.h>

#include <cstring>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"

namespace QV_webservice {
namespace {

// Packs files into a zip archive, either one opened by the caller or a temporary one that
// PostZipArchive owns. Build makes a private folder, creates the archive in it and runs each path
// through AddFileToZipEx, which streams the file in blocks. The result of that call tells whether
// an entry was begun: without one the file is just skipped, while a failure inside an entry ends
// the build and deletes the archive. Folder and archive live until Remove, which the destructor, a
// new Build and move assignment also call.
constexpr size_t kZipBlock = 4096;

// Owns one descriptor and closes it on each return path of AddFileToZipEx. Not copyable, since two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "/data/a.txt" gives "a.txt"; a path ending in "/" gives an empty text, which the callers reject.
std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file's last-write time as the zip directory keeps it (local time, years 1980 to 2107).
void FillZipTime(time_t mtime, tm_zip& out) {
  struct tm local;
  // Times that cannot be converted or lie before 1980 become 1980-01-01 00:00:00, the earliest the
  // format holds. Months count from 0 here, so the 11 in the upper bound below is December.
  if (::localtime_r(&mtime, &local) == nullptr || local.tm_year + 1900 < 1980) {
    out = tm_zip{0, 0, 0, 1, 0, 1980};
    return;
  }
  if (local.tm_year + 1900 > 2107) {
    out = tm_zip{59, 59, 23, 31, 11, 2107};
    return;
  }
  // tm_sec may be 60 for a leap second, so it is cut to 59.
  out.tm_sec = static_cast<uInt>(local.tm_sec > 59 ? 59 : local.tm_sec);
  out.tm_min = static_cast<uInt>(local.tm_min);
  out.tm_hour = static_cast<uInt>(local.tm_hour);
  out.tm_mday = static_cast<uInt>(local.tm_mday);
  out.tm_mon = static_cast<uInt>(local.tm_mon);
  // Only the year needs shifting: struct tm counts from 1900, so 124 becomes 2024. The month is
  // zero-based on both sides.
  out.tm_year = static_cast<uInt>(local.tm_year + 1900);
}

bool HasNonAscii(const std::string& text) {
  // The loop variable is unsigned because plain char may be signed, and UTF-8 bytes from 0x80 up
  // would then compare as negative.
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

// kNotOpened and kEntryFailed mean that no entry was begun, so the caller may go on with the same
// archive. kReadFailed and kWriteFailed mean that an entry was begun and may be incomplete.
ZipAddResult AddFileToZipEx(void* zip, const std::string& path, const std::string& folder) {
  if (zip == nullptr || path.empty()) return ZipAddResult::kNotOpened;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    WLOG(2, "Zp1cH6tRa3K", << "[AddFileToZip] cannot open a file to pack, errno " << errno);
    return ZipAddResult::kNotOpened;
  }
  struct stat st;
  // Checked on the open descriptor, not on the path, so the test concerns the very file that is
  // read below. It is needed because open() with O_RDONLY also succeeds on a directory.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WLOG(2, "Zp9wD4yMe7S", << "[AddFileToZip] not a regular file; left out");
    return ZipAddResult::kNotOpened;
  }

  std::string name = LastComponent(path);
  if (name.empty()) return ZipAddResult::kNotOpened;
  if (!folder.empty()) name = folder + "/" + name;

  zip_fileinfo info;
  std::memset(&info, 0, sizeof(info));
  FillZipTime(st.st_mtime, info.tmz_date);
  // Sizes from 4294967295 bytes up do not fit the classic 32-bit fields: a 5 GiB file (5368709120
  // bytes) gets 1, a 1 GiB file 0. It must be known before the entry is opened.
  const int zip64 = static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull ? 1 : 0;
  // Bit 11 of the general purpose flags: the entry name is UTF-8.
  const uLong flag_base = HasNonAscii(name) ? (1u << 11) : 0;

  // The negative window bits select raw deflate without a zlib header, as zip entries require. The
  // null password leaves the entry unencrypted.
  int rc = zipOpenNewFileInZip4_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                   Z_DEFAULT_STRATEGY, nullptr, 0, 0, flag_base, zip64);
  if (rc != ZIP_OK) {
    WLOG(2, "Zp5gV0nXb2P", << "[AddFileToZip] the archive refused a new entry, code " << rc);
    return ZipAddResult::kEntryFailed;
  }

  ZipAddResult result = ZipAddResult::kAdded;
  char buf[kZipBlock];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof(buf));
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      WLOG(1, "Zp7qL3sFj8W", << "[AddFileToZip] read error while packing, errno " << errno);
      result = ZipAddResult::kReadFailed;
      break;
    }
    if (n == 0) break;
    if (zipWriteInFileInZip(zip, buf, static_cast<unsigned>(n)) != ZIP_OK) {
      WLOG(1, "Zp2mT9hKc4N", << "[AddFileToZip] write into the archive failed");
      result = ZipAddResult::kWriteFailed;
      break;
    }
  }
  // The entry is closed after a read or write error too, so the archive has no open entry left. A
  // failure here is reported only when nothing failed before, which keeps the first cause.
  if (zipCloseFileInZip(zip) != ZIP_OK && result == ZipAddResult::kAdded) {
    WLOG(1, "Zp6bX1rQv5G", << "[AddFileToZip] closing the entry failed");
    result = ZipAddResult::kWriteFailed;
  }
  return result;
}

bool AddFileToZip(void* zip, const std::string& path, const std::string& folder) {
  return AddFileToZipEx(zip, path, folder) == ZipAddResult::kAdded;
}

PostZipArchive::~PostZipArchive() { Remove(); }

PostZipArchive::PostZipArchive(PostZipArchive&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      entries_(other.entries_),
      skipped_(other.skipped_) {
  // A moved-from string has unspecified content, so both are cleared explicitly. Otherwise the
  // destructor of `other` could delete the archive that now belongs to this object.
  other.folder_.clear();
  other.path_.clear();
}

PostZipArchive& PostZipArchive::operator=(PostZipArchive&& other) noexcept {
  // Without this test a self-move would delete the object's own archive in Remove.
  if (this != &other) {
    Remove();
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    entries_ = other.entries_;
    skipped_ = other.skipped_;
    other.folder_.clear();
    other.path_.clear();
  }
  return *this;
}

void PostZipArchive::Remove() {
  // An empty folder_ means nothing is owned, so Remove may be called repeatedly or on a moved-from
  // object.
  if (!folder_.empty()) {
    // Only the archive Build created lives in the private folder.
    if (!path_.empty()) ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  folder_.clear();
  path_.clear();
  entries_ = 0;
  skipped_ = 0;
}

// Members are filled step by step so that Remove can undo whatever exists at the point of failure;
// the counts are stored only on success.
PostZipArchive::Result PostZipArchive::Build(const std::vector<std::string>& paths) {
  // Runs before the checks, so even a call with an empty list discards the earlier archive.
  Remove();
  if (paths.empty()) return Result::kNoFiles;
  // The archive is named after the first file: "/data/a.txt" gives "a.txt.zip".
  const std::string name = LastComponent(paths.front());
  if (name.empty() || name == "." || name == "..") return Result::kNoFiles;

  std::string base = platform::settings::DataFolder("post_zip");
  if (base.empty()) return Result::kCannotCreate;
  std::string folder = base + "/zip.XXXXXX";
  // mkdtemp replaces the X characters in place, hence the writable data(), and creates the folder
  // for the owner only.
  if (::mkdtemp(folder.data()) == nullptr) {
    WLOG(1, "Zp4sY8kBn1D", << "[PostZipArchive] cannot create a private folder, errno " << errno);
    return Result::kCannotCreate;
  }
  // Recorded before the archive is created, so the Remove calls in the failure branches below
  // delete the folder as well.
  folder_ = folder;
  std::string path = folder + "/" + name + ".zip";

  // A new file of our own: O_EXCL refuses anything that is already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    WLOG(1, "Zp0eU5mWq9H", << "[PostZipArchive] cannot create the archive, errno " << errno);
    Remove();
    return Result::kCannotCreate;
  }
  ::close(fd);
  // Set only once the file is known to be our own; Remove would otherwise unlink a file that
  // O_EXCL had refused.
  path_ = path;

  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    WLOG(1, "Zp3aJ7xVd6C", << "[PostZipArchive] cannot open the archive for writing");
    Remove();
    return Result::kCannotCreate;
  }

  Result result = Result::kOk;
  size_t entries = 0, skipped = 0;
  for (const std::string& file : paths) {
    ZipAddResult added = AddFileToZipEx(zip, file, std::string());
    if (added == ZipAddResult::kAdded) {
      ++entries;
    } else if (added == ZipAddResult::kNotOpened || added == ZipAddResult::kEntryFailed) {
      ++skipped;  // no entry was made: the archive stays whole without it
    } else {
      result = added == ZipAddResult::kReadFailed ? Result::kReadFailed : Result::kWriteFailed;
      break;
    }
  }
  // zipClose stands first in the condition because it must run after a failed loop too: it writes
  // the directory and releases the handle. An earlier error keeps its own code.
  if (zipClose(zip, nullptr) != ZIP_OK && result == Result::kOk) result = Result::kWriteFailed;
  if (result != Result::kOk) {
    Remove();
    return result;
  }
  entries_ = entries;
  skipped_ = skipped;
  if (skipped > 0) {
    WLOG(2, "Zp8nF2cGt0V", << "[PostZipArchive] " << skipped << " of " << paths.size()
                           << " files could not be opened and were left out");
  }
  return Result::kOk;
}

}  // namespace QV_webservice
