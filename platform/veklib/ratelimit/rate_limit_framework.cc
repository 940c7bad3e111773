/*
 * Limits events with sliding windows, each a queue of times from the monotonic clock.
 * CounterRateLimit keeps one queue per rule and key under a single lock, while the all-pass
 * executor locks a set of separate contexts together. Both first drop expired times, then test
 * every window involved, and add the current time only if none is full, so a refusal uses up no
 * quota. Collectors and handlers run after the counter's lock is released.
 */
#include "veklib/ratelimit/rate_limit_framework.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "veklib/clock.h"

namespace RateLimitFramework {
namespace {

constexpr int64_t kMicrosPerMilli = 1000;
constexpr int64_t kNanosPerMicro = 1000;

// A window length in microseconds, saturating for windows beyond the clock's range.
int64_t WindowMicros(int64_t window_ms) {
  // Tested before multiplying, since the product would overflow; a window this long in effect
  // never expires.
  if (window_ms > std::numeric_limits<int64_t>::max() / kMicrosPerMilli) return std::numeric_limits<int64_t>::max();
  return window_ms * kMicrosPerMilli;
}

// Drops the times that have left the window ending at `now_us`.
void Expire(EventTimes& times, int64_t window_us, int64_t now_us) {
  while (!times.empty() && now_us - times.front() >= window_us) times.pop_front();
}

// The wait until the oldest counted time leaves the window, in microseconds (at least 1).
int64_t WaitMicros(const EventTimes& times, int64_t window_us, int64_t now_us) {
  if (times.empty()) return 0;
  const int64_t elapsed = now_us - times.front();
  // With a 1000000 us window and the oldest event 400000 us back, the wait is 600000 us.
  return std::max<int64_t>(1, window_us - elapsed);
}

// The window of one policy. The object deletes itself with its last reference, so its destructor
// is private and it must live on the heap.
class SlidingContext final : public IRateLimitContext {
 public:
  explicit SlidingContext(const RateLimitConfig& config)
      : config_(config), window_us_(WindowMicros(config.window_ms)) {}

