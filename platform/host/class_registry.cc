#include "host/class_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/module_registry.h"

namespace host {
namespace {

// A module object that only serves the class ids registered for its name.
class ClassTableModule final : public Vek::IVekMessageQueueClient {
 public:
  explicit ClassTableModule(std::string name) : name_(std::move(name)) {}

  int SyncMessageReceived(const char*, void*, Vek::VekMQ_Msg*, void*) override { return 0; }
  const char* GetModuleName() override { return name_.c_str(); }
  void* GetInterface(const char* classId) override {
    if (classId == nullptr) {
      return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock_);
    auto it = objects_.find(classId);
    return it == objects_.end() ? nullptr : it->second;
  }

  void Set(std::string_view classId, void* object) {
    std::lock_guard<std::mutex> guard(lock_);
    if (object == nullptr) {
      objects_.erase(std::string(classId));
    } else {
      objects_[std::string(classId)] = object;
    }
  }

 private:
  const std::string name_;
  std::mutex lock_;
  std::map<std::string, void*, std::less<>> objects_;
};

std::mutex& TablesLock() {
  static auto* lock = new std::mutex();  // lives for the process
  return *lock;
}

// One table module per module name, kept for the life of the process (the registry may hand it out
// at any time).
std::map<std::string, ClassTableModule*, std::less<>>& Tables() {
  static auto* tables = new std::map<std::string, ClassTableModule*, std::less<>>();
  return *tables;
}

}  // namespace

void RegisterClassObject(std::string_view module, std::string_view classId, void* object) {
  std::lock_guard<std::mutex> guard(TablesLock());
  auto it = Tables().find(module);
  if (it == Tables().end()) {
    if (object == nullptr) {
      return;
    }
    it = Tables().emplace(std::string(module), new ClassTableModule(std::string(module))).first;
  }
  it->second->Set(classId, object);
  // Registered on every call: a real module of the name that came and went leaves the table
  // module serving again.
  if (Vek::VekMQ_GetService()->GetModule(it->first.c_str()) == nullptr) {
    Vek::VekMQ_GetService()->RegisterModule(it->second);
  }
}

void* LookupClassObject(std::string_view module, std::string_view classId) {
  const std::string moduleName(module);
  const std::string id(classId);
  return LookupClassObject(moduleName.c_str(), id.c_str());
}

void* LookupClassObject(const char* module, const char* classId) {
  if (module == nullptr || classId == nullptr) {
    return nullptr;
  }
  Vek::IVekMessageQueueClient* found = Vek::VekMQ_GetService()->GetModule(module);
  return found == nullptr ? nullptr : found->GetInterface(classId);
}

}  // namespace host
