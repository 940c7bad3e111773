/*
 * Plays the part of the asynchronous proxy module, with answers taken from the settings. Loading
 * starts a service thread; ResolveProxyAsync queues a resolution with a due time, and the thread
 * later builds the answer from the rules and calls back. ResolveProxySync builds the same answer
 * on the caller's thread. An adapter beside the service reads enterprise values and tells
 * observers about changes. The loader hands out both objects only while the module is loaded,
 * unless InstallForTesting has put other ones in their place.
 */
#include "vekbiz/proxy_module.h"

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "ambit/log.h"
#include "settings/settings.h"

namespace Vek {
namespace {

constexpr const char* kEnabledKey = "proxy_module.enabled";
constexpr const char* kDelayKey = "proxy_module.delay_ms";
constexpr const char* kAnswersKey = "proxy_module.answers";
constexpr const char* kEnterprisePrefix = "proxy_module.enterprise.";
// The longest delay the stand-in honours; larger settings are cut to it.
constexpr int64_t kMaxDelayMs = 600'000;

using Clock = std::chrono::steady_clock;

// Expects `value` to be an object, which callers check first. A missing key or a value that is not
// text gives the empty string.
std::string TextOf(const Json::Value& value, const char* key) {
  const Json::Value& item = value[key];
  return item.isString() ? item.asString() : std::string();
}

// The answer the settings give for `url`, and its code.
QXProxy::qxProxyInfo AnswerFor(const std::string& url, int& code) {
  QXProxy::qxProxyInfo info;
  code = QXProxy::eErrorCode_Success;
  const Json::Value rules = platform::settings::Get(kAnswersKey);
  if (rules.isArray()) {
    for (const Json::Value& rule : rules) {
      if (!rule.isObject()) continue;
      const std::string prefix = TextOf(rule, "url_prefix");
      // The first matching rule wins, so narrower prefixes must come before wider ones. A rule
      // with no "url_prefix" has an empty prefix, matches every URL and hides the rules after it.
      if (url.compare(0, prefix.size(), prefix) != 0) continue;
      if (rule["code"].isInt()) code = rule["code"].asInt();
      const Json::Value& proxies = rule["proxies"];
      if (proxies.isArray()) {
        for (const Json::Value& proxy : proxies) {
          if (!proxy.isObject()) continue;
          QXProxy::qxProxyServer server;
          server.scheme = TextOf(proxy, "scheme");
          server.host = TextOf(proxy, "host");
          server.port = proxy["port"].isInt() ? proxy["port"].asInt() : 0;
          server.user_name = TextOf(proxy, "user");
          server.password = TextOf(proxy, "password");
          info.proxies.push_back(std::move(server));
        }
      }
      // An explicit "direct" decides, even beside a list of proxies. Without it the answer is
      // direct exactly when no proxy was read: a rule with "proxies": [] gives true, one with a
      // single proxy gives false.
      info.direct = rule["direct"].isBool() ? rule["direct"].asBool() : info.proxies.empty();
      return info;
    }
  }
  info.SetDirect();
  return info;
}

// The resolve service: one thread answers queued resolutions when they fall due.
class SettingsResolveService : public QXProxy::IQxProxyResolveService {
 public:
  void Start() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
      pending_.clear();
      // Moved out under the lock and joined after it is released, since Run needs mutex_ to see
      // stop_ and leave. Resolutions still queued are dropped without a callback, and the emptied
      // thread_ lets a later Start make a new thread.
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  bool ResolveProxyAsync(const std::string& url, const std::string& /*method*/, ResolveCallback callback,
                         const std::string& key) override {
    if (!callback) return false;
    // A setting of -5 becomes 0 and 900000 becomes 600000.
    const int64_t delay = std::clamp<int64_t>(platform::settings::GetInt(kDelayKey, 0), 0, kMaxDelayMs);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Checked under the same lock as the push, so nothing is queued once Stop has cleared the
      // queue. A false answer means the callback will not be called.
      if (stop_ || !thread_.joinable()) return false;
      pending_.push_back(Pending{key, url, std::move(callback), Clock::now() + std::chrono::milliseconds(delay)});
    }
    wake_.notify_all();
    return true;
  }

