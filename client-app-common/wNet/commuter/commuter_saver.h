// `commuter::commuter_resume_saver`: resume saves off the curl thread. A save syncs the transfer's
// data file and then replaces the resume file atomically (commuter_save_resume); with many
// transfers, or a second's worth of a fast one, that sync would hold every transfer of the engine
// still. Sessions queue their paced saves here instead and go on; the saver's thread
// ("commuter-save") runs them in order.
//
// Why a queued save is still true: its record was taken before it was queued, and the sync runs
// after, so it covers every byte the record claims (and maybe more; the record never claims a byte
// that is not on disk). A newer save of a path replaces one of the same path that has not begun.
//
// Ordering with the session's own saves and deletions: before a session saves synchronously,
// deletes its resume file or closes its data file, it settles its path (`settle`): queued saves of
// the path are dropped or run, and a running one is waited for, so nothing old lands afterwards.
//
// Failures: a failed save leaves the last resume file; the session learns it at its next save
// (`settle` or `queue` answer the code of the last finished save of the path).
//
// Life: the thread starts with the first save and is stopped (after the saves queued) by the
// engine's stop; a later save starts it again.
//
// Threads: `queue` and `settle` from the curl thread (any thread may call); `stop` from the
// engine's stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "wNet/commuter/commuter_thread.h"

namespace commuter {

// Resume saves of this process (queued or made at once): how many, and how long they took.
struct commuter_save_figures {
  uint64_t count = 0;
  int64_t p99_micros = 0;  // 99th percentile (0 without saves)
  int64_t max_micros = 0;
};
commuter_save_figures commuter_resume_save_figures();
void commuter_reset_resume_save_figures();
// Saves `form` over `path` at once, after syncing `data_fd` (-1: none), and counts it in the
// figures: 0, or the failure of commuter_save_resume.
int commuter_save_resume_now(const std::wstring& path, const std::string& form, int data_fd);

class commuter_resume_saver : public commuter_threadrunner {
 public:
  static commuter_resume_saver& instance();

  // Queues a save of `form` over `path`, after syncing `data_fd` (a descriptor the saver owns from
  // now on and closes; -1 for none). Answers the code of the last finished save of `path` (0 when
  // none failed) and forgets it.
  int queue(const std::wstring& path, std::string form, int data_fd);
  // Drops the queued saves of `path` (or, with `run_queued`, waits for them to run) and waits for a
  // running one. Answers as queue does.
  int settle(const std::wstring& path, bool run_queued);
  // Runs what is queued, then stops the thread.
  void stop_after_queue();

 protected:
  int run() override;

 private:
  commuter_resume_saver() = default;
  struct job {
    std::wstring path;
    std::string form;
    int data_fd = -1;
  };
  void drop_locked(const std::wstring& path);

  std::mutex life_mu_;  // start and stop
  std::mutex mu_;       // everything below
  std::condition_variable idle_cv_;
  std::deque<job> queue_;
  std::wstring running_path_;  // the save in work (empty: none)
  std::map<std::wstring, int> last_code_;
};

}  // namespace commuter
