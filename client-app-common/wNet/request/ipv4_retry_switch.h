// The process-wide switch that lets a request whose TLS connect over IPv6 failed retry over IPv4.
// The request client sets it from the host's policy at start-up; request workers read it.
//
// Any thread may call.
#pragma once

#include <atomic>

namespace wNet {

inline std::atomic<bool>& Ipv4RetryForV6TlsErrorSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

inline void SetIpv4RetryForV6TlsError(bool on) { Ipv4RetryForV6TlsErrorSwitch().store(on); }
inline bool Ipv4RetryForV6TlsError() { return Ipv4RetryForV6TlsErrorSwitch().load(); }

}  // namespace wNet
