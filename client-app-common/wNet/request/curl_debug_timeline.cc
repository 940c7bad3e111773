/*
 * Turns the pieces libcurl hands to its debug callback into entries of the host's event log.
 * ParseCurlDebugText drops the pieces that make no entry, then writes a bare entry for headers,
 * body and TLS data and passes text lines to ParseTextLine. That function scans a line once for
 * the known phrases and lets the first matching rule write its single entry. The phrase index is
 * shared by all threads, while the flags for the TLS handshake live in the request's context and
 * last from one call to the next.
 */
#include "wNet/request/curl_debug_timeline.h"

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>

#include "veklib/json_text.h"
#include "wNet/request/key_index.h"

namespace wNet {

namespace {

// An entry's parameters are written as their dictionary's JSON text (keys in its sorted order),
// which the log keeps at a fraction of a dictionary's cost.
void Write(CurlEventContext& context, int type, std::string params = {}) {
  // The writer itself skips a muted source and clears its pending-event word.
  context.event_log->AddEntryText(type, ns_event_log::EventLogPhase_None, std::move(params));
}

std::string Info(std::string_view text) {
  Vek::JsonObjectText params;
  params.Add("info", text);
  return params.Take();
}

// `key` sorts before or after "info" in the dictionary.
std::string Info(std::string_view text, std::string_view key, int value) {
  // The key is compared with "info" to keep the sorted order: "cache_hit" and "connection_reused"
  // are written before the text, "success" after it. A key equal to "info" would be left out.
  Vek::JsonObjectText params;
  if (key < "info") params.Add(key, value);
  params.Add("info", text);
  if (key > "info") params.Add(key, value);
  return params.Take();
}

// Strips only spaces and tabs, not line ends. The result is a view into the caller's buffer, and
// text made only of blanks comes back empty.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The phrases of libcurl's text lines the timeline looks for, in the order of kPhrases.
enum Phrase : uint8_t {
  kFoundInDnsCache,
  kResolving,
  kResolvedTo,
  kWasResolved,
  kCouldNotResolve,
  kCouldntResolveHost,
  kDnsResolutionFailed,
  kTrying,
  kConnectedTo,
  kConnectTo,
  kFailedColon,
  kConnectionRefused,
  kConnectionTimedOut,
  kClientHello,
  kHandshakeFinished,
  kSslConnectionUsing,
  kSslConnectionEstablished,
  kSslCertificateProblem,
  kSslCertificateVerificationFailed,
  kSslPeerCertificate,
  kVerifyFailed,
  kCertificateVerification,
  kFailed,
  kSslConnectError,
  kSslHandshakeFailed,
  kReusingConnection,
  kPhraseCount
};

// One text too many fails to compile, but a missing one leaves an empty view at the end without an
// error, so an enumerator and its text must be added together and at the same position.
constexpr std::string_view kPhrases[kPhraseCount] = {"was found in DNS cache",
                                                     "Resolving ",
                                                     " resolved to ",
                                                     " was resolved",
                                                     "Could not resolve",
                                                     "Couldn't resolve host",
                                                     "DNS resolution failed",
                                                     "Trying ",
                                                     "Connected to ",
                                                     "connect to ",
                                                     "failed:",
                                                     "Connection refused",
                                                     "Connection timed out",
                                                     "TLS handshake, Client hello",
                                                     "TLS handshake, Finished",
                                                     "SSL connection using ",
                                                     "SSL connection established",
                                                     "SSL certificate problem",
                                                     "SSL certificate verification failed",
                                                     "SSL peer certificate",
                                                     "verify failed",
                                                     "certificate verification",
                                                     "failed",
                                                     "SSL connect error",
                                                     "SSL handshake failed",
                                                     "Re-using existing connection"};

// Every phrase is looked for in one scan of a line (most lines hold none).
const KeyIndex& Phrases() {
  // The initialisation of a function's static runs once even when several threads make the first
  // call, so the index is complete before anyone reads it.
  static const KeyIndex* index = [] {
    auto* built = new KeyIndex();  // never destroyed: any thread may parse at exit
    // Phrases are added in array order because ParseTextLine reads the scan result by enumerator;
    // another order would tie the rules to the wrong phrases.
    for (const std::string_view phrase : kPhrases) (void)built->Add(phrase, false);
    return built;
  }();
  return *index;
}

// The order of the tests matters, since a line may hold several phrases and only the first
// matching rule writes. A line whose phrases satisfy no rule, such as one with just "failed",
// makes no entry.
void ParseTextLine(std::string_view text, CurlEventContext& context) {
  const Presence has = Phrases().Scan(text);
  if (has.none()) return;
  if (has[kFoundInDnsCache]) return Write(context, kTimelineDnsCacheHit, Info(text, "cache_hit", 1));
  if (has[kResolving]) return Write(context, kTimelineDnsResolving, Info(text));
  if (has[kResolvedTo] || has[kWasResolved]) return Write(context, kTimelineDnsResolved, Info(text, "success", 1));
  // A failed lookup uses the same event type as a successful one, so a reader of the log must look
  // at "success" to tell them apart.
  if (has[kCouldNotResolve] || has[kCouldntResolveHost] || has[kDnsResolutionFailed]) {
    return Write(context, kTimelineDnsResolved, Info(text, "success", 0));
  }
  if (has[kTrying]) return Write(context, kTimelineConnecting, Info(text));
  if (has[kConnectedTo]) return Write(context, kTimelineConnected, Info(text));
  // "connect to " counts only together with "failed:". For example, "connect to host port 443
  // failed: Connection refused" meets two of the conditions and still makes one entry.
  if ((has[kConnectTo] && has[kFailedColon]) || has[kConnectionRefused] || has[kConnectionTimedOut]) {
    return Write(context, kTimelineConnectFailed, Info(text, "success", 0));
  }
  // The flag is set only when an entry is written, so a hello that passes while the log is not
  // capturing does not use it up. Once it is set, later hello lines go on to the tests below.
  if (context.client_hello_seen == 0 && has[kClientHello]) {
    context.client_hello_seen = 1;
    return Write(context, kTimelineTlsClientHello, {});
  }
  // libcurl reports a "Finished" message for each direction of a handshake; the flag keeps the
  // first one seen.
  if (context.handshake_finished_seen == 0 && has[kHandshakeFinished]) {
    context.handshake_finished_seen = 1;
    return Write(context, kTimelineTlsFinished, {});
  }
  if (has[kSslConnectionUsing]) {
    const std::string_view using_ = kPhrases[kSslConnectionUsing];
    Vek::JsonObjectText params;
    params.Add("info", text);
    // From "SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384", rest starts at "TLSv1.3", the
    // slash is at index 8, and the trimmed part before it gives tls_version "TLSv1.3". Without a
    // slash the entry carries only the whole line.
    const std::string_view rest = text.substr(text.find(using_) + using_.size());
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
      params.Add("tls_version", TrimBlanks(rest.substr(0, slash)));
    }
    return Write(context, kTimelineTlsVersion, params.Take());
  }
  // TLS results share the event type of the TCP connect above. The TCP entry has no "success"
  // member, whereas the TLS entries carry 1 or 0.
  if (has[kSslConnectionEstablished]) return Write(context, kTimelineConnected, Info(text, "success", 1));
  // "verify failed" and "failed" are too general to prove a certificate error alone, so each
  // counts only beside a phrase that names the certificate.
  if (has[kSslCertificateProblem] || has[kSslCertificateVerificationFailed] ||
      (has[kSslPeerCertificate] && has[kVerifyFailed]) || (has[kCertificateVerification] && has[kFailed]) ||
      has[kSslConnectError] || has[kSslHandshakeFailed]) {
    return Write(context, kTimelineConnected, Info(text, "success", 0));
  }
  if (has[kReusingConnection]) return Write(context, kTimelineConnectionReused, Info(text, "connection_reused", 1));
}

}  // namespace

