// Conversions between UTF-8 narrow text and wide text.
//
// Wide text is UTF-32 in wchar_t on Linux. A well-formed UTF-16 surrogate pair held in two
// wchar_t (text that came from a UTF-16 source) is joined into one code point on the way to UTF-8.
// Nothing here fails: every ill-formed sequence (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value above U+10FFFF, a lone surrogate in wide text) becomes one
// U+FFFD REPLACEMENT CHARACTER per maximal ill-formed subpart, as Unicode recommends.
//
// Thread-safe (pure functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Vek {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// True when `utf8` is well-formed UTF-8 (converting it loses nothing).
bool IsValidUtf8(std::string_view utf8);

}  // namespace Vek
