#include "wNet/request/curl_multi_obj.h"

#include <algorithm>

#include "ambit/log.h"
#include "veklib/thread_monitor.h"

namespace QV_webservice::httprequest {

CQXCurlMultiObj::CQXCurlMultiObj() : multi_(curl_multi_init()) {
  // The probe: a multi handle that accepts one wake-up can be woken from other threads, so its
  // worker may block in curl_multi_poll.
  wakeup_available_ = multi_ != nullptr && curl_multi_wakeup(multi_) == CURLM_OK ? 1 : 0;
  WLOG(3, "Mo3kWq8PzR1", << "[CQXCurlMultiObj::CQXCurlMultiObj] m_wakeUpAvailable init, value: " << wakeup_available_);
}

CQXCurlMultiObj::~CQXCurlMultiObj() {
  if (multi_ == nullptr) return;
  for (CURL* easy : easy_handles_) curl_multi_remove_handle(multi_, easy);
  // A suspended advanced download is out of the transfer already and not listed twice.
  easy_handles_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

int CQXCurlMultiObj::AddHandle(CURL* easy, int advanced) {
  if (easy == nullptr || multi_ == nullptr) return 0;
  if (advanced != 0) advanced_ = easy;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return 0;
  easy_handles_.push_back(easy);
  return 1;
}

int CQXCurlMultiObj::RemoveHandle(CURL* easy) {
  if (easy == nullptr || multi_ == nullptr) return 0;
  if (easy == advanced_) {
    advanced_ = nullptr;
    suspended_ = 0;
  }
  auto it = std::find(easy_handles_.begin(), easy_handles_.end(), easy);
  if (it == easy_handles_.end()) return 0;
  if (curl_multi_remove_handle(multi_, easy) != CURLM_OK) return 0;
  easy_handles_.erase(it);
  return 1;
}

void CQXCurlMultiObj::Execute(int& stillRunning, int suspend, const std::string& watchedUrl) {
  if (multi_ == nullptr) {
    stillRunning = 0;
    return;
  }
  if (advanced_ != nullptr) {
    // Both calls are made every pass; libcurl's answer for a handle already out or in is ignored.
    if (suspend != 0) {
      curl_multi_remove_handle(multi_, advanced_);
      suspended_ = 1;
    } else {
      curl_multi_add_handle(multi_, advanced_);
      suspended_ = 0;
    }
  }
  if (watchedUrl != watch_url_) {
    watch_url_ = watchedUrl;
    if (watchedUrl.empty()) {
      watch_context_.values.erase("request_url");
    } else {
      watch_context_.SetValue("request_url", watchedUrl);
    }
  }
  int running = 0;
  {
    Vek::ThreadMonitorInScope watch(watch_context_, kWatchLimitMicros);
    curl_multi_perform(multi_, &running);
  }
  stillRunning = running != 0 ? 1 : 0;
}

void CQXCurlMultiObj::Wake() {
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

}  // namespace QV_webservice::httprequest
