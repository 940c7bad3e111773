// `wNet::CommonEventDrivenLoop`: the process-wide pump of the host's event-driven process type. It
// posts one task named "EventDrivenPump" to a named runner (the host's main thread) whenever
// someone signals work, and re-posts it every 100 ms while its has-work callback says there is
// more. At most one pump task exists at a time; an idle system costs nothing.
//
// Threads: Wakeup and IsEnabled may be called from any thread; Start, SchedulePump,
// CancelScheduledPump and Stop from any thread as well (they take the pump's lock). The callbacks
// run on the pump's runner only (has-work also inside Wakeup, on the caller's thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace wNet {

class CommonEventDrivenLoop {
 public:
  // The key every pump task carries besides its own unique key.
  static constexpr int kTaskKey = 32;
  // The period of a busy pump (ms).
  static constexpr int64_t kPumpDelayMs = 100;

  // Creates the pump on first use, or replaces the callbacks; enables it.
  static void Start(const std::string& runnerName, std::function<bool()> hasWork, std::function<void()> doWork);
  // Signals work: posts one pump task unless one is pending or running, or has-work answers false.
  static void Wakeup();
  // Posts the pump step after `delayMs` (the caller holds the scheduled mark).
  static void SchedulePump(int64_t delayMs);
  // Drops every pending pump task.
  static void CancelScheduledPump();
  // Ends the pump: stopped, pending tasks dropped, callbacks released. A step still running sees
  // the stop and only clears its mark; no step runs afterwards. A later Start makes a new pump.
  static void Stop();
  // True after Start and before Stop.
  static bool IsEnabled();
  // True while a pump task is pending or running.
  static bool IsScheduled();
};

}  // namespace wNet
