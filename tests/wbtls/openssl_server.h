// An `openssl s_server` on 127.0.0.1 with an ephemeral port, started by a test and stopped when the
// object goes away. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wbtls::testing {

class OpenSSLServer {
 public:
  // `args` follow "s_server -accept 127.0.0.1:0" (certificate, key, options).
  explicit OpenSSLServer(const std::vector<std::string>& args);
  ~OpenSSLServer();
  OpenSSLServer(const OpenSSLServer&) = delete;
  OpenSSLServer& operator=(const OpenSSLServer&) = delete;

  // 0 when the server did not come up.
  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace wbtls::testing
