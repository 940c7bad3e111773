// An `openssl s_server` on 127.0.0.1 with a free loopback port, run through the test kit's server
// launcher (tests/support/server_process.h): it dies with the test process and is stopped, with
// its process group, when the object goes away. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server_process.h"

namespace wbtls::testing {

class OpenSSLServer {
 public:
  // `args` follow "s_server -accept 127.0.0.1:<port>" (certificate, key, options).
  explicit OpenSSLServer(const std::vector<std::string>& args);
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  // 0 when the server did not come up.
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  wnet_test::ServerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace wbtls::testing
