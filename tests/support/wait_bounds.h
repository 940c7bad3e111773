// The bounds of the tests' waits for something to happen, as the build runs the code.
//
// ThreadSanitizer runs code several times slower than the other builds, and a loaded machine adds
// to that: a wait that a sanitizer build of a large transfer needs seconds for must not give up in
// the ThreadSanitizer build. The bounds only cap waits for events that do come; a wait that must
// time out is never measured with them.
#pragma once

#include <chrono>

namespace wnet_test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kWaitScale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kWaitScale = 4;
#else
inline constexpr int kWaitScale = 1;
#endif
#else
inline constexpr int kWaitScale = 1;
#endif

// `bound` as long as this build needs it.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> WaitBound(std::chrono::duration<Rep, Period> bound) {
  return bound * kWaitScale;
}

}  // namespace wnet_test
