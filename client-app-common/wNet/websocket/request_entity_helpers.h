// Small pieces a WebSocket channel builds its requests with: the task-key owner
// `ISafeBaseUniKeyHelper` and `GetAccountIdFromAppStore`.
//
// Threads: a key helper is made and destroyed on its owner's thread; `RemoveTasks` and
// `GetUniqueKey` may be called from any thread. `GetAccountIdFromAppStore` on any thread.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "veklib/cstring.h"
#include "vorltask/qxt_manager.h"
#include "vorltask/unique_key.h"

namespace QV_webservice {

// The signed-in account id from the application property store's account record; empty when the
// store is missing or holds no account.
Vek::CStringT<wchar_t> GetAccountIdFromAppStore();

// Owns one task key named after its owner object; the owner's queued tasks carry it and go with it.
template <typename T>
class ISafeBaseUniKeyHelper {
 public:
  // The key's name is `name`, "_", the owner type's name ("unknown_type" when there is none), "_"
  // and the object's address.
  ISafeBaseUniKeyHelper(const std::string& name, bool flag) : flag_(flag) {
    char address[2 + 2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
    key_name_ = name + "_" + TypeName() + "_" + address;
    key_ = vorltask::GenerateUniqueKey(key_name_);
  }
  virtual ~ISafeBaseUniKeyHelper() { RemoveTasks(); }
  ISafeBaseUniKeyHelper(const ISafeBaseUniKeyHelper&) = delete;
  ISafeBaseUniKeyHelper& operator=(const ISafeBaseUniKeyHelper&) = delete;

  // Drops every queued task of the key (when a task manager exists), then marks the key removed.
  void RemoveTasks() {
    if (vorltask::IQXTManager* manager = vorltask::GetQXTManager()) manager->RemoveTasksByKey(key_, 0);
    removed_.exchange(true);
  }
  vorltask::QXTUniqueKey GetUniqueKey() const { return key_; }
  const std::string& KeyName() const { return key_name_; }
  bool IsRemoved() const { return removed_.load(); }

 private:
  static std::string TypeName() {
    const char* mangled = typeid(T).name();
    if (mangled == nullptr || *mangled == '\0') return "unknown_type";
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = status == 0 && readable != nullptr ? readable : mangled;
    std::free(readable);
    return out;
  }

  vorltask::QXTUniqueKey key_ = 0;
  std::atomic<bool> removed_{false};
  bool flag_;  // the owner's mark, kept and not read
  std::string key_name_;
};

}  // namespace QV_webservice
