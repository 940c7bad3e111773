// tinyproxy on a free loopback port asking for Basic credentials, started by a test with its own
// configuration and stopped with it.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loopback_port.h"
#include "server_process.h"
#include "test_folder.h"
#include "wNet/proxy/proxy_provider.h"

namespace wnet_test {

inline constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
inline constexpr char kProxyUser[] = "proxyuser";
inline constexpr char kProxyPassword[] = "proxy-secret";

// tinyproxy on a free loopback port, asking for Basic credentials; stopped with the test.
class Tinyproxy {
 public:
  explicit Tinyproxy(const TestFolder& folder) : port_(PickFreeLoopbackPort()) {
    const std::string config = "Port " + std::to_string(port_) +
                               "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n"
                               "BasicAuth " + kProxyUser + " " + kProxyPassword + "\n";
    folder.WriteFile("tinyproxy.conf", config);
    ProcessSpec spec;
    spec.binary = kTinyproxy;
    spec.args = {"-d", "-c", folder.File("tinyproxy.conf")};
    spec.log_file = folder.File("tinyproxy.log");
    ok_ = process_.Start(spec) && process_.WaitForPort(port_, std::chrono::seconds(10));
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const { return process_.LogText(); }

 private:
  int port_;
  ServerProcess process_;
  bool ok_ = false;
};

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
  void* GetCredentialStorage() override { return nullptr; }
  Vek::CStringT<wchar_t> GetSinkText() override { return Vek::CStringT<wchar_t>(); }
  void OnProxyDetectStatus() override {}

  bool OnOwnerThread() const { return !off_owner_thread_; }
  std::vector<unsigned> prompted_ports;

 private:
  std::thread::id owner_ = std::this_thread::get_id();
  bool off_owner_thread_ = false;
};

}  // namespace wnet_test
