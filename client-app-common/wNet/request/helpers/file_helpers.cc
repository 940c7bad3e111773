// File copy, move, delete and SHA-256 helpers.
#include "wNet/request/helpers/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "veklib/file_util.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

namespace QV_webservice {
namespace {

constexpr size_t kCopyBlock = 64 * 1024;
constexpr size_t kHashBlock = 0x8000;  // 32,768 bytes

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the descriptor and reports whether the close succeeded (a delayed write error shows
  // here).
  bool Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

bool Empty(const char* p) { return p == nullptr || *p == '\0'; }

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies every byte of `in` to `out`; false on a read or write error.
bool CopyBytes(int in, int out) {
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) return false;
  }
}

// Gives the file open at `fd` the owner and group of `existing`, or only its group, as far as this
// process is allowed to; what it may not change stays its own (not an error: the copy goes on).
void KeepOwner(int fd, const struct stat& existing) {
  if (::fchown(fd, existing.st_uid, existing.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) == 0) return;
  WLOG(3, "Cp9oWn4GrP1", << "[CopyFileTo] the copy keeps its own owner, errno " << errno);
}

// Gives the regular file at `path` the permission bits of `existing`, and its owner and group as
// far as allowed; false when `path` is no regular file or its bits cannot be set.
bool TakeOverModeAndOwner(const char* path, const struct stat& existing) {
  Fd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  KeepOwner(fd.get(), existing);
  return ::fchmod(fd.get(), existing.st_mode & 0777) == 0;
}

// Copies `source` into a new file `destination` that must not exist yet (O_EXCL). Removes what it
// created on failure.
bool CopyToNewFile(const char* source, const char* destination) {
  Fd in(::open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd out(::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return false;
  bool ok = CopyBytes(in.get(), out.get());
  ok = out.Close() && ok;
  if (!ok) ::unlink(destination);
  return ok;
}

// Logs a refused target once per refusal; the path is never logged.
void LogRefusedTarget(const char* site_text, TargetState state) {
  WLOG(2, "Pt6rFq2NwL8", << "[" << site_text << "] the target is "
                         << (state == TargetState::kUnknown ? "not readable" : "there and not a regular file")
                         << "; it is left as it is");
}

}  // namespace

TargetState CheckPlacementTarget(const char* path) {
  if (Empty(path)) return TargetState::kUnknown;
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? TargetState::kAbsent : TargetState::kUnknown;
  if (S_ISREG(st.st_mode)) return TargetState::kRegularFile;
  return S_ISDIR(st.st_mode) ? TargetState::kFolder : TargetState::kNotRegular;
}

bool MayReplaceTarget(const char* path) {
  const TargetState state = CheckPlacementTarget(path);
  return state == TargetState::kAbsent || state == TargetState::kRegularFile;
}

bool IsReadableRegularFile(const char* path) {
  if (Empty(path)) return false;
  // stat first: a device node is never opened (opening one can act on the device).
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Non-blocking, so that a FIFO swapped in meanwhile cannot hold the open; the descriptor's own
  // type decides.
  Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

int CopyFileTo(const char* source, const char* destination) {
  if (Empty(source) || Empty(destination)) return 0;
  if (const TargetState state = CheckPlacementTarget(destination);
      state != TargetState::kAbsent && state != TargetState::kRegularFile) {
    LogRefusedTarget("CopyFileTo", state);
    return 0;
  }
  Fd in(::open(source, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    WLOG(2, "Cp7fQ2mXo4L", << "[CopyFileTo] cannot open the source, errno " << errno);
    return 0;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;

  // Copying over an existing file keeps that file's permissions and, where this process may set
  // them, its owner and group; a new file takes the source's permissions. Only the permission
  // bits travel: set-id and sticky bits are never given to copied content.
  struct stat existing;
  const bool replacing = ::lstat(destination, &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = (replacing ? existing.st_mode : st.st_mode) & 0777;

  // Write beside the destination, then rename over it: the old destination survives a failure.
  std::string temp = std::string(destination) + ".XXXXXX";
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) {
    WLOG(2, "Cp2hW9sNd1R", << "[CopyFileTo] cannot create the copy, errno " << errno);
    return 0;
  }
  if (replacing) KeepOwner(out.get(), existing);
  bool ok = CopyBytes(in.get(), out.get()) && ::fchmod(out.get(), mode) == 0;
  ok = out.Close() && ok;
  if (ok && ::rename(temp.c_str(), destination) != 0) ok = false;
  if (!ok) {
    WLOG(2, "Cp5tK3vBz8E", << "[CopyFileTo] copy failed, errno " << errno);
    ::unlink(temp.c_str());
    return 0;
  }
  return 1;
}

int MoveFileTo(const char* source, const char* destination) {
  if (Empty(source) || Empty(destination)) return 0;
  if (Vek::MoveFileNoReplace(Vek::FilePath(source), Vek::FilePath(destination))) return 1;
  if (errno == EXDEV || errno == EPERM) {
    // Another file system (or no hard links): copy to a new file, then remove the source.
    if (!CopyToNewFile(source, destination)) return 0;
    if (::unlink(source) != 0) {
      ::unlink(destination);
      return 0;
    }
    return 1;
  }
  return 0;
}

Placement PlaceFile(const char* source, const char* target, bool replaceTarget) {
  if (Empty(source) || Empty(target)) return Placement::kFailed;
  // A FIFO, device node, socket, folder or symbolic link at the target is never replaced: a rename
  // would swap the node itself for a regular file (run as root, "/dev/null" would become one).
  if (const TargetState state = CheckPlacementTarget(target);
      state != TargetState::kAbsent && state != TargetState::kRegularFile) {
    LogRefusedTarget("PlaceFile", state);
    return state == TargetState::kUnknown ? Placement::kFailed : Placement::kRefused;
  }
  if (replaceTarget ? ::rename(source, target) == 0
                    : Vek::MoveFileNoReplace(Vek::FilePath(source), Vek::FilePath(target))) {
    return Placement::kRenamed;
  }
  if (!replaceTarget) {
    // An existing target keeps its permissions and owner, as a copy over it would (CopyFileTo):
    // the source takes them on and one rename replaces the target, with no copy of the content
    // where both are on one file system.
    struct stat existing;
    if (::stat(target, &existing) == 0 && S_ISREG(existing.st_mode) && TakeOverModeAndOwner(source, existing) &&
        ::rename(source, target) == 0) {
      return Placement::kRenamed;
    }
  }
  return CopyFileTo(source, target) != 0 ? Placement::kCopied : Placement::kFailed;
}

int DeleteFileSafely(const char* path) {
  if (Empty(path) || !Vek::vek_safe_path(Vek::FilePath(path))) return 0;
  struct stat st;
  if (::lstat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return ::unlink(path) == 0 ? 1 : 0;
}

int FileSha256Hex(const std::string& path, std::string& hex) {
  if (path.empty()) return 0;
  FILE* f = ::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  std::unique_ptr<FILE, int (*)(FILE*)> file(f, &::fclose);

  wnetutils::Digest digest(wnetutils::DigestKind::kSha256);
  std::vector<unsigned char> buf(kHashBlock);
  for (;;) {
    size_t n = ::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0 && !digest.Update(buf.data(), n)) return 0;
    if (n < buf.size()) {
      if (::ferror(file.get())) {
        WLOG(2, "Sh4nB8cQw2Y", << "[FileSha256Hex] read error, errno " << errno);
        return 0;
      }
      break;
    }
  }
  const std::string raw = digest.Final();
  if (raw.empty()) return 0;
  hex = wnetutils::HexEncode(raw);
  return 1;
}

std::string DataSha256Hex(const void* data, size_t size) {
  if (data == nullptr && size != 0) return {};
  return wnetutils::Sha256Hex(std::string_view(size ? static_cast<const char*>(data) : "", size));
}

}  // namespace QV_webservice
