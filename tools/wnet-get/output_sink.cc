#include "output_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "veklib/file_util.h"

namespace wnet_get {
namespace {

std::string CannotWrite(const std::string& name, int error) {
  return "cannot write " + name + ": " + std::strerror(error);
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

TargetCheck CheckOutput(const std::string& output, FileWriter writer) {
  TargetCheck check;
  if (output.empty() || output == "-") {
    check.ok = true;
    return check;
  }
  check.target.path = output;
  struct stat st {};
  if (::lstat(output.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      check.error = CannotWrite(output, EISDIR);
      return check;
    }
    if (!S_ISREG(st.st_mode)) {
      // A FIFO, a device node, a socket or a symbolic link: written into, never replaced.
      check.target.kind = OutputKind::kStream;
      check.ok = true;
      return check;
    }
    if (::access(output.c_str(), W_OK) != 0) {
      check.error = CannotWrite(output, errno);
      return check;
    }
  } else if (errno != ENOENT) {
    check.error = CannotWrite(output, errno);
    return check;
  }
  // The library writes a temporary file beside the target and moves it in place.
  const std::string folder = ParentFolder(output);
  struct stat parent {};
  if (::stat(folder.c_str(), &parent) != 0) {
    check.error = CannotWrite(output, errno);
    return check;
  }
  if (!S_ISDIR(parent.st_mode)) {
    check.error = CannotWrite(output, ENOTDIR);
    return check;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    check.error = CannotWrite(output, errno);
    return check;
  }
  switch (writer) {
    case FileWriter::kDownloadEngine: check.target.kind = OutputKind::kDownload; break;
    case FileWriter::kRequest: check.target.kind = OutputKind::kLibraryFile; break;
    case FileWriter::kSelf: check.target.kind = OutputKind::kFile; break;
  }
  check.ok = true;
  return check;
}

TargetCheck ChooseOutput(const GetOptions& options) {
  std::string output = options.output;
  if (options.remote_name) {
    std::string error;
    if (!RemoteFileName(options.url, output, error)) {
      TargetCheck check;
      check.error = std::move(error);
      return check;
    }
  }
  const MethodPlan plan = options.Plan();
  const bool plainGet = plan.base == BaseMethod::kGet && plan.custom.empty() && !plan.no_body;
  const FileWriter writer = options.head ? FileWriter::kSelf
                            : plainGet   ? FileWriter::kDownloadEngine
                                         : FileWriter::kRequest;
  return CheckOutput(output, writer);
}

bool RemoteFileName(std::string_view url, std::string& name, std::string& error) {
  std::string_view rest = url;
  if (const size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const size_t path = rest.find('/');
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  const size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    error = "the URL names no file to save as (-O needs a last path segment other than \".\" and \"..\")";
    return false;
  }
  name.assign(last);
  return true;
}

bool WriteBody(const OutputTarget& target, std::string_view body, std::string& error) {
  if (target.kind == OutputKind::kStdout) {
    if (!Vek::WriteAll(STDOUT_FILENO, body)) {
      error = CannotWrite(target.Name(), errno);
      return false;
    }
    return true;
  }
  // A stream target exists and is written into, never created or replaced.
  const int flags = target.kind == OutputKind::kFile ? O_CREAT | O_TRUNC : 0;
  const int fd = ::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0666);
  if (fd < 0) {
    error = CannotWrite(target.Name(), errno);
    return false;
  }
  struct stat st {};
  // A symbolic link to a regular file gets that file's new content, as curl writes it.
  const bool truncated = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::ftruncate(fd, 0) == 0 : true;
  const bool wrote = truncated && Vek::WriteAll(fd, body);
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!wrote || !closed) {
    error = CannotWrite(target.Name(), wrote ? errno : writeError);
    return false;
  }
  return true;
}

}  // namespace wnet_get
