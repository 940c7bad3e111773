// Text forms of byte strings: base64 (RFC 4648, standard alphabet), hex and percent-encoding.
//
// Decoders refuse malformed input with false and leave their output empty; they never skip or
// repair characters.
//
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wnetutils {

// Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Accepts padded and unpadded input of the standard alphabet. Refuses any other character
// (blanks and line breaks included), misplaced or excess "=", a length that leaves one stray
// character, and non-zero bits after the last byte (so every text decodes from exactly one form).
bool Base64Decode(std::string_view text, std::string& bytes);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; refuses an odd length or a non-hex character.
bool HexDecode(std::string_view text, std::string& bytes);

// Percent-encodes every byte outside the unreserved set of RFC 3986 (letters, digits, "-", ".",
// "_", "~") as "%XX" with upper-case hex; the result is safe as a query value, a path segment or a
// cookie value.
std::string PercentEncode(std::string_view text);

}  // namespace wnetutils
