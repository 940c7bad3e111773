// The in-memory response buffer of a request.
//
// `CQVResponse` receives a response body (libcurl's write callback appends into it), and the
// WebSocket and commuter code keep bodies in it too. It grows in 4096-byte pages (each growth adds
// the needed size rounded down to a page, plus a page) and refuses to hold more than 0x100000 bytes
// unless the owner allows big responses; it also refuses any size that does not fit its 32-bit
// length, so the length can never wrap.
//
// Not thread-safe: one thread at a time (the worker that drives the transfer, then the owner).
#pragma once

#include <cstddef>
#include <cstdint>

#include "wNet/wnet_export.h"

namespace QV_webservice::httprequest {

class WNET_EXPORT CQVResponse {
 public:
  // Growth above this many bytes needs the big-response flag.
  static constexpr uint32_t kMaxNormalResponseBytes = 0x100000;
  static constexpr uint32_t kPageBytes = 4096;

  CQVResponse() = default;
  CQVResponse(const CQVResponse&) = delete;
  CQVResponse& operator=(const CQVResponse&) = delete;
  virtual ~CQVResponse();

  // The held bytes (null while nothing was ever allocated) and their count.
  virtual const char* GetData() const;
  virtual uint32_t GetDataLen() const;

  // Frees the buffer; data, capacity and length become 0. The big-response flag stays.
  void Reset();

  // 1 when at least `destSize` bytes fit afterwards (growing the buffer when needed), else 0 with
  // the buffer unchanged.
  int CheckSize(uint32_t destSize);

  // Appends size x count bytes. 0 (nothing appended) when `src` is null or the bytes would not fit
  // (over-size, a length past 32 bits, or no memory); 1 otherwise.
  int AppendData(const void* src, size_t size, size_t count);

  void SetBigResponseFlag(int flag) { big_response_ = flag; }
  int GetBigResponseFlag() const { return big_response_; }
  uint32_t GetCapacity() const { return capacity_; }

 private:
  // Logs the refusal of an over-size growth.
  static void LogTooHuge(uint64_t destSize);
  // Replaces the buffer by one of `newCapacity` bytes holding the current bytes; false without memory.
  bool Reallocate(uint32_t newCapacity);

  char* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t length_ = 0;
  int big_response_ = 0;
};

}  // namespace QV_webservice::httprequest
