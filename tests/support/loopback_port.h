// Loopback port helpers for peers that run in another process.
//
// Thread-safe: free functions.
#pragma once

#include <chrono>

namespace wnet_test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released). Another process
// may take it before the caller's server does, so launchers retry with a new port when their
// server cannot bind. -1 when no socket could be bound.
int PickFreeLoopbackPort();

// A port on 127.0.0.1 that refuses every connection while this object lives: a socket bound to it
// without listening, so no other process can take the port meanwhile (a port that was merely free
// a moment ago may by then belong to another test's server, which answers nothing the caller
// expects). port() is -1 when no socket could be bound.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// True once a TCP connection to 127.0.0.1:`port` succeeds; false when `timeout` passes first.
bool WaitForLoopbackPort(int port, std::chrono::milliseconds timeout);

// True when a TCP connection to 127.0.0.1:`port` succeeds now.
bool LoopbackPortAccepts(int port);

}  // namespace wnet_test
