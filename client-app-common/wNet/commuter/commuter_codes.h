// The numbers of the commuter transfer engine: result codes, abort states, session and handle
// flags, the answers of a session's `on_success`, control and option types, dependence states and
// the engine's limits and waits. Every number the engine uses has its one constant here.
//
// Result codes travel as plain ints: 0 success; 1 to 999 a libcurl result or an HTTP status of 300
// or more that the session did not recover from; negative values are the engine's own.
#pragma once

#include <cstdint>

namespace commuter {

// ---- Result codes -------------------------------------------------------------------------------
inline constexpr int kCommuterOk = 0;                  // the session ended with nothing left to do
inline constexpr int kCommuterFailed = -1;             // failure without a more specific code
inline constexpr int kCommuterBadState = -2;           // bad argument or state (no engine, handle, file)
inline constexpr int kCommuterInvalid = -3;            // invalid request (add, control, upload URL)
inline constexpr int kCommuterCannotStart = -4;        // the engine or a thread could not start
inline constexpr int kCommuterAddFailed = -6;          // the handle could not join the multi handle
inline constexpr int kCommuterMoreFailed = -7;         // further connections could not be added
inline constexpr int kCommuterDuplicate = -8;          // a session with the same id is running
inline constexpr int kCommuterAnswerLacks = -9;        // the server's answer lacks a required field
inline constexpr int kCommuterUploadFileUnusable = -10;  // the upload file is unusable
inline constexpr int kCommuterReadFailed = -11;        // reading the source file failed
inline constexpr int kCommuterWriteFailed = -12;       // writing a download or resume file failed
inline constexpr int kCommuterCancelled = -13;         // cancelled (any reason but Pause, Signoff, ReqOverTime)
inline constexpr int kCommuterStalled = -14;           // no progress in time, or cancelled for over-time
inline constexpr int kCommuterRangesRefused = -15;     // the server refuses ranges (handled inside downloads)
inline constexpr int kCommuterDisabled = -16;          // the engine was disabled
inline constexpr int kCommuterBodyTaken = -17;         // body buffer taken over by the queue (internal)
inline constexpr int kCommuterPaused = -18;            // paused or stopped; resume state kept
inline constexpr int kCommuterDependencePending = -19;  // the session goes on after hashing (internal)

// Codes of 1000 and more (and every negative code) are not libcurl results nor HTTP statuses.
inline constexpr int kCommuterPlainCodeLimit = 1000;
// Below this a positive code is a libcurl result; from here to kCommuterPlainCodeLimit an HTTP status.
inline constexpr int kCommuterFirstHttpStatus = 100;

// ---- Abort states of a transfer handle (set by its callbacks before libcurl aborts) -------------
inline constexpr int kAbortNone = 0;
inline constexpr int kAbortRetry = 1;               // send the handle again
inline constexpr int kAbortRangeNotAnswered = 2;    // a ranged request was not answered with a range
inline constexpr int kAbortReadFailed = 3;          // reading the source failed
inline constexpr int kAbortWriteFailed = 4;         // writing the body failed
inline constexpr int kAbortRangesRefused = 5;       // the server refuses ranges
inline constexpr int kAbortValidatorChanged = 6;    // the resource changed (ETag, Last-Modified)
inline constexpr int kAbortRedirectRoute = 7;       // a redirect needs another proxy route
inline constexpr int kAbortSizeUnknown = 8;         // the size is unknown
inline constexpr int kAbortHeadRefused = 9;         // the response head broke its bounds

// ---- Session flags (from the session record; the request engine sets 0x20, 0x40, 0x80, 0x400
// and 0x8000) ------------------------------------------------------------------------------------
inline constexpr unsigned kSessionLowPriority = 0x1;      // admitted only while few handles run
inline constexpr unsigned kSessionOneConnection = 0x20;   // one connection only
inline constexpr unsigned kSessionNoEngineProxy = 0x40;   // no proxy choice, no proxy-auth retry
inline constexpr unsigned kSessionNoSpeedLimit = 0x80;    // the engine's speed limits do not apply
inline constexpr unsigned kSessionSameFileUpload = 0x200;  // another running upload sends the file
inline constexpr unsigned kSessionMemoryRange = 0x400;    // body to the write callback on the heartbeat
inline constexpr unsigned kSessionBatchedProgress = 0x800;  // progress batched into notes
inline constexpr unsigned kSessionCallerMovesFile = 0x8000;  // the finished temporary file stays

// ---- Transfer-handle flags (or-ed with the session flags) ---------------------------------------
inline constexpr unsigned kHandleEngineEasy = 0x1000;      // the easy handle was made by the engine
inline constexpr unsigned kHandleBuffered = 0x2000;        // 128 KiB reads (a memory range: buffered blocks)
inline constexpr unsigned kHandleDeleteOnDetach = 0x20000;  // deleted when detached (else kept as spare)

// ---- Session classes ----------------------------------------------------------------------------
inline constexpr int kClassPlain = 0;
inline constexpr int kClassDownload = 1;
inline constexpr int kClassUpload = 2;

// ---- Session kinds (of the session record) ------------------------------------------------------
inline constexpr int kKindDownload = 1;      // resumable download
inline constexpr int kKindUpload = 2;        // multi-part upload
inline constexpr int kKindPathless = 3;     // refused with a local path; speed settings leave it alone
inline constexpr int kKindFixedSpeed = 5;   // speed settings leave it alone
inline constexpr int kKindPlain = 9;         // any other request

// ---- Request methods of a transfer handle -------------------------------------------------------
inline constexpr int kMethodGet = 1;
inline constexpr int kMethodPost = 2;
inline constexpr int kMethodHead = 3;
inline constexpr int kMethodPut = 4;
inline constexpr int kMethodDelete = 5;
inline constexpr int kMethodKeep = 9;  // the request's own method stays

// ---- Answers of a session's on_success (action of the {action, code} pair) ----------------------
inline constexpr int kActionGoOn = 0;        // go on with this handle (it is added again)
inline constexpr int kActionEnd = 1;         // end with the code (as any unknown action)
inline constexpr int kActionAddMore = 8;     // add `code` more connections
inline constexpr int kActionHandleDone = 9;  // this handle is finished
inline constexpr int kActionDependence = 10;  // a dependence is needed

// ---- Answers of the sink's will_failed and of a handle's auth_retry -----------------------------
inline constexpr int kDecisionRetry = 0;
inline constexpr int kDecisionFail = 1;
inline constexpr int kDecisionPark = 2;
inline constexpr int kDecisionFailToo = 9;
// The failure mark a session gets when the sink's will_failed answered fail.
inline constexpr int kFailureMark = 9;

// ---- Control and option types -------------------------------------------------------------------
inline constexpr int kControlCancel = 1;
inline constexpr int kControlPause = 2;
inline constexpr int kControlResume = 3;
inline constexpr int kOptionProxyAuth = 1;
inline constexpr int kOptionSpeed = 2;
inline constexpr int kOptionEnable = 3;
inline constexpr int kOptionSlowLoop = 4;
// Speed settings: 0 none, a net speed limit, an advanced-download limit; both mean 64 KiB/s.
inline constexpr int kSpeedNone = 0;
inline constexpr int kSpeedNetLimit = -1;
inline constexpr int kSpeedAdvDownloadLimit = -2;
inline constexpr long kLimitedBytesPerSecond = 65536;

// Cancel reasons the engine treats apart (the shared FS_CancelReason values).
inline constexpr int kReasonPause = 2;
inline constexpr int kReasonSignoff = 3;
inline constexpr int kReasonReqOverTime = 4;

// ---- Result kinds waiting for the heartbeat -----------------------------------------------------
inline constexpr int kResultCompleted = 0;
inline constexpr int kResultCancelled = 1;

// ---- Dependence states of a session -------------------------------------------------------------
inline constexpr int kDependenceNone = 0;
inline constexpr int kDependenceBeforeStart = 1;   // hashing before the start
inline constexpr int kDependenceWaitingParts = 2;  // waiting for per-part hashes
inline constexpr int kDependenceAfterResponse = 3;  // hashing after a response
inline constexpr int kDependenceDone = 4;          // hashing done

// ---- Limits and waits ---------------------------------------------------------------------------
inline constexpr int kMaxRunningHandles = 96;      // easy handles in the multi handle at most
inline constexpr long kMaxConnects = 16;           // connections kept in libcurl's cache
inline constexpr int kWaitCeilingMs = 120;         // the curl thread's longest wait
inline constexpr int kWaitFloorMs = 60;            // its shortest wait when libcurl asks for one
inline constexpr int kQuickWaitMs = 10;            // a wait shorter than this that saw nothing is quick
inline constexpr int kQuickWaitsBeforeBackOff = 3;  // quick empty waits in a row before backing off
inline constexpr int kBackOffStepMs = 10;          // back-off grows by this per quick empty wait
inline constexpr int kBackOffCeilingMs = 60;
inline constexpr int kAssistantWaitMs = 360;       // the hashing thread's idle wait
inline constexpr int kSlowJoinMs = 2000;           // a thread join taking longer is logged
inline constexpr int kEngineHandleMax = 2;         // a session has at most two handles

// The admission limit of low-priority sessions and the threshold above which no handle is added:
// seven eighths of the maximum. The light-load threshold for extra connections: five eighths.
constexpr int LowPriorityLimit(int maximum) { return (maximum / 8) * 7; }
constexpr int LightLoadLimit(int maximum) { return (maximum / 8) * 5; }

// The connections a session may have by load: 3 (acts as 2) under light load, 1 when busy, else 2.
constexpr int WantedByLoad(int running, int maximum) {
  if (running <= LightLoadLimit(maximum)) return 3;
  if (running > LowPriorityLimit(maximum)) return 1;
  return 2;
}

}  // namespace commuter
