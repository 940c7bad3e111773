// The thread-local last error of the Windows stand-ins, and the global-memory release.
//
// One instance lives in libwplatform.so, so every library of the process (libwNet.so, the PAC
// engine library) reads and writes the same per-thread value. Any thread may call; each thread
// sees its own value.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
uint32_t GetLastError(void);
void SetLastError(uint32_t code);
// Memory handed across libraries by the stand-ins (proxy texts, settings strings) is allocated
// with GlobalAlloc and released by its receiver with GlobalFree. GlobalFree returns null.
void* GlobalAlloc(uint32_t flags, size_t bytes);
void* GlobalFree(void* memory);
}

namespace win {
// Error numbers the stand-ins set.
inline constexpr uint32_t kErrorFileNotFound = 2;        // a file, a value or a module is missing
inline constexpr uint32_t kErrorInvalidHandle = 6;       // a handle or a buffer is unusable
inline constexpr uint32_t kErrorNotEnoughMemory = 8;     // an allocation failed
inline constexpr uint32_t kErrorInvalidParameter = 87;   // an argument is missing or wrong
inline constexpr uint32_t kErrorInsufficientBuffer = 122;  // a length is too small for its text
inline constexpr uint32_t kErrorCanNotComplete = 1003;   // the script could not be completed
}  // namespace win

namespace xqv {
// The PAC code's name for the calling thread's last error.
inline uint32_t get_last_errno() { return GetLastError(); }
}  // namespace xqv
