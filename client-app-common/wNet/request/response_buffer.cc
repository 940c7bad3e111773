#include "wNet/request/response_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "ambit/log.h"

namespace QV_webservice::httprequest {

namespace {

// destSize rounded down to a whole page, plus one page; 0 when that does not fit 32 bits.
uint64_t PagesFor(uint64_t destSize) {
  return (destSize / CQVResponse::kPageBytes) * CQVResponse::kPageBytes + CQVResponse::kPageBytes;
}

}  // namespace

CQVResponse::~CQVResponse() { std::free(data_); }

const char* CQVResponse::GetData() const { return data_; }

uint32_t CQVResponse::GetDataLen() const { return length_; }

void CQVResponse::Reset() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

void CQVResponse::LogTooHuge(uint64_t destSize) {
  WLOG(2, "Rb7qXk2LmN4", << "CQVResponse::CheckSize, response size is too huge" << ", "
                         << "(uint32_t)destSize" << " = " << destSize);
}

bool CQVResponse::Reallocate(uint32_t newCapacity) {
  // realloc grows a large block in place or by remapping its pages, where a fresh block would
  // copy the body and touch every page again; on failure the old block stays as it was.
  char* fresh = static_cast<char*>(std::realloc(data_, newCapacity));
  if (fresh == nullptr) return false;
  data_ = fresh;
  capacity_ = newCapacity;
  return true;
}

int CQVResponse::CheckSize(uint32_t destSize) {
  // The limit holds for the length itself: spare capacity left by an earlier growth, or a large
  // first allocation, never lets a response pass 0x100000 bytes without the big-response flag.
  if (destSize > kMaxNormalResponseBytes && big_response_ == 0) {
    LogTooHuge(destSize);
    return 0;
  }
  if (capacity_ >= destSize) return 1;
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  if (capacity_ == 0) {
    uint64_t want = destSize <= kPageBytes ? kPageBytes : PagesFor(destSize);
    if (want > kMax32) {
      LogTooHuge(destSize);
      return 0;
    }
    return Reallocate(static_cast<uint32_t>(want)) ? 1 : 0;
  }
  uint64_t want;
  if (destSize <= kPageBytes) {
    want = uint64_t{capacity_} + kPageBytes;
  } else {
    want = uint64_t{capacity_} + PagesFor(destSize);
  }
  if (want > kMax32) {
    LogTooHuge(destSize);
    return 0;
  }
  return Reallocate(static_cast<uint32_t>(want)) ? 1 : 0;
}

int CQVResponse::AppendData(const void* src, size_t size, size_t count) {
  if (src == nullptr) return 0;
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) {
    LogTooHuge(std::numeric_limits<uint64_t>::max());
    return 0;
  }
  const uint64_t add = uint64_t{size} * count;
  const uint64_t total = uint64_t{length_} + add;
  if (total > std::numeric_limits<uint32_t>::max()) {
    // A length past 32 bits is refused like any over-size response, whatever the flag says.
    LogTooHuge(total);
    return 0;
  }
  if (add == 0) return CheckSize(static_cast<uint32_t>(total));
  if (CheckSize(static_cast<uint32_t>(total)) == 0) return 0;
  std::memcpy(data_ + length_, src, add);
  length_ = static_cast<uint32_t>(total);
  return 1;
}

}  // namespace QV_webservice::httprequest
