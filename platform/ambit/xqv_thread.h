// The in-house thread manager: named worker threads of a type, each with a bounded message queue,
// posted and synchronous messages, and repeating timers on the platform clock.
//
//   xqv::thread_wrapper_t* thr = xqv::thread_mgr_t::instance(true)->spawn(0, 512, 10, true, "worker", 0, false,
//                                                                          nullptr);
//   thr->post_msg(xqv::make_ref<MyMsg>(...));          // runs MyMsg::on_message on the worker
//   int rv = thr->send_msg(msg, 5000);                  // waits until it ran, or 16 after 5 s
//
// Messages are reference-counted: the queue holds its own reference, so a sender that stops waiting
// (time-out) may drop its reference at once and the message stays valid until the worker ran or
// dropped it. Timers and time-outs follow the platform clock (veklib/clock.h): a test that advances
// a manual clock fires timers and ends waits without waiting for real time.
//
// Thread-safe: every member of thread_mgr_t and thread_wrapper_t may be called from any thread.
// A timer_elem_t may be started and stopped from any thread; it is destroyed on its thread or after
// its thread stopped, never while its sink may run on another thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelm/ref_count.h"

namespace xqv {

// Results of post_msg and send_msg.
inline constexpr int kThreadMsgOk = 0;          // queued (post) or run (send)
inline constexpr int kThreadMsgFull = 12;       // the thread's queue holds its bound of messages
inline constexpr int kThreadMsgTimeout = 16;    // send: the time-out passed before the message ran
inline constexpr int kThreadMsgStopped = 32;    // the thread is stopping or stopped; nothing ran
inline constexpr int kThreadMsgInvalid = 87;    // a null message

// A message for a worker thread. on_message runs on that thread, once, unless the thread stops
// first (then the message is released without running).
class thread_msg_t : public ref_count_it {
 public:
  explicit thread_msg_t(uint32_t type) : m_msg_type(type) {}
  uint32_t msg_type() const { return m_msg_type; }
  virtual void on_message() = 0;

 private:
  uint32_t m_msg_type;
};

class timer_elem_t;

// Receives a timer's ticks on the timer's thread.
class timer_sink_it {
 public:
  virtual ~timer_sink_it() = default;
  virtual void on_timer(timer_elem_t* timer) = 0;
};

class thread_wrapper_t;
struct thread_state_t;

// A timer bound to a worker thread. Ticks come on that thread, `period` platform milliseconds apart.
class timer_elem_t {
 public:
  timer_elem_t(thread_wrapper_t* thread, timer_sink_it* sink);
  ~timer_elem_t();
  timer_elem_t(const timer_elem_t&) = delete;
  timer_elem_t& operator=(const timer_elem_t&) = delete;

  // Starts (or restarts) the timer; false without a thread or with a zero period.
  bool start(uint32_t period_ms, bool repeat);
  void stop();
  bool is_running() const;

 private:
  friend class thread_wrapper_t;
  friend struct thread_state_t;
  std::shared_ptr<thread_state_t> m_thread;  // outlives the wrapper, so a late destruction is safe
  timer_sink_it* m_sink;
  // Guarded by the thread's lock.
  bool m_running = false;
  bool m_repeat = false;
  int64_t m_period_us = 0;
  int64_t m_due_us = 0;
};

class thread_wrapper_t {
 public:
  ~thread_wrapper_t();
  thread_wrapper_t(const thread_wrapper_t&) = delete;
  thread_wrapper_t& operator=(const thread_wrapper_t&) = delete;

  // Queues `msg`; kThreadMsgOk, kThreadMsgFull, kThreadMsgStopped or kThreadMsgInvalid.
  [[nodiscard]] int post_msg(ref_auto_ptr<thread_msg_t> msg);
  // Queues `msg` and waits until it ran: kThreadMsgOk, kThreadMsgTimeout when `timeout_ms` platform
  // milliseconds passed first (the message stays queued and may still run), or the post's failure.
  // Called on the thread itself, the message runs at once.
  [[nodiscard]] int send_msg(ref_auto_ptr<thread_msg_t> msg, uint32_t timeout_ms);

  uint32_t type() const { return m_type; }
  const std::string& name() const { return m_name; }
  // The kernel id of the worker, 0 before it started.
  uint64_t thread_id() const;
  bool is_current() const;
  // Stops the worker: pending messages are released without running, waiting senders get
  // kThreadMsgStopped. Joins unless called on the worker itself. Idempotent.
  void stop();

 private:
  friend class thread_mgr_t;
  friend class timer_elem_t;
  thread_wrapper_t(uint32_t type, std::string name, uint32_t queue_bound);
  bool start();

  const uint32_t m_type;
  const std::string m_name;
  std::shared_ptr<thread_state_t> m_state;
};

class thread_mgr_t {
 public:
  // The process's manager; null only when `create` is false and none was made yet.
  static thread_mgr_t* instance(bool create);

  // The first running thread of `type`, or null.
  thread_wrapper_t* find_by_type(uint32_t type);
  // Starts a worker of `type` named `name` whose queue holds at most `queue_size` messages (0: no
  // bound). `flags`, `stack_size`, `monitor` and `notifier` are the host's and not used here; the
  // thread always starts. Null when the system refuses a thread.
  thread_wrapper_t* spawn(uint32_t flags, uint32_t queue_size, uint32_t type, bool start, const char* name,
                          uint32_t stack_size, bool monitor, void* notifier);
  // Stops, joins and deletes every thread of `type`; the number stopped.
  int stop_threads_by_type(uint32_t type);

 private:
  thread_mgr_t() = default;
  std::mutex m_lock;
  std::vector<std::unique_ptr<thread_wrapper_t>> m_threads;
};

// The 32-bit millisecond tick counter of the platform clock (wraps after about 49 days).
class ticks_drv_t {
 public:
  static uint32_t now();
  // Milliseconds from `since` to now on the wrapping counter.
  static uint32_t elapsed(uint32_t since) { return now() - since; }
};

}  // namespace xqv
