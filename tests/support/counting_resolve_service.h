// The proxy module's resolve service wrapped so a test can count what is asked of it: resolutions
// (counted before they are forwarded, so a test woken by the answer already sees the count, and
// waitable) and cancellations.
//
// Thread-safe: the code under test calls it from its own threads while the test reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "vekbiz/proxy_module.h"

namespace wnet_test {

class CountingResolveService : public QXProxy::IQxProxyResolveService {
 public:
  explicit CountingResolveService(QXProxy::IQxProxyResolveService* inner) : inner_(inner) {}

  bool ResolveProxyAsync(const std::string& url, const std::string& method, ResolveCallback callback,
                         const std::string& key) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++resolves_;
    }
    asked_.notify_all();
    return inner_->ResolveProxyAsync(url, method, std::move(callback), key);
  }
  bool ResolveProxySync(const std::string& url, const std::string& method, QXProxy::qxProxyInfo& info,
                        int timeout) override {
    return inner_->ResolveProxySync(url, method, info, timeout);
  }
  void CancelResolve(const std::string& key) override {
    ++cancels;
    inner_->CancelResolve(key);
  }

  int resolves() {
    std::lock_guard<std::mutex> guard(mutex_);
    return resolves_;
  }
  // True once `count` resolutions were asked for, false after `bound`.
  bool WaitResolves(int count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return asked_.wait_for(lock, bound, [&] { return resolves_ >= count; });
  }

  std::atomic<int> cancels{0};

 private:
  QXProxy::IQxProxyResolveService* inner_;
  std::mutex mutex_;
  std::condition_variable asked_;
  int resolves_ = 0;
};

}  // namespace wnet_test
