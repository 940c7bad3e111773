// The "Content-Range" answer header of a ranged download ("bytes 100-199/1000", "bytes 0-9/*",
// "bytes */1000"), read without trusting it: anything that is not exactly one of those forms, with
// first <= last < total, counts as unreadable.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace wXfer {

struct ContentRange {
  int64_t first = -1;  // -1 for the unsatisfied form "*/total"
  int64_t last = -1;
  int64_t total = -1;  // -1 when the server wrote "*"
};

// False (out untouched) when `value` is not a readable byte range.
bool ParseContentRange(std::string_view value, ContentRange* out);

}  // namespace wXfer
