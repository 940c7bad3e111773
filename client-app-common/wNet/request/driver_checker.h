// Asserts the one-driver-at-a-time rule of a request: while one thread runs a driving operation
// (preparation, transfer, a libcurl callback, completion), no other thread may start one. The
// same thread may nest them (SyncEmitRequest prepares, performs and completes).
//
// On in builds configured with WNET_THREAD_CHECKS (the default everywhere but Release and
// MinSizeRel); compiled to nothing otherwise. A broken rule is reported through the violation
// handler, which by default logs the place and aborts, so a test that breaks it fails at once
// instead of racing.
//
// Thread-safe: Enter may be called from any thread; a Scope ends on the thread that made it.
#pragma once

#include <atomic>
#include <thread>

namespace wNet {

class DriverChecker {
 public:
  // Called with the name of the operation a second thread tried to start.
  using ViolationHandler = void (*)(const char* where);

  class [[nodiscard]] Scope {
   public:
    Scope() = default;
    Scope(Scope&& other) noexcept : checker_(other.checker_) { other.checker_ = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (checker_ != nullptr) checker_->Leave();
    }

   private:
    friend class DriverChecker;
    explicit Scope(DriverChecker* checker) : checker_(checker) {}
    DriverChecker* checker_ = nullptr;
  };

#ifdef WNET_THREAD_CHECKS
  // Claims the request for this thread until the scope ends; `where` names the operation.
  Scope Enter(const char* where);
  // Replaces the handler (null restores the default); returns the previous one. For tests.
  static ViolationHandler SetViolationHandlerForTesting(ViolationHandler handler);
#else
  Scope Enter(const char*) { return Scope(); }
  static ViolationHandler SetViolationHandlerForTesting(ViolationHandler) { return nullptr; }
#endif

 private:
  void Leave();

  // The same members with and without the checks: the layout of an exported class that holds a
  // checker does not depend on how its user was built.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // touched only by the owning thread
};

}  // namespace wNet
