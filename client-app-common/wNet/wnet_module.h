// What a host calls to use libwNet.so: the C exports that make and end the module object, the
// name the module object is registered under, the class ids of the faces it serves through
// GetInterface, and the ids of the host's notifications it acts on through SyncMessageReceived.
//
//   Vek::IVekMessageQueueClient* module = InitModule();          // on the host's main thread
//   Vek::VekMQ_GetService()->RegisterModule(module);
//   module->SyncMessageReceived(wNet::module::kNotifyAfterInit, nullptr, nullptr, nullptr);
//   auto* client = static_cast<wNet::IUrlRequestClient*>(module->GetInterface(wNet::module::kClassClient));
//   ...                                                           // emit, drive the idle face
//   module->SyncMessageReceived(wNet::module::kNotifyBeforeTermThread, nullptr, nullptr, nullptr);
//   module->SyncMessageReceived(wNet::module::kNotifyBeforeTerm, nullptr, nullptr, nullptr);
//   Vek::VekMQ_GetService()->UnregisterModule(module);
//   TermModule(module);
//
// A host that links libwNet.so calls the exports directly; one that loads it with dlopen finds them
// by the names below (tools/module-host does both steps for it). docs/getting-started.md has a
// whole program.
//
// Threads: InitModule, TermModule, SyncMessageReceived and GetInterface run on the host's main
// thread, the thread that called InitModule; wNet_commuter_remove_resume_file runs on any thread.
#pragma once

#include "host/module_registry.h"
#include "veklib/cstring.h"
#include "wNet/wnet_export.h"

// A new module object, or null when libcurl's global state cannot be set up. The host keeps it
// until TermModule; the thread that calls this is the module's main thread.
WNET_C_EXPORT Vek::IVekMessageQueueClient* InitModule();
// Destroys a module object made by InitModule: -1 for null, else 0. The host sends both
// terminate notifications first.
WNET_C_EXPORT int TermModule(Vek::IVekMessageQueueClient* module);
// Removes the resume file of a transfer-engine download: -2 while no module object has made the
// engine, else 0 (removed) or -1.
WNET_C_EXPORT int wNet_commuter_remove_resume_file(const Vek::CStringT<wchar_t>& path);

namespace wNet::module {

// The exports, for hosts that load the library with dlopen.
using InitModuleFn = Vek::IVekMessageQueueClient* (*)();
using TermModuleFn = int (*)(Vek::IVekMessageQueueClient*);
using RemoveResumeFileFn = int (*)(const Vek::CStringT<wchar_t>&);
inline constexpr const char* kInitModuleExport = "InitModule";
inline constexpr const char* kTermModuleExport = "TermModule";
inline constexpr const char* kRemoveResumeFileExport = "wNet_commuter_remove_resume_file";

// The name the module object answers to (GetModuleName) and is registered under.
inline constexpr const char* kModuleName = "com.vorl.module.wNet";

// Results of TermModule.
inline constexpr int kTermDone = 0;         // the module object was destroyed
inline constexpr int kTermNullModule = -1;  // TermModule was given null
// Result of wNet_commuter_remove_resume_file before the transfer engine exists.
inline constexpr int kNoCommuterEngine = -2;

// Results of SyncMessageReceived.
inline constexpr int kMessageHandled = 0;     // a known notification acted on, or an unknown id
inline constexpr int kMessageNullId = 4;      // the id was null
inline constexpr int kMessageUnparsable = 7;  // a notification whose message record cannot be read

// Host notifications (SyncMessageReceived ids); only an exact match acts.
inline constexpr const char* kNotifyAfterInit = "com.Vorl.app.mainboard.notifyAfterInit";  // start-up finished
inline constexpr const char* kNotifyBeforeTermThread =
    "com.Vorl.app.mainboard.notifyBeforeTermThread";  // stop the request worker threads
inline constexpr const char* kNotifyBeforeTerm = "com.Vorl.app.mainboard.notifyBeforeTerm";  // release everything held
inline constexpr const char* kNotifyNetworkState = "com.Vorl.app.mainboard.networkState";   // parsed, no action
inline constexpr const char* kNotifyAppActive = "com.Vorl.app.mainboard.appActive";         // parsed, no action
inline constexpr const char* kNotifyAppInActive = "com.Vorl.app.mainboard.appInActive";     // parsed, no action

// Class ids of GetInterface, in the order the module object compares them; an unknown id gives
// null. No reference is counted on a face: each lives as long as the module object.
inline constexpr const char* kClassClient = "vorlus.class.IWNetAPI";  // wNet::IUrlRequestClient
inline constexpr const char* kClassClientInternal =
    "vorlus.class.Internal.IWNetAPI";  // wNet::IUrlRequestClientInternal
inline constexpr const char* kClassIdleHandler = "vorlus.class.CLASS_ID_IQVIdleHandler";  // Vek::IQVIdleHandler
inline constexpr const char* kClassAppListener = "vorlus.class.AppListener.IWNetAPI";     // wNet::IAppStateListener
inline constexpr const char* kClassRequestFactory =
    "vorlus.class.wnet.httprequestfactory";  // wNet::IHttpRequestFactory
inline constexpr const char* kClassRequestUtil = "vorlus.class.wnet.urlrequestutil";  // wNet::IUrlRequestUtil
inline constexpr const char* kClassNetEventRecord = "vorlus.class.INetEventRecordAPI";  // wNet::INetEventRecordAPI
inline constexpr const char* kClassRequestInfoRecording =
    "vorlus.class.IRequestInfoRecordingAPI";                                         // IRequestInfoRecordingAPI
inline constexpr const char* kClassFileXferClient = "vorlus.class.IFileXferClient";  // the file-transfer manager
inline constexpr const char* kClassSseMessageService =
    "vorlus.class.ISseMessageService";  // wNet::ISseMessageService
inline constexpr const char* kClassRateLimitTestHook =
    "com.vorl.module.wNet.RateLimitTestHook";  // wNet::ratelimit::IRateLimitTestHook
inline constexpr const char* kClassWebRateLimit =
    "com.vorl.module.wNet.WebRateLimit";  // wNet::ratelimit::IWebRateLimit

}  // namespace wNet::module
