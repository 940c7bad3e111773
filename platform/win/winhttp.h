// The WinHTTP auto-proxy calls, on the WinINet stand-in (libcurl) and the system PAC engine library.
//
// WinHttpGetProxyForUrl finds the script (a configuration URL, or the WPAD discovery of
// proxy_settings.h), downloads it direct within the session's connect and receive time-outs and
// kMaxScriptBytes, and runs FindProxyForURL on the system PAC engine (bounded in time and memory by
// the engine). An answer led by DIRECT is access type 1 (no proxy); otherwise the PROXY items'
// host:port joined by ";" make a named-proxy answer (type 3); an answer with no PROXY item is no
// proxy. The stand-in holds no credentials, so a script server asking for them (401, 407) fails
// with 12015 also when automatic logon is asked for.
//
// Failures return FALSE/null with the calling thread's last error (win_error.h). A session serves
// one thread at a time; WinHttpCloseHandle and the validity checks are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace win {

using HINTERNET = void*;

// WinHttpOpen access types and WINHTTP_PROXY_INFO access types.
inline constexpr uint32_t kWinHttpAccessTypeNoProxy = 1;     // WINHTTP_ACCESS_TYPE_NO_PROXY
inline constexpr uint32_t kWinHttpAccessTypeNamedProxy = 3;  // WINHTTP_ACCESS_TYPE_NAMED_PROXY
// WINHTTP_AUTOPROXY_OPTIONS flags.
inline constexpr uint32_t kWinHttpAutoProxyAutoDetect = 1;  // WINHTTP_AUTOPROXY_AUTO_DETECT
inline constexpr uint32_t kWinHttpAutoProxyConfigUrl = 2;   // WINHTTP_AUTOPROXY_CONFIG_URL
inline constexpr uint32_t kWinHttpAutoDetectDhcp = 1;       // WINHTTP_AUTO_DETECT_TYPE_DHCP
inline constexpr uint32_t kWinHttpAutoDetectDnsA = 2;       // WINHTTP_AUTO_DETECT_TYPE_DNS_A

// Last errors of WinHttpGetProxyForUrl.
inline constexpr uint32_t kErrorWinHttpTimeout = 12002;               // a time-out passed
inline constexpr uint32_t kErrorWinHttpLoginFailure = 12015;          // the script server asked for credentials
inline constexpr uint32_t kErrorWinHttpBadAutoProxyScript = 12166;    // the script failed
inline constexpr uint32_t kErrorWinHttpUnableToDownloadScript = 12167;  // the download failed
inline constexpr uint32_t kErrorWinHttpAutoProxyServiceError = 12178;   // no engine
inline constexpr uint32_t kErrorWinHttpAutodetectionFailed = 12180;     // nothing discovered

// The largest script the stand-in downloads.
inline constexpr size_t kMaxWinHttpScriptBytes = 16u << 20;

struct WINHTTP_AUTOPROXY_OPTIONS {
  uint32_t dwFlags = 0;
  uint32_t dwAutoDetectFlags = 0;
  const wchar_t* lpszAutoConfigUrl = nullptr;
  void* lpvReserved = nullptr;
  uint32_t dwReserved = 0;
  int fAutoLogonIfChallenged = 0;
};

// Texts are GlobalAlloc'ed; the caller releases them with GlobalFree.
struct WINHTTP_PROXY_INFO {
  uint32_t dwAccessType = 0;
  wchar_t* lpszProxy = nullptr;
  wchar_t* lpszProxyBypass = nullptr;
};

// A session with the default time-outs (resolve 0, connect 60000, send 30000, receive 30000 ms).
HINTERNET WinHttpOpen(const wchar_t* agent, uint32_t access_type, const wchar_t* proxy, const wchar_t* bypass,
                      uint32_t flags);
// Non-zero when set; negative values (other than -1, no bound) fail with 87.
int WinHttpSetTimeouts(HINTERNET session, int resolve_ms, int connect_ms, int send_ms, int receive_ms);
int WinHttpGetProxyForUrl(HINTERNET session, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                          WINHTTP_PROXY_INFO* info);
int WinHttpCloseHandle(HINTERNET handle);

// The lock every user of the system PAC engine library holds from loading a script to reading its
// answer: the library keeps one loaded script per process.
std::recursive_mutex& PacEngineLock();

}  // namespace win
