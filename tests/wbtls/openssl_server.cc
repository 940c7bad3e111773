/*
 * Starts s_server on a free loopback port and waits up to 20 seconds for it to listen. The port is
 * stored after that wait succeeds, so Port() stays 0 on failure.
 */
#include "openssl_server.h"

#include <chrono>

#include "loopback_port.h"

namespace wbtls::testing {

namespace {
constexpr char kOpenSSL[] = "/usr/bin/openssl";
constexpr std::chrono::seconds kStartBound{20};
}  // namespace

OpenSSLServer::OpenSSLServer(const std::vector<std::string>& args) {
  const int port = wnet_test::PickFreeLoopbackPort();
  if (port <= 0) return;
  wnet_test::ProcessSpec spec;
  spec.binary = kOpenSSL;
  spec.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  if (!process_.Start(spec) || !process_.WaitForPort(port, kStartBound)) {
    process_.Stop();
    return;
  }
  port_ = static_cast<uint16_t>(port);
}

}  // namespace wbtls::testing
