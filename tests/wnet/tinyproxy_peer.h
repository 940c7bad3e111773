// What the proxy tests share: tinyproxy (from the loopback kit) and a sink standing in for the
// request client's credential prompt.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tinyproxy.h"
#include "wNet/proxy/proxy_provider.h"

namespace wnet_test {

// Stands in for the request client's prompt: remembers each prompt and whether it came on the
// thread that made the sink; the test answers.
class PromptSink : public VorlProxy::IProxyProviderSink {
 public:
  void PromptProxyCredentials(const Vek::CStringT<wchar_t>&, unsigned port, const Vek::CStringT<wchar_t>&) override {
    if (std::this_thread::get_id() != owner_) off_owner_thread_ = true;
    prompted_ports.push_back(port);
  }
  int IsDetectWaitLimited() override { return 0; }
  int IsProxyDetectDisabled() override { return 0; }
  void* GetCredentialStorage() override { return storage; }
  Vek::CStringT<wchar_t> GetSinkText() override { return Vek::CStringT<wchar_t>(); }
  void OnProxyDetectStatus() override {}

  bool OnOwnerThread() const { return !off_owner_thread_; }
  std::vector<unsigned> prompted_ports;
  // The saved-credential storage handed to the provider (an IProxyCredentialStorage), or null.
  void* storage = nullptr;

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  bool off_owner_thread_ = false;
};

}  // namespace wnet_test
