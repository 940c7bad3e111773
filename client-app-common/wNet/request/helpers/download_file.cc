// The temporary download file and its libcurl sink.
#include "wNet/request/helpers/download_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include "ambit/log.h"
#include "wNet/request/helpers/file_helpers.h"

namespace QV_webservice {
namespace {

// libcurl's receive buffer while a download goes to a file.
constexpr long kReceiveBufferBytes = 100 * 1024;

template <typename Char>
std::basic_string<Char> MakeTempPath(const std::basic_string<Char>& saving_path,
                                     const std::basic_string<Char>& request_id, bool with_request_id) {
  std::basic_string<Char> path;
  if (saving_path.empty()) return path;
  path = saving_path;
  if (with_request_id) {
    for (Char c : request_id) {
      const bool unsafe = c == Char('/') || c == Char('\\') || (c >= Char(0) && c < Char(0x20)) ||
                          c == Char(0x7F);
      path.push_back(unsafe ? Char('_') : c);
    }
  }
  for (const char* s = ".qxdownload"; *s != '\0'; ++s) path.push_back(static_cast<Char>(*s));
  return path;
}

}  // namespace

Vek::CStringT<wchar_t> MakeTemporaryDownloadPath(const Vek::CStringT<wchar_t>& saving_path,
                                                 const Vek::CStringT<wchar_t>& request_id, bool with_request_id) {
  return Vek::CStringT<wchar_t>(MakeTempPath(saving_path.str(), request_id.str(), with_request_id));
}

std::string MakeTemporaryDownloadPath(const std::string& saving_path, const std::string& request_id,
                                      bool with_request_id) {
  return MakeTempPath(saving_path, request_id, with_request_id);
}

LocalFileInstance::~LocalFileInstance() { Close(); }

void LocalFileInstance::Set(const std::string& path, CURL* easy) {
  path_ = path;
  easy_ = easy;
}

int LocalFileInstance::DoOpenAndBind() {
  if (file_ != nullptr) return 1;
  // Only a regular file (or nothing) is emptied: a FIFO or device at the path is never opened for
  // writing. The open does not block (a FIFO swapped in meanwhile would wait for a reader), and
  // what was opened must be a regular file before a byte goes into it.
  int fd = -1;
  int err = ENOENT;
  if (!path_.empty() && MayReplaceTarget(path_.c_str())) {
    fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    err = errno;
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0)) {
      ::close(fd);
      fd = -1;
      err = EINVAL;
    }
  } else if (!path_.empty()) {
    err = EEXIST;  // something that is not a regular file is there
  }
  FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) {
      err = errno;
      ::close(fd);
    }
    WLOG(1, "Lf4hQ8zWm2B", << "[CQVCUrlRequest::LocalFileInstance::DoOpenAndBind] Failed to open downloading file: "
                           << ambit::Pii(path_) << ", OS errno: " << err);
    return 0;
  }
  // Large downloads: libcurl hands over bigger blocks, and each block goes to the file at once in
  // one write (so the file also shows what has arrived). The receive buffer is set before the
  // transfer starts: libcurl's must not change during one.
  ::setvbuf(file, nullptr, _IONBF, 0);
  file_ = file;
  written_ = 0;
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (easy_ == nullptr || curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &LocalFileInstance::WriteToFile) != CURLE_OK ||
      curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) != CURLE_OK) {
    WLOG(1, "Lf9cT3kRx6J", << "[CQVCUrlRequest::LocalFileInstance::DoOpenAndBind] Failed to set curl_easy_options.");
    Close();
    return 0;
  }
  if (::fseeko(file_, 0, SEEK_SET) != 0) {
    Close();
    return 0;
  }
  return 1;
}

bool LocalFileInstance::Rewind() {
  if (file_ == nullptr) return false;
  // Nothing written since the open emptied it: nothing to undo. (Truncating would also make the
  // file system write the whole download out when it is closed.)
  if (written_ == 0) return true;
  // Empty the file too: a retried transfer that writes less must not leave an old tail behind.
  if (::fflush(file_) != 0 || ::ftruncate(::fileno(file_), 0) != 0) return false;
  if (::fseeko(file_, 0, SEEK_SET) != 0) return false;
  written_ = 0;
  return true;
}

bool LocalFileInstance::Close() {
  if (file_ == nullptr) return true;
  bool ok = ::ferror(file_) == 0;
  ok = ::fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (!ok) {
    WLOG(1, "Lf1vN7pYs5K", << "[CQVCUrlRequest::LocalFileInstance] writing the downloading file failed, OS errno: "
                           << errno);
  }
  return ok;
}

size_t LocalFileInstance::WriteToFile(char* data, size_t size, size_t count, void* instance) {
  auto* self = static_cast<LocalFileInstance*>(instance);
  if (self == nullptr || self->file_ == nullptr) return 0;
  size_t bytes = size * count;  // libcurl passes size 1
  if (bytes == 0) return 0;
  size_t n = ::fwrite(data, 1, bytes, self->file_);
  self->written_ += static_cast<long long>(n);
  return n;
}

}  // namespace QV_webservice
