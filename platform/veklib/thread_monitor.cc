#include "veklib/thread_monitor.h"

#include <json/value.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "veklib/clock.h"
#include "veklib/thread.h"
#include "veklib/utf8.h"
#include "veklib/wvalue.h"

namespace Vek {
namespace {

// The longest the monitor sleeps on the real clock before it looks again.
constexpr int64_t kMaxSleepMicros = 1'000'000;

class FreezeWatchdog {
 public:
  static FreezeWatchdog& Get() {
    static FreezeWatchdog* w = new FreezeWatchdog();  // never destroyed: its thread may outlive main
    return *w;
  }

  uint64_t Add(IThread* target, std::map<std::string, std::string, std::less<>> values, TimeDelta limit) {
    const int64_t deadline = (TimeTicks::Now() + limit).ToInternalValue();
    Scope scope{deadline, target, std::move(values), false};
    std::lock_guard<std::mutex> lock(mu_);
    StartLocked();
    const uint64_t id = next_id_++;
    scopes_.emplace(id, std::move(scope));
    // A scope opens on every pass of a busy worker: the monitor is woken only when it would
    // otherwise look too late. It looks again by itself at `next_look_`, and on the manual clock
    // whenever the clock moves.
    const bool due = deadline <= clock::MonotonicMicros();
    if (due || (!clock::IsManual() && deadline < next_look_)) {
      ++wake_gen_;
      cv_.notify_all();
    }
    return id;
  }

  void Remove(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return reporting_id_ != id; });
    scopes_.erase(id);
  }

  bool Sync() {
    std::unique_lock<std::mutex> lock(mu_);
    StartLocked();
    const uint64_t target = ++wake_gen_;
    cv_.notify_all();
    return done_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return processed_gen_ >= target; });
  }

 private:
  struct Scope {
    int64_t deadline;
    IThread* target;
    // The context's values; made into the report's message only when the report is due.
    std::map<std::string, std::string, std::less<>> values;
    bool reported;
  };

  void StartLocked() {
    if (started_) return;
    // The system may refuse a thread: scopes then go unreported and the next one tries again.
    try {
      std::thread([this] {
        // Its own name, not that of the thread whose scope started it.
        ::pthread_setname_np(::pthread_self(), "freeze.watch");
        Loop();
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
    started_ = true;
    Vek::clock::AddChangeListener([this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++wake_gen_;
      cv_.notify_all();
    });
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const uint64_t gen = wake_gen_;
      const int64_t now = clock::MonotonicMicros();
      Scope* due = nullptr;
      uint64_t due_id = 0;
      int64_t next_deadline = INT64_MAX;
      for (auto& [id, scope] : scopes_) {
        if (scope.reported) continue;
        if (scope.deadline <= now) {
          due = &scope;
          due_id = id;
          break;
        }
        next_deadline = std::min(next_deadline, scope.deadline);
      }
      if (due != nullptr) {
        due->reported = true;
        reporting_id_ = due_id;
        IThread* target = due->target;
        MonitorStateContext_s context;
        context.values = due->values;
        next_look_ = kLooksAgain;
        lock.unlock();
        const CStringT<wchar_t> message = context.toMessage();
        target->OnThreadFreezeDetected(message);
        lock.lock();
        reporting_id_ = 0;
        done_cv_.notify_all();
        continue;
      }
      processed_gen_ = gen;
      done_cv_.notify_all();
      const auto woken = [&] { return wake_gen_ != gen; };
      if (next_deadline == INT64_MAX || clock::IsManual()) {
        next_look_ = INT64_MAX;
        cv_.wait(lock, woken);  // a new scope or a clock change wakes us
      } else {
        const int64_t sleep = std::clamp<int64_t>(next_deadline - now, 1, kMaxSleepMicros);
        next_look_ = now + sleep;
        cv_.wait_for(lock, std::chrono::microseconds(sleep), woken);
      }
      next_look_ = kLooksAgain;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // wakes the monitor thread
  std::condition_variable done_cv_;  // a report finished or a pass completed
  std::map<uint64_t, Scope> scopes_;
  uint64_t next_id_ = 1;
  uint64_t reporting_id_ = 0;
  uint64_t wake_gen_ = 0;
  uint64_t processed_gen_ = 0;
  bool started_ = false;
  // When the monitor looks at the scopes next without being woken, on the monotonic clock;
  // kLooksAgain while it is looking (it sees every scope added meanwhile).
  static constexpr int64_t kLooksAgain = INT64_MIN;
  int64_t next_look_ = kLooksAgain;
};

}  // namespace

MonitorStateContext_s::MonitorStateContext_s(const char* function, int line) {
  values["Function"] = function != nullptr ? function : "";
  values["Line"] = std::to_string(line);
}

void MonitorStateContext_s::SetValue(std::string_view key, std::string_view value) {
  values.insert_or_assign(std::string(key), std::string(value));
}

std::string MonitorStateContext_s::GetValue(std::string_view key) const {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool MonitorStateContext_s::HasValue(std::string_view key) const { return values.find(key) != values.end(); }

CStringT<wchar_t> MonitorStateContext_s::toMessage() const {
  WValue::Dict dict;
  for (const auto& [key, value] : values) dict.Set(key, value);
  return CStringT<wchar_t>(Utf8ToWide(dict.ToJsonString()));
}

bool MonitorStateContext_s::fromMessage(const CStringT<wchar_t>& message) {
  WValue parsed;
  if (!WValue::FromJsonString(WideToUtf8(message.view()), &parsed) || !parsed.is_dict()) return false;
  std::map<std::string, std::string, std::less<>> read;
  for (const auto& key : parsed.json().getMemberNames()) {
    const Json::Value& v = parsed.json()[key];
    if (!v.isString()) return false;
    read[key] = v.asString();
  }
  values = std::move(read);
  return true;
}

ThreadMonitorInScope::ThreadMonitorInScope(const MonitorStateContext_s& context, TimeDelta limit) {
  IThread* target = CurrentMonitoredThread();
  if (target == nullptr) return;
  id_ = FreezeWatchdog::Get().Add(target, context.values, limit);
}

ThreadMonitorInScope::ThreadMonitorInScope(MonitorStateContext_s&& context, TimeDelta limit) {
  IThread* target = CurrentMonitoredThread();
  if (target == nullptr) return;
  id_ = FreezeWatchdog::Get().Add(target, std::move(context.values), limit);
}

ThreadMonitorInScope::~ThreadMonitorInScope() {
  if (id_ != 0) FreezeWatchdog::Get().Remove(id_);
}

bool FreezeMonitorSyncForTesting() { return FreezeWatchdog::Get().Sync(); }

}  // namespace Vek
