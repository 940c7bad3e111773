// OS threads: Vek::IThread (what a thread runs), Vek::CThread (one OS thread running an IThread) and
// Vek::CThreadWithMonitor (the same, watched by the freeze monitor of veklib/thread_monitor.h).
//
//   class Worker : public Vek::IThread {
//     void ThreadProc() override { ... }
//     void OnThreadFreezeDetected(const Vek::CStringT<wchar_t>& message) override { ... }
//   };
//   Vek::CThreadWithMonitor thread;
//   if (!thread.CreateWithMonitor(&worker, Vek::VekThread_Priority_Normal, "wnet-worker")) ...
//
// Ownership: the IThread is the caller's and must outlive ThreadProc. A CThread joins its thread when
// it is destroyed (or detaches it when destroyed on that thread itself).
// Create/Join/destruction are called by the owner's thread; IsValid and IsCurrentThread by any.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "veklib/cstring.h"

namespace Vek {

enum VekThread_Priority : int {
  VekThread_Priority_Normal = 0,  // request runner workers
  VekThread_Priority_High = 1,    // lane workers, proxy detection (recorded; Linux gives no boost
                                  // without privileges)
};

class IThread {
 public:
  virtual ~IThread() = default;
  // The body of the thread.
  virtual void ThreadProc() = 0;
  // Called on the freeze monitor's own thread while a monitored scope of this thread has run past
  // its limit (veklib/thread_monitor.h); `message` is a MonitorStateContext_s message. Runs while
  // the frozen scope is still open, so the object is alive; it must not wait for the frozen
  // thread. The default does nothing.
  virtual void OnThreadFreezeDetected(const CStringT<wchar_t>& message) { (void)message; }
};

class CThread {
 public:
  CThread() = default;
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts a thread running runnable->ThreadProc(). `name` (at most 15 bytes are kept) names the
  // thread for debuggers. False when a thread was already started, the runnable is null or the
  // system refuses a thread.
  bool Create(IThread* runnable, int priority = VekThread_Priority_Normal, const char* name = nullptr);
  // True from a successful Create until Join.
  bool IsValid() const { return valid_.load(std::memory_order_acquire); }
  // Waits for the thread to end. False when there is none or when called on the thread itself.
  bool Join();
  bool IsCurrentThread() const;
  int GetPriority() const { return priority_; }

 protected:
  bool Start(IThread* runnable, int priority, const char* name, bool monitored);

 private:
  std::thread thread_;
  std::atomic<std::thread::id> id_{};  // set by the thread itself as it starts
  std::atomic<bool> valid_{false};
  int priority_ = VekThread_Priority_Normal;
};

class CThreadWithMonitor : public CThread {
 public:
  // Create, with the thread's ThreadMonitorInScope scopes reported to runnable's
  // OnThreadFreezeDetected.
  bool CreateWithMonitor(IThread* runnable, int priority = VekThread_Priority_Normal, const char* name = nullptr);
};

// Makes the next `count` thread starts of the process fail as if the system had no thread to give
// (tests of the callers' start-failure paths).
void FailThreadStartsForTesting(int count);

// The IThread of the calling thread when it was started by CreateWithMonitor, else null.
IThread* CurrentMonitoredThread();

// The identifier of the calling thread (the kernel's thread id).
uint64_t VekGetCurrentThreadId();
// The host's main thread: the thread that called VekSetMainThreadId, else the process's initial
// thread.
uint64_t VekGetMainThreadId();
void VekSetMainThreadId(uint64_t thread_id);

}  // namespace Vek
