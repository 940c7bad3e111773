/*
 * Looks up the recording service in the host's class registry and keeps the pointer in a global
 * under one lock. Each recording helper fetches the pointer anew, returns early on null, and makes
 * its calls on the service outside that lock.
 */
#include "wNet/RequestHub/request_info_recording.h"

#include <mutex>

#include "host/class_registry.h"

namespace wNet {
namespace {

std::mutex g_lock;
IRequestInfoRecordingAPI* g_api = nullptr;

}  // namespace

IRequestInfoRecordingAPI* GetRequestInfoRecordingApi() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Holding the lock across the lookup keeps a concurrent clear from being overwritten by an
  // answer fetched before it.
  if (g_api == nullptr) {
    g_api = static_cast<IRequestInfoRecordingAPI*>(host::LookupClassObject(kRecordingModule, kRecordingClassId));
  }
  return g_api;
}

void ClearRequestInfoRecordingApiCache() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_api = nullptr;
}

void RecordRequestInfoBasics(const Vek::CStringT<wchar_t>& id, const Vek::CStringT<char>& url, int32_t status,
                             int32_t type, bool webSocket) {
  IRequestInfoRecordingAPI* api = GetRequestInfoRecordingApi();
  if (api == nullptr) return;
  api->SetRequestStatus(id, status);
  api->SetRequestType(id, type);
  api->SetUrl(id, url);
  api->SetIsWebsocket(id, webSocket);
}

void RecordRequestInfoCallbackReturned(const Vek::CStringT<wchar_t>& id) {
  IRequestInfoRecordingAPI* api = GetRequestInfoRecordingApi();
  if (api == nullptr) return;
  api->SetRequestStatus(id, kRecordStatusCallbackReturn);
  api->DropRecord(id);
}

}  // namespace wNet
