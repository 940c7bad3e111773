// What a host program does with libwNet.so: load it with dlopen, make the module object through
// InitModule, register it in the module registry under its name, reach its faces by class id,
// send it the host's notifications, and end it with both terminate notifications and TermModule.
// wnet-get, the dlopen test and the module benchmark share it; it is installed beside the library
// (wNet::module_host) for embedders that load the library themselves. The ids and exports it uses
// are those of the public header wNet/wnet_module.h.
//
// The library stays loaded after Term(): its thread-local and exit-time destructors must find it
// there until the process ends.
//
// Threads: one thread, the host's main thread (the one that calls Init()), drives an instance.
#pragma once

#include <string>

#include "host/host_message.h"
#include "host/module_registry.h"
#include "veklib/cstring.h"
#include "wNet/wnet_module.h"

namespace host {

class ModuleHost {
 public:
  // The module name the library's module object answers to, and the notifications a host sends.
  static constexpr const char* kModuleName = wNet::module::kModuleName;
  static constexpr const char* kNotifyAfterInit = wNet::module::kNotifyAfterInit;
  static constexpr const char* kNotifyBeforeTermThread = wNet::module::kNotifyBeforeTermThread;
  static constexpr const char* kNotifyBeforeTerm = wNet::module::kNotifyBeforeTerm;

  using InitModuleFn = wNet::module::InitModuleFn;
  using TermModuleFn = wNet::module::TermModuleFn;
  using RemoveResumeFileFn = wNet::module::RemoveResumeFileFn;

  ModuleHost() = default;
  ~ModuleHost();  // Term() when a module is still up
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // dlopen()s `path` and finds the three exports; false with error() set when it cannot.
  [[nodiscard]] bool Load(const std::string& path);
  // InitModule and registration; false with error() set when InitModule gives null.
  [[nodiscard]] bool Init();
  // SyncMessageReceived on the module object.
  int Notify(const char* id, Vek::VekMQ_Msg* message = nullptr);
  // The face the registered module object serves under `classId`, or null.
  void* Face(const char* classId) const;
  template <typename T>
  T* FaceAs(const char* classId) const {
    return static_cast<T*>(Face(classId));
  }
  // Unregisters the module object and hands it to TermModule; with `notify`, both terminate
  // notifications go first, as a host sends them. Answers TermModule's result (-1 when no module).
  int Term(bool notify = true);

  Vek::IVekMessageQueueClient* module() const { return module_; }
  InitModuleFn init_module() const { return init_; }
  TermModuleFn term_module() const { return term_; }
  RemoveResumeFileFn remove_resume_file() const { return remove_resume_file_; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  InitModuleFn init_ = nullptr;
  TermModuleFn term_ = nullptr;
  RemoveResumeFileFn remove_resume_file_ = nullptr;
  Vek::IVekMessageQueueClient* module_ = nullptr;
  std::string error_;
};

}  // namespace host
