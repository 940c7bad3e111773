/*
 * Both readers test the variant's alternatives in turn, and the unsigned one falls back on the
 * signed one for bools and int64_t.
 */
#include "vorltask/any_value.h"

#include <limits>

namespace vorltask {

bool AnyValueToInt64(const AnyValue& value, int64_t* out) {
  if (out == nullptr) return false;
  if (const bool* b = std::get_if<bool>(&value)) {
    *out = *b ? 1 : 0;
    return true;
  }
  if (const int64_t* i = std::get_if<int64_t>(&value)) {
    *out = *i;
    return true;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&value)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

bool AnyValueToUInt64(const AnyValue& value, uint64_t* out) {
  if (out == nullptr) return false;
  // Read directly, because AnyValueToInt64 would refuse values above INT64_MAX, such as
  // 9223372036854775808.
  if (const uint64_t* u = std::get_if<uint64_t>(&value)) {
    *out = *u;
    return true;
  }
  // A local keeps -5 from reaching `out`.
  int64_t signed_value = 0;
  if (!AnyValueToInt64(value, &signed_value) || signed_value < 0) return false;
  *out = static_cast<uint64_t>(signed_value);
  return true;
}

}  // namespace vorltask
