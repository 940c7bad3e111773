/*
 * Evaluates a proxy script for one URL and host and returns the engine's answer as text. The build
 * number picks the engine: the own host, which takes script text only, or a library loaded at run
 * time, which can also read the script from a location. Either way a run takes the process-wide
 * lock, loads the script, asks for the proxy, copies the answer and unloads the script again. When
 * the library fails on a location, the script is downloaded and the same run is repeated once with
 * its text.
 */
#include "wNet/proxy/pac/js_runner.h"

#include "ambit/log.h"
#include "wNet/proxy/pac/engine/jsproxy_api.h"
#include "wNet/proxy/pac/engine/pac_engine.h"
#include "wNet/proxy/pac/jscript_host.h"
#include "wNet/proxy/pac/pac_answer.h"
#include "wNet/proxy/pac/pac_download.h"
#include "wNet/proxy/pac/pac_event.h"
#include "win/winhttp.h"
#include "win/os_version.h"
#include "win/win_error.h"
#include "wnetutils/url_mask.h"

#include <dlfcn.h>
#include <strings.h>

#include <charconv>
#include <mutex>

namespace xqv {
namespace {

// Serialises every engine run in the process, with the WinHTTP stand-in's runs on the same engine.
std::recursive_mutex& RunnerLock() { return win::PacEngineLock(); }

// Entry points of the loaded library. A pointer is null when the library lacks that function, so
// _run checks the three of them before the first call.
struct SystemEngine {
  void* module = nullptr;
  pfnInternetInitializeAutoProxyDll init = nullptr;
  pfnInternetDeInitializeAutoProxyDll deinit = nullptr;
  pfnInternetGetProxyInfo get_info = nullptr;
};

// The system engine stays loaded once found (under the runner lock): loading it per run would cost
// more than the run. Null module when it cannot be loaded.
SystemEngine* LoadSystemEngine() {
  static SystemEngine engine;
  // Only a successful load is remembered. After a failure module is still null, and the next run
  // tries to load the library again.
  if (engine.module != nullptr) return &engine;
  std::string dir = win::GetSystemDirectory();
  if (dir.empty()) return nullptr;
  std::string path = dir + "/" + kSystemPacEngineFile;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlopen does not report through the last-error value that _run logs, so the failure is
    // recorded here.
    SetLastError(win::kErrorFileNotFound);
    return nullptr;
  }
  engine.module = module;
  engine.init = reinterpret_cast<pfnInternetInitializeAutoProxyDll>(dlsym(module, "InternetInitializeAutoProxyDll"));
  engine.deinit =
      reinterpret_cast<pfnInternetDeInitializeAutoProxyDll>(dlsym(module, "InternetDeInitializeAutoProxyDll"));
  engine.get_info = reinterpret_cast<pfnInternetGetProxyInfo>(dlsym(module, "InternetGetProxyInfo"));
  return &engine;
}

// Any doubt selects the system engine: an unreadable version, a major version below 10, or a build
// text that is not a plain number. "22000" gives true and "21999" false; "22000.1" also gives
// false, because parsing stops at the dot and the whole text must be consumed.
bool UsesOwnHost() {
  win::OsVersionInfo info;
  if (win::RtlGetVersion(&info) != 0 || info.major < 10) return false;
  std::wstring build;
  if (!Vek::GetWin10RealBuildNumber(build)) return false;
  std::string narrow(build.begin(), build.end());
  uint32_t number = 0;
  auto [p, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), number);
  return ec == std::errc() && p == narrow.data() + narrow.size() && number >= js_runner_t::kOwnHostFromBuild;
}

bool StartsNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.data(), prefix.size()) == 0;
}

using wNet::event_log::kPacRun;
using ns_event_log::EventLogPhase_Begin;
using ns_event_log::EventLogPhase_End;
using ns_event_log::EventLogPhase_None;

}  // namespace

js_runner_t::js_runner_t(std::string proxy_script) : m_script(std::move(proxy_script)) {
  // Script texts may carry credentials: only their length and digest are logged.
  WLOG(3, "fSXt1qQzEeI", << "js_runner_t::js_runner_t proxy_script " << pac_engine::ScriptDigest(m_script));
}

