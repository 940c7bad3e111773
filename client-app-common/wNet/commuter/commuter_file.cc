/*
 * Wraps a POSIX descriptor together with a position kept in the object, and adds helpers that
 * size, delete and move files by path. Reads and writes use pread and pwrite, so the kernel's own
 * file offset plays no part in them; the position becomes the starting offset plus the bytes
 * transferred. A successful open has to come before reading, writing or resizing, which otherwise
 * fail at once. A move tries a no-replace rename, then a hard link, then a copy, and each of them
 * refuses an existing target.
 */
#include "wNet/commuter/commuter_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace commuter {
namespace {

// Mode of a file the wrapper creates: private files are the user's alone; others follow the umask.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kSharedFileMode = 0666;

// Copy chunk of a move across file systems.
constexpr size_t kCopyChunkBytes = 1 << 20;

// Turns the mode bits into open(2) flags; the write-through and hidden bits are left to open().
// Mode 5 (1 + 4) gives read-write with O_CREAT, mode 9 (1 + 8) adds O_TRUNC. O_CLOEXEC keeps the
// descriptor out of programs started by exec.
int FlagsForMode(unsigned mode) {
  int flags = O_CLOEXEC | ((mode & kCommuterOpenReadWrite) ? O_RDWR : O_RDONLY);
  if (mode & kCommuterCreateAlways) {
    flags |= O_CREAT | O_TRUNC;
  } else if (mode & kCommuterOpenAlways) {
    flags |= O_CREAT;
  }
  return flags;
}

// Copies `from` into a new file `to` (never an existing one), syncs it, then deletes `from`.
bool CopyThenDelete(const Vek::FilePath& from, const Vek::FilePath& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    errno = saved;
    return false;
  }
  // O_EXCL fails when the target exists, so the unlink after a failed copy can only hit a file
  // created here. The 0777 mask drops the setuid, setgid and sticky bits, and the umask still
  // applies.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  std::vector<char> chunk(kCopyChunkBytes);
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    // A write may take less than it was given: if 300000 of 1048576 bytes go out, the next round
    // sends the remaining 748576 from there.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, chunk.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  // The original is deleted afterwards, so the copy's data must have reached the device first.
  if (ok && fdatasync(out) != 0) ok = false;
  // Taken before the close and unlink calls, which could overwrite the reason for the failure.
  int saved = errno;
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  ::close(in);
  if (!ok) {
    ::unlink(to.c_str());
    errno = saved;
    return false;
  }
  return ::unlink(from.c_str()) == 0;
}

}  // namespace

bool commuter_file_t::open(const Vek::FilePath& path, unsigned mode) {
  // Closing first also resets the position and the write-through flag, so a failed open leaves a
  // closed wrapper, not the previous file.
  close();
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  const mode_t create_mode = (mode & kCommuterOpenHidden) ? kPrivateFileMode : kSharedFileMode;
  int fd;
  do {
    fd = ::open(path.c_str(), FlagsForMode(mode), create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // open(2) accepts a directory for reading, so it is refused here, before fd_ is set.
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return false;
  }
  fd_ = fd;
  write_through_ = (mode & kCommuterOpenWriteThrough) != 0;
  return true;
}

void commuter_file_t::close() {
  if (fd_ >= 0) {
    // Callers may close while handling an earlier failure; its errno must survive this.
    int saved = errno;
    if (write_through_) fdatasync(fd_);
    ::close(fd_);
    errno = saved;
  }
  fd_ = -1;
  position_ = 0;
  write_through_ = false;
}

int64_t commuter_file_t::read_at(int64_t offset, void* buffer, size_t length) {
  if (!buffer || length == 0 || fd_ < 0) return -1;
  // Reading 100 bytes at offset 4096 leaves the position at 4196, where a following read with
  // offset -1 starts.
  const int64_t at = offset >= 0 ? offset : position_;
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // An error after some bytes is reported as a short read; only one before the first byte
      // gives -1.
      if (done == 0) return -1;
      break;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  position_ = at + static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

int64_t commuter_file_t::write_at(int64_t offset, const void* buffer, size_t length) {
  if (!buffer || length == 0 || fd_ < 0) return -1;
  const int64_t at = offset >= 0 ? offset : position_;
  const char* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of 0 bytes sets no errno, so the caller is given one.
      if (put == 0) errno = ENOSPC;
      // What went out stays where it is; the caller learns only of the failure, and the position
      // marks how far the file was written.
      position_ = at + static_cast<int64_t>(done);
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  position_ = at + static_cast<int64_t>(done);
  return static_cast<int64_t>(done);
}

bool commuter_file_t::seek(int64_t offset) {
  if (fd_ < 0 || offset < 0) return false;
  // read_at and write_at go by position_ alone; the kernel offset matters just to code that uses
  // descriptor() directly.
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  position_ = offset;
  return true;
}

bool commuter_file_t::truncate() {
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, 0) != 0) return false;
  ::lseek(fd_, 0, SEEK_SET);
  position_ = 0;
  return true;
}

bool commuter_file_t::set_length(int64_t length) {
  if (fd_ < 0 || length < 0) return false;
  return ::ftruncate(fd_, static_cast<off_t>(length)) == 0;
}

bool commuter_file_t::reserve(int64_t length) {
  if (fd_ < 0 || length <= 0) return false;
  int result;
  do {
    // KEEP_SIZE leaves st_size alone, so length() does not count the reserved space.
    result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool commuter_file_t::sync_data() {
  if (fd_ < 0) return false;
  return fdatasync(fd_) == 0;
}

int64_t commuter_file_t::length() const {
  if (fd_ < 0) return -1;
  struct stat st {};
  if (fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t commuter_file_info(const Vek::FilePath& path, int64_t* last_write_us) {
  if (path.empty()) return -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // A time of 5 s and 1234567 ns becomes 5001234; the rest below a microsecond is dropped.
  if (last_write_us) {
    *last_write_us = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
  }
  return static_cast<int64_t>(st.st_size);
}

bool commuter_delete_file(const Vek::FilePath& path) {
  if (path.empty()) return false;
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link to a folder is removed as a link instead of
  // being refused.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

bool commuter_move_file(const Vek::FilePath& from, const Vek::FilePath& to) {
  if (from.empty() || to.empty()) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV) return CopyThenDelete(from, to);
  // EINVAL and ENOSYS mean the no-replace rename is not supported here; other errors, such as
  // EEXIST for a taken target, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: a hard link refuses an existing target the same way.
  if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()) == 0;
  if (errno == EXDEV) return CopyThenDelete(from, to);
  return false;
}

}  // namespace commuter
