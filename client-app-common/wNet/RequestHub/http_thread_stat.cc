#include "wNet/RequestHub/http_thread_stat.h"

#include "wNet/common/event_driven_loop/task_location.h"
#include "vorltask/qxt_manager.h"

namespace wNet {

void wHealthyChecker::SetHealthEventCallback(std::function<void()> callback) {
  std::lock_guard guard(lock_);
  callback_ = std::move(callback);
}

void wHealthyChecker::TriggerEvent() {
  std::function<void()> callback;
  {
    std::lock_guard guard(lock_);
    ++events_;
    callback = callback_;
  }
  if (!callback) return;
  vorltask::IQXTManager* manager = vorltask::GetQXTManager();
  if (manager == nullptr) return;
  auto task = vorltask::CreateVorlTask(
      vorltask::TaskAttr{.name = MakeTaskLocation(__FILE__, __LINE__, "HealthEvent"),
                         .unique_key = kLibraryTaskKey,
                         .immediate = 1},
      std::move(callback));
  manager->PostTask(vorltask::kMainThreadRunner, task);
}

int wHealthyChecker::EventCount() {
  std::lock_guard guard(lock_);
  return events_;
}

}  // namespace wNet
