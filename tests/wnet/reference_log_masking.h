// The masking of request traffic as it stood before its search was rewritten for speed, kept
// whole as the oracle the faster masking is compared with: for any text and type both must give
// the same bytes. Only tests and the differential fuzz target use it; it is never changed to
// follow the library (a change of the masking rules changes both on purpose, or not at all).
//
// Pure functions: any thread.
#pragma once

#include <curl/curl.h>

#include <string>

namespace wnet_test::reference_masking {

void ReplaceValue(std::string& text, const char* key, const char* replacement, bool headerMode);
void ReplaceEmailUrlPII(std::string& text);
void ReplaceHeaderLineValue(std::string& text, const char* name, const char* replacement);
void RemoveSensitiveDataForLogging(std::string& text, curl_infotype type);

}  // namespace wnet_test::reference_masking
