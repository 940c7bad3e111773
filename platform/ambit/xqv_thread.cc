/*
 * Runs each worker as one loop over state that the wrapper, the timers and the worker share
 * through a shared_ptr, so whichever lasts longest keeps it alive. Producers change the queue or
 * the timers under the state's lock and notify; the loop runs one due timer or one message per
 * turn, with the lock released. A synchronous send adds a Pending, with a lock of its own, that
 * the worker completes. Clock listeners wake both kinds of wait, so a moved clock is noticed. A
 * worker that has stopped can't be started again.
 */
#include "ambit/xqv_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <system_error>
#include <thread>

#include "veklib/clock.h"
#include "veklib/thread.h"

namespace xqv {

namespace {

// How long a wait with no platform deadline sleeps before looking again (only a guard: every change
// of state or of the clock notifies).
constexpr auto kIdleWait = std::chrono::seconds(60);

int64_t NowMicros() { return Vek::clock::MonotonicMicros(); }

// The outcome of one synchronous send, shared by the sender and the queue.
struct Pending {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int rv = kThreadMsgOk;
};

void Finish(const std::shared_ptr<Pending>& done, int rv) {
  std::lock_guard<std::mutex> guard(done->lock);
  done->done = true;
  done->rv = rv;
  done->cv.notify_all();
}

}  // namespace

// Everything the worker, its timers and its senders share; kept alive by each of them.
struct thread_state_t {
  struct Entry {
    ref_auto_ptr<thread_msg_t> msg;
    std::shared_ptr<Pending> done;
  };
  explicit thread_state_t(uint32_t bound) : queue_bound(bound) {}

  const uint32_t queue_bound;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Entry> queue;
  // Not owned: each timer adds itself in start and removes itself in its destructor.
  std::vector<timer_elem_t*> timers;
  bool stopping = false;
  uint64_t thread_id = 0;
  std::thread::id std_id;
  std::thread thread;
  uint64_t clock_listener = 0;

  static void Run(const std::shared_ptr<thread_state_t>& state, const std::string& name);

