/*
 * Classifies trace point numbers by the type of value recorded with them, using a single stateless
 * switch in which cases sharing a type share a return.
 */
#include "wNet/request/trace_points.h"

namespace wNet {

// Takes a plain int, so numbers outside the enumeration are accepted too. A case in the wrong
// group would make a reader that relies on the result treat the pointed-to value as another type.
TraceValueKind TraceValueKindOf(int id) {
  switch (id) {
    case kTraceRequestId:
    case kTraceTrackingId:
    case kTraceRequestAddress:
    case kTraceProxyHostPort:
    case kTraceUrl:
    // Pending, send and cancel times arrive as already formatted text, unlike the kTime points
    // further down.
    case kTracePendingStartTime:
    case kTracePendingStopTime:
    case kTraceSendTime:
    case kTraceRedirectUrl:
    case kTraceCancelTime:
    case kTraceCurlErrorText:
    case kTraceLeafCertError:
    case kTraceLeafCertSummary:
    case kTraceVerifierErrorMessage:
    case kTraceWsStateText:
    case kTraceWsPrevStateText:
    case kTraceWsFrameText:
    case kTraceWsFrameText2:
    case kTraceWsFrameText3:
      return TraceValueKind::kText;
    case kTraceRaceParticipant:
    case kTraceProxyUsed:
    case kTraceProxyType:
    case kTraceMethod:
    case kTraceLifecycleState:
    case kTracePendingReason:
    case kTraceHttpVersion:
    case kTraceRedirected:
    case kTraceOsErrno:
    case kTraceCurlCode:
    case kTraceHttpStatus:
    case kTraceCompletionErrorCode:
    case kTraceOvertime:
    case kTraceCancelled:
    case kTraceCancelReason:
    case kTraceNameResolveFailed:
    case kTraceResponseHasData:
    case kTraceVerifierErrorType:
    case kTraceProxyConnectCode:
    case kTracePrevProxyAuthMask:
    case kTraceWebSocketMark:
    case kTraceWebSocketWorker:
    case kTraceConnectionReused:
    case kTraceFileTransferMark:
    case kTraceDownloadComplete:
    case kTraceDownloadPlaced:
    case kTraceLegacyCommuter:
      return TraceValueKind::kInt;
    // The first two are durations in milliseconds, whereas the cost and total times below are
    // seconds held in a double.
    case kTraceAsyncProxyResolveMs:
    case kTraceCertVerifyTime:
    case kTraceWsStateTime:
      return TraceValueKind::kInt64;
    case kTraceOcspStaple:
    case kTraceWsOpcode:
      return TraceValueKind::kByte;
    case kTraceDnsCost:
    case kTraceTcpCost:
    case kTraceTlsCost:
    case kTraceTtfbStart:
    case kTraceTtfbEnd:
    case kTraceTotalTime:
    case kTraceCurlTotalTime:
    // These three are amounts, not seconds, but share the double type.
    case kTraceDownloadContentLength:
    case kTraceDownloadedBytes:
    case kTraceTransferAmount:
      return TraceValueKind::kDouble;
    case kTraceCreateTime:
    case kTraceQueuedTime:
    case kTracePrepareStartTime:
    case kTracePrepareDoneTime:
    case kTraceAddedToMultiTime:
    case kTraceTransferDoneTime:
    case kTraceCallbackTime:
    case kTraceFirstHeaderTime:
    case kTraceCompletionStartTime:
    case kTraceFirstDataTime:
      return TraceValueKind::kTime;
    // Gaps in the numbering, such as 18, 27 and 74, end here. So does a new enumerator until it
    // gets a case above, and its values would then count as not being a trace point.
    default:
      return TraceValueKind::kNone;
  }
}

}  // namespace wNet
