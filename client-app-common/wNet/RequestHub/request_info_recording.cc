#include "wNet/RequestHub/request_info_recording.h"

#include <mutex>

#include "host/class_registry.h"

namespace wNet {
namespace {

std::mutex g_lock;
bool g_looked_up = false;
IRequestInfoRecordingAPI* g_api = nullptr;

}  // namespace

IRequestInfoRecordingAPI* GetRequestInfoRecordingApi() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_looked_up) {
    g_api = static_cast<IRequestInfoRecordingAPI*>(host::LookupClassObject(kRecordingModule, kRecordingClassId));
    g_looked_up = true;
  }
  return g_api;
}

void ClearRequestInfoRecordingApiCache() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_looked_up = false;
  g_api = nullptr;
}

}  // namespace wNet
