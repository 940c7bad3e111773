// The switches of server-driven rate limiting: the client mode (policy 56 and toggle
// "web_request_ratelimit_client_mode"), the server switch (policy 55 and toggle
// "web_request_ratelimit_server_enabled") and the process-wide override a test or diagnostics sets.
// Each reader reads the host's setting anew on every call.
//
// Threads: any thread; the override is atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace wNet::ratelimit {

class ServerRateLimitSettings {
 public:
  static ServerRateLimitSettings& Instance();
  // > 0: forced on; 0: forced off; < 0: no override.
  void SetOverride(int value);
  // True and `value` when an override is set.
  bool GetOverride(bool& value) const;

 private:
  // Bit 1: override set; bit 0: its value. One word so a reader never sees half an update.
  std::atomic<uint8_t> override_{0};
};

int GetRateLimitClientModePolicy();
int GetRateLimitClientModeToggle();
int GetRateLimitClientMode();
bool GetRateLimitServerEnabledPolicy();
bool GetRateLimitServerEnabledToggle();
bool IsServerRateLimitEnabled();

}  // namespace wNet::ratelimit
