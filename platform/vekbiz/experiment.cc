/*
 * Answers boolean experiment queries straight from the settings, with nothing cached, and passes
 * change notices to registered listeners. One manager, made on first use, holds the listener list,
 * and a recursive mutex guards both registration and delivery. Queries touch neither the list nor
 * its lock.
 */
#include "vekbiz/experiment.h"

#include <json/value.h>

#include <algorithm>
#include <mutex>

#include "settings/settings.h"

namespace ExperimentFramework {
namespace {

bool ReadExperiment(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  const Json::Value v = platform::settings::Get(std::string("experiment.") + name);
  if (v.isBool()) return v.asBool();
  // An integer too large for int64 fails isInt64 and so counts as on; 0 is off, while 1 and -1 are
  // on.
  if (v.isIntegral()) return !(v.isInt64() && v.asInt64() == 0);
  if (v.isString()) return v.asString() == "true";
  return false;
}

class ExperimentMgr : public IExperimentMgr {
 public:
  bool IsExperimentEnabled(const char* name) override { return ReadExperiment(name); }
  bool IsExperimentEnabledNow(const char* name) override { return ReadExperiment(name); }

  bool AddListener(IExperimentListener* listener) override {
    if (listener == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return false;
    listeners_.push_back(listener);
    return true;
  }

  bool RemoveListener(IExperimentListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end()) return false;
    listeners_.erase(it);
    return true;
  }

  void Notify(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    const std::vector<IExperimentListener*> snapshot = listeners_;  // a listener may remove itself
    for (IExperimentListener* listener : snapshot) {
      // Checked against the live list because an earlier callback may have removed this listener.
      // One added during the round is absent from the snapshot and first hears the next notice.
      if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) continue;
      std::vector<std::string> keys;
      listener->GetInterestKeys(keys);
      if (std::find(keys.begin(), keys.end(), name) != keys.end()) listener->OnFeatureUpdated(name);
    }
  }

 private:
  // Recursive because callbacks run with it held and may call AddListener or RemoveListener on the
  // same thread.
  std::recursive_mutex mu_;
  std::vector<IExperimentListener*> listeners_;
};

ExperimentMgr& Manager() {
  static ExperimentMgr* mgr = new ExperimentMgr();  // never destroyed: listeners may unregister at exit
  return *mgr;
}

}  // namespace

IExperimentMgr* GetExperimentMgr() {
  // Read at each call, so the answer can turn null later; NotifyExperimentUpdated bypasses this
  // check and still reaches listeners already registered.
  if (!platform::settings::GetBool("experiment_manager.available", true)) return nullptr;
  return &Manager();
}

void NotifyExperimentUpdated(const std::string& name) { Manager().Notify(name); }

}  // namespace ExperimentFramework