  int Enqueue(ref_auto_ptr<thread_msg_t> msg, std::shared_ptr<Pending> done) {
    if (!msg) return kThreadMsgInvalid;
    std::lock_guard<std::mutex> guard(lock);
    // Checked under the lock that Run holds when it empties the queue for the last time, after
    // stopping is set; no message can slip in afterwards and leave its sender waiting.
    if (stopping) return kThreadMsgStopped;
    if (queue_bound != 0 && queue.size() >= queue_bound) return kThreadMsgFull;
    queue.push_back(Entry{std::move(msg), std::move(done)});
    cv.notify_all();
    return kThreadMsgOk;
  }
};

void thread_state_t::Run(const std::shared_ptr<thread_state_t>& state, const std::string& name) {
  // Linux allows 16 bytes for a thread name with its terminator, and rejects longer ones.
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
  thread_state_t& s = *state;
  std::unique_lock<std::mutex> lock(s.lock);
  s.thread_id = Vek::VekGetCurrentThreadId();
  s.std_id = std::this_thread::get_id();
  while (!s.stopping) {
    const int64_t now = NowMicros();
    timer_elem_t* due = nullptr;
    int64_t next_due = INT64_MAX;
    for (timer_elem_t* timer : s.timers) {
      if (!timer->m_running) continue;
      if (timer->m_due_us <= now) {
        due = timer;
        break;
      }
      next_due = std::min(next_due, timer->m_due_us);
    }
    if (due != nullptr) {
      if (due->m_repeat) {
        // Counted from now, not from the old due time, so missed ticks are not made up: with a
        // period of 100 ms, a tick due at 1000 but run at 1350 comes next at 1450.
        due->m_due_us = now + due->m_period_us;
      } else {
        // Cleared before the callback, so on_timer can start the timer again.
        due->m_running = false;
      }
      timer_sink_it* sink = due->m_sink;
      // The callback may post messages or start and stop timers, which take this same
      // non-recursive lock. The lists may change meanwhile, so the loop scans afresh afterwards.
      lock.unlock();
      sink->on_timer(due);
      lock.lock();
      continue;
    }
    // Due timers go first: a message queued after the clock moved finds the timers already run.
    if (!s.queue.empty()) {
      thread_state_t::Entry entry = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      entry.msg->on_message();
      // Dropped before the sender is woken, so the worker holds no reference once send_msg returns
      // kThreadMsgOk.
      entry.msg.reset();
      if (entry.done) Finish(entry.done, kThreadMsgOk);
      lock.lock();
      continue;
    }
    if (next_due == INT64_MAX || Vek::clock::IsManual()) {
      // A manual clock's due time says nothing about real time, so the worker waits for a
      // notification instead.
      s.cv.wait_for(lock, kIdleWait);
    } else {
      s.cv.wait_for(lock, std::chrono::microseconds(next_due - now));
    }
  }
  // Messages left behind are released without running; their senders learn it.
  std::deque<thread_state_t::Entry> left;
  // Taken out under the lock, so that completing and releasing the entries happens outside it.
  left.swap(s.queue);
  lock.unlock();
  for (thread_state_t::Entry& entry : left) {
    if (entry.done) Finish(entry.done, kThreadMsgStopped);
  }
}

thread_wrapper_t::thread_wrapper_t(uint32_t type, std::string name, uint32_t queue_bound)
    : m_type(type), m_name(std::move(name)), m_state(std::make_shared<thread_state_t>(queue_bound)) {}

thread_wrapper_t::~thread_wrapper_t() { stop(); }

bool thread_wrapper_t::start() {
  std::weak_ptr<thread_state_t> weak = m_state;
  m_state->clock_listener = Vek::clock::AddChangeListener([weak] {
    if (auto state = weak.lock()) {
      std::lock_guard<std::mutex> guard(state->lock);
      state->cv.notify_all();
    }
  });
  try {
    // Run takes this lock first, so the worker can't enter its loop until its handle is stored.
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->thread = std::thread([state = m_state, name = m_name] { thread_state_t::Run(state, name); });
  } catch (const std::system_error&) {
    Vek::clock::RemoveChangeListener(m_state->clock_listener);
    m_state->clock_listener = 0;
    return false;
  }
  return true;
}

uint64_t thread_wrapper_t::thread_id() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->thread_id;
}

bool thread_wrapper_t::is_current() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->std_id == std::this_thread::get_id();
}

int thread_wrapper_t::post_msg(ref_auto_ptr<thread_msg_t> msg) { return m_state->Enqueue(std::move(msg), nullptr); }

int thread_wrapper_t::send_msg(ref_auto_ptr<thread_msg_t> msg, uint32_t timeout_ms) {
  if (!msg) return kThreadMsgInvalid;
  // Queueing to itself would make the worker wait for a message only it can run.
  if (is_current()) {
    msg->on_message();
    return kThreadMsgOk;
  }
  // Widened before multiplying: in 32 bits, time-outs above 4294967 ms would wrap.
  const int64_t deadline = NowMicros() + static_cast<int64_t>(timeout_ms) * 1000;
  auto done = std::make_shared<Pending>();
  const uint64_t listener = Vek::clock::AddChangeListener([done] {
    std::lock_guard<std::mutex> guard(done->lock);
    done->cv.notify_all();
  });
  int rv = m_state->Enqueue(std::move(msg), done);
  if (rv == kThreadMsgOk) {
    std::unique_lock<std::mutex> lock(done->lock);
    rv = kThreadMsgTimeout;
    while (true) {
      // Looked at before the deadline, so a message that finished late but before this check still
      // counts as run.
      if (done->done) {
        rv = done->rv;
        break;
      }
      const int64_t now = NowMicros();
      if (now >= deadline) break;
      if (Vek::clock::IsManual()) {
        done->cv.wait_for(lock, kIdleWait);
      } else {
        done->cv.wait_for(lock, std::chrono::microseconds(deadline - now));
      }
    }
  }
  Vek::clock::RemoveChangeListener(listener);
  return rv;
}

