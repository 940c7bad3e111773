// Encoding and text helpers shared by the certificate model, the configuration and the logs.
// All are pure functions and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wbtls/result.h"

namespace wbtls {

// Byte strings are kept in std::string (any byte, embedded zeros included).
using Bytes = std::string;

// A length that OpenSSL takes as int: "narrowing error" at 2^31 and above.
ErrorOrResult<int32_t> NarrowLength(size_t length);

namespace base64 {
// Standard base64 with '=' fill and no line breaks.
ErrorOrResult<std::string> Encode(std::string_view bytes);
// URL- and file-name-safe base64: '-' and '_' in place of '+' and '/', no '=' fill.
ErrorOrResult<std::string> EncodeURL(std::string_view bytes);
}  // namespace base64

// Upper-case hex pairs separated by ':' ("0A:FF"); empty input gives an empty text.
ErrorOrResult<std::string> ToHex(std::string_view bytes);

// The texts with `separator` between consecutive ones.
std::string Join(const std::vector<std::string>& texts, std::string_view separator);

// Tab, line feed, vertical tab, form feed, carriage return and blank.
bool IsSpace(unsigned char c);

// The text of a result, or its error's message.
std::string ValueOrMessage(const ErrorOrResult<std::string>& result);

// The part after the last '/' or '\'.
std::string Basename(std::string_view path);

// Every occurrence of `from` replaced by `to`, scanning left to right after each replacement.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// Cuts at every `delimiter`; the piece after the last one is always added, even when empty.
std::vector<std::string> Split(std::string_view text, char delimiter);

// "yes" or "no".
const char* YesNo(bool value);

}  // namespace wbtls
