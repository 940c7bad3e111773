#include "host/class_registry.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace host {
namespace {

std::mutex& RegistryLock() {
  static auto* lock = new std::mutex();  // lives for the process
  return *lock;
}

std::map<std::pair<std::string, std::string>, void*>& Registry() {
  static auto* registry = new std::map<std::pair<std::string, std::string>, void*>();
  return *registry;
}

}  // namespace

void RegisterClassObject(std::string_view module, std::string_view classId, void* object) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto key = std::make_pair(std::string(module), std::string(classId));
  if (object == nullptr) {
    Registry().erase(key);
  } else {
    Registry()[std::move(key)] = object;
  }
}

void* LookupClassObject(std::string_view module, std::string_view classId) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto it = Registry().find(std::make_pair(std::string(module), std::string(classId)));
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace host
