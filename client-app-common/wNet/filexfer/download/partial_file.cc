/*
 * Keeps a download's bytes in one regular file while they arrive and then gives that file its
 * final name. Initialize opens the file and reconciles its size with bytes_so_far; WriteAt and
 * MatchesAt refuse to work until it has done so. WriteAt advances bytes_so_far, the count a later
 * Initialize checks against. MoveTo closes the file, renames it or, where needed and allowed,
 * copies it, and runs Initialize again if the file was open. Destruction deletes the file unless
 * it is detached.
 */
#include "wNet/filexfer/download/partial_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ambit/log.h"

namespace wXfer {

namespace {

constexpr unsigned kOpenExisting = commuter::kCommuterOpenReadWrite | commuter::kCommuterOpenWriteThrough;
constexpr unsigned kOpenOrCreate = kOpenExisting | commuter::kCommuterOpenAlways;
constexpr size_t kCopyBlock = 1 << 20;

// What is at `path`, not following a link: 0 nothing, 1 a regular file, 2 a folder, 3 anything
// else (a link, FIFO, device, socket), -1 it cannot be looked at (errno tells why).
int PathKind(const char* path) {
  struct stat st;
  // ENOENT also covers a missing parent folder, so 0 does not promise that the folder exists.
  if (::lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISDIR(st.st_mode)) return 2;
  return 3;
}

// Loops because write may take only part of the data: with 10 bytes to go and 4 taken, data moves
// on by 4 and 6 remain. An interrupted call is repeated from the same place.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies `source` to a new file beside `target`, flushes it and renames it over `target`. On
// failure nothing is left behind and errno tells why.
bool CopyOver(const std::string& source, const std::string& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // The temporary file must sit in the target's folder, hence on its file system, or the final
  // rename would fail with EXDEV as well. mkostemp writes the chosen name into this string.
  std::string temp = target + ".XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    // close may overwrite errno, and the caller reads errno to learn why the copy failed.
    const int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  std::vector<char> buffer(kCopyBlock);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  // The copy keeps the partial file's permission bits (the temporary file is made private).
  struct stat st;
  // Each step runs only while ok holds, so errno stays that of the first failure. The mask drops
  // the set-user-ID, set-group-ID and sticky bits.
  ok = ok && ::fstat(in, &st) == 0 && ::fchmod(out, st.st_mode & 0777) == 0;
  // The data has to reach the device before the rename, or a crash could leave the target's name
  // on incomplete content.
  ok = ok && ::fdatasync(out) == 0;
  int saved = errno;
  // A failed close counts as a failed copy, but it does not replace an earlier error.
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  ::close(in);
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

// Callers that already know a call failed must turn NONE into FILE_FAILED themselves, since errno
// may be 0 even then.
DownloadInterruptReason ReasonFromErrno(int error) {
  if (error == 0) return DOWNLOAD_INTERRUPT_REASON_NONE;
  const FileError file_error = FileErrorFromErrno(error);
  switch (file_error) {
    case FILE_ERR_NO_MEMORY:
    case FILE_ERR_TOO_MANY_OPEN:
    case FILE_ERR_IN_USE:
      return DOWNLOAD_INTERRUPT_REASON_FILE_TRANSIENT_ERROR;
    default:
      return InterruptReasonFromFileError(file_error);
  }
}

PartialFile::~PartialFile() {
  if (detached) {
    Close();
    return;
  }
  Discard();
}

bool PartialFile::Close() {
  const bool was_open = handle_.is_open();
  handle_.close();
  return was_open;
}

// Only a regular file is deleted; a link or folder found at the path stays. Setting detached keeps
// the destructor from deleting a file that later appears under the same name.
void PartialFile::Discard() {
  Close();
  if (!full_path.empty() && PathKind(full_path.c_str()) == 1) (void)commuter::commuter_delete_file(full_path);
  detached = true;
}

DownloadInterruptReason PartialFile::Initialize() {
  if (full_path.empty()) return DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
  const int kind = PathKind(full_path.c_str());
  if (kind == 2 || kind == 3) return DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED;
  // An existing file is tried first, and creation is the fallback. A path that PathKind could not
  // examine (-1) also gets here, so that the open itself supplies the errno.
  if (!handle_.open(full_path, kOpenExisting) && !handle_.open(full_path, kOpenOrCreate)) {
    const int error = errno;
    WLOG(2, "Pf2nOp7QsX4", << "[PartialFile] cannot open the partial file, errno " << error);
    const DownloadInterruptReason reason = ReasonFromErrno(error);
    return reason == DOWNLOAD_INTERRUPT_REASON_NONE ? DOWNLOAD_INTERRUPT_REASON_FILE_FAILED : reason;
  }
  const int64_t size = handle_.length();
  // With slices, bytes_so_far is a sum and not an end position. Slices at 0-99 and 500-599 give
  // 200 in a file of 600 bytes, so cutting it to 200 would destroy the second slice. No seek is
  // needed either, as WriteAt passes its own offset.
  if (has_slices) {
    if (size >= bytes_so_far) return DOWNLOAD_INTERRUPT_REASON_NONE;
    Close();
    return size == 0 ? DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO_PARSE
                     : DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO_PARSE;
  }
  if (size < 0) {
    const int error = errno;
    Close();
    const DownloadInterruptReason reason = ReasonFromErrno(error);
    return reason == DOWNLOAD_INTERRUPT_REASON_NONE ? DOWNLOAD_INTERRUPT_REASON_FILE_FAILED : reason;
  }
  // Bytes past the recorded count are dropped: a file of 5000 bytes with 4096 recorded is cut to
  // 4096, and the download goes on from there.
  if (size > bytes_so_far) {
    if (!handle_.set_length(bytes_so_far)) {
      const int error = errno;
      Close();
      const DownloadInterruptReason reason = ReasonFromErrno(error);
      return reason == DOWNLOAD_INTERRUPT_REASON_NONE ? DOWNLOAD_INTERRUPT_REASON_FILE_FAILED : reason;
    }
  } else if (size < bytes_so_far) {
    Close();
    return size == 0 ? DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO
                     : DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO;
  }
  if (!handle_.seek(bytes_so_far) || handle_.position() != bytes_so_far) return DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
  return DOWNLOAD_INTERRUPT_REASON_NONE;
}

DownloadInterruptReason PartialFile::WriteAt(int64_t offset, const char* data, size_t length) {
  if (!handle_.is_open()) return DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
  if (length == 0) return DOWNLOAD_INTERRUPT_REASON_NONE;
  // A write away from the running total marks the file as sliced for good, which stops Initialize
  // from cutting it. The mark is set before the write, so it holds even if the write fails part
  // way.
  if (offset != bytes_so_far) has_slices = true;
  // The wrapper continues short writes itself; a failure leaves errno as the failing call set it.
  const int64_t written = handle_.write_at(offset, data, length);
  if (written != static_cast<int64_t>(length)) {
    const int error = errno;
    const DownloadInterruptReason reason = ReasonFromErrno(error);
    WLOG(2, "Pf8wRt3NsE1", << "[PartialFile] write failed, errno " << error);
    return reason == DOWNLOAD_INTERRUPT_REASON_NONE ? DOWNLOAD_INTERRUPT_REASON_FILE_FAILED : reason;
  }
  // Counted only after a complete write. After a failed one the total is unchanged, and in an
  // unsliced file the next Initialize cuts off whatever was partly written.
  bytes_so_far += static_cast<int64_t>(length);
  return DOWNLOAD_INTERRUPT_REASON_NONE;
}

bool PartialFile::MatchesAt(int64_t offset, const char* data, size_t length) {
  if (!handle_.is_open() || offset > bytes_so_far) return false;
  if (length == 0) return true;
  // The limit bounds the buffer allocated below; a longer range counts as not matching.
  if (data == nullptr || length > kMaxMatchBytes) return false;
  std::vector<char> stored(length, 0);
  const int64_t read = handle_.read_at(offset, stored.data(), length);
  if (read != static_cast<int64_t>(length)) return false;
  return std::memcmp(stored.data(), data, length) == 0;
}

DownloadInterruptReason PartialFile::MoveTo(const Vek::FilePath& target) {
  // Same name: the file is not even closed, so an open handle stays usable.
  if (target.value() == full_path.value()) return DOWNLOAD_INTERRUPT_REASON_NONE;
  const bool was_open = Close();  // flushes the data (write-through) before the name moves
  DownloadInterruptReason reason = DOWNLOAD_INTERRUPT_REASON_NONE;
  if (!target.empty()) {
    const Vek::FilePath parent = target.DirName();
    // Creates at most the last folder level. The result is ignored because the folder usually
    // exists, and a real failure shows up in the rename.
    if (!parent.empty()) (void)::mkdir(parent.c_str(), 0700);
    const int kind = PathKind(target.c_str());
    if (kind == 2 || kind == 3) {
      reason = DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED;
    } else if (::rename(full_path.c_str(), target.c_str()) != 0) {
      int error = errno;
      // Another file system: a flushed copy beside the target replaces it in one step.
      if (error == EXDEV && !always_move_ && CopyOver(full_path.value(), target.value())) {
        (void)commuter::commuter_delete_file(full_path);
        error = 0;
      } else if (error == EXDEV && !always_move_) {
        // CopyOver has failed here and left its own errno, which says more than EXDEV.
        error = errno;
      }
      if (error != 0) {
        WLOG(2, "Pf5mVe9TgK2", << "[PartialFile] the file cannot take its new name, errno " << error);
        reason = ReasonFromErrno(error);
        if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) reason = DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
      }
    }
    // Changed only on success, so the reopening below finds the file wherever it now is.
    if (reason == DOWNLOAD_INTERRUPT_REASON_NONE) full_path = target;
  }
  (void)move_first_;  // every mode renames first; only always_move refuses the copy across file systems
  if (!was_open) return reason;
  const DownloadInterruptReason reopened = Initialize();
  return reason != DOWNLOAD_INTERRUPT_REASON_NONE ? reason : reopened;
}

}  // namespace wXfer
