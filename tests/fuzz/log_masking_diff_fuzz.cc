// The faster masking against its frozen predecessor: any text, any type of debug text, the same
// bytes from both (the first input byte picks the type), also from the one-walk masking of a
// debug text.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "reference_log_masking.h"
#include "wNet/request/log_masking.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr curl_infotype kTypes[] = {CURLINFO_TEXT,     CURLINFO_HEADER_IN,    CURLINFO_HEADER_OUT,
                                      CURLINFO_DATA_IN,  CURLINFO_DATA_OUT,     CURLINFO_SSL_DATA_IN,
                                      CURLINFO_SSL_DATA_OUT, CURLINFO_END};
  const curl_infotype type = kTypes[data[0] % 8];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string fast = input;
  std::string reference = input;
  wNet::log_masking::RemoveSensitiveDataForLogging(fast, type);
  wnet_test::reference_masking::RemoveSensitiveDataForLogging(reference, type);
  if (fast != reference) __builtin_trap();
  wNet::log_masking::ReplaceEmailUrlPII(fast);
  wnet_test::reference_masking::ReplaceEmailUrlPII(reference);
  if (fast != reference) __builtin_trap();
  // The debug callback's masking of the text in one walk.
  fast = input;
  wNet::log_masking::MaskDebugText(fast, type);
  if (fast != reference) __builtin_trap();
  std::string room;
  if (wNet::log_masking::MaskDebugText(std::string_view(input), type, room) != reference) __builtin_trap();
  fast = input;
  reference = input;
  wNet::log_masking::ReplaceHeaderLineValue(fast, "Authorization", "#");
  wnet_test::reference_masking::ReplaceHeaderLineValue(reference, "Authorization", "#");
  if (fast != reference) __builtin_trap();
  return 0;
}