void thread_wrapper_t::stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->stopping = true;
    m_state->cv.notify_all();
    if (m_state->thread.joinable()) {
      if (m_state->std_id == std::this_thread::get_id()) {
        // A thread can't join itself. The detached worker holds its own reference to the state
        // until Run returns.
        m_state->thread.detach();
      } else {
        // Moved out so that join runs without the lock, which the worker needs to leave its loop;
        // a later stop finds no joinable handle.
        worker = std::move(m_state->thread);
      }
    }
  }
  if (worker.joinable()) worker.join();
  if (m_state->clock_listener != 0) {
    Vek::clock::RemoveChangeListener(m_state->clock_listener);
    m_state->clock_listener = 0;
  }
}

// ---- timers ---------------------------------------------------------------------------------

timer_elem_t::timer_elem_t(thread_wrapper_t* thread, timer_sink_it* sink)
    : m_thread(thread != nullptr ? thread->m_state : nullptr), m_sink(sink) {}

timer_elem_t::~timer_elem_t() {
  if (!m_thread) return;
  std::lock_guard<std::mutex> guard(m_thread->lock);
  m_running = false;
  auto& timers = m_thread->timers;
  timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

bool timer_elem_t::start(uint32_t period_ms, bool repeat) {
  if (!m_thread || m_sink == nullptr || period_ms == 0) return false;
  std::lock_guard<std::mutex> guard(m_thread->lock);
  m_running = true;
  m_repeat = repeat;
  m_period_us = static_cast<int64_t>(period_ms) * 1000;
  m_due_us = NowMicros() + m_period_us;
  auto& timers = m_thread->timers;
  // A stopped timer stays in the list, so starting it again must not add a second entry.
  if (std::find(timers.begin(), timers.end(), this) == timers.end()) timers.push_back(this);
  m_thread->cv.notify_all();
  return true;
}

void timer_elem_t::stop() {
  if (!m_thread) return;
  std::lock_guard<std::mutex> guard(m_thread->lock);
  // Run skips the timer from its next scan on; a tick already under way isn't waited for.
  m_running = false;
}

bool timer_elem_t::is_running() const {
  if (!m_thread) return false;
  std::lock_guard<std::mutex> guard(m_thread->lock);
  return m_running;
}

// ---- manager --------------------------------------------------------------------------------

thread_mgr_t* thread_mgr_t::instance(bool create) {
  static std::mutex lock;
  static thread_mgr_t* manager = nullptr;  // lives as long as the process
  std::lock_guard<std::mutex> guard(lock);
  if (manager == nullptr && create) manager = new thread_mgr_t();
  return manager;
}

thread_wrapper_t* thread_mgr_t::find_by_type(uint32_t type) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto& thread : m_threads) {
    if (thread->type() == type) return thread.get();
  }
  return nullptr;
}

thread_wrapper_t* thread_mgr_t::spawn(uint32_t /*flags*/, uint32_t queue_size, uint32_t type, bool /*start*/,
                                      const char* name, uint32_t /*stack_size*/, bool /*monitor*/,
                                      void* /*notifier*/) {
  std::unique_ptr<thread_wrapper_t> thread(new thread_wrapper_t(type, name != nullptr ? name : "", queue_size));
  if (!thread->start()) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  m_threads.push_back(std::move(thread));
  return m_threads.back().get();
}

int thread_mgr_t::stop_threads_by_type(uint32_t type) {
  std::vector<std::unique_ptr<thread_wrapper_t>> stopped;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      if ((*it)->type() == type) {
        stopped.push_back(std::move(*it));
        it = m_threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after m_lock is released, so a callback still running can use the manager. The wrappers
  // are deleted when stopped goes out of scope.
  for (auto& thread : stopped) thread->stop();
  return static_cast<int>(stopped.size());
}

// The cut to 32 bits makes the counter wrap, which elapsed's unsigned subtraction absorbs: from
// 4294967290 to 4 is 10 ms.
uint32_t ticks_drv_t::now() { return static_cast<uint32_t>(Vek::clock::MonotonicMicros() / 1000); }

}  // namespace xqv
