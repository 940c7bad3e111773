// Gives the process's proxy provider a running detection thread whose configuration is the
// application's manual proxy rules, for suites whose requests must go through a loopback proxy.
// The thread is stopped (BeforeTerm) when the object goes. Header-only: suites that include it link
// the library.
//
//   wnet_test::ScopedManualProxy proxy("127.0.0.1:" + std::to_string(port));   // every URL
//   wnet_test::ScopedManualProxy proxy("https=127.0.0.1:" + ...);             // https URLs only
//
// Thread-compatible: the test's main thread makes and drops it.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

#include "settings/settings.h"
#include "veklib/utf8.h"
#include "wNet/proxy/proxy_provider.h"
#include "wNet/proxy/vorl_proxy_detect_thread.h"

namespace wnet_test {

// Runs `fn` on a thread of its own and waits for it: proxy questions are answered off the main
// thread only (the main thread gets answers from caches or goes direct).
template <typename Fn>
auto RunOffMainThread(Fn&& fn) {
  using Result = decltype(fn());
  if constexpr (std::is_void_v<Result>) {
    std::thread worker(std::forward<Fn>(fn));
    worker.join();
  } else {
    Result result{};
    std::thread worker([&] { result = fn(); });
    worker.join();
    return result;
  }
}

class ScopedManualProxy {
 public:
  // The application's manual rules `rules`.
  explicit ScopedManualProxy(const std::string& rules, VorlProxy::IProxyProviderSink* sink = nullptr) {
    wNet::VorlProxyConfig_s config;
    config.proxy_ = Vek::CStringT<wchar_t>(Vek::Utf8ToWide(rules));
    Start(&config, sink);
  }
  // No application configuration: the settings source's Windows (or Firefox) settings apply.
  explicit ScopedManualProxy(VorlProxy::IProxyProviderSink* sink) { Start(nullptr, sink); }
  ~ScopedManualProxy() {
    VorlProxy::ProxyProvider::GetInstance().BeforeTerm();
    platform::settings::Set(kDirectFirstPolicyKey, previous_policy_);
  }
  ScopedManualProxy(const ScopedManualProxy&) = delete;
  ScopedManualProxy& operator=(const ScopedManualProxy&) = delete;

  // Whether the first configuration was read within the bound.
  bool ok() const { return ok_; }

  // Waits (bounded) until the provider's thread has published a configuration.
  static bool WaitForRefresh(VorlProxy::ProxyProvider& provider, int count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      VorlProxy::ProxyProvider::CVorlProxyDetectThread* thread = provider.DetectThread();
      if (thread != nullptr && thread->RefreshCount() >= count) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  static constexpr const char* kDirectFirstPolicyKey = "policy.52";

  void Start(const wNet::VorlProxyConfig_s* config, VorlProxy::IProxyProviderSink* sink) {
    VorlProxy::ProxyProvider& provider = VorlProxy::ProxyProvider::GetInstance();
    provider.BeforeTerm();
    // Requests try the proxies first whatever an earlier run left in the user settings, and each
    // test's answers stay its own (no host cache shared across tests).
    previous_policy_ = platform::settings::Get(kDirectFirstPolicyKey);
    platform::settings::Set(kDirectFirstPolicyKey, false);
    if (config != nullptr) provider.InitProxyConfiguration(*config);
    provider.AfterInit(sink, 1);
    provider.EnableHostCache(0);
    ok_ = WaitForRefresh(provider);
  }

  bool ok_ = false;
  Json::Value previous_policy_;
};

}  // namespace wnet_test
