/*
 * Answers which proxy a URL should use by fetching a PAC script over WinINet and running it in an
 * engine loaded at run time. WinHttpGetProxyForUrl is the pipeline: it settles the script's URL,
 * then DownloadScript, RunScript and FillInfo each work on the text the step before produced.
 * These helpers return an error number or a bool, which the exported calls turn into the thread's
 * last error through Fail. Sessions hold the time-outs and are recognised by their address in a
 * set guarded by SessionsLock; PacEngineLock separately covers the engine.
 */
#include "win/winhttp.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "win/jsproxy_abi.h"
#include "win/os_version.h"
#include "win/proxy_settings.h"
#include "win/win_error.h"
#include "win/wininet.h"
#include "veklib/utf8.h"

namespace win {

namespace {

constexpr uint32_t kSessionMagic = 0x57485450;  // "WHTP"
constexpr int kDefaultConnectMs = 60000;
constexpr int kDefaultSendMs = 30000;
constexpr int kDefaultReceiveMs = 30000;
constexpr uint32_t kReadChunk = 16384;
constexpr uint32_t kHttpUnauthorized = 401;
constexpr uint32_t kHttpProxyAuthRequired = 407;
// The engine library's file name in the system folder, and the script interface version it takes.
constexpr const char* kPacEngineFile = "jsproxy.so";
constexpr uint32_t kAutoProxyDllVersion = 1;

// The object's address is the handle callers hold. Once it is in Sessions(), its fields are
// touched only under SessionsLock.
struct Session {
  uint32_t magic = kSessionMagic;
  int connect_ms = kDefaultConnectMs;
  int send_ms = kDefaultSendMs;
  int receive_ms = kDefaultReceiveMs;
};

std::mutex& SessionsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::set<Session*>& Sessions() {
  static auto* sessions = new std::set<Session*>();
  return *sessions;
}

// A copy of the session's time-outs when the handle is one of ours.
bool ReadSession(HINTERNET handle, Session& copy) {
  std::lock_guard<std::mutex> guard(SessionsLock());
  auto* session = static_cast<Session*>(handle);
  // Membership is tested by address first, so a closed or foreign pointer is refused without being
  // read. The copy then lets the caller download and run the script without holding the lock.
  if (Sessions().count(session) == 0) return false;
  copy = *session;
  return true;
}

int Fail(uint32_t error) {
  SetLastError(error);
  return 0;
}

wchar_t* GlobalWide(const std::string& text) {
  std::wstring wide = Vek::Utf8ToWide(text);
  auto* out = static_cast<wchar_t*>(GlobalAlloc(0, (wide.size() + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  return out;
}

// 0 with the script; else the last error to report.
uint32_t DownloadScript(const std::string& url, const Session& session, std::string& script) {
  HINTERNET inet = InternetOpenW(nullptr, kInternetOpenTypeDirect, nullptr, nullptr, 0);
  if (inet == nullptr) return kErrorWinHttpUnableToDownloadScript;
  // Casting -1 directly would give 4294967295 ms, so a negative time-out becomes 0 first.
  uint32_t connect = session.connect_ms < 0 ? 0 : static_cast<uint32_t>(session.connect_ms);
  uint32_t receive = session.receive_ms < 0 ? 0 : static_cast<uint32_t>(session.receive_ms);
  InternetSetOptionW(inet, kInternetOptionConnectTimeout, &connect, sizeof(connect));
  InternetSetOptionW(inet, kInternetOptionReceiveTimeout, &receive, sizeof(receive));
  std::wstring wide_url = Vek::Utf8ToWide(url);
  HINTERNET file = InternetOpenUrlW(inet, wide_url.c_str(), nullptr, 0, kInternetFlagReload, 0);
  uint32_t rv = 0;
  if (file == nullptr) {
    // The WinINet error is read before the handles are closed and narrowed to two outcomes: a
    // time-out stays 12002, while a refused scheme or a failed connection becomes 12167.
    rv = GetLastError() == kErrorInternetTimeout ? kErrorWinHttpTimeout : kErrorWinHttpUnableToDownloadScript;
  } else {
    uint32_t status = 0;
    uint32_t size = sizeof(status);
    // libcurl has already followed redirects that name a target, so a 3xx status left here is a
    // failure just like 404. Only 200 to 299 goes on to the body.
    if (HttpQueryInfoW(file, kHttpQueryStatusCode | kHttpQueryFlagNumber, &status, &size, nullptr) == 0) {
      rv = kErrorWinHttpUnableToDownloadScript;
    } else if (status == kHttpUnauthorized || status == kHttpProxyAuthRequired) {
      rv = kErrorWinHttpLoginFailure;
    } else if (status < 200 || status > 299) {
      rv = kErrorWinHttpUnableToDownloadScript;
    } else {
      char buffer[kReadChunk];
      while (true) {
        uint32_t got = 0;
        if (InternetReadFile(file, buffer, sizeof(buffer), &got) == 0) {
          rv = GetLastError() == kErrorInternetTimeout ? kErrorWinHttpTimeout : kErrorWinHttpUnableToDownloadScript;
          break;
        }
        if (got == 0) break;
        // Checked before appending, so the script never outgrows the limit: exactly 16777216 bytes
        // pass, and one byte more fails the download.
        if (script.size() + got > kMaxWinHttpScriptBytes) {
          rv = kErrorWinHttpUnableToDownloadScript;
          break;
        }
        script.append(buffer, got);
      }
    }
    InternetCloseHandle(file);
  }
  InternetCloseHandle(inet);
  return rv;
}

struct Engine {
  pfnInternetInitializeAutoProxyDll init = nullptr;
  pfnInternetGetProxyInfo get_info = nullptr;
};

// Under PacEngineLock. Null when the library or its entry points cannot be found.
const Engine* LoadEngine() {
  // The record is kept for the life of the process. `loaded` turns true only when both entry
  // points are found, so a failed attempt is tried again on the next call. The module is never
  // closed, which keeps the two pointers valid.
  static Engine engine;
  static bool loaded = false;
  if (loaded) return &engine;
  std::string dir = GetSystemDirectory();
  if (dir.empty()) return nullptr;
  void* module = dlopen((dir + "/" + kPacEngineFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  engine.init = reinterpret_cast<pfnInternetInitializeAutoProxyDll>(dlsym(module, "InternetInitializeAutoProxyDll"));
  engine.get_info = reinterpret_cast<pfnInternetGetProxyInfo>(dlsym(module, "InternetGetProxyInfo"));
  if (engine.init == nullptr || engine.get_info == nullptr) return nullptr;
  loaded = true;
  return &engine;
}

std::string HostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 literal has colons of its own, so it is handled before the port is cut: "[::1]:80"
  // gives "::1".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// 0 with the answer; else the last error to report.
uint32_t RunScript(std::string& script, const std::string& url, std::string& answer) {
  // Taken after the download, so a slow script server does not hold up other users of the engine.
  // The mutex is recursive, so a thread that already holds it can get here without deadlock.
  std::lock_guard<std::recursive_mutex> guard(PacEngineLock());
  const Engine* engine = LoadEngine();
  if (engine == nullptr) return kErrorWinHttpAutoProxyServiceError;
  // The size counts the terminator std::string keeps after its text: 100 bytes of script are
  // announced as 101.
  AUTO_PROXY_SCRIPT_BUFFER buffer{sizeof(AUTO_PROXY_SCRIPT_BUFFER), script.data(),
                                  static_cast<uint32_t>(script.size() + 1)};
  if (engine->init(kAutoProxyDllVersion, nullptr, nullptr, nullptr, &buffer) == 0) {
    return kErrorWinHttpBadAutoProxyScript;
  }
  std::string host = HostOf(url);
  char* out = nullptr;
  uint32_t out_len = 0;
  if (engine->get_info(url.c_str(), static_cast<uint32_t>(url.size()), host.c_str(),
                       static_cast<uint32_t>(host.size()), &out, &out_len) == 0) {
    return kErrorWinHttpBadAutoProxyScript;
  }
  answer.assign(out, strnlen(out, out_len));
  GlobalFree(out);
  return 0;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

bool StartsNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

// Fills `info` from a PAC answer; false when it cannot allocate.
bool FillInfo(const std::string& answer, WINHTTP_PROXY_INFO* info) {
  std::string proxies;
  bool first = true;
  bool direct_first = false;
  size_t pos = 0;
  // Takes the items between semicolons one by one. "PROXY a:80; SOCKS b:1; PROXY c:81" collects
  // "a:80;c:81", passing over the SOCKS item. When no semicolon is left, `pos` becomes size() + 1
  // and the loop ends.
  while (pos <= answer.size()) {
    size_t end = answer.find(';', pos);
    std::string item = Trim(answer.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? answer.size() + 1 : end + 1;
    // Blank items are skipped before `first` is cleared, so ";DIRECT" still counts as led by
    // DIRECT.
    if (item.empty()) continue;
    if (first) direct_first = StartsNoCase(item, "DIRECT");
    first = false;
    if (StartsNoCase(item, "PROXY ")) {
      std::string host_port = Trim(item.substr(6));
      if (host_port.empty()) continue;
      if (!proxies.empty()) proxies += ";";
      proxies += host_port;
    }
  }
  info->lpszProxy = nullptr;
  info->lpszProxyBypass = nullptr;
  // "DIRECT; PROXY a:80" gives no proxy although one was collected; "PROXY a:80; DIRECT" names
  // a:80 and drops the trailing DIRECT.
  if (direct_first || proxies.empty()) {
    info->dwAccessType = kWinHttpAccessTypeNoProxy;
    return true;
  }
  info->dwAccessType = kWinHttpAccessTypeNamedProxy;
  info->lpszProxy = GlobalWide(proxies);
  return info->lpszProxy != nullptr;
}

}  // namespace

std::recursive_mutex& PacEngineLock() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

HINTERNET WinHttpOpen(const wchar_t* /*agent*/, uint32_t /*access_type*/, const wchar_t* /*proxy*/,
                      const wchar_t* /*bypass*/, uint32_t /*flags*/) {
  auto* session = new Session();
  std::lock_guard<std::mutex> guard(SessionsLock());
  Sessions().insert(session);
  return session;
}

int WinHttpSetTimeouts(HINTERNET handle, int resolve_ms, int connect_ms, int send_ms, int receive_ms) {
  // All values are checked before the session is touched, so a rejected call changes nothing.
  for (int value : {resolve_ms, connect_ms, send_ms, receive_ms}) {
    if (value < -1) return Fail(kErrorInvalidParameter);
  }
  std::lock_guard<std::mutex> guard(SessionsLock());
  auto* session = static_cast<Session*>(handle);
  if (Sessions().count(session) == 0) return Fail(kErrorInvalidHandle);
  session->connect_ms = connect_ms;
  session->send_ms = send_ms;
  session->receive_ms = receive_ms;
  return 1;
}

int WinHttpGetProxyForUrl(HINTERNET handle, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                          WINHTTP_PROXY_INFO* info) {
  Session session;
  if (!ReadSession(handle, session)) return Fail(kErrorInvalidHandle);
  if (url == nullptr || options == nullptr || info == nullptr) return Fail(kErrorInvalidParameter);
  std::string script_url;
  // The explicit URL wins when both flags are set, and discovery is then not tried.
  if ((options->dwFlags & kWinHttpAutoProxyConfigUrl) != 0) {
    if (options->lpszAutoConfigUrl == nullptr) return Fail(kErrorInvalidParameter);
    script_url = Trim(Vek::WideToUtf8(options->lpszAutoConfigUrl));
  } else if ((options->dwFlags & kWinHttpAutoProxyAutoDetect) != 0) {
    uint32_t methods = 0;
    if ((options->dwAutoDetectFlags & kWinHttpAutoDetectDhcp) != 0) methods |= kAutoDetectDhcp;
    if ((options->dwAutoDetectFlags & kWinHttpAutoDetectDnsA) != 0) methods |= kAutoDetectDns;
    if (!DetectAutoProxyUrl(script_url, methods)) return Fail(kErrorWinHttpAutodetectionFailed);
  } else {
    return Fail(kErrorInvalidParameter);
  }
  std::string script;
  if (uint32_t rv = DownloadScript(script_url, session, script); rv != 0) return Fail(rv);
  std::string answer;
  std::string request_url = Vek::WideToUtf8(url);
  if (uint32_t rv = RunScript(script, request_url, answer); rv != 0) return Fail(rv);
  if (!FillInfo(answer, info)) return Fail(kErrorNotEnoughMemory);
  return 1;
}

int WinHttpCloseHandle(HINTERNET handle) {
  std::lock_guard<std::mutex> guard(SessionsLock());
  auto* session = static_cast<Session*>(handle);
  // The erase both checks the handle and retires it under the lock, so of two racing closes one
  // deletes the session and the other gets error 6.
  if (Sessions().erase(session) == 0) return Fail(kErrorInvalidHandle);
  delete session;
  return 1;
}

}  // namespace win
