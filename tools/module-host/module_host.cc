/*
 * Takes the library's module object through its life, from resolved exports to a registered object
 * and back to TermModule. Load() must succeed before Init(), which calls the pointers it found. A
 * non-null module_ means a module is up: Init() sets it, Term() clears it, and Notify() answers -1
 * without it.
 */
#include "module_host.h"

#include <dlfcn.h>

namespace host {

ModuleHost::~ModuleHost() {
  if (module_ != nullptr) Term();
}

bool ModuleHost::Load(const std::string& path) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    // dlerror() may return null, and a std::string cannot be built from a null pointer.
    error_ = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  init_ = reinterpret_cast<InitModuleFn>(::dlsym(handle_, wNet::module::kInitModuleExport));
  term_ = reinterpret_cast<TermModuleFn>(::dlsym(handle_, wNet::module::kTermModuleExport));
  remove_resume_file_ = reinterpret_cast<RemoveResumeFileFn>(::dlsym(handle_, wNet::module::kRemoveResumeFileExport));
  if (init_ == nullptr || term_ == nullptr || remove_resume_file_ == nullptr) {
    error_ = path + " lacks the module exports";
    return false;
  }
  return true;
}

bool ModuleHost::Init() {
  if (init_ == nullptr) {
    error_ = "the library is not loaded";
    return false;
  }
  module_ = init_();
  if (module_ == nullptr) {
    error_ = "InitModule gave no module object";
    return false;
  }
  if (!Vek::VekMQ_GetService()->RegisterModule(module_)) {
    error_ = "the module object has no name";
    // An unregistered object goes straight back to the library, without notifications; clearing
    // module_ keeps the destructor from ending it a second time.
    term_(module_);
    module_ = nullptr;
    return false;
  }
  return true;
}

int ModuleHost::Notify(const char* id, Vek::VekMQ_Msg* message) {
  return module_ != nullptr ? module_->SyncMessageReceived(id, nullptr, message, nullptr) : -1;
}

void* ModuleHost::Face(const char* classId) const {
  Vek::IVekMessageQueueClient* module = Vek::VekMQ_GetService()->GetModule(kModuleName);
  return module != nullptr ? module->GetInterface(classId) : nullptr;
}

int ModuleHost::Term(bool notify) {
  if (module_ == nullptr) return -1;
  if (notify) {
    Notify(kNotifyBeforeTermThread);
    Notify(kNotifyBeforeTerm);
  }
  // Leaves the registry first, so Face() cannot look up an object that is being ended.
  Vek::VekMQ_GetService()->UnregisterModule(module_);
  Vek::IVekMessageQueueClient* module = module_;
  module_ = nullptr;
  return term_(module);
}

}  // namespace host
