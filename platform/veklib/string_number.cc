/*
 * Converts narrow or wide text to integers through one template parser, which writes its result
 * only after the whole text and its range have passed. The int versions parse into a 64-bit local
 * and narrow it on success.
 */
#include "veklib/string_number.h"

#include <limits>

namespace Vek {
namespace {

template <typename Char>
bool Parse(std::basic_string_view<Char> text, int64_t min, int64_t max, int64_t* out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == Char('-') || text[0] == Char('+')) {
    negative = text[0] == Char('-');
    i = 1;
  }
  // A lone sign has no digits and fails.
  if (i == text.size()) return false;
  // Accumulate toward the sign so that the minimum value itself fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const Char c = text[i];
    if (c < Char('0') || c > Char('9')) return false;
    const int digit = static_cast<int>(c - Char('0'));
    // The builtins return true when the result does not fit. "-42" runs 0, -4, -42, subtracting
    // each digit.
    if (__builtin_mul_overflow(value, 10, &value)) return false;
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
      return false;
  }
  // Matters for int: 2147483648 fits int64_t and is refused here.
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

bool StringToInt(std::string_view text, int* out) {
  int64_t v = 0;
  if (out == nullptr || !Parse(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool StringToInt(std::wstring_view text, int* out) {
  int64_t v = 0;
  if (out == nullptr || !Parse(text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) return false;
  *out = static_cast<int>(v);
  return true;
}

bool StringToInt64(std::string_view text, int64_t* out) {
  return out != nullptr && Parse(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

bool StringToInt64(std::wstring_view text, int64_t* out) {
  return out != nullptr && Parse(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

}  // namespace Vek
