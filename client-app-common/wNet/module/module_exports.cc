// The C exports of libwNet.so.
//
// InitModule and TermModule bracket libcurl's global state around the module object: libcurl is
// set up before the client builds its runner, and torn down (with the log file) only after the
// runner and its threads are gone.
#include <curl/curl.h>

#include <string>

#include "ambit/log.h"
#include "veklib/cstring.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/module/net_module_client.h"
#include "wNet/wnet_module.h"

using wNet::module::kNoCommuterEngine;
using wNet::module::kTermDone;
using wNet::module::kTermNullModule;

// A new module object for the host, or null when libcurl's global state cannot be set up. The host
// holds it by its module face, which the object keeps at its start.
WNET_C_EXPORT Vek::IVekMessageQueueClient* InitModule() {
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
    WLOG(ambit::kLogError, "NetModExp01", << "InitModule: curl_global_init failed");
    return nullptr;
  }
  return static_cast<Vek::IVekMessageQueueClient*>(new CNetModuleClient());
}

// Destroys a module object made by InitModule; -1 for null, else 0.
WNET_C_EXPORT int TermModule(Vek::IVekMessageQueueClient* module) {
  if (module == nullptr) return kTermNullModule;
  delete module;  // the module object's deleting destructor
  curl_global_cleanup();
  // Another module object still logs: the process log stays open for it.
  if (CNetModuleClient::LogUsers() == 0) ambit_uninit();
  return kTermDone;
}

// Removes the resume file of a commuter download: -2 while no request runner has made the
// process's commuter engine, else the engine's answer (0 or -1).
WNET_C_EXPORT int wNet_commuter_remove_resume_file(const Vek::CStringT<wchar_t>& path) {
  if (commuter::GetProcessCommuterEngine() == nullptr) return kNoCommuterEngine;
  return commuter::commuter_curlrunner::commuter_remove_resume_file(std::wstring(path.view()));
}
