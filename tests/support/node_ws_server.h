// node's "ws" WebSocket server (tests/support/ws_server.js) on a free loopback port, plain or TLS,
// run by the server launcher for one test and stopped with it. Paths: "/echo", "/close/<code>",
// "/drop", "/hold"; the log holds "closed <code> <reason>" for each close the server saw.
//
// Thread-compatible: one thread drives an instance.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "loopback_port.h"
#include "server_process.h"

namespace wnet_test {

inline constexpr char kNode[] = "/usr/bin/node";
// Debian installs node's packages here, which node may not search by itself.
inline constexpr char kNodeModules[] = "/usr/share/nodejs";

// True when node and its "ws" package are installed.
inline bool NodeWsAvailable() {
  return BinaryAvailable(kNode) && std::filesystem::exists(std::string(kNodeModules) + "/ws/index.js");
}

class NodeWsServer {
 public:
  // `certChain` and `key` (PEM files) make it a wss server; `port` 0 picks a free one (a server
  // that comes back after a stop gives its old port); `nodeFlag`, when given, goes to node first;
  // `holdReadsUntil`, when given (plain only), keeps every connection unread until that file exists.
  explicit NodeWsServer(const std::string& logFile, const std::string& certChain = {}, const std::string& key = {},
                        int port = 0, const std::string& nodeFlag = {}, const std::string& holdReadsUntil = {})
      : port_(port != 0 ? port : PickFreeLoopbackPort()), tls_(!certChain.empty()) {
    const char* sources = std::getenv("WNET_TEST_SOURCE_DIR");
    ProcessSpec spec;
    spec.binary = kNode;
    if (!nodeFlag.empty()) spec.args.push_back(nodeFlag);
    spec.args.push_back(std::string(sources != nullptr ? sources : ".") + "/tests/support/ws_server.js");
    spec.args.push_back(std::to_string(port_));
    if (tls_) {
      spec.args.push_back(certChain);
      spec.args.push_back(key);
    }
    spec.env = {std::string("NODE_PATH=") + kNodeModules};
    if (!holdReadsUntil.empty()) spec.env.push_back("WS_HOLD_READS_UNTIL=" + holdReadsUntil);
    spec.log_file = logFile;
    ok_ = process_.Start(spec) && process_.WaitForPort(port_, std::chrono::seconds(30));
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string log() const { return process_.LogText(); }

 private:
  int port_;
  bool tls_;
  ServerProcess process_;
  bool ok_ = false;
};

}  // namespace wnet_test
