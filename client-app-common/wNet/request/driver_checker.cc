/*
 * Tracks a request's driving thread with an atomic owner id and a plain nesting depth: Enter
 * claims or re-enters, and the last Leave gives the owner up.
 */
#include "wNet/request/driver_checker.h"

#ifdef WNET_THREAD_CHECKS

#include <cstdio>
#include <cstdlib>

#include "ambit/log.h"

namespace wNet {
namespace {

void AbortOnViolation(const char* where) {
  WLOG(1, "Dc2vTq7NwK4", << "a second thread drives a request at once: " << where);
  std::fprintf(stderr, "a second thread drives a request at once: %s\n", where);
  std::abort();
}

std::atomic<DriverChecker::ViolationHandler> g_handler{&AbortOnViolation};

}  // namespace

DriverChecker::Scope DriverChecker::Enter(const char* where) {
  const std::thread::id me = std::this_thread::get_id();
  std::thread::id expected{};
  // On failure the exchange loads the current owner into expected, which the nesting test below
  // relies on.
  if (owner_.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) {
    depth_ = 1;
    return Scope(this);
  }
  if (expected == me) {
    ++depth_;
    return Scope(this);
  }
  g_handler.load(std::memory_order_acquire)(where);
  // Reached if the handler returns; the empty scope never calls Leave, so the owner's depth stays
  // intact.
  return Scope();
}

void DriverChecker::Leave() {
  // Depth 2 drops to 1 and keeps the owner; 0 releases it, after the last touch of depth_.
  if (--depth_ == 0) owner_.store(std::thread::id{}, std::memory_order_release);
}

DriverChecker::ViolationHandler DriverChecker::SetViolationHandlerForTesting(ViolationHandler handler) {
  return g_handler.exchange(handler != nullptr ? handler : &AbortOnViolation, std::memory_order_acq_rel);
}

}  // namespace wNet

#else

namespace wNet {
// The inline Scope destructor still refers to Leave, so linking needs a body.
void DriverChecker::Leave() {}
}  // namespace wNet

#endif  // WNET_THREAD_CHECKS
