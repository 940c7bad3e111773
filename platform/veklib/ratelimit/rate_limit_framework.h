// The common library's rate-limit framework as this platform provides it: counters that answer
// "may one more event happen now" per strategy and key, and reference-counted contexts that a
// server's policy creates and an executor checks together.
//
// Counting is a sliding window on the platform clock (veklib/clock.h): an event is allowed when
// fewer than `count` events of the same strategy type and key were counted within the last
// `window_ms` milliseconds, and is then counted. A key whose last counted event lies a whole window
// back is forgotten, so memory follows the keys in use.
//
// Threads: every operation may be called from any thread at once. Alert handlers are called on
// the checking thread with no framework lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace RateLimitFramework {

// Times (monotonic microseconds) of counted events, oldest first. It allocates nothing until its
// first event (a busy limiter meets many keys that see one event and are then forgotten) and drops
// expired times from the front in amortised constant time.
class EventTimes {
 public:
  bool empty() const { return head_ == times_.size(); }
  size_t size() const { return times_.size() - head_; }
  int64_t front() const { return times_[head_]; }
  void push_back(int64_t time) { times_.push_back(time); }
  void pop_front() {
    ++head_;
    if (head_ == times_.size()) {
      times_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAt && head_ * 2 >= times_.size()) {
      times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  // Dropped times kept in front before they are compacted away.
  static constexpr size_t kCompactAt = 32;
  std::vector<int64_t> times_;
  size_t head_ = 0;
};

// One rule of a counter.
struct RateLimitStrategy {
  int32_t type = 0;       // the strategy type checkLimit asks for
  int32_t count = 0;      // events allowed within one window
  int64_t window_ms = 0;  // window length
  int64_t extra = 0;      // the caller's fourth value; kept, not used for counting
};

// The data an alert carries: what was refused, and labels handlers add.
using AlertData = std::map<std::string, std::string>;

// Receives a counter's refusals.
class IRateLimitHandler {
 public:
  virtual ~IRateLimitHandler() = default;
  // Called once per refused event with the alert's data; the handler may add labels.
  virtual void OnAlert(AlertData& data) = 0;
};

// Counts what a counter allowed and refused, per strategy type. Thread-safe.
class DataCollector {
 public:
  virtual ~DataCollector() = default;
  virtual void Record(int32_t type, bool allowed);
  // Events of `type` recorded so far with the given answer.
  uint64_t Count(int32_t type, bool allowed) const;

 private:
  mutable std::mutex lock_;
  std::map<int32_t, uint64_t> allowed_;
  std::map<int32_t, uint64_t> refused_;
};

// A set of strategies counting events per key.
class CounterRateLimit {
 public:
  CounterRateLimit();
  ~CounterRateLimit();
  CounterRateLimit(const CounterRateLimit&) = delete;
  CounterRateLimit& operator=(const CounterRateLimit&) = delete;

  // Adds a strategy; `collector` and `handler` (either may be null) must outlive this counter.
  // A strategy with a count or window of 0 or less is ignored (answers false).
  bool addStrategy(const RateLimitStrategy& strategy, DataCollector* collector, IRateLimitHandler* handler);
  // Names of delegates that also receive this counter's alerts; kept, reported in alert data.
  void addDelegate(const std::vector<std::string>& delegates);
  // True when one more event of `type` for `key` is allowed now; the event is then counted under
  // every strategy of that type. Refused: nothing is counted and each refusing strategy's handler
  // gets an alert. A type without strategies allows everything.
  bool checkLimit(int32_t type, std::string_view key);
  // (strategy, key) windows currently remembered; a key leaves at the first check a whole window
  // after its last counted event.
  size_t KeyCount() const;

 private:
  struct Rule {
    RateLimitStrategy strategy;
    DataCollector* collector = nullptr;
    IRateLimitHandler* handler = nullptr;
    AlertData labels;  // the data of this rule's alerts but the key, made when the rule or a delegate is added
  };
  // Orders (rule index, key) pairs, and finds one by a key the caller holds as a view.
  struct WindowKeyLess {
    using is_transparent = void;
    static std::pair<size_t, std::string_view> View(const std::pair<size_t, std::string>& k) { return {k.first, k.second}; }
    static std::pair<size_t, std::string_view> View(const std::pair<size_t, std::string_view>& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) < View(b);
    }
  };
  void MakeLabels(Rule& rule) const;

  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  std::vector<std::string> delegates_;
  // (rule index, key) -> times (monotonic microseconds) of counted events, oldest first.
  std::map<std::pair<size_t, std::string>, EventTimes, WindowKeyLess> windows_;
  int64_t next_sweep_us_ = 0;
};

// One server policy: `quota` events per `window_ms`.
struct RateLimitConfig {
  std::string policy_name;
  int64_t quota = 0;
  int64_t window_ms = 0;
  int64_t burst = 0;  // unused here; zero
  int64_t flags = 0;  // unused here; zero
};

// A reference-counted sliding window of one policy.
class IRateLimitContext {
 public:
  virtual void increment() = 0;
  // Drops one reference; the context is destroyed with its last one.
  virtual void decrement() = 0;
  virtual const RateLimitConfig& config() const = 0;

 protected:
  virtual ~IRateLimitContext() = default;
};

// A new context holding one reference, which the caller owns; null for a config whose quota or
// window is 0 or less.
IRateLimitContext* CreateRateLimitContext(const RateLimitConfig& config);

// An executor's answer for one request.
struct RateLimitDecision {
  bool blocked = false;
  int32_t reason = 0;  // kReasonQuota when blocked
  std::string policy;  // the refusing context's policy name
  int64_t retry_after_ms = 0;  // until the refusing context has room again
  int64_t retry_at_ns = 0;     // monotonic nanoseconds of that moment
};

// Reason of a refusal by a context's quota.
inline constexpr int32_t kReasonQuota = 1;

class IRateLimitExecutor {
 public:
  // Counts one request in every context only when every context has room; otherwise counts nothing
  // and answers blocked by the first full context (the longest wait among full ones when several).
  // Null entries are skipped.
  virtual RateLimitDecision Execute(const std::vector<IRateLimitContext*>& contexts) = 0;

 protected:
  ~IRateLimitExecutor() = default;
};

// The process's all-pass executor; never null.
IRateLimitExecutor* GetAllPassExecutor();

}  // namespace RateLimitFramework
