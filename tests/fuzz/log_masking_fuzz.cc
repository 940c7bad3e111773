// Masking and log-line escaping of any text libcurl may hand to the debug callback.
//
// Oracles: a secret appended in one of the forms the masking knows (an "Authorization:" line, a
// percent-encoded query key, a JSON member whose name is written with a \u escape, a number as a
// JSON value) never survives masking, whatever text comes before it and whatever its type; and an
// escaped log message holds no control byte or Unicode line break.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ambit/log.h"
#include "wNet/request/log_masking.h"

namespace {

constexpr curl_infotype kTypes[] = {CURLINFO_TEXT,     CURLINFO_HEADER_IN,   CURLINFO_HEADER_OUT,
                                    CURLINFO_DATA_IN,  CURLINFO_DATA_OUT,    CURLINFO_SSL_DATA_IN,
                                    CURLINFO_SSL_DATA_OUT, CURLINFO_END};

constexpr const char* kSecret = "Zq7SecretValue4Fz";
constexpr const char* kNumber = "918273645501";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string escaped = ambit::EscapeLogText(input);
  for (size_t i = 0; i < escaped.size(); ++i) {
    const auto c = static_cast<unsigned char>(escaped[i]);
    if (c < 0x20 || c == 0x7F) __builtin_trap();
    if (c == 0xE2 && i + 2 < escaped.size() && static_cast<unsigned char>(escaped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(escaped[i + 2]) & 0xFE) == 0xA8)
      __builtin_trap();
    if (c == 0xC2 && i + 1 < escaped.size() && static_cast<unsigned char>(escaped[i + 1]) == 0x85) __builtin_trap();
  }

  // The secret must come from the appended text only.
  if (input.find("Zq7") != std::string::npos || input.find("9182736") != std::string::npos) return 0;
  const curl_infotype type = kTypes[data[0] % 8];
  std::string text = input;
  const char* secret = kSecret;
  switch ((data[0] >> 3) % 4) {
    case 0: text += std::string("\r\nAuthorization: Bearer ") + kSecret; break;
    case 1: text += std::string("&Access%5FToken=") + kSecret + "'x"; break;
    case 2: text += std::string("\n{\"p\\u0061ssword\": \"") + kSecret + "\\\"tail\"}"; break;
    default:
      text += std::string("\r\n{\"client_secret\" : ") + kNumber + "}";
      secret = kNumber;
      break;
  }
  wNet::log_masking::RemoveSensitiveDataForLogging(text, type);
  wNet::log_masking::ReplaceEmailUrlPII(text);
  if (text.find(secret) != std::string::npos) __builtin_trap();
  return 0;
}
