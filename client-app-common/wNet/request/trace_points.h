// The trace points of a request's diagnostics record and the kind of value each one receives.
//
// Components record what happened to a request by number through `RecordRequestTracePoint`
// (request_diagnostic_info.h); the number fixes the type of the value pointed to:
//   text     Vek::CStringT<char>
//   int      int
//   int64    int64_t
//   byte     uint8_t
//   double   double (seconds, or amounts for 81 to 83)
//   time     Vek::Time
#pragma once

#include <cstdint>

namespace wNet {

enum RequestTracePointId : int {
  kTraceRequestId = 1,                // text: request id
  kTraceTrackingId = 2,               // text: tracking id
  kTraceRequestAddress = 3,           // text: the request's address as decimal text
  kTraceRaceParticipant = 4,          // int: takes part in the direct-versus-proxy race
  kTraceProxyUsed = 5,                // int: a proxy is used
  kTraceProxyHostPort = 6,            // text: proxy host and port
  kTraceAsyncProxyResolveMs = 7,      // int64: asynchronous proxy resolution time in milliseconds
  kTraceProxyType = 8,                // int: proxy type
  kTraceUrl = 9,                      // text: URL (kept only in masked form and as host and path)
  kTraceMethod = 10,                  // int: request method
  kTraceCreateTime = 11,              // time: creation
  kTraceQueuedTime = 12,              // time: queued at a worker
  kTracePrepareStartTime = 13,        // time: preparation start
  kTracePrepareDoneTime = 14,         // time: preparation done
  kTraceAddedToMultiTime = 15,        // time: added to a multi handle
  kTraceTransferDoneTime = 16,        // time: transfer completed
  kTraceCallbackTime = 17,            // time: completion handed to the caller's callback
  kTraceLifecycleState = 21,          // int: lifecycle state
  kTracePendingStartTime = 22,        // text: pending start time
  kTracePendingStopTime = 23,         // text: pending stop time
  kTracePendingReason = 24,           // int: PendingReason
  kTraceSendTime = 25,                // text: send time
  kTraceDnsCost = 26,                 // double: name-lookup seconds
  kTraceHttpVersion = 28,             // int: libcurl's HTTP version information
  kTraceTcpCost = 32,                 // double: TCP connect seconds
  kTraceTlsCost = 33,                 // double: TLS handshake seconds
  kTraceOcspStaple = 34,              // byte: the server stapled an OCSP response
  kTraceCertVerifyTime = 35,          // int64: certificate verification milliseconds
  kTraceRedirected = 37,              // int: a redirect happened
  kTraceRedirectUrl = 38,             // text: redirect URL
  kTraceFirstHeaderTime = 39,         // time: first response header
  kTraceCompletionStartTime = 40,     // time: completion start
  kTraceFirstDataTime = 41,           // time: first received data
  kTraceOsErrno = 42,                 // int: OS error number
  kTraceCurlCode = 43,                // int: CURLcode
  kTraceHttpStatus = 44,              // int: HTTP status
  kTraceCompletionErrorCode = 45,     // int: error code of the delivery
  kTraceOvertime = 46,                // int: over time
  kTraceCancelled = 47,               // int: cancelled
  kTraceCancelReason = 48,            // int: FS_CancelReason
  kTraceCancelTime = 49,              // text: cancel time
  kTraceNameResolveFailed = 50,       // int: name resolution failed
  kTraceResponseHasData = 52,         // int: the response buffer holds data
  kTraceCurlErrorText = 53,           // text: libcurl's error text
  kTraceTtfbStart = 54,               // double: pre-transfer seconds
  kTraceTtfbEnd = 55,                 // double: start-transfer seconds
  kTraceTotalTime = 56,               // double: total seconds
  kTraceCurlTotalTime = 57,           // double: total transfer seconds measured by libcurl
  kTraceLeafCertError = 63,           // text: leaf certificate error message
  kTraceLeafCertSummary = 64,         // text: leaf certificate debug summary
  kTraceVerifierErrorType = 65,       // int: certificate verifier error type
  kTraceVerifierErrorMessage = 66,    // text: certificate verifier error message
  kTraceProxyConnectCode = 67,        // int: proxy connect status
  kTracePrevProxyAuthMask = 68,       // int: previous proxy authentication mask
  kTraceWebSocketMark = 69,           // int: WebSocket request
  kTraceWebSocketWorker = 70,         // int: routed to the WebSocket worker
  kTraceWsStateText = 71,             // text: WebSocket channel state
  kTraceWsPrevStateText = 72,         // text: WebSocket channel previous state
  kTraceWsStateTime = 73,             // int64: WebSocket channel state time
  kTraceWsFrameText = 75,             // text: WebSocket frame
  kTraceWsOpcode = 76,                // byte: WebSocket opcode
  kTraceWsFrameText2 = 77,            // text: WebSocket frame
  kTraceWsFrameText3 = 78,            // text: WebSocket frame
  kTraceConnectionReused = 79,        // int: connection reused
  kTraceFileTransferMark = 80,        // int: file-transfer request
  kTraceDownloadContentLength = 81,   // double: download content length
  kTraceDownloadedBytes = 82,         // double: bytes downloaded
  kTraceTransferAmount = 83,          // double: a further transfer amount
  kTraceDownloadComplete = 84,        // int: download finished
  kTraceDownloadPlaced = 85,          // int: 0 when a finished download could not be put in place
  kTraceLegacyCommuter = 86,          // int: legacy-commuter request
};

// The kind of value a trace point receives.
enum class TraceValueKind {
  kNone,    // not a trace point: ignored
  kText,
  kInt,
  kInt64,
  kByte,
  kDouble,
  kTime,
};

TraceValueKind TraceValueKindOf(int id);

}  // namespace wNet
