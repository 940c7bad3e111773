// A file reader and writer on a runtime-library stream, used by the disk cache. Never
// non-blocking. No lock: one thread uses it at a time.
#pragma once

#include <cstdio>
#include <string>

#include "wbtls/io/io.h"

namespace wbtls::io {

// File modes of `Open`.
enum FileMode : int32_t {
  kFileRead = 0,
  kFileWrite = 1,
  kFileWriteConsole = 2,  // like kFileWrite; "-" means standard output
};

class FileIO : public IReader, public IWriter, public ICloser {
 public:
  FileIO() = default;
  ~FileIO() override { Close(); }
  FileIO(const FileIO&) = delete;
  FileIO& operator=(const FileIO&) = delete;

  // "-" is the console: mode 0 standard input, mode 2 standard output.
  Status Open(const std::string& path, int32_t mode);
  ErrorOrResult<size_t> Read(void* buffer, size_t size) override;
  ErrorOrResult<size_t> Write(const void* data, size_t size) override;
  void Close() override;
  // Pushes buffered bytes to the system; false when that fails or no file is open.
  bool Flush();

 private:
  FILE* file_ = nullptr;
  bool console_ = false;  // standard streams are not closed
};

// Everything in the file at `path` (opened for reading in binary mode, read in 4096-byte steps).
[[nodiscard]] ErrorOrResult<std::string> ReadFile(const std::string& path);
// Creates or truncates the file at `path` and writes every byte of `data`.
[[nodiscard]] Status WriteFile(const std::string& path, const std::string& data);
// Deletes the file at `path`: "failed to remove file" when it cannot.
[[nodiscard]] Status RemoveFile(const std::string& path);

}  // namespace wbtls::io
