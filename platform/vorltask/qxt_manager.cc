// The process-wide manager, the free functions around it and the host's control of it.
#include "vorltask/qxt_manager.h"

#include <algorithm>
#include <mutex>

#include "ambit/log.h"
#include "vorltask/manager_control.h"
#include "vorltask/qxt_manager_impl.h"

namespace vorltask {
namespace {

struct Global {
  std::mutex mu;  // guards manager and enabled
  internal::QXTManagerImpl* manager = nullptr;
  bool enabled = true;
  std::mutex shutdown_mu;  // one shutdown at a time
};

// Never destroyed: runner threads and late callers may still ask for it during process exit.
Global& global() {
  static Global* g = new Global();
  return *g;
}

}  // namespace

namespace internal {

QXTManagerImpl* ExistingManager() {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  return g.manager;
}

}  // namespace internal

IQXTManager* GetQXTManager() {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.enabled) return nullptr;
  if (g.manager == nullptr) g.manager = new internal::QXTManagerImpl();
  return g.manager;
}

std::string GetRunnerNameOfCurrentThread() {
  const std::string& name = internal::ThreadRunnerName();
  if (!name.empty()) return name;
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  if (manager != nullptr && manager->IsMainThread(std::this_thread::get_id())) return kMainThreadRunner;
  return std::string();
}

bool QXTPostMessageToMainThread(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys) {
  IQXTManager* manager = GetQXTManager();
  return manager != nullptr && manager->PostMessage(message_type, value, keys, 0);
}

bool QXTPostDelayMessageToMainThread(int message_type, const AnyValue& value, const QXTUniqueKeySet& keys,
                                     int64_t delay_ms) {
  IQXTManager* manager = GetQXTManager();
  return manager != nullptr && manager->PostMessage(message_type, value, keys, delay_ms);
}

bool BindMainThreadRunner() {
  if (GetQXTManager() == nullptr) return false;
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  if (manager == nullptr) return false;
  manager->BindMainThread(std::this_thread::get_id());
  return true;
}

bool IsMainThreadRunner() {
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  return manager != nullptr && manager->IsMainThread(std::this_thread::get_id());
}

size_t RunMainThreadTasks(size_t max_tasks) {
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  return manager != nullptr ? manager->RunMainTasks(max_tasks) : 0;
}

bool WaitForMainThreadWork(std::chrono::milliseconds max_wait) {
  // Far beyond any real wait, and keeps "now + max_wait" clear of overflow for any argument.
  const std::chrono::milliseconds longest = std::chrono::hours(24 * 365);
  max_wait = std::clamp(max_wait, std::chrono::milliseconds(0), longest);
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  if (manager == nullptr) {
    // Nothing can become due without a manager; still honour the caller's bound.
    std::this_thread::sleep_for(max_wait);
    return false;
  }
  return manager->WaitMainWork(max_wait);
}

void WakeMainThread() {
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  if (manager != nullptr) manager->WakeMain();
}

bool ShutdownQXTManager() {
  if (!internal::ThreadRunnerName().empty() || internal::CurrentTaskKeys() != nullptr) {
    WLOG(2, "Sd3VnqK7eJx", << "task manager shutdown refused inside a task or on a runner thread");
    return false;
  }
  Global& g = global();
  std::lock_guard<std::mutex> shutdown_lock(g.shutdown_mu);
  internal::QXTManagerImpl* manager = internal::ExistingManager();
  if (manager == nullptr) return true;
  // Joined while still published, so that tasks finishing their run can still ask for it.
  manager->Shutdown();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.manager = nullptr;
  }
  delete manager;
  return true;
}

void SetQXTManagerEnabled(bool enabled) {
  Global& g = global();
  std::lock_guard<std::mutex> lock(g.mu);
  g.enabled = enabled;
}

}  // namespace vorltask
