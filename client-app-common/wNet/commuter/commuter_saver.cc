/*
 * Saves transfer resume files on one background thread, so that callers don't wait for the disk,
 * and keeps timing figures of the saves. A job goes from queue() to run(), which syncs the data
 * file, writes the resume file and keeps a failure code for a later queue() or settle() on the
 * same path to collect. The queue, the running job's marks and the failure codes share mu_, while
 * life_mu_ keeps starting and stopping the thread apart. Where both are needed, life_mu_ is taken
 * first.
 */
#include "wNet/commuter/commuter_saver.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "veklib/clock.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_resume.h"

namespace commuter {

namespace {

// Save durations kept for the figures (the newest ones).
constexpr size_t kSaveSamplesKept = 65536;
constexpr double kSavePercentile = 0.99;
// The saver's wait when it has nothing to do (a wake ends it sooner).
constexpr int kIdleWaitMs = 500;

struct SaveFigures {
  std::mutex mu;
  uint64_t count = 0;
  int64_t max = 0;
  std::vector<int64_t> recent;
  // Stays 0 while `recent` fills; after that it is the slot of the oldest sample, the next to be
  // overwritten.
  size_t next = 0;
};

SaveFigures& Figures() {
  static SaveFigures* figures = new SaveFigures();  // never destroyed: saves may run until exit
  return *figures;
}

void RecordSave(int64_t micros) {
  SaveFigures& f = Figures();
  std::lock_guard<std::mutex> guard(f.mu);
  ++f.count;
  f.max = std::max(f.max, micros);
  if (f.recent.size() < kSaveSamplesKept) {
    f.recent.push_back(micros);
  } else {
    f.recent[f.next] = micros;
    f.next = (f.next + 1) % kSaveSamplesKept;
  }
}

}  // namespace

// Copies the samples under the lock and ranks the copy outside it, so saves aren't held up and the
// ring keeps its order. The percentile covers the kept samples only, count and maximum all saves
// since the last reset.
commuter_save_figures commuter_resume_save_figures() {
  SaveFigures& f = Figures();
  std::vector<int64_t> recent;
  commuter_save_figures out;
  {
    std::lock_guard<std::mutex> guard(f.mu);
    recent = f.recent;
    out.count = f.count;
    out.max_micros = f.max;
  }
  if (!recent.empty()) {
    // Nearest rank: of two saves the slower one, not the faster.
    const size_t rank = static_cast<size_t>(std::ceil(static_cast<double>(recent.size()) * kSavePercentile));
    // With 150 samples the rank is ceil(148.5) = 149, so index 148.
    const size_t at = std::clamp<size_t>(rank, 1, recent.size()) - 1;
    std::nth_element(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(at), recent.end());
    out.p99_micros = recent[at];
  }
  return out;
}

void commuter_reset_resume_save_figures() {
  SaveFigures& f = Figures();
  std::lock_guard<std::mutex> guard(f.mu);
  f.count = 0;
  f.max = 0;
  f.recent.clear();
  f.next = 0;
}

// Leaves `data_fd` open for the caller to close. Failed saves are timed too.
int commuter_save_resume_now(const std::wstring& path, const std::string& form, int data_fd) {
  const int64_t start = Vek::clock::MonotonicMicros();
  // The record may only claim bytes the data file holds on disk.
  int code = data_fd >= 0 && ::fdatasync(data_fd) != 0 ? kCommuterWriteFailed : 0;
  if (code == 0) code = commuter_save_resume(path, form, nullptr);
  RecordSave(Vek::clock::MonotonicMicros() - start);
  return code;
}

commuter_resume_saver& commuter_resume_saver::instance() {
  static commuter_resume_saver* saver = new commuter_resume_saver();  // never destroyed: used until exit
  return *saver;
}

void commuter_resume_saver::drop_locked(const std::wstring& path) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->path == path) {
      if (it->data_fd >= 0) ::close(it->data_fd);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes over `data_fd` and closes it on every path. The result is an earlier failure for this
// path, handed out once, unless no thread could be started. Holding life_mu_ throughout keeps
// stop_after_queue() from ending the thread before the job is queued.
int commuter_resume_saver::queue(const std::wstring& path, std::string form, int data_fd) {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!is_running() && start("commuter-save") != 0) {
    // No thread to be had: the save is made at once.
    const int code = commuter_save_resume_now(path, form, data_fd);
    if (data_fd >= 0) ::close(data_fd);
    return code;
  }
  int last = 0;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // A newer form replaces one still waiting, so a path has at most one queued job.
    drop_locked(path);
    queue_.push_back({path, std::move(form), data_fd});
    auto found = last_code_.find(path);
    if (found != last_code_.end()) {
      last = found->second;
      last_code_.erase(found);
    }
  }
  wake(true);
  return last;
}

int commuter_resume_saver::settle(const std::wstring& path, bool run_queued) {
  std::unique_lock<std::mutex> guard(mu_);
  if (!run_queued) drop_locked(path);
  idle_cv_.wait(guard, [&] {
    if (running_path_ == path) return false;
    return std::none_of(queue_.begin(), queue_.end(), [&](const job& j) { return j.path == path; });
  });
  int last = 0;
  auto found = last_code_.find(path);
  if (found != last_code_.end()) {
    last = found->second;
    last_code_.erase(found);
  }
  return last;
}

// Once this returns, no save queued before it will write the file. A job still syncing is voided
// without waiting for it; one already writing is waited for.
void commuter_resume_saver::forget(const std::wstring& path) {
  std::unique_lock<std::mutex> guard(mu_);
  drop_locked(path);
  if (running_path_ == path && !running_writes_) running_void_ = true;
  idle_cv_.wait(guard, [&] { return running_path_ != path || !running_writes_; });
  last_code_.erase(path);
}

void commuter_resume_saver::stop_after_queue() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::unique_lock<std::mutex> guard(mu_);
    if (is_running()) idle_cv_.wait(guard, [&] { return queue_.empty() && running_path_.empty(); });
  }
  stop();
  std::lock_guard<std::mutex> guard(mu_);
  last_code_.clear();
}

int commuter_resume_saver::run() {
  while (is_running()) {
    clear_wake_pending();
    job next;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so settle() and forget() never find the job neither
        // queued nor running.
        running_path_ = next.path;
      }
    }
    if (next.path.empty()) {
      (void)wait(kIdleWaitMs);
      continue;
    }
    const int64_t start = Vek::clock::MonotonicMicros();
    // The record may only claim bytes the data file holds on disk.
    int code = next.data_fd >= 0 && ::fdatasync(next.data_fd) != 0 ? kCommuterWriteFailed : 0;
    if (next.data_fd >= 0) ::close(next.data_fd);
    bool write = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Decided under the lock: forget() either voids the job before this point or sees
      // running_writes_ and waits.
      write = !running_void_;
      running_writes_ = write;
    }
    if (write) {
      if (code == 0) code = commuter_save_resume(next.path, next.form, nullptr);
      RecordSave(Vek::clock::MonotonicMicros() - start);
    }
    {
      std::lock_guard<std::mutex> guard(mu_);
      running_path_.clear();
      running_writes_ = false;
      running_void_ = false;
      // A later success doesn't clear an older failure; it stays until collected or forgotten.
      if (write && code != 0) last_code_[next.path] = code;
    }
    idle_cv_.notify_all();
  }
  return 0;
}

}  // namespace commuter
