// Strict text-to-number conversion: the whole text must be an optional sign and decimal digits
// within the target's range. Anything else (empty text, blanks, trailing letters, overflow) fails
// and leaves the out value untouched. Any thread may call.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vek {

bool StringToInt(std::string_view text, int* out);
bool StringToInt(std::wstring_view text, int* out);
bool StringToInt64(std::string_view text, int64_t* out);
bool StringToInt64(std::wstring_view text, int64_t* out);

}  // namespace Vek
