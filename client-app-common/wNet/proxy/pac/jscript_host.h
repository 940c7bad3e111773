// The library's own PAC host: one process-wide script buffer and the query on the bounded engine
// core, with the system engine's query contract (answers in GlobalAlloc memory, failures with a
// last error). Any thread may call; the buffer's lock serialises loading, querying and releasing.
#pragma once

#include <cstdint>
#include <string>

namespace xqv {

// HRESULT-style codes of jscript_get_proxy_info.
inline constexpr int32_t kHrOk = 0;                                          // answered
inline constexpr int32_t kHrConversionFailed = 1;                           // a text is not valid UTF-8
inline constexpr int32_t kHrInvalidArg = static_cast<int32_t>(0x80070057);   // E_INVALIDARG: missing outputs
inline constexpr int32_t kHrCanNotComplete = static_cast<int32_t>(0x800703EB);  // no script, or a bound passed
inline constexpr int32_t kHrInsufficientBuffer = static_cast<int32_t>(0x8007007A);  // host length too short
inline constexpr int32_t kHrTypeMismatch = static_cast<int32_t>(0x80020005);  // DISP_E_TYPEMISMATCH: not a string
inline constexpr int32_t kHrUnknownName = static_cast<int32_t>(0x80020006);   // DISP_E_UNKNOWNNAME: no FindProxyForURL
inline constexpr int32_t kHrScriptError = static_cast<int32_t>(0x80020101);   // SCRIPT_E_REPORTED: parse or run error
inline constexpr int32_t kHrOutOfMemory = static_cast<int32_t>(0x8007000E);   // E_OUTOFMEMORY

// The longest host text the length check counts.
inline constexpr uint32_t kMaxCheckedHostLength = 1024;

// Replaces the script buffer; false (and no buffer) when the text is not valid UTF-8, the last
// error then being 6.
bool jscript_load_script(const std::string& script);
// Releases the script buffer; returns true.
bool jscript_release_script();
// Runs the loaded script's FindProxyForURL(url, host). On kHrOk `*proxy` holds the answer (released
// with GlobalFree) and `*proxy_len` its length with the terminator.
int32_t jscript_get_proxy_info(const char* url, const char* host, uint32_t host_len, char** proxy,
                               uint32_t* proxy_len);
// The helper functions followed by the script.
std::string build_jscript_source(const std::string& script);
// One query of `script` (helpers not included): the code as jscript_get_proxy_info returns it.
int32_t run_find_proxy_for_url(const std::string& script, const std::string& url, const std::string& host,
                               char** proxy, uint32_t* proxy_len);

}  // namespace xqv
