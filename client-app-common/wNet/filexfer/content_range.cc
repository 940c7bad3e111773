/*
 * Reads the value of a Content-Range header into first, last and total. ParseContentRange trims
 * the value, checks the unit, then moves one position through the text, which ReadNumber advances
 * past each number. The result is built in a local and copied out only once the whole text fits,
 * so a refused value changes nothing for the caller.
 */
#include "wNet/filexfer/content_range.h"

#include <cstddef>

namespace wXfer {

namespace {

// Reads decimal digits at `pos` into `value`; false for none or for a value past int64.
bool ReadNumber(std::string_view text, size_t& pos, int64_t& value) {
  const size_t start = pos;
  int64_t parsed = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const int digit = text[pos] - '0';
    // Tested before multiplying so that parsed cannot overflow: after 922337203685477580 a digit 7
    // still fits and gives INT64_MAX, while an 8 is refused.
    if (parsed > (INT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
    ++pos;
  }
  if (pos == start) return false;
  value = parsed;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lowers only a, so b must already be lowercase, as kUnit is.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool ParseContentRange(std::string_view value, ContentRange* out) {
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
  constexpr std::string_view kUnit = "bytes";
  if (value.size() <= kUnit.size() || !EqualsNoCase(value.substr(0, kUnit.size()), kUnit)) return false;
  size_t pos = kUnit.size();
  if (!IsBlank(value[pos])) return false;
  while (pos < value.size() && IsBlank(value[pos])) ++pos;
  ContentRange range;
  if (pos < value.size() && value[pos] == '*') {
    ++pos;
    if (pos >= value.size() || value[pos] != '/') return false;
    ++pos;
    if (!ReadNumber(value, pos, range.total) || pos != value.size()) return false;
    *out = range;
    return true;
  }
  if (!ReadNumber(value, pos, range.first)) return false;
  if (pos >= value.size() || value[pos] != '-') return false;
  ++pos;
  if (!ReadNumber(value, pos, range.last)) return false;
  if (pos >= value.size() || value[pos] != '/') return false;
  ++pos;
  if (pos < value.size() && value[pos] == '*') {
    ++pos;
  } else if (!ReadNumber(value, pos, range.total)) {
    return false;
  }
  if (pos != value.size()) return false;
  if (range.first > range.last) return false;
  // last is inclusive, so 0-9/10 passes and 0-10/10 does not.
  if (range.total != -1 && range.last >= range.total) return false;
  *out = range;
  return true;
}

}  // namespace wXfer
