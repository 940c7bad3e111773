// The system PAC engine stand-in. One loaded script per process (like the system's), guarded by a
// lock; every query runs on the bounded engine core. Any thread may call.
#include "wNet/proxy/pac/engine/jsproxy_api.h"

#include "ambit/log.h"
#include "ambit/xqv_text.h"
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "win/win_error.h"

#include <cstring>
#include <mutex>
#include <string>

// Hands a PAC script and its queries over a C interface, with unmangled, visible names so that it
// can be bound by name. A load call stores the built source in g_source, queries run against that
// source, and the deinitialize call drops it. A query made while nothing is loaded fails.
#define JSPROXY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxScriptFileBytes = 16u << 20;

std::mutex g_mu;
std::string* g_source = nullptr;  // helpers and script, or null when none is loaded

}  // namespace

JSPROXY_EXPORT int InternetInitializeAutoProxyDll(uint32_t /*dwVersion*/, const char* lpszDownloadedTempFile,
                                                  const char* /*lpszMime*/, void* /*lpAutoProxyCallbacks*/,
                                                  AUTO_PROXY_SCRIPT_BUFFER* lpScriptBuffer) {
  std::string script;
  if (lpScriptBuffer != nullptr) {
    // A buffer wins over a file when both are given; a malformed one fails the call and does not
    // fall back to the file.
    if (lpScriptBuffer->dwStructSize != sizeof(AUTO_PROXY_SCRIPT_BUFFER) || lpScriptBuffer->lpszScriptBuffer == nullptr ||
        lpScriptBuffer->dwScriptBufferSize == 0) {
      SetLastError(win::kErrorInvalidHandle);
      return 0;
    }
    const char* text = lpScriptBuffer->lpszScriptBuffer;
    // Stops at the first NUL or at the given size, so the buffer needs no terminator.
    script.assign(text, strnlen(text, lpScriptBuffer->dwScriptBufferSize));
  } else if (lpszDownloadedTempFile != nullptr) {
    if (lpszDownloadedTempFile[0] != '/' ||
        xqv::read_whole_file(lpszDownloadedTempFile, kMaxScriptFileBytes, script) != xqv::FileRead::kOk) {
      SetLastError(win::kErrorFileNotFound);
      return 0;
    }
  } else {
    SetLastError(win::kErrorInvalidParameter);
    return 0;
  }
  // Taken only once the input has been read: queries do not wait on the file, and a failed load
  // leaves the previous script in place.
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_source;
  // Nothing is compiled here, so a syntax error shows up only when a query runs.
  g_source = new std::string(xqv::pac_engine::BuildSource(script));
  return 1;
}

JSPROXY_EXPORT int InternetGetProxyInfo(const char* lpszUrl, uint32_t dwUrlLength, const char* lpszUrlHostName,
                                        uint32_t dwUrlHostNameLength, char** lplpszProxyHostName,
                                        uint32_t* lpdwProxyHostNameLength) {
  if (lpszUrl == nullptr || lpszUrlHostName == nullptr || lplpszProxyHostName == nullptr ||
      lpdwProxyHostNameLength == nullptr) {
    SetLastError(win::kErrorInvalidParameter);
    return 0;
  }
  std::string url(lpszUrl, strnlen(lpszUrl, dwUrlLength));
  // Looks one byte past the stated length to tell a host that fits from a longer one: with length
  // 3, "abc" gives 3 and passes, "abcd" gives 4 and is refused.
  size_t host_len = strnlen(lpszUrlHostName, static_cast<size_t>(dwUrlHostNameLength) + 1);
  if (host_len > dwUrlHostNameLength) {
    SetLastError(win::kErrorInsufficientBuffer);
    return 0;
  }
  std::string host(lpszUrlHostName, host_len);
  // Held through the whole run, so that no load or deinitialize can free the source in use.
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_source == nullptr) {
    SetLastError(win::kErrorCanNotComplete);
    return 0;
  }
  std::string answer;
  auto status = xqv::pac_engine::FindProxy(*g_source, url, host, answer);
  if (status != xqv::pac_engine::Status::kOk) {
    WLOG(2, "Xa3zphJn9pH", << "InternetGetProxyInfo: " << xqv::pac_engine::StatusText(status));
    SetLastError(win::kErrorCanNotComplete);
    return 0;
  }
  // The caller owns this block. The reported length counts the NUL: "DIRECT" gives 7.
  auto* out = static_cast<char*>(GlobalAlloc(0, answer.size() + 1));
  if (out == nullptr) return 0;
  std::memcpy(out, answer.c_str(), answer.size() + 1);
  *lplpszProxyHostName = out;
  *lpdwProxyHostNameLength = static_cast<uint32_t>(answer.size() + 1);
  return 1;
}

JSPROXY_EXPORT int InternetDeInitializeAutoProxyDll(const char* /*lpszMime*/, uint32_t /*dwReserved*/) {
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_source;
  g_source = nullptr;
  return 1;
}
