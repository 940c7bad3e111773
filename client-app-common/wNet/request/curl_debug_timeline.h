// The network timeline of a request, read from libcurl's debug text: DNS, connect, TLS handshake,
// certificate failures and connection reuse become typed entries of the host's event log.
//
// Runs on the thread that drives the transfer, inside libcurl's debug callback.
#pragma once

#include <cstddef>

#include "wNet/request/curl_event_context.h"

namespace wNet {

// Event-log entries of the timeline.
enum CurlTimelineEvent : int {
  kTimelineDnsCacheHit = 57,        // "was found in DNS cache"
  kTimelineDnsResolving = 58,       // name resolution started
  kTimelineDnsResolved = 59,        // resolution ended ("success" 1 or 0)
  kTimelineConnecting = 60,         // a connect attempt
  kTimelineConnectFailed = 61,      // a connect attempt failed
  kTimelineTlsClientHello = 62,     // the first client hello
  kTimelineTlsFinished = 63,        // the first handshake "Finished"
  kTimelineTlsVersion = 64,         // the negotiated protocol and cipher
  kTimelineConnected = 65,          // TCP or TLS connection established or failed
  kTimelineTlsDataOut = 66,         // TLS data sent
  kTimelineTlsDataIn = 67,          // TLS data received
  kTimelineConnectionReused = 68,   // an existing connection is reused
  kTimelineHeaderOut = 72,          // request headers sent
  kTimelineDataOut = 73,            // request body sent
  kTimelineHeaderIn = 74,           // response headers received (when the context's mode is 1)
};

// Reads `length` bytes of `text` (never more) of libcurl debug type `infoType`. Does nothing for a
// null or empty text, a missing context or source, and while the host's event log is not capturing.
void ParseCurlDebugText(int infoType, const char* text, size_t length, CurlEventContext* context);

}  // namespace wNet
