/*
 * Keeps one error number per thread and hands out malloc'ed blocks, so whatever GlobalAlloc
 * returns must go back through GlobalFree.
 */
#include "win/win_error.h"

#include <cstdlib>
#include <cstring>

namespace {
thread_local uint32_t t_last_error = 0;
}  // namespace

extern "C" {

uint32_t GetLastError(void) { return t_last_error; }
void SetLastError(uint32_t code) { t_last_error = code; }

void* GlobalAlloc(uint32_t flags, size_t bytes) {
  constexpr uint32_t kZeroInit = 0x0040;  // GMEM_ZEROINIT
  // A zero-byte request still gets one byte, so null means failure alone.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) {
    SetLastError(win::kErrorNotEnoughMemory);
    return nullptr;
  }
  if (flags & kZeroInit) std::memset(p, 0, bytes);
  return p;
}

void* GlobalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

}  // extern "C"
