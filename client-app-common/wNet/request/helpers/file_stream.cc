// The plain body streams: CVorlFileStream over a file, CVorlFileData over memory.
#include "wNet/request/helpers/file_stream.h"

#include <sys/stat.h>

#include <cstring>
#include <limits>

namespace QV_webservice {
namespace {

// element_size x element_count, or 0 when the product does not fit.
size_t ByteCount(size_t element_size, size_t element_count) {
  // Dividing the maximum by element_size finds an overflow without performing it, and the zero
  // test keeps that division defined. With a 64-bit size_t, 16 x 2^60 is refused, since the
  // maximum divided by 16 is 2^60 - 1.
  if (element_size != 0 && element_count > std::numeric_limits<size_t>::max() / element_size) {
    return 0;
  }
  return element_size * element_count;
}

}  // namespace

CVorlFileStream::CVorlFileStream(const std::string& path) : path_(path) {
  // The "e" in the mode sets close-on-exec, so a program started by this process does not inherit
  // the descriptor. An empty path leaves file_ null, the state the other methods test for.
  if (!path_.empty()) file_ = ::fopen(path_.c_str(), "rbe");
}

CVorlFileStream::~CVorlFileStream() {
  if (file_ != nullptr) ::fclose(file_);
}

size_t CVorlFileStream::Read(void* buffer, size_t element_size, size_t element_count) {
  if (file_ == nullptr || buffer == nullptr) return 0;
  // An item size of 1 makes fread count bytes instead of whole elements: with 10 bytes left, a 4 x
  // 4 request returns 10, where counting elements would give 2.
  return ::fread(buffer, 1, ByteCount(element_size, element_count), file_);
}

int64_t CVorlFileStream::Size() {
  struct stat st;
  if (file_ != nullptr) {
    // Asking the descriptor gives the size of the file being read, even when its path has since
    // been renamed or replaced.
    if (::fstat(::fileno(file_), &st) == 0) return static_cast<int64_t>(st.st_size);
    return 0;
  }
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int CVorlFileStream::Seek(int64_t offset, int origin) {
  if (file_ == nullptr) return 1;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: return 1;
  }
  static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
  return ::fseeko(file_, static_cast<off_t>(offset), whence) == 0 ? 0 : 1;
}

bool CVorlFileStream::HasReadError() const { return file_ != nullptr && ::ferror(file_) != 0; }

CVorlFileData::CVorlFileData(const void* data, int64_t size)
    : data_(static_cast<const unsigned char*>(data)), size_(size) {}

size_t CVorlFileData::Read(void* buffer, size_t element_size, size_t element_count) {
  if (data_ == nullptr || size_ <= 0 || buffer == nullptr) return 0;
  size_t n = ByteCount(element_size, element_count);
  std::lock_guard<std::mutex> guard(lock_);
  // Seek accepts a target beyond the end, so position_ can exceed size_. Without this return the
  // difference below would be negative and turn into a huge unsigned count.
  if (position_ >= size_) return 0;
  const uint64_t left = static_cast<uint64_t>(size_ - position_);
  if (n > left) n = static_cast<size_t>(left);
  std::memcpy(buffer, data_ + position_, n);
  position_ += static_cast<int64_t>(n);
  return n;
}

int CVorlFileData::Seek(int64_t offset, int origin) {
  if (data_ == nullptr || size_ <= 0) return 1;
  std::lock_guard<std::mutex> guard(lock_);
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position_; break;
    case 2: base = size_; break;
    default: return 1;
  }
  int64_t target;
  // The sum is checked before position_ changes, so a refused seek leaves the position alone. In a
  // 10-byte block, origin 2 with offset -3 gives 7, while offset -11 gives -1 and fails.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return 1;
  position_ = target;
  return 0;
}

int64_t CVorlFileData::Position() {
  std::lock_guard<std::mutex> guard(lock_);
  return position_;
}

}  // namespace QV_webservice