// The debug callback's text is not zero-terminated, so it is read only through its length. The
// caller must have updated the context's mode before a header line arrives, because the mode
// decides whether that line makes an entry.
void ParseCurlDebugText(int infoType, const char* text, size_t length, CurlEventContext* context) {
  if (text == nullptr || length == 0 || context == nullptr || context->event_log == nullptr) return;
  // Most texts make no entry (received bodies, and header lines but the first): they are passed
  // before the log is asked whether it captures.
  if (infoType == CURLINFO_DATA_IN || (infoType == CURLINFO_HEADER_IN && context->mode != 1)) return;
  const ns_event_log::EventLog* log = ns_event_log::EventLog::Get();
  // Leaving here saves the phrase scan and the building of JSON when nothing would be kept, and it
  // leaves the handshake flags as they were.
  if (log == nullptr || !log->IsCapturing() || context->event_log->IsDisabled()) return;
  const std::string_view piece(text, length);
  switch (infoType) {
    case CURLINFO_TEXT:
      ParseTextLine(piece, *context);
      break;
    case CURLINFO_HEADER_IN:
      if (context->mode == 1) Write(*context, kTimelineHeaderIn, {});
      break;
    // For headers, body and TLS data only the event itself is recorded, and none of their bytes
    // reach the log. Text lines differ: apart from the two handshake entries, they are logged
    // whole as "info".
    case CURLINFO_HEADER_OUT:
      Write(*context, kTimelineHeaderOut, {});
      break;
    case CURLINFO_DATA_OUT:
      Write(*context, kTimelineDataOut, {});
      break;
    case CURLINFO_SSL_DATA_IN:
      Write(*context, kTimelineTlsDataIn, {});
      break;
    case CURLINFO_SSL_DATA_OUT:
      Write(*context, kTimelineTlsDataOut, {});
      break;
    default:
      break;
  }
}

}  // namespace wNet
