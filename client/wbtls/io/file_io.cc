/*
 * Moves bytes between memory and a stdio stream, which is either a named file or one of the
 * process's standard streams. Open sets the stream that Read, Write and Flush then need, and Close
 * clears it so that the object can be opened again. ReadFile and WriteFile each use a local
 * object, whose destructor closes the stream on every return path.
 */
#include "wbtls/io/file_io.h"

#include "wbtls/io/socket_error.h"
#include "wbtls/io/whole_buffer.h"

namespace wbtls::io {

// A second Open without a Close in between is refused, so the first stream is not lost.
Status FileIO::Open(const std::string& path, int32_t mode) {
  if (file_ != nullptr) return MakeError("file already open");
  if (path == "-") {
    if (mode == kFileRead) {
      file_ = stdin;
    } else if (mode == kFileWriteConsole) {
      file_ = stdout;
    } else {
      return MakeError("unable to open console path in given io mode");
    }
    console_ = true;
    return OkStatus();
  }
  const char* how = mode == kFileRead ? "rb" : (mode == kFileWrite || mode == kFileWriteConsole) ? "w+b" : "r";
  file_ = std::fopen(path.c_str(), how);
  if (file_ == nullptr) return MakeError("failed to open file at: " + path);
  console_ = false;
  return OkStatus();
}

ErrorOrResult<size_t> FileIO::Read(void* buffer, size_t size) {
  if (file_ == nullptr) return MakeError("file not open");
  if (size == 0) return MakeError("invalid size");
  if (std::feof(file_)) return MakeEOFError();
  size_t n = std::fread(buffer, 1, size, file_);
  // A short fread is accepted only at the end of the file: with 10 bytes left and a size of 4096
  // it returns 10, and the next call gets end of file from the feof check above.
  if (n < size && !std::feof(file_)) return MakeError("error reading file");
  if (n == 0) return MakeEOFError();
  return n;
}

ErrorOrResult<size_t> FileIO::Write(const void* data, size_t size) {
  if (file_ == nullptr) return MakeError("file not open");
  if (size == 0) return MakeError("invalid size");
  if (std::feof(file_)) return MakeEOFError();
  size_t n = std::fwrite(data, 1, size, file_);
  if (n < size) return MakeError("error writing file");
  return n;
}

bool FileIO::Flush() {
  if (file_ == nullptr) return false;
  return std::fflush(file_) == 0;
}

void FileIO::Close() {
  if (file_ == nullptr) return;
  if (!console_) std::fclose(file_);
  else std::fflush(file_);
  // Clearing the pointer makes a second Close, such as the destructor's, do nothing.
  file_ = nullptr;
  console_ = false;
}

ErrorOrResult<std::string> ReadFile(const std::string& path) {
  FileIO file;
  auto opened = file.Open(path, kFileRead);
  if (opened.IsError()) return opened.GetError();
  return ReadAll(file);
}

Status WriteFile(const std::string& path, const std::string& data) {
  FileIO file;
  auto opened = file.Open(path, kFileWrite);
  if (opened.IsError()) return opened;
  if (!data.empty()) {
    auto written = WriteAll(file, data);
    if (written.IsError()) return written;
  }
  // A failed flush (full disk) must not pass for a whole file.
  if (!file.Flush()) return MakeError("error writing file");
  return OkStatus();
}

Status RemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return MakeError("failed to remove file");
  return OkStatus();
}

}  // namespace wbtls::io
