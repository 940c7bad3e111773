/*
 * Works through a queue of jobs on one thread, holding the shared lock only while a pointer moves
 * between lists, not while a job runs. Ownership of each raw pointer follows those moves: input
 * queue, running job, finished list, then the caller that takes it.
 */
#include "wNet/commuter/commuter_assistant.h"

#include "wNet/commuter/commuter_codes.h"

namespace commuter {

commuter_assistentrunner::commuter_assistentrunner(std::mutex* lock, std::function<void()> wake_engine)
    : lock_(lock), wake_engine_(std::move(wake_engine)) {}

// stop() precedes take_all() because a job being run is in neither list and would be missed.
commuter_assistentrunner::~commuter_assistentrunner() {
  stop();
  for (commuter_curlsession_dependence* dependence : take_all()) delete dependence;
}

std::vector<commuter_curlsession_dependence*> commuter_assistentrunner::take_finished_locked() {
  std::vector<commuter_curlsession_dependence*> taken;
  // The swap leaves `finished_` empty, so a dependence is handed out once.
  taken.swap(finished_);
  return taken;
}

std::vector<commuter_curlsession_dependence*> commuter_assistentrunner::take_all() {
  std::lock_guard<std::mutex> guard(*lock_);
  std::vector<commuter_curlsession_dependence*> all(input_.begin(), input_.end());
  input_.clear();
  all.insert(all.end(), finished_.begin(), finished_.end());
  finished_.clear();
  return all;
}

int commuter_assistentrunner::run() {
  while (is_running()) {
    commuter_curlsession_dependence* dependence = nullptr;
    {
      std::lock_guard<std::mutex> guard(*lock_);
      if (!input_.empty()) {
        dependence = input_.front();
        input_.pop_front();
      }
    }
    if (dependence == nullptr) {
      (void)wait(kAssistantWaitMs);
      continue;
    }
    dependence->run(running_flag());
    // Read before the hand-over: once in the finished list the curl thread may delete it.
    const bool wanted = !dependence->is_cancelled();
    {
      std::lock_guard<std::mutex> guard(*lock_);
      finished_.push_back(dependence);
    }
    if (wanted) wake_engine_();
  }
  return 0;
}

}  // namespace commuter