  void increment() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void decrement() override {
    // The acquire-release order makes other threads' earlier use of the context visible before the
    // delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  const RateLimitConfig& config() const override { return config_; }

  // Locks the context's window for one executor pass.
  std::mutex& lock() { return lock_; }
  // Under lock(): microseconds until there is room (0 when there is room now).
  int64_t WaitLocked(int64_t now_us) {
    Expire(times_, window_us_, now_us);
    // Events are added only when there is room, so the queue never grows past the quota, and the
    // departure of its oldest time is enough to make room.
    if (static_cast<int64_t>(times_.size()) < config_.quota) return 0;
    return WaitMicros(times_, window_us_, now_us);
  }
  void CountLocked(int64_t now_us) { times_.push_back(now_us); }

 private:
  ~SlidingContext() override = default;

  const RateLimitConfig config_;
  const int64_t window_us_;
  // Starts at 1 for the creator's own reference.
  std::atomic<int64_t> refs_{1};
  std::mutex lock_;
  EventTimes times_;
};

class AllPassExecutor final : public IRateLimitExecutor {
 public:
  RateLimitDecision Execute(const std::vector<IRateLimitContext*>& contexts) override {
    std::vector<SlidingContext*> list;
    for (IRateLimitContext* context : contexts) {
      // The cast is unchecked: contexts must come from CreateRateLimitContext.
      if (context != nullptr) list.push_back(static_cast<SlidingContext*>(context));
    }
    // One lock order (by address) for every pass, so concurrent passes over overlapping sets
    // cannot deadlock; a context listed twice is locked once.
    std::sort(list.begin(), list.end());
    // Locking one mutex twice from the same thread would be undefined. The shorter list also means
    // a context listed twice is counted once.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(list.size());
    for (SlidingContext* context : list) locks.emplace_back(context->lock());

    // Read once all locks are held. A time taken earlier could be older than one another pass has
    // just added, and the queues must stay oldest first.
    const int64_t now_us = Vek::clock::MonotonicMicros();
    RateLimitDecision decision;
    int64_t longest_wait = 0;
    // Walks the caller's list, not the sorted one, so that among equal waits the context listed
    // first names the policy.
    for (IRateLimitContext* listed : contexts) {
      if (listed == nullptr) continue;
      auto* context = static_cast<SlidingContext*>(listed);
      const int64_t wait = context->WaitLocked(now_us);
      if (wait > longest_wait) {
        longest_wait = wait;
        decision.blocked = true;
        decision.reason = kReasonQuota;
        decision.policy = context->config().policy_name;
      }
    }
    if (decision.blocked) {
      // Rounds up, so that a caller waiting this long does not return early: 1500 us gives 2 ms.
      decision.retry_after_ms = (longest_wait + kMicrosPerMilli - 1) / kMicrosPerMilli;
      // Saturates where the conversion to nanoseconds would overflow.
      decision.retry_at_ns = now_us > (std::numeric_limits<int64_t>::max() - longest_wait) / kNanosPerMicro
                                  ? std::numeric_limits<int64_t>::max()
                                  : (now_us + longest_wait) * kNanosPerMicro;
      return decision;
    }
    // The locks have been held since the test, so the room found is still there.
    for (SlidingContext* context : list) context->CountLocked(now_us);
    return decision;
  }
};

}  // namespace

void DataCollector::Record(int32_t type, bool allowed) {
  std::lock_guard guard(lock_);
  ++(allowed ? allowed_ : refused_)[type];
}

uint64_t DataCollector::Count(int32_t type, bool allowed) const {
  std::lock_guard guard(lock_);
  const auto& map = allowed ? allowed_ : refused_;
  auto it = map.find(type);
  return it == map.end() ? 0 : it->second;
}

CounterRateLimit::CounterRateLimit() = default;
CounterRateLimit::~CounterRateLimit() = default;

bool CounterRateLimit::addStrategy(const RateLimitStrategy& strategy, DataCollector* collector,
                                   IRateLimitHandler* handler) {
  if (strategy.count <= 0 || strategy.window_ms <= 0) return false;
  std::lock_guard guard(lock_);
  // Rules are only ever appended. Their index is part of the key in windows_, so removing or
  // reordering rules would hand windows to the wrong rule.
  rules_.push_back(Rule{strategy, collector, handler, {}});
  MakeLabels(rules_.back());
  return true;
}

void CounterRateLimit::addDelegate(const std::vector<std::string>& delegates) {
  std::lock_guard guard(lock_);
  for (const std::string& name : delegates) {
    if (std::find(delegates_.begin(), delegates_.end(), name) == delegates_.end()) delegates_.push_back(name);
  }
  // Labels are built ahead of time, so rules added earlier must be rebuilt to show the new
  // delegates.
  for (Rule& rule : rules_) MakeLabels(rule);
}

void CounterRateLimit::MakeLabels(Rule& rule) const {
  rule.labels = AlertData{{"type", std::to_string(rule.strategy.type)},
                          {"count", std::to_string(rule.strategy.count)},
                          {"window_ms", std::to_string(rule.strategy.window_ms)}};
  for (size_t d = 0; d < delegates_.size(); ++d) rule.labels["delegate." + std::to_string(d)] = delegates_[d];
}

bool CounterRateLimit::checkLimit(int32_t type, std::string_view key) {
  struct Alert {
    IRateLimitHandler* handler;
    AlertData data;
  };
  // The lists of one check, their storage kept by the thread for its next check (a check runs for
  // every request). A check made from a handler finds the spare taken and grows lists of its own.
  struct Lists {
    std::vector<Alert> alerts;
    std::vector<DataCollector*> collectors;
  };
  thread_local Lists t_spare;
  Lists lists;
  // Leaves empty lists in the spare while this check runs, so a check nested in a handler cannot
  // disturb the alerts being walked here.
  std::swap(lists, t_spare);
  std::vector<Alert>& alerts = lists.alerts;
  std::vector<DataCollector*>& collectors = lists.collectors;
  alerts.clear();
  collectors.clear();
  bool allowed = true;
  {
    std::lock_guard guard(lock_);
    // Taken under the lock, which keeps each key's times in order.
    const int64_t now_us = Vek::clock::MonotonicMicros();
    // Forget keys whose whole window has passed, at most once per shortest window.
    if (now_us >= next_sweep_us_) {
      int64_t shortest = std::numeric_limits<int64_t>::max();
      for (auto it = windows_.begin(); it != windows_.end();) {
        const int64_t window_us = WindowMicros(rules_[it->first.first].strategy.window_ms);
        Expire(it->second, window_us, now_us);
        it = it->second.empty() ? windows_.erase(it) : std::next(it);
      }
      for (const Rule& rule : rules_) shortest = std::min(shortest, WindowMicros(rule.strategy.window_ms));
      // With windows of 1000 ms and 60000 ms the next sweep is due in 1000000 us. Without rules
      // the shortest window stays at the maximum, and adding it to the clock would overflow.
      next_sweep_us_ = shortest == std::numeric_limits<int64_t>::max() ? now_us : now_us + shortest;
    }
    // The first pass only tests. It does not stop at the first full rule, because every refusing
    // rule with a handler owes an alert.
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i].strategy.type != type) continue;
      const int64_t window_us = WindowMicros(rules_[i].strategy.window_ms);
      auto it = windows_.find(std::pair<size_t, std::string_view>{i, key});
      // No window means no remembered event, and counts are at least 1, so the rule has room.
      if (it == windows_.end()) continue;
      Expire(it->second, window_us, now_us);
      if (static_cast<int64_t>(it->second.size()) < rules_[i].strategy.count) continue;
      allowed = false;
      if (rules_[i].handler != nullptr) {
        // A copy, because the handler may change the data it receives.
        AlertData data = rules_[i].labels;
        data.emplace("key", std::string(key));
        alerts.push_back(Alert{rules_[i].handler, std::move(data)});
      }
    }
    // The second pass counts the event under all matching rules, now that the answer is final.
    // Collectors are gathered for refusals too.
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i].strategy.type != type) continue;
      if (allowed) {
        auto it = windows_.find(std::pair<size_t, std::string_view>{i, key});
        // The key is copied into a string only here, when its window is first created.
        if (it == windows_.end()) it = windows_.emplace(std::pair<size_t, std::string>{i, std::string(key)}, EventTimes()).first;
        it->second.push_back(now_us);
      }
      if (rules_[i].collector != nullptr) collectors.push_back(rules_[i].collector);
    }
  }
  // A collector shared by two rules of this type records the event twice.
  for (DataCollector* collector : collectors) collector->Record(type, allowed);
  for (Alert& alert : alerts) alert.handler->OnAlert(alert.data);
  alerts.clear();  // the alerts' data goes now, the storage stays
  // Returns the grown storage to the thread; whatever a nested check left in the spare is freed
  // with the local lists.
  std::swap(lists, t_spare);
  return allowed;
}

size_t CounterRateLimit::KeyCount() const {
  std::lock_guard guard(lock_);
  return windows_.size();
}

IRateLimitContext* CreateRateLimitContext(const RateLimitConfig& config) {
  if (config.quota <= 0 || config.window_ms <= 0) return nullptr;
  return new SlidingContext(config);
}

IRateLimitExecutor* GetAllPassExecutor() {
  static AllPassExecutor executor;
  return &executor;
}

}  // namespace RateLimitFramework