  bool ResolveProxySync(const std::string& url, const std::string& /*method*/, QXProxy::qxProxyInfo& info,
                        int timeout_ms) override {
    // Nothing sleeps here: a delay of 500 with a timeout of 200 fails at once and leaves `info` as
    // it was. When a rule's code is not success, `info` is filled although the answer is false.
    if (platform::settings::GetInt(kDelayKey, 0) > timeout_ms) return false;
    int code = 0;
    info = AnswerFor(url, code);
    return code == QXProxy::eErrorCode_Success;
  }

  // Drops every queued resolution of `key`, as keys need not be unique. It can block while another
  // thread runs a callback, so the caller must not hold a lock that such a callback waits for.
  void CancelResolve(const std::string& key) override {
    // Holding the delivery lock makes sure an answer being delivered right now has finished, so no
    // callback of `key` runs after this returns.
    std::lock_guard<std::recursive_mutex> delivering(delivery_);
    std::lock_guard<std::mutex> guard(mutex_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.key == key; }),
                   pending_.end());
    if (taken_ && taken_key_ == key) taken_cancelled_ = true;
  }

 private:
  struct Pending {
    std::string key;
    std::string url;
    ResolveCallback callback;
    Clock::time_point due;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // Earliest due first, not first queued: an entry due in 50 ms overtakes an older one due in
      // 100 ms. On a tie min_element picks the one queued first.
      auto next = std::min_element(pending_.begin(), pending_.end(),
                                   [](const Pending& a, const Pending& b) { return a.due < b.due; });
      if (next == pending_.end()) {
        // The wait may end without cause, so the loop looks at stop_ and the queue again after
        // each wake-up.
        wake_.wait(lock);
        continue;
      }
      if (next->due > Clock::now()) {
        // A copy: the wait releases the lock, and a resolution queued meanwhile may move the vector.
        const Clock::time_point due = next->due;
        wake_.wait_until(lock, due);
        continue;
      }
      Pending due = std::move(*next);
      pending_.erase(next);
      taken_ = true;
      taken_key_ = due.key;
      taken_cancelled_ = false;
      // Released before delivery_ is taken, because CancelResolve locks delivery_ first and mutex_
      // second; the opposite order here could deadlock. It also lets the callback queue another
      // resolution.
      lock.unlock();
      {
        std::lock_guard<std::recursive_mutex> delivering(delivery_);
        bool cancelled;
        {
          // A cancel that came between taking the entry and delivering it wins.
          std::lock_guard<std::mutex> guard(mutex_);
          cancelled = taken_cancelled_;
          taken_ = false;
          taken_key_.clear();
        }
        if (!cancelled) {
          int code = 0;
          // The rules are read at delivery, so a change made to them during the delay shows in the
          // answer.
          const QXProxy::qxProxyInfo info = AnswerFor(due.url, code);
          due.callback(due.key, info, code);
        }
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  // Held while a callback runs; recursive so that the callback may itself call CancelResolve.
  std::recursive_mutex delivery_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  // The resolution taken off the queue and not yet delivered, and whether it was cancelled since.
  bool taken_ = false;
  std::string taken_key_;
  bool taken_cancelled_ = false;
  std::thread thread_;
  bool stop_ = false;
};

class SettingsEnterpriseAdapter : public QXProxy::IQxProxyEnterpriseAdapter {
 public:
  bool GetBoolean(const std::string& key, int, int, int) override {
    return platform::settings::GetBool(std::string(kEnterprisePrefix) + key, false);
  }
  int64_t GetInteger(const std::string& key, int, int, int) override {
    return platform::settings::GetInt(std::string(kEnterprisePrefix) + key, 0);
  }
  void AddObserver(const std::string& key, QXProxy::IQxProxyFeatureObserver* observer) override {
    if (observer == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Duplicates are kept: a pair added twice is told twice, and one RemoveObserver call takes out
    // both entries.
    observers_.emplace_back(key, observer);
  }
  void RemoveObserver(const std::string& key, QXProxy::IQxProxyFeatureObserver* observer) override {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), std::make_pair(key, observer)),
                     observers_.end());
  }
  // Observers are told under the lock, so none is told after its RemoveObserver returned.
  void Notify(const std::string& key, bool value) {
    QXProxy::qxProxyFeatureValue record;
    record.bool_value = value;
    record.int_value = value ? 1 : 0;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Iterates over a copy, because an observer may call AddObserver or RemoveObserver from its
    // callback, which could invalidate iterators into observers_.
    const auto observers = observers_;
    for (const auto& [observedKey, observer] : observers) {
      if (observedKey == key) observer->OnFeatureChanged(key, record);
    }
  }

 private:
  std::recursive_mutex mutex_;
  std::vector<std::pair<std::string, QXProxy::IQxProxyFeatureObserver*>> observers_;
};

