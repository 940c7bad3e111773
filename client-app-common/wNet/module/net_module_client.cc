#include "wNet/module/net_module_client.h"

#include <atomic>
#include <cstring>

#include "ambit/log.h"
#include "wNet/RequestHub/web_rate_limit.h"
#include "wNet/module/pac_runner_service.h"
#include "wNet/wnet_module.h"

namespace {

// The host's notification ids and the class ids GetInterface answers, in the order they are
// compared (the public header holds them for hosts).
using namespace wNet::module;

// The host's memory-log start: application id, two reserved words, the log folder's name, the
// largest log file, the highest level written and the flags word, as the host passes them.
constexpr int kLogAppId = 9;
constexpr const char* kLogFolder = "log";
constexpr uint32_t kLogMaxFileBytes = 41943040;
constexpr int kLogMaxLevel = 9;
constexpr int kLogFlags = 1;

bool Is(const char* text, const char* known) { return std::strcmp(text, known) == 0; }

// Module objects alive (host's main thread; atomic so a reader elsewhere sees a whole count).
std::atomic<int> g_log_users{0};

}  // namespace

CNetModuleClient::CNetModuleClient() {
  g_log_users.fetch_add(1);
  ambit_init(kLogAppId, 0, 0, kLogFolder, kLogMaxFileBytes, kLogMaxLevel, kLogFlags);
  wNet::module::StartPacRunnerService();
}

int CNetModuleClient::LogUsers() { return g_log_users.load(); }

CNetModuleClient::~CNetModuleClient() {
  // A host that ends the module without its two terminate notifications gets their steps here,
  // while the whole object still stands: the threads stop before anything they use is destroyed.
  if (!stop_thread_sent_ && Runner() != nullptr) Runner()->NotifyStopThread();
  if (!Terminated()) NotifyBeforeTerm();
  wNet::module::StopPacRunnerService();
  Vek::VekMQ_GetService()->UnregisterModule(this);
  g_log_users.fetch_sub(1);
}

int CNetModuleClient::SyncMessageReceived(const char* id, void* reserved, Vek::VekMQ_Msg* message, void* reserved2) {
  (void)reserved;
  (void)reserved2;
  WLOG(ambit::kLogInfo, "NetModMsg01", << "[CNetModuleClient::SyncMessageReceived] id :" << (id != nullptr ? id : "NULL"));
  if (id == nullptr) return kMessageNullId;
  if (Is(id, kNotifyAfterInit)) {
    NotifyAfterInit();
  } else if (Is(id, kNotifyBeforeTerm)) {
    NotifyBeforeTerm();
  } else if (Is(id, kNotifyBeforeTermThread)) {
    stop_thread_sent_ = true;
    if (Runner() != nullptr) Runner()->NotifyStopThread();
  } else if (Is(id, kNotifyNetworkState)) {
    Vek::CQVMBMessage_NotifyNetworkStateChanged parsed;
    if (!parsed.ParseMsg(message)) return kMessageUnparsable;
    OnAppNetworkState(parsed.state(), parsed.flag());
  } else if (Is(id, kNotifyAppActive)) {
    Vek::CQVMBMessage_NotifyAppActive parsed;
    if (!parsed.ParseMsg(message)) return kMessageUnparsable;
    OnAppActive();
  } else if (Is(id, kNotifyAppInActive)) {
    Vek::CQVMBMessage_NotifyAppInActive parsed;
    if (!parsed.ParseMsg(message)) return kMessageUnparsable;
    OnAppInactive();
  }
  return kMessageHandled;
}

void* CNetModuleClient::GetInterface(const char* classId) {
  if (classId == nullptr) return nullptr;
  if (Is(classId, kClassClient)) return static_cast<wNet::IUrlRequestClient*>(this);
  if (Is(classId, kClassClientInternal)) return static_cast<wNet::IUrlRequestClientInternal*>(this);
  if (Is(classId, kClassIdleHandler)) return static_cast<Vek::IQVIdleHandler*>(this);
  if (Is(classId, kClassAppListener)) return static_cast<wNet::IAppStateListener*>(this);
  if (Is(classId, kClassRequestFactory)) return static_cast<wNet::IHttpRequestFactory*>(this);
  if (Is(classId, kClassRequestUtil)) return static_cast<wNet::IUrlRequestUtil*>(this);
  if (Is(classId, kClassNetEventRecord)) return static_cast<wNet::INetEventRecordAPI*>(&EventRecord());
  if (Is(classId, kClassRequestInfoRecording)) return wNet::NetEventRecord::RecordingFace();
  if (Is(classId, kClassFileXferClient)) return FileXferClient();
  if (Is(classId, kClassSseMessageService)) return static_cast<wNet::ISseMessageService*>(SseService());
  if (Is(classId, kClassRateLimitTestHook)) return wNet::ratelimit::GetRateLimitTestHook();
  if (Is(classId, kClassWebRateLimit)) return wNet::ratelimit::GetWebRateLimit();
  return nullptr;
}
