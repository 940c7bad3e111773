// The host's experiment framework: boolean experiments by name, read from the settings source at
// "experiment.<name>" ("experiment.RequestHub"), and listeners that hear about changes.
//
// GetExperimentMgr answers the process-wide manager, or null when the settings say the host has
// none ("experiment_manager.available": false); callers then treat every experiment as off and
// register no listener. An experiment is on when its value is true, a non-zero integer or the text
// "true"; anything else, or no value, is off.
//
// Any thread may call. Listeners are called on the thread that calls NotifyExperimentUpdated, under
// the manager's listener lock: RemoveListener from another thread waits until a running notification
// is over, so a removed listener is never called afterwards.
#pragma once

#include <string>
#include <vector>

namespace ExperimentFramework {

class IExperimentListener {
 public:
  virtual ~IExperimentListener() = default;
  // An experiment among the listener's interest keys changed.
  virtual void OnFeatureUpdated(const std::string& name) = 0;
  // Adds the names the listener wants to hear about.
  virtual void GetInterestKeys(std::vector<std::string>& keys) = 0;
};

class IExperimentMgr {
 public:
  virtual ~IExperimentMgr() = default;
  // The first boolean query: the experiment's value.
  virtual bool IsExperimentEnabled(const char* name) = 0;
  // The second boolean query: the experiment's value as of now. Both read the same source here.
  virtual bool IsExperimentEnabledNow(const char* name) = 0;
  // Registers or unregisters a listener (not owned); false for null or a repeated call.
  virtual bool AddListener(IExperimentListener* listener) = 0;
  virtual bool RemoveListener(IExperimentListener* listener) = 0;
};

IExperimentMgr* GetExperimentMgr();

// Tells the listeners interested in `name` that it changed (host programs and tests call this after
// changing the setting).
void NotifyExperimentUpdated(const std::string& name);

}  // namespace ExperimentFramework
