/*
 * Keeps a mutex-guarded map from module name to a borrowed module pointer, behind one process-wide
 * object that VekMQ_GetService creates on first use.
 */
#include "host/module_registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace Vek {
namespace {

class ModuleRegistry final : public IVekMQService {
 public:
  bool RegisterModule(IVekMessageQueueClient* module) override {
    if (module == nullptr) {
      return false;
    }
    const char* name = module->GetModuleName();
    if (name == nullptr || *name == '\0') {
      return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // The map keeps its own copy of the name, so the module's string need not outlive this call.
    modules_[name] = module;
    return true;
  }

  void UnregisterModule(IVekMessageQueueClient* module) override {
    if (module == nullptr) {
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Searches by pointer, not by name: a module already replaced under its name finds no entry,
    // and its successor stays registered.
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
      if (it->second == module) {
        modules_.erase(it);
        return;
      }
    }
  }

  IVekMessageQueueClient* GetModule(const char* name) override {
    if (name == nullptr) {
      return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second;
  }

 private:
  std::mutex lock_;
  // std::less<> lets find compare a const char* without building a std::string.
  std::map<std::string, IVekMessageQueueClient*, std::less<>> modules_;
};

}  // namespace

IVekMQService* VekMQ_GetService() {
  static auto* registry = new ModuleRegistry();  // lives for the process
  return registry;
}

}  // namespace Vek