int js_runner_t::run(const std::string& url, const std::string& host, std::string& answer) {
  WLOG(3, "fIOpoI9qKkZ", << "js_runner_t::run url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << ambit::Pii(host) << " m_script.length()=" << m_script.size());
  return _run(url, host, std::string(), answer, false);
}

int js_runner_t::run(const std::string& url, const std::string& host, const std::string& download_url,
                     std::string& answer) {
  WLOG(3, "sdU4FLz0FoJ", << "js_runner_t::run url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << ambit::Pii(host)
                          << " download_url=" << wnetutils::MaskUrlForLog(download_url));
  // Only a location that starts with "file://" is a local file; "file:///abs" keeps its root slash.
  std::string location = download_url;
  if (StartsNoCase(location, "file:////")) {
    WLOG(1, "AHOCe9DWnoE", << "js_runner_t::run network share locations are not read");
    return kPacOpenFailed;
  }
  if (StartsNoCase(location, "file://")) location.erase(0, 7);
  return _run(url, host, location, answer, true);
}

int js_runner_t::_run(const std::string& url, const std::string& host, const std::string& download_url,
                      std::string& answer, bool download_self) {
  if (UsesOwnHost()) {
    // The own host cannot fetch a script. Text held by the runner is therefore used even when a
    // location was given, and a location without text is refused.
    if (!m_script.empty() || download_url.empty()) return _run_win11(url, host, answer);
    return kPacScriptRefused;
  }
  // The retry further down calls _run again while this lock is held, which works only because the
  // mutex is recursive.
  std::lock_guard<std::recursive_mutex> lock(RunnerLock());
  SystemEngine* engine = LoadSystemEngine();
  if (engine == nullptr) {
    WLOG(1, "u0mxMb9VKKH", << "js_runner_t::_run failed to load jsproxy.dll m_script.length()=" << m_script.size()
                            << " download_self=" << download_self << " get_last_errno()=" << get_last_errno());
    return kPacOpenFailed;
  }
  if (engine->init == nullptr || engine->deinit == nullptr || engine->get_info == nullptr) {
    WLOG(1, "Bd51v9Lk79J", << "js_runner_t::_run failed to load functions get_last_errno()=" << get_last_errno());
    return kPacOtherFailure;
  }
  int loaded = 0;
  if (download_self) {
    loaded = engine->init(0, download_url.c_str(), nullptr, nullptr, nullptr);
  } else {
    // The size passed counts the terminating null as well: a script of 10 characters is announced
    // as 11 bytes. The buffer points into m_script, which must stay unchanged while the engine
    // uses it.
    AUTO_PROXY_SCRIPT_BUFFER buffer{sizeof(AUTO_PROXY_SCRIPT_BUFFER), m_script.data(),
                                    static_cast<uint32_t>(m_script.size() + 1)};
    loaded = engine->init(0, nullptr, nullptr, nullptr, &buffer);
  }
  // A script text that does not load ends the run here. A location that does not load goes on
  // instead, with got as 0, to the manual download below.
  if (!loaded && !download_self) {
    uint32_t err = get_last_errno();
    WLOG(1, "oNuxlWntBwC", << "js_runner_t::_run failed to prepare proxy script buffer m_script.length()="
                            << m_script.size() << " get_last_errno()=" << err);
    return err == win::kErrorInvalidHandle ? kPacScriptRefused : kPacReadFailed;
  }
  char* proxy_info = nullptr;
  uint32_t proxy_info_len = 0;
  int got = loaded ? engine->get_info(url.c_str(), static_cast<uint32_t>(url.size()), host.c_str(),
                                      static_cast<uint32_t>(host.size()), &proxy_info, &proxy_info_len)
                   : 0;
  if (got) {
    // The reported length includes the terminating null, so "DIRECT" arrives with length 7 and 6
    // characters are kept. Length 0 gives an empty answer rather than wrapping around.
    answer.assign(proxy_info, proxy_info_len > 0 ? proxy_info_len - 1 : 0);
    // The engine allocated the text and the caller must release it, which is possible only once it
    // has been copied.
    GlobalFree(proxy_info);
    WLOG(3, "LfHgHam8K5T", << "js_runner_t::_run url=" << wnetutils::MaskUrlForLog(url)
                            << " host=" << ambit::Pii(host) << " m_script.length()=" << m_script.size()
                            << " download_self=" << download_self
                            << " proxy_info=" << mask_proxy_text(answer)
                            << " proxy_info_len=" << proxy_info_len);
    engine->deinit(nullptr, 0);
    return kPacOk;
  }
  // Read before deinit, which may set the last error itself and hide why the run failed.
  uint32_t first_error = get_last_errno();
  if (loaded) engine->deinit(nullptr, 0);
  if (download_self) {
    WLOG(2, "JWlCDC2GiIJ", << "js_runner_t::_run failed and try to download script mode get_last_errno()="
                            << first_error);
    std::string location = download_url;
    if (location.find("://") == std::string::npos) location = "file://" + location;
    download_t download;
    int rv = download.download(location, true, /*local_allowed=*/true);
    if (rv != kPacOk) {
      WLOG(3, "ECasqla05Dv", << "js_runner_t::_run failed to download script manually rv=" << rv);
    } else if (download.data().empty()) {
      WLOG(1, "WvndrgHQSab", << "js_runner_t::_run failed to download script manually script_context_len=0");
    } else {
      // The downloaded text replaces the runner's script for good, so script() returns it from now
      // on. The repeated run passes download_self as false and so cannot reach this branch again,
      // which limits the recursion to one level.
      m_script = download.data();
      add_pac_event(m_event_log, kPacRun, EventLogPhase_Begin, Vek::WValue::Dict().Set("js_runner", "win"));
      int retry = _run(url, host, location, answer, false);
      add_pac_event(m_event_log, kPacRun, EventLogPhase_End,
                    Vek::WValue::Dict()
                        .Set("error_code", static_cast<int>(get_last_errno()))
                        .Set("ret", retry)
                        .Set("failed_run", false));
      WLOG(3, "hET5tNnXgX6", << "js_runner_t::_run failed to download script manually retry=" << retry);
      // The fetched script answered: that is the run's result.
      if (retry == kPacOk) return kPacOk;
      // The retry's own error replaces the first one, as it tells what went wrong with the script
      // text itself.
      first_error = get_last_errno();
    }
  }
  WLOG(1, "01bDI0W7o3P", << "js_runner_t::_run url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << ambit::Pii(host) << " get_last_errno()=" << first_error
                          << " m_script.length()=" << m_script.size() << " download_self=" << download_self);
  add_pac_event(
      m_event_log, kPacRun, EventLogPhase_None,
      Vek::WValue::Dict().Set("error_code", static_cast<int>(first_error)).Set("ret", got).Set("failed_run", true));
  // Logging and event calls may have changed the last error, so it is put back for the caller. One
  // error value gets its own code, kPacEngineFailed, on which js_runner_provider_t::_run switches
  // that script to WinHTTP.
  SetLastError(first_error);
  return first_error == win::kErrorCanNotComplete ? kPacEngineFailed : kPacOtherFailure;
}

// Runs m_script on the own host. Once the script has loaded, both ways out must release it before
// the lock is dropped, because the next runner loads its script into the same engine. A failed
// load returns before the begin event is written, so each begin event has its end event.
int js_runner_t::_run_win11(const std::string& url, const std::string& host, std::string& answer) {
  WLOG(3, "b2zYhB9dVId", << "js_runner_t::_run_win11 url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << ambit::Pii(host) << " m_script.length()=" << m_script.size());
  std::lock_guard<std::recursive_mutex> lock(RunnerLock());
  if (!jscript_load_script(m_script)) {
    uint32_t err = get_last_errno();
    WLOG(1, "mIqrww8IL0A", << "js_runner_t::_run_win11 failed to prepare proxy script buffer m_script.length()="
                            << m_script.size());
    return err == win::kErrorInvalidHandle ? kPacScriptRefused : kPacReadFailed;
  }
  add_pac_event(m_event_log, kPacRun, EventLogPhase_Begin, Vek::WValue::Dict().Set("js_runner", "win11"));
  char* proxy_info = nullptr;
  uint32_t proxy_info_len = 0;
  int32_t hr = jscript_get_proxy_info(url.c_str(), host.c_str(), static_cast<uint32_t>(host.size()), &proxy_info,
                                      &proxy_info_len);
  if (hr != kHrOk) {
    jscript_release_script();
    WLOG(1, "z6aHWvfWV1Y", << "js_runner_t::_run_win11 ret=" << hr << " get_last_errno()=" << get_last_errno());
    add_pac_event(m_event_log, kPacRun, EventLogPhase_End, Vek::WValue::Dict().Set("ret", hr).Set("failed_run", true));
    return kPacOtherFailure;
  }
  // As with the system engine, the length counts the terminating null and the buffer belongs to
  // the caller.
  answer.assign(proxy_info, proxy_info_len > 0 ? proxy_info_len - 1 : 0);
  GlobalFree(proxy_info);
  WLOG(3, "cOU3suuhviI", << "js_runner_t::_run_win11 url=" << wnetutils::MaskUrlForLog(url)
                          << " host=" << ambit::Pii(host) << " proxy_info=" << mask_proxy_text(answer)
                          << " proxy_info_len=" << proxy_info_len);
  jscript_release_script();
  add_pac_event(m_event_log, kPacRun, EventLogPhase_End, Vek::WValue::Dict().Set("ret", 0).Set("failed_run", false));
  return kPacOk;
}

}  // namespace xqv
