/*
 * Runs an IThread on a std::thread and answers questions about thread identity. Create and
 * CreateWithMonitor both go through Start, which publishes valid_ and id_ as atomics so that other
 * threads can query them; Join resets both. A monitored start also records the runnable in a
 * thread-local, which CurrentMonitoredThread reads back on that same thread.
 */
#include "veklib/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

#include "ambit/log.h"

namespace Vek {
namespace {

thread_local IThread* t_monitored = nullptr;
std::atomic<uint64_t> g_main_thread_id{0};
std::atomic<int> g_failing_starts{0};

// Takes one of the failures asked for by FailThreadStartsForTesting, if any are left.
bool TakeFailingStart() {
  int left = g_failing_starts.load(std::memory_order_acquire);
  while (left > 0) {
    // A failed exchange reloads left, so the loop tests it again and the count never drops below
    // zero.
    if (g_failing_starts.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace

CThread::~CThread() {
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();  // destroyed by its own thread: it ends by itself
  } else {
    thread_.join();
  }
}

bool CThread::Create(IThread* runnable, int priority, const char* name) {
  return Start(runnable, priority, name, false);
}

bool CThread::Start(IThread* runnable, int priority, const char* name, bool monitored) {
  if (runnable == nullptr || thread_.joinable()) return false;
  priority_ = priority;
  // Linux refuses names longer than 15 bytes plus the terminator, so a longer one is cut to keep
  // it usable.
  std::string thread_name = name != nullptr ? std::string(name).substr(0, 15) : std::string();
  if (TakeFailingStart()) {
    WLOG(1, "Th2wQm7cLx4", << "cannot start thread " << thread_name << ": start failure asked for by a test");
    return false;
  }
  // Valid before the thread starts: the runnable may ask IsCurrentThread (or destroy its CThread)
  // before the constructor below has returned here.
  id_.store(std::thread::id(), std::memory_order_release);
  valid_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this, runnable, monitored, thread_name] {
      id_.store(std::this_thread::get_id(), std::memory_order_release);
      if (!thread_name.empty()) ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      if (monitored) t_monitored = runnable;
      runnable->ThreadProc();
      // Touches only the thread-local, because ThreadProc may have destroyed this CThread by now.
      t_monitored = nullptr;
    });
  } catch (const std::system_error& e) {
    // Undoes the early store; thread_ is still not joinable, so a start can be tried again.
    valid_.store(false, std::memory_order_release);
    WLOG(1, "Th8kPz3mQ2v", << "cannot start thread " << thread_name << ": " << e.what());
    return false;
  }
  return true;
}

bool CThread::Join() {
  // A std::thread cannot join itself, so the call is refused on the thread's own stack.
  if (!thread_.joinable() || IsCurrentThread()) return false;
  thread_.join();
  valid_.store(false, std::memory_order_release);
  id_.store(std::thread::id(), std::memory_order_release);  // the ended thread's id may be reused
  return true;
}

bool CThread::IsCurrentThread() const {
  // A default id equals no running thread's id, so this stays false until the new thread has
  // stored its own.
  return IsValid() && id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool CThreadWithMonitor::CreateWithMonitor(IThread* runnable, int priority, const char* name) {
  return Start(runnable, priority, name, true);
}

void FailThreadStartsForTesting(int count) { g_failing_starts.store(count > 0 ? count : 0, std::memory_order_release); }

IThread* CurrentMonitoredThread() { return t_monitored; }

uint64_t VekGetCurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

uint64_t VekGetMainThreadId() {
  const uint64_t id = g_main_thread_id.load(std::memory_order_acquire);
  // Zero means that no main thread id has been set.
  return id != 0 ? id : static_cast<uint64_t>(::getpid());  // the initial thread's id is the pid
}

void VekSetMainThreadId(uint64_t thread_id) { g_main_thread_id.store(thread_id, std::memory_order_release); }

}  // namespace Vek
