#include "wNet/request/curl_debug_timeline.h"

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <utility>

#include "veklib/json_text.h"

namespace wNet {

namespace {

bool Has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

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
  Vek::JsonObjectText params;
  if (key < "info") params.Add(key, value);
  params.Add("info", text);
  if (key > "info") params.Add(key, value);
  return params.Take();
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void ParseTextLine(std::string_view text, CurlEventContext& context) {
  if (Has(text, "was found in DNS cache")) return Write(context, kTimelineDnsCacheHit, Info(text, "cache_hit", 1));
  if (Has(text, "Resolving ")) return Write(context, kTimelineDnsResolving, Info(text));
  if (Has(text, " resolved to ") || Has(text, " was resolved")) {
    return Write(context, kTimelineDnsResolved, Info(text, "success", 1));
  }
  if (Has(text, "Could not resolve") || Has(text, "Couldn't resolve host") || Has(text, "DNS resolution failed")) {
    return Write(context, kTimelineDnsResolved, Info(text, "success", 0));
  }
  if (Has(text, "Trying ")) return Write(context, kTimelineConnecting, Info(text));
  if (Has(text, "Connected to ")) return Write(context, kTimelineConnected, Info(text));
  if ((Has(text, "connect to ") && Has(text, "failed:")) || Has(text, "Connection refused") ||
      Has(text, "Connection timed out")) {
    return Write(context, kTimelineConnectFailed, Info(text, "success", 0));
  }
  if (context.client_hello_seen == 0 && Has(text, "TLS handshake, Client hello")) {
    context.client_hello_seen = 1;
    return Write(context, kTimelineTlsClientHello, {});
  }
  if (context.handshake_finished_seen == 0 && Has(text, "TLS handshake, Finished")) {
    context.handshake_finished_seen = 1;
    return Write(context, kTimelineTlsFinished, {});
  }
  constexpr std::string_view kUsing = "SSL connection using ";
  if (const size_t at = text.find(kUsing); at != std::string_view::npos) {
    Vek::JsonObjectText params;
    params.Add("info", text);
    const std::string_view rest = text.substr(at + kUsing.size());
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
      params.Add("tls_version", TrimBlanks(rest.substr(0, slash)));
    }
    return Write(context, kTimelineTlsVersion, params.Take());
  }
  if (Has(text, "SSL connection established")) return Write(context, kTimelineConnected, Info(text, "success", 1));
  if (Has(text, "SSL certificate problem") || Has(text, "SSL certificate verification failed") ||
      (Has(text, "SSL peer certificate") && Has(text, "verify failed")) ||
      (Has(text, "certificate verification") && Has(text, "failed")) || Has(text, "SSL connect error") ||
      Has(text, "SSL handshake failed")) {
    return Write(context, kTimelineConnected, Info(text, "success", 0));
  }
  if (Has(text, "Re-using existing connection")) {
    return Write(context, kTimelineConnectionReused, Info(text, "connection_reused", 1));
  }
}

}  // namespace

void ParseCurlDebugText(int infoType, const char* text, size_t length, CurlEventContext* context) {
  if (text == nullptr || length == 0 || context == nullptr || context->event_log == nullptr) return;
  const ns_event_log::EventLog* log = ns_event_log::EventLog::Get();
  if (log == nullptr || !log->IsCapturing() || context->event_log->IsDisabled()) return;
  const std::string_view piece(text, length);
  switch (infoType) {
    case CURLINFO_TEXT:
      ParseTextLine(piece, *context);
      break;
    case CURLINFO_HEADER_IN:
      if (context->mode == 1) Write(*context, kTimelineHeaderIn, {});
      break;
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
