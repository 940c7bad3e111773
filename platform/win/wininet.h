// The WinINet calls the proxy-script downloader makes, on libcurl.
//
// A session (InternetOpenW) holds the agent text and the time-outs; a URL handle
// (InternetOpenUrlW) sends its request at once and returns when the answer's headers are in, so a
// server that cannot be reached fails the open and a transfer that breaks fails a read, as in
// WinINet. Only http and https are fetched, redirects are followed only to http and https, and the
// connection always goes direct (proxy environment variables are ignored). Failures return
// null/FALSE with the calling thread's last error (win_error.h) set to a WinINet error number.
//
// A handle serves one thread at a time; different handles may be used on different threads.
// InternetCloseHandle and the validity check of every call are thread-safe.
#pragma once

#include <cstdint>

namespace win {

using HINTERNET = void*;

// InternetOpenW access types.
inline constexpr uint32_t kInternetOpenTypeDirect = 1;  // INTERNET_OPEN_TYPE_DIRECT
// InternetOpenUrlW flags; every request bypasses caches whatever the flags say.
inline constexpr uint32_t kInternetFlagReload = 0x80000000u;        // INTERNET_FLAG_RELOAD
inline constexpr uint32_t kInternetFlagNoCacheWrite = 0x04000000u;  // INTERNET_FLAG_NO_CACHE_WRITE
// InternetSetOptionW options (a 32-bit number of milliseconds; 0 keeps no bound).
inline constexpr uint32_t kInternetOptionConnectTimeout = 2;  // INTERNET_OPTION_CONNECT_TIMEOUT
// This stand-in bounds the whole transfer, from the open to the last byte, with the receive time-out.
inline constexpr uint32_t kInternetOptionReceiveTimeout = 6;  // INTERNET_OPTION_RECEIVE_TIMEOUT
// HttpQueryInfoW: the status code as a 32-bit number.
inline constexpr uint32_t kHttpQueryStatusCode = 19;          // HTTP_QUERY_STATUS_CODE
inline constexpr uint32_t kHttpQueryFlagNumber = 0x20000000u;  // HTTP_QUERY_FLAG_NUMBER

// WinINet error numbers the stand-in sets.
inline constexpr uint32_t kErrorInternetTimeout = 12002;            // a time-out passed
inline constexpr uint32_t kErrorInternetInternalError = 12004;      // libcurl failed otherwise
inline constexpr uint32_t kErrorInternetInvalidUrl = 12005;         // the URL does not parse
inline constexpr uint32_t kErrorInternetUnrecognizedScheme = 12006; // not http or https
inline constexpr uint32_t kErrorInternetNameNotResolved = 12007;    // the host name does not resolve
inline constexpr uint32_t kErrorInternetConnectionAborted = 12030;  // the transfer broke off
inline constexpr uint32_t kErrorInternetCannotConnect = 12029;      // no connection to the server
inline constexpr uint32_t kErrorHttpHeaderNotFound = 12150;         // the asked header is absent
inline constexpr uint32_t kErrorInternetSecurityChannelError = 12157;  // the TLS session failed

// Default bounds of a new session, as WinINet's.
inline constexpr uint32_t kDefaultConnectTimeoutMs = 60000;
inline constexpr uint32_t kDefaultReceiveTimeoutMs = 30000;

// A session; null with the last error 87 for an access type other than direct.
HINTERNET InternetOpenW(const wchar_t* agent, uint32_t access_type, const wchar_t* proxy, const wchar_t* bypass,
                        uint32_t flags);
// Sets a time-out of a session or a URL handle (URL handles take their session's at open).
int InternetSetOptionW(HINTERNET handle, uint32_t option, const void* buffer, uint32_t buffer_length);
// Opens `url` (UTF-32 wide text) and waits for the answer's headers. `headers` must be null.
HINTERNET InternetOpenUrlW(HINTERNET session, const wchar_t* url, const wchar_t* headers, uint32_t headers_length,
                           uint32_t flags, uintptr_t context);
// Reads up to `to_read` bytes of the body. TRUE with *read 0 at the end of the body.
int InternetReadFile(HINTERNET file, void* buffer, uint32_t to_read, uint32_t* read);
// Only kHttpQueryStatusCode | kHttpQueryFlagNumber into a 32-bit number is answered.
int HttpQueryInfoW(HINTERNET file, uint32_t info_level, void* buffer, uint32_t* buffer_length, uint32_t* index);
// Closes a session or a URL handle; closing a session leaves its URL handles usable.
int InternetCloseHandle(HINTERNET handle);

}  // namespace win