SettingsResolveService& ModuleService() {
  static auto* service = new SettingsResolveService();  // lives for the process
  return *service;
}

SettingsEnterpriseAdapter& ModuleAdapter() {
  static auto* adapter = new SettingsEnterpriseAdapter();  // lives for the process
  return *adapter;
}

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_installed{false};
std::atomic<QXProxy::IQxProxyResolveService*> g_service{nullptr};
std::atomic<QXProxy::IQxProxyEnterpriseAdapter*> g_adapter{nullptr};

}  // namespace

// Read at each call, but only loading depends on it: turning the setting off later does not unload
// a running module.
bool VekProxyModuleLoader::IsModuleAvailable() { return platform::settings::GetBool(kEnabledKey, false); }

bool VekProxyModuleLoader::DynamicLoadVorlProxyModule(const CStringT<wchar_t>& path) {
  if (!IsModuleAvailable()) {
    WLOG(3, "Mx7Vd2Kp9Ql", << "asynchronous proxy module is not enabled; path " << path);
    return false;
  }
  ModuleService().Start();
  // Set after Start, so a thread that sees the flag gets a service whose thread has been started.
  g_loaded.store(true, std::memory_order_release);
  return true;
}

void VekProxyModuleLoader::UnloadVorlProxyModule() {
  // The exchange lets only one caller go on to Stop, and makes GetServiceProvider stop handing out
  // the service before its thread ends. A pointer obtained earlier stays valid, as the service is
  // never destroyed.
  if (!g_loaded.exchange(false, std::memory_order_acq_rel)) return;
  ModuleService().Stop();
}

void VekProxyModuleLoader::SetEnterpriseBoolean(const std::string& key, bool value) {
  // Stored before observers are told, so one that reads the key in its callback looks it up after
  // the change. They are told on the calling thread, even if the value is the same as before.
  platform::settings::Set(std::string(kEnterprisePrefix) + key, Json::Value(value));
  ModuleAdapter().Notify(key, value);
}

bool VekProxyModuleLoader::IsAsyncProxyEnabled() {
  return g_installed.load(std::memory_order_acquire) || g_loaded.load(std::memory_order_acquire);
}

QXProxy::IQxProxyResolveService* VekProxyModuleLoader::GetServiceProvider() {
  // Installed objects replace the module's as a pair: with only an adapter installed, this answers
  // null even while the module is loaded.
  if (g_installed.load(std::memory_order_acquire)) return g_service.load(std::memory_order_acquire);
  return g_loaded.load(std::memory_order_acquire) ? &ModuleService() : nullptr;
}

QXProxy::IQxProxyEnterpriseAdapter* VekProxyModuleLoader::GetEnterpriseAdapter() {
  if (g_installed.load(std::memory_order_acquire)) return g_adapter.load(std::memory_order_acquire);
  return g_loaded.load(std::memory_order_acquire) ? &ModuleAdapter() : nullptr;
}

void VekProxyModuleLoader::InstallForTesting(QXProxy::IQxProxyResolveService* service,
                                             QXProxy::IQxProxyEnterpriseAdapter* adapter) {
  g_service.store(service, std::memory_order_release);
  g_adapter.store(adapter, std::memory_order_release);
  // Stored last, so a reader that sees true also sees the pointers stored above. Passing null for
  // both returns the getters to the module's own objects.
  g_installed.store(service != nullptr || adapter != nullptr, std::memory_order_release);
}

}  // namespace Vek
