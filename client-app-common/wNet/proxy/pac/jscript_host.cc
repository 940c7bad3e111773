/*
 * Keeps one PAC script in a process-wide buffer and answers proxy queries from it. A load checks
 * the text and stores it; a query checks its arguments, then hands the stored script to
 * run_find_proxy_for_url, which joins it with the helpers, runs the engine and turns the engine's
 * status into an HRESULT-style code. That function takes its script as an argument and touches
 * neither buffer nor lock, so it also works without a prior load.
 */
#include "wNet/proxy/pac/jscript_host.h"

#include "ambit/log.h"
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "win/win_error.h"

#include <cstring>
#include <mutex>
#include <optional>

namespace xqv {
namespace {

std::mutex g_buffer_mu;
// The optional tells "no script loaded" from an empty script. It is never deleted, so it stays
// usable during static destruction. Callers hold g_buffer_mu.
std::optional<std::string>& ScriptBuffer() {
  static auto* buffer = new std::optional<std::string>();
  return *buffer;
}

bool IsUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 0x6) n = 1;
    else if ((c >> 4) == 0xE) n = 2;
    else if ((c >> 3) == 0x1E) n = 3;
    else return false;
    // Refuses a sequence cut off by the end of the text: for the two bytes E2 82, n is 2 and 2 - 0
    // <= 2.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool jscript_load_script(const std::string& script) {
  std::lock_guard<std::mutex> lock(g_buffer_mu);
  // Dropped before the check, so after a refused load queries fail instead of answering from the
  // previous script.
  ScriptBuffer().reset();
  if (!IsUtf8(script)) {
    SetLastError(win::kErrorInvalidHandle);
    return false;
  }
  ScriptBuffer() = script;
  return true;
}

bool jscript_release_script() {
  std::lock_guard<std::mutex> lock(g_buffer_mu);
  ScriptBuffer().reset();
  return true;
}

std::string build_jscript_source(const std::string& script) { return pac_engine::BuildSource(script); }

int32_t run_find_proxy_for_url(const std::string& script, const std::string& url, const std::string& host,
                               char** proxy, uint32_t* proxy_len) {
  std::string answer;
  auto status = pac_engine::FindProxy(build_jscript_source(script), url, host, answer);
  switch (status) {
    case pac_engine::Status::kOk: break;
    case pac_engine::Status::kNotString: return kHrTypeMismatch;
    case pac_engine::Status::kNoFunction: return kHrUnknownName;
    case pac_engine::Status::kTimedOut:
    case pac_engine::Status::kOutOfMemory:
    case pac_engine::Status::kNoScript:
      WLOG(2, "1p7F0sChqpe", << "run_find_proxy_for_url: " << pac_engine::StatusText(status));
      SetLastError(win::kErrorCanNotComplete);
      return kHrCanNotComplete;
    case pac_engine::Status::kCompileError:
    case pac_engine::Status::kScriptError: return kHrScriptError;
  }
  // The extra byte is the terminator: "DIRECT" gives length 7, an empty answer length 1.
  auto* out = static_cast<char*>(GlobalAlloc(0, answer.size() + 1));
  if (out == nullptr) return kHrOutOfMemory;
  std::memcpy(out, answer.c_str(), answer.size() + 1);
  *proxy = out;
  *proxy_len = static_cast<uint32_t>(answer.size() + 1);
  return kHrOk;
}

int32_t jscript_get_proxy_info(const char* url, const char* host, uint32_t host_len, char** proxy,
                               uint32_t* proxy_len) {
  // Held through the script run, because the buffer is passed on by reference.
  std::lock_guard<std::mutex> lock(g_buffer_mu);
  if (proxy == nullptr || proxy_len == nullptr || url == nullptr) {
    SetLastError(win::kErrorInvalidParameter);
    return kHrInvalidArg;
  }
  if (!ScriptBuffer()) {
    SetLastError(win::kErrorCanNotComplete);
    return kHrCanNotComplete;
  }
  std::string host_text;
  if (host != nullptr) {
    size_t counted = strnlen(host, kMaxCheckedHostLength);
    // With host "proxy", a host_len of 3 is refused and 20 is accepted.
    if (host_len < counted) {
      SetLastError(win::kErrorInsufficientBuffer);
      return kHrInsufficientBuffer;
    }
    host_text.assign(host, strnlen(host, host_len));
  }
  std::string url_text(url);
  if (!IsUtf8(url_text) || !IsUtf8(host_text)) return kHrConversionFailed;
  return run_find_proxy_for_url(*ScriptBuffer(), url_text, host_text, proxy, proxy_len);
}

}  // namespace xqv
