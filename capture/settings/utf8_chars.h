// Counting and cutting UTF-8 text by characters, for the bounds the family's formats give in
// characters. Bytes that continue a character (10xxxxxx) are never counted or split off.
//
// Pure functions; any thread may call.
#pragma once

#include <cstddef>
#include <string>

namespace ralto_uwp_capture {

inline bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline size_t CountUtf8Chars(const std::string& s) {
  size_t chars = 0;
  for (char c : s) chars += IsUtf8Continuation(c) ? 0 : 1;
  return chars;
}

// `s` cut to at most `max_chars` characters.
inline std::string CutUtf8Chars(const std::string& s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsUtf8Continuation(s[i])) continue;
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

}  // namespace ralto_uwp_capture
