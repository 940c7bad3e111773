// `commuter::commuter_curlsession_dependence`: work a session needs done before it may go on and
// that is too slow for the curl thread (the digests of an upload's source file). A session's
// `prepare` or `prepare_after_response` hands one out; the curl thread queues it for the hashing
// thread, which runs it, and hands the finished dependence back to its session
// (`apply_dependence`). Derived classes carry the work and its result.
//
// Threads: made and deleted on the curl thread; `run` on the hashing thread while no other thread
// touches the object, except `cancelled`, which the curl thread may set at any time (a late read
// only costs a wasted run).
#pragma once

#include <atomic>
#include <string>

namespace commuter {

class commuter_curlsession_dependence {
 public:
  explicit commuter_curlsession_dependence(std::wstring session_id) : session_id_(std::move(session_id)) {}
  virtual ~commuter_curlsession_dependence() = default;
  commuter_curlsession_dependence(const commuter_curlsession_dependence&) = delete;
  commuter_curlsession_dependence& operator=(const commuter_curlsession_dependence&) = delete;

  // The work; stops early once `running` reads 0 or the dependence is cancelled.
  virtual void run(const std::atomic<int>* running) = 0;

  const std::wstring& session_id() const { return session_id_; }
  bool is_cancelled() const { return cancelled_.load() != 0; }
  // The session was cancelled or its pause failed: the result is no longer wanted.
  void mark_cancelled() { cancelled_.store(1); }

 private:
  std::atomic<int> cancelled_{0};
  std::wstring session_id_;
};

}  // namespace commuter
