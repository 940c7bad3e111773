// The small enumerations shared by the request engine and its callers.
#pragma once

namespace QV_webservice {

// Result of preparing a request for its transfer.
enum PrepareEmitResult : int {
  PrepareEmitResult_Go = 0,                  // the easy handle is ready to run
  PrepareEmitResult_Fail = 1,                // no handle, or the body, download file or URL was refused
  PrepareEmitResult_ProxyPolicyViolation = 2,  // a proxy is required and none is usable
  PrepareEmitResult_Pending = 3,             // asynchronous proxy resolution is under way
  PrepareEmitResult_ResolverUnavailable = 4,  // the asynchronous resolver service is unavailable
};

}  // namespace QV_webservice

// Why a request is cancelled.
enum FS_CancelReason : int {
  FS_CancelReason_None = 0,                  // not cancelled
  FS_CancelReason_Default = 1,               // cancelled by its owner
  FS_CancelReason_Pause = 2,                 // paused (a transfer that will resume)
  FS_CancelReason_Signoff = 3,               // the user signed off
  FS_CancelReason_ReqOverTime = 4,           // the request ran over its time
  FS_CancelReason_InitializationFailed = 5,  // the request could not be set up
};

// Why a finished request is parked instead of delivered.
enum PendingReason : int {
  PendingReason_Unknown = 0,              // no particular reason
  PendingReason_SessionExpired = 1,       // the session expired; wait for a new one
  PendingReason_SendFileLimit = 2,        // too many file sends at once
  PendingReason_NeedRetry = 3,            // to be emitted again
  PendingReason_ProxyResolve = 4,         // waiting for the proxy configuration
  PendingReason_TLSVerifyFailed = 5,      // the server certificate was not accepted
  PendingReason_NeedGoWithProxy = 6,      // a proxy is required
  PendingReason_NeedRecaptcha = 7,        // the server asks for a human check
  PendingReason_WRNwsSessionExpired = 8,  // the notification session expired
};

// Lifecycle states of a request, recorded as trace point 21.
enum RequestLifecycleState : int {
  RequestLifecycle_Constructed = 0,               // built by the factory
  RequestLifecycle_FailedToConstructRequest = 1,  // the factory could not build it
  RequestLifecycle_PushedToRequestQueue = 2,      // queued for a worker
  RequestLifecycle_PreEmitting = 4,               // being prepared
  RequestLifecycle_Emitting = 6,                  // transferring
  RequestLifecycle_PostEmitting = 7,              // being completed
  RequestLifecycle_PushedToResponseQueue = 8,     // finished, waiting for delivery
  RequestLifecycle_BeforeDispatchCallback = 9,    // about to call the caller
  RequestLifecycle_AfterDispatchCallback = 10,    // the caller was called
  RequestLifecycle_Done = 11,                     // finished
  RequestLifecycle_Cancel = 12,                   // cancelled
  RequestLifecycle_Timeout = 13,                  // ran over its time
  RequestLifecycle_PendingStart = 14,             // parked
  RequestLifecycle_PendingStop = 15,              // taken out of the parking
  RequestLifecycle_Default = 99,                  // no lifecycle trace point yet
};

namespace QV_webservice::httprequest {

// The method of a request.
enum RequestVerb : int {
  RequestVerb_Get = 0,
  RequestVerb_Post = 1,
  RequestVerb_Put = 2,
  RequestVerb_Patch = 3,
  RequestVerb_Delete = 4,
  RequestVerb_GetWithBody = 5,  // GET that carries a body
};

// Which proxy a preparation may use.
enum ProxyPolicy : int {
  ProxyPolicy_UseConnectionPolicy = 0,  // the request's connection policy decides
  ProxyPolicy_Direct = 1,               // never a proxy
  ProxyPolicy_ProxyRequired = 2,        // only through a proxy
};

}  // namespace QV_webservice::httprequest
