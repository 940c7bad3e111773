// Masking of request traffic before it reaches the log.
//
// libcurl's debug text (request and response lines, headers, bodies), URLs and proxy texts pass
// through these functions before they are logged: credentials, tokens, session keys, cookies of the
// maker's services and personal data are replaced by stars. The functions change the text in place
// and report nothing. `CQVCUrlRequest::ReplaceValue`, `ReplaceEmailUrlPII` and
// `RemoveSensitiveDataForLogging` hand their work to them.
//
// Pure functions: any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace wNet::log_masking {

// The usual replacement text.
inline constexpr const char* kStars = "*****";

// Replaces the value after every occurrence of `key` (the key stays). In header mode the value runs
// to the next ";", else to the next CRLF, else to the end; otherwise it ends before the first blank,
// CRLF, "&", "'", "\"" or BEL. Nothing happens for a null or empty key or a null replacement.
void ReplaceValue(std::string& text, const char* key, const char* replacement, bool headerMode);

// Replaces every path segment that holds an e-mail address ("%40" or "@") by "*****", together
// with its leading "/".
void ReplaceEmailUrlPII(std::string& text);

// Replaces the whole value of every "<name>:" header line (names compared without regard to case),
// up to the end of its line, wherever the name occurs in the text.
void ReplaceHeaderLineValue(std::string& text, const char* name, const char* replacement);

// The fixed masking table for one text of libcurl's debug callback, chosen by its type.
void RemoveSensitiveDataForLogging(std::string& text, curl_infotype type);

// RemoveSensitiveDataForLogging and then ReplaceEmailUrlPII, as the debug callback masks a text
// before it is logged: the same bytes, from one walk over the text.
void MaskDebugText(std::string& text, curl_infotype type);

// MaskDebugText of a text the caller cannot change: the masked text is `text` itself when masking
// changes nothing there (nothing is copied), else `room`, which then holds the masked copy.
std::string_view MaskDebugText(std::string_view text, curl_infotype type, std::string& room);

}  // namespace wNet::log_masking
