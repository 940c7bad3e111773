/*
 * Wraps POSIX calls and std::filesystem in helpers that report failure through their return value.
 * The whole-file writers all go through WriteAll, and the descriptors opened here are
 * close-on-exec, so they do not pass to programs the process starts. WriteFileAtomically and
 * RemoveAbandonedTempFiles work as a pair: they share the temporary name pattern and a flock,
 * which the writer tries to hold until it closes the file and the cleaner must get before it
 * deletes.
 */
#include "veklib/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace Vek {

// The descriptor stays open and belongs to the caller. If write takes 4 of 10 bytes, the next
// round sends the remaining 6; empty data succeeds without a call.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// WriteFileAtomically's temporary files: "<path>" + kAtomicTempInfix + six characters of mkostemp.
constexpr const char* kAtomicTempInfix = ".tmp";
// Must equal the number of X characters in WriteFileAtomically's pattern, or the length test in
// RemoveAbandonedTempFiles matches none of its files.
constexpr size_t kAtomicTempRandomChars = 6;

bool WriteWithFlags(const FilePath& path, std::string_view data, mode_t mode, int flags) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, data);
  // The close comes first so that it also runs after a failed write. Its result counts because
  // some file systems report a delayed write error only there.
  return (::close(fd) == 0) && ok;
}

// A rename is recorded in the folder, so the folder needs its own fsync to survive a power loss.
// Failures are ignored, as the new file is already in place.
void SyncFolderOf(const FilePath& path) {
  const int fd = ::open(path.DirName().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// stat follows links, so a link whose target is missing counts as not existing, as does a path
// that may not be looked up.
bool PathExists(const FilePath& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool FileExists(const FilePath& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const FilePath& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool GetFileInfo(const FilePath& path, FileInfo* info) {
  struct stat st;
  if (path.empty() || info == nullptr || ::stat(path.c_str(), &st) != 0) return false;
  info->size = static_cast<int64_t>(st.st_size);
  info->is_directory = S_ISDIR(st.st_mode);
  // Nanoseconds are cut to whole microseconds: 1999 ns adds 1.
  info->last_modified = Time::FromTimeT(st.st_mtim.tv_sec) + TimeDelta::FromMicroseconds(st.st_mtim.tv_nsec / 1000);
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* size) {
  FileInfo info;
  if (size == nullptr || !GetFileInfo(path, &info) || info.is_directory) return false;
  *size = info.size;
  return true;
}

bool CreateDirectories(const FilePath& path, mode_t mode) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  const FilePath parent = path.DirName();
  // Works upwards until a folder exists: for "/a/b/c" with only "/a" present, the inner call makes
  // "/a/b" first. The root and "." are their own parents, which ends the recursion.
  if (parent != path && !DirectoryExists(parent) && !CreateDirectories(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another thread or process may have made the folder since the check above, which is fine; a
  // regular file of that name is not.
  return errno == EEXIST && DirectoryExists(path);
}

bool ReadFileToString(const FilePath& path, std::string* out, size_t max_size) {
  if (path.empty() || out == nullptr) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // Counted while reading, so a file that grows meanwhile is held to the limit too. Exactly
    // max_size bytes are accepted.
    if (data.size() + static_cast<size_t>(n) > max_size) {
      ok = false;  // too large: refused rather than cut short
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  *out = std::move(data);
  return true;
}

bool WriteFile(const FilePath& path, std::string_view data, mode_t mode) {
  return WriteWithFlags(path, data, mode, O_TRUNC);
}

bool AppendToFile(const FilePath& path, std::string_view data, mode_t mode) {
  return WriteWithFlags(path, data, mode, O_APPEND);
}

bool WriteFileAtomically(const FilePath& path, std::string_view data, mode_t mode) {
  if (path.empty() || DirectoryExists(path)) return false;
  // The temporary file sits in the target's folder because rename cannot cross file systems.
  std::string temp = path.value() + kAtomicTempInfix + "XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Held until the descriptor closes (also when the process dies): the file is in use.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // mkostemp creates the file as 0600, and fchmod sets the exact mode regardless of the umask. The
  // fsync has to come before the rename, or a crash could leave the final name on incomplete
  // content.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

size_t RemoveAbandonedTempFiles(const FilePath& path, int64_t minAgeSeconds) {
  if (path.empty()) return 0;
  const std::string folder = path.DirName().value();
  const std::string prefix = path.BaseName().value() + kAtomicTempInfix;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // For "/d/state" the prefix is "state.tmp", so only names of 9 + 6 = 15 characters that begin
    // with it are considered.
    if (name.size() != prefix.size() + kAtomicTempRandomChars || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string full = folder + "/" + name;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
    // before the type is checked.
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // The lock is tried last, so only files that pass the other tests are ever locked. LOCK_NB
    // makes it fail at once when a writer holds the file, instead of waiting for that writer.
    const bool abandoned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                           now - static_cast<int64_t>(st.st_mtime) >= minAgeSeconds &&
                           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned && ::unlink(full.c_str()) == 0) ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

bool DeleteFile(const FilePath& path) {
  if (path.empty() || DirectoryExists(path)) return false;
  if (::unlink(path.c_str()) == 0) return true;
  // A file that was already missing counts as deleted.
  return errno == ENOENT;
}

bool DeletePathRecursively(const FilePath& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code overload reports failure without throwing. A missing path is no error, so it
  // answers true.
  std::filesystem::remove_all(std::filesystem::path(path.value()), ec);
  return !ec;
}

bool ReplaceFile(const FilePath& from, const FilePath& to) {
  if (from.empty() || to.empty()) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MoveFileNoReplace(const FilePath& from, const FilePath& to) {
  if (from.empty() || to.empty()) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean the flag is not supported here; others, such as EEXIST, are final. The
  // fallback handles files only, since link() refuses folders.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: link() refuses an existing target just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool CopyFile(const FilePath& from, const FilePath& to, bool overwrite) {
  if (from.empty() || to.empty() || !FileExists(from)) return false;
  std::error_code ec;
  const auto options =
      overwrite ? std::filesystem::copy_options::overwrite_existing : std::filesystem::copy_options::none;
  const bool copied =
      std::filesystem::copy_file(std::filesystem::path(from.value()), std::filesystem::path(to.value()), options, ec);
  return copied && !ec;
}

FilePath GetTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // A variable that is set but empty is treated as unset.
  if (tmp != nullptr && *tmp != '\0') return FilePath(tmp);
  return FilePath("/tmp");
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* out, std::string_view prefix) {
  // A slash in the prefix would put the file in some other folder than dir.
  if (dir.empty() || out == nullptr || prefix.find('/') != std::string_view::npos) return false;
  std::string pattern = dir.Append(std::string(prefix) + "XXXXXX").value();
  // The X characters are replaced in place, so pattern holds the real name afterwards.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // creates with mode 0600
  if (fd < 0) return false;
  ::close(fd);
  *out = FilePath(pattern);
  return true;
}

// Judges the text alone and does not look at the disk, so links in the path are not noticed.
bool vek_safe_path(const FilePath& path) {
  const std::string& p = path.value();
  if (p.size() < 2 || p.size() > 4095 || p[0] != '/') return false;
  // System calls stop at the first NUL, so they would act on a shorter path than the one checked
  // here.
  if (p.find('\0') != std::string::npos) return false;
  size_t start = 1;
  // The bound includes the end so that a trailing slash is caught: for "/a/" the last round starts
  // at 3, finds an empty part and refuses the path.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view part = std::string_view(p).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace Vek
