/*
 * Answers monotonic and wall time from the system clocks or from two manual counters. An atomic
 * flag picks the source, so real-clock reads take no mutex, while manual reads and switches share
 * one guarded state. A switch or accepted advance updates that state, releases the mutex, then
 * runs the listeners on the calling thread.
 */
#include "veklib/clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace Vek::clock {
namespace {

struct State {
  std::mutex mu;
  bool manual = false;
  int64_t manual_mono = 0;
  int64_t manual_wall = 0;
  uint64_t next_listener = 1;
  std::map<uint64_t, ChangeListener> listeners;
};

// Allocated once and never destroyed, so clock reads during static destruction still find a live
// mutex.
State& state() {
  static State* s = new State();
  return *s;
}

std::atomic<bool> g_manual{false};
// Added to the steady clock after a manual period, so monotonic time never goes back.
std::atomic<int64_t> g_mono_offset{0};

int64_t RealMono() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         g_mono_offset.load(std::memory_order_relaxed);
}
int64_t RealWall() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Calls copies of the listeners with the mutex released, so a listener may read the clock or add
// and remove listeners without deadlock. One removed after the copy still runs in this round.
void Notify() {
  std::vector<ChangeListener> copy;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto& [id, fn] : s.listeners) copy.push_back(fn);
  }
  for (auto& fn : copy) fn();
}

}  // namespace

int64_t MonotonicMicros() {
  if (!g_manual.load(std::memory_order_acquire)) return RealMono();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // Checked again under the mutex, because the clock may have switched back since the flag was
  // read.
  return s.manual ? s.manual_mono : RealMono();
}

int64_t WallMicros() {
  if (!g_manual.load(std::memory_order_acquire)) return RealWall();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.manual ? s.manual_wall : RealWall();
}

void UseManualClock(int64_t wall_micros) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Repeating the call while manual resets only the wall time; monotonic time keeps its value.
    if (!s.manual) s.manual_mono = RealMono();
    s.manual_wall = wall_micros;
    s.manual = true;
    g_manual.store(true, std::memory_order_release);
  }
  Notify();
}

bool Advance(int64_t micros) {
  if (micros < 0) return false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.manual) return false;
    s.manual_mono += micros;
    s.manual_wall += micros;
  }
  Notify();
  return true;
}

void UseRealClock() {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.manual) {
      int64_t real = RealMono();
      // With manual time at 5,000,000 and real at 2,000,000, the offset grows by 3,000,000 and
      // readings continue from 5,000,000. If real time is already ahead, nothing is added.
      if (s.manual_mono > real) g_mono_offset.fetch_add(s.manual_mono - real, std::memory_order_relaxed);
    }
    s.manual = false;
    g_manual.store(false, std::memory_order_release);
  }
  Notify();
}

bool IsManual() { return g_manual.load(std::memory_order_acquire); }

uint64_t AddChangeListener(ChangeListener listener) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  uint64_t id = s.next_listener++;
  s.listeners.emplace(id, std::move(listener));
  return id;
}

void RemoveChangeListener(uint64_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.listeners.erase(id);
}

}  // namespace Vek::clock
