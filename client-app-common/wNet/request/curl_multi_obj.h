// `CQXCurlMultiObj`: one libcurl multi handle of one request worker, the easy handles it carries,
// the one advanced download that can be taken out of the transfer and put back, and the freeze
// watch around `curl_multi_perform`.
//
// Threads: the owning worker thread is the only user, except `Wake`, which libcurl allows from any
// thread (curl_multi_wakeup).
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "veklib/thread_monitor.h"

namespace QV_webservice::httprequest {

class CQXCurlMultiObj {
 public:
  // Name and line of the watched section, read back from a freeze report.
  static constexpr const char* kWatchFunction = "Execute";
  static constexpr int kWatchLine = 140;
  // How long one curl_multi_perform may run before the worker is reported frozen (microseconds).
  static constexpr int64_t kWatchLimitMicros = 5'000'000;

  CQXCurlMultiObj();
  ~CQXCurlMultiObj();
  CQXCurlMultiObj(const CQXCurlMultiObj&) = delete;
  CQXCurlMultiObj& operator=(const CQXCurlMultiObj&) = delete;

  // 1 when the handle joined the transfer and is listed; 0 for a null handle, without a multi
  // handle or when libcurl refused it (the caller keeps its request). A non-zero `advanced` makes
  // it the advanced-download handle first.
  [[nodiscard]] int AddHandle(CURL* easy, int advanced);
  // 1 when a listed handle left the transfer; 0 for a null, unlisted handle or without a multi
  // handle. Removing the advanced-download handle forgets it.
  int RemoveHandle(CURL* easy);
  // One curl_multi_perform under the freeze watch; `stillRunning` is 1 while transfers remain.
  // `suspend` takes the advanced download out of the transfer (non-zero) or puts it back (0).
  // `watchedUrl` (masked) travels in a freeze report as "request_url".
  void Execute(int& stillRunning, int suspend, const std::string& watchedUrl = {});
  // curl_multi_wakeup; any thread.
  void Wake();

  CURLM* GetMultiHandle() const { return multi_; }
  bool IsWakeupAvailable() const { return wakeup_available_ != 0; }
  size_t HandleCount() const { return easy_handles_.size(); }
  CURL* AdvancedDownloadHandle() const { return advanced_; }
  bool IsSuspended() const { return suspended_ != 0; }

 private:
  CURLM* multi_ = nullptr;
  std::vector<CURL*> easy_handles_;
  CURL* advanced_ = nullptr;
  int suspended_ = 0;
  int wakeup_available_ = 0;
  // The freeze watch's context, kept between passes: only the watched URL changes.
  Vek::MonitorStateContext_s watch_context_{kWatchFunction, kWatchLine};
  std::string watch_url_;
};

}  // namespace QV_webservice::httprequest
