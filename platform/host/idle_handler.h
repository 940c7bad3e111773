// The host's idle heartbeat face. The host finds it by the class id below through the module
// registry and calls OnIdle on its main thread once per idle turn of its loop.
//
// Threads: the host's main thread only.
#pragma once

namespace Vek {

// The class id under which a module serves its idle handler.
inline constexpr const char* kIdleHandlerClassId = "vorlus.class.CLASS_ID_IQVIdleHandler";

class IQVIdleHandler {
 public:
  // One heartbeat: the module does its periodic work (deliveries, time-outs, progress).
  virtual void OnIdle() = 0;

 protected:
  ~IQVIdleHandler() = default;
};

}  // namespace Vek
