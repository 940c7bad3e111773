// tinyproxy on a free loopback port, started by a test with its own configuration and stopped with
// it. It logs each connection (CONNECT lines included) to the test's folder.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include <chrono>
#include <string>

#include "loopback_port.h"
#include "server_process.h"
#include "test_folder.h"

namespace wnet_test {

inline constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
inline constexpr char kProxyUser[] = "proxyuser";
inline constexpr char kProxyPassword[] = "proxy-secret";

class Tinyproxy {
 public:
  enum class Auth {
    kNone,   // any loopback client, CONNECT to any loopback port
    kBasic,  // Basic credentials kProxyUser / kProxyPassword
  };

  explicit Tinyproxy(const TestFolder& folder, Auth auth = Auth::kBasic) : port_(PickFreeLoopbackPort()) {
    std::string config = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 16\nAllow 127.0.0.1\n";
    if (auth == Auth::kBasic) config += std::string("BasicAuth ") + kProxyUser + " " + kProxyPassword + "\n";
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

}  // namespace wnet_test
