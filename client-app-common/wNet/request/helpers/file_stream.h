// Streams through which libcurl reads request bodies block by block: a file on disk or a block of
// memory that the caller keeps alive.
//
// Threads: a stream is used by one thread at a time (the request's worker inside libcurl's read
// and seek callbacks); CVorlFileData additionally guards its position with a lock.
#pragma once

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>


namespace Vek {

// A readable, seekable body. Seek origins: 0 start, 1 current position, 2 end.
class IVorlFileStream {
 public:
  virtual ~IVorlFileStream() = default;
  // Reads up to element_size x element_count bytes; returns the bytes read (0 at the end or on
  // failure).
  virtual size_t Read(void* buffer, size_t element_size, size_t element_count) = 0;
  // Byte count of the whole body.
  virtual int64_t Size() = 0;
  // 0 on success, 1 on failure (the position is then unchanged).
  virtual int Seek(int64_t offset, int origin) = 0;
};

}  // namespace Vek

namespace QV_webservice {

// A file opened for binary reading. Positions are 64-bit: files beyond 2 GB seek correctly.
class CVorlFileStream : public Vek::IVorlFileStream {
 public:
  // Opens `path` (UTF-8) for binary reading; IsOpen() tells whether that worked.
  explicit CVorlFileStream(const std::string& path);
  ~CVorlFileStream() override;
  CVorlFileStream(const CVorlFileStream&) = delete;
  CVorlFileStream& operator=(const CVorlFileStream&) = delete;

  bool IsOpen() const { return file_ != nullptr; }
  const std::string& Path() const { return path_; }

  // The C library read of element_size x element_count bytes; returns the bytes read, 0 when
  // the file is not open. A read error also gives a short count;
  // HasReadError() tells the two apart.
  size_t Read(void* buffer, size_t element_size, size_t element_count) override;
  // The size of the open file, or of the file at the path when it is not open; 0 when neither
  // can be found.
  int64_t Size() override;
  // 64-bit seek of the open file; 1 when the file is not open or the seek fails.
  int Seek(int64_t offset, int origin) override;
  bool HasReadError() const;

 private:
  std::string path_;
  FILE* file_ = nullptr;
};

// A block of memory that the caller keeps alive for the stream's life.
class CVorlFileData : public Vek::IVorlFileStream {
 public:
  CVorlFileData(const void* data, int64_t size);

  size_t Read(void* buffer, size_t element_size, size_t element_count) override;
  int64_t Size() override { return size_; }
  int Seek(int64_t offset, int origin) override;
  int64_t Position();

 private:
  const unsigned char* data_;
  int64_t size_;
  std::mutex lock_;
  int64_t position_ = 0;  // guarded by lock_
};

}  // namespace QV_webservice
