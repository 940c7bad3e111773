/*
 * Works out which delivery edge answered a request and reports it with the request's timings and
 * the machine's network type. ReportEdgeInfo first checks the request's host against the
 * telemetry-mode list, then CollectEdgeInfo classifies the response headers and passes the result
 * through the per-address cache, and SendEdgeReport builds the event. The cache lets a response
 * without telling headers inherit the edge seen earlier at the same connected address. Its map and
 * its insertion queue share one mutex and must hold the same keys.
 */
#include "wNet/Telemetry/edge_classification.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "vekbiz/host_info.h"
#include "veklib/utf8.h"
#include "wNet/Telemetry/host_telemetry.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wnetutils/service_domains.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {
namespace {

// The edge report: event id and the request record's kind.
constexpr int32_t kEventEdgeReport = 43;
constexpr int32_t kRecordRequest = 56;
// The common record that carries the network type.
constexpr int32_t kRecordNetwork = 27;
// IP family numbers of the request record.
constexpr int64_t kIpFamilyV4 = 1;
constexpr int64_t kIpFamilyV6 = 2;

std::string Lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter is needed because tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A header that cannot be read gives an empty string, which the classification treats as absent.
// The request must not be null; DetectEdgeInfo checks that first.
std::string HeaderValue(QV_webservice::httprequest::IHttpRequest* request, const char* name) {
  Vek::CStringT<char> value;
  if (request->GetResponseHead(name, value) == 0) return std::string();
  return std::string(value.view());
}

// The part of `ray` after its last "-", empty without one.
std::string RayLocation(std::string_view ray) {
  const size_t dash = ray.rfind('-');
  return dash == std::string_view::npos ? std::string() : std::string(ray.substr(dash + 1));
}

int32_t MachineNetworkType() {
  Vek::CStringT<wchar_t> text;
  (void)Vek::GetNetworkType(text);
  // The result of the query is ignored, so the text alone decides; if it is empty the type is
  // kNetworkTypeNone.
  return NetworkTypeFromText(Vek::WideToUtf8(text.view()));
}

}  // namespace

int32_t NetworkTypeFromText(std::string_view text) {
  if (text.empty()) return kNetworkTypeNone;
  const std::string lower = Lower(text);
  if (lower == "wifi" || lower == "wi-fi") return kNetworkTypeWifi;
  if (lower == "ethernet") return kNetworkTypeEthernet;
  if (lower == "cellular") return kNetworkTypeCellular;
  if (lower == "vlan" || lower == "bridge" || lower == "bond") return kNetworkTypeVirtual;
  constexpr std::string_view kMcc = "mcc:";
  if (lower.starts_with(kMcc)) {
    const std::string_view rest = std::string_view(lower).substr(kMcc.size());
    // Without a semicolon, find gives npos and the whole rest is compared. "mcc:wifi;x" and
    // "mcc:wifi" both count as Wi-Fi, while "mcc:cellular" falls through to kNetworkTypeOther.
    if (rest.substr(0, rest.find(';')) == "wifi") return kNetworkTypeWifi;
  }
  return kNetworkTypeOther;
}

// The order of the tests is the priority. Both CloudFront headers are required, and they win over
// any server name; a pop of "FRA56-P1" gives the location "FRA56". A ray value marks Cloudflare
// even when the server header names something else, so "nginx" is answered only without one. A ray
// of "abc123-FRA" gives "FRA".
EdgeInfo ClassifyEdge(std::string_view pop, std::string_view id, std::string_view server, std::string_view ray) {
  if (!pop.empty() && !id.empty()) return EdgeInfo{"cloudfront", std::string(pop.substr(0, pop.find('-')))};
  if (server == "cloudflare") return EdgeInfo{"cloudflare", RayLocation(ray)};
  if (ray.empty()) {
    const bool nginx = server == "nginx" || server.starts_with("nginx/");
    return EdgeInfo{nginx ? "nginx" : "unknown", std::string()};
  }
  return EdgeInfo{"cloudflare", RayLocation(ray)};
}

EdgeInfo DetectEdgeInfo(QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return EdgeInfo{};
  return ClassifyEdge(HeaderValue(request, "x-amz-cf-pop"), HeaderValue(request, "x-amz-cf-id"),
                      Lower(HeaderValue(request, "server")), HeaderValue(request, "cf-ray"));
}

EdgeInfoCache& EdgeInfoCache::Instance() {
  static EdgeInfoCache* cache = new EdgeInfoCache();  // lives until exit, used from any thread
  return *cache;
}

// A recognised edge replaces what the cache held for the address; an "unknown" one never
// overwrites or adds an entry, so it cannot displace a useful answer.
EdgeInfo EdgeInfoCache::Resolve(const EdgeInfo& edge, const std::string& ip) {
  if (ip.empty()) return edge;
  std::lock_guard guard(lock_);
  auto found = edges_.find(ip);
  if (edge.kind == "unknown") return found != edges_.end() ? found->second : edge;
  if (found != edges_.end()) {
    // The address keeps its old place in the queue, so refreshing an entry does not delay its
    // eviction.
    found->second = edge;
    return edge;
  }
  // Room is made before inserting, so the map never exceeds 64 entries: the 65th address pushes
  // out the one inserted first. Map and queue drop the same key together, which keeps them in
  // step.
  if (edges_.size() >= kCapacity && !order_.empty()) {
    edges_.erase(order_.front());
    order_.pop_front();
  }
  edges_.emplace(ip, edge);
  order_.push_back(ip);
  return edge;
}

size_t EdgeInfoCache::Size() {
  std::lock_guard guard(lock_);
  return edges_.size();
}

void EdgeInfoCache::ClearForTesting() {
  std::lock_guard guard(lock_);
  // Both containers must be emptied together; a leftover queue entry would later be evicted in
  // place of a real one.
  edges_.clear();
  order_.clear();
}

// The list is fetched anew on each call, so a change in the service's answer applies from the next
// request on. Without the service no host qualifies.
bool IsEdgeTelemetryHost(std::string_view host) {
  IVorlTelemetryModeAPI* mode = GetTelemetryModeAPI();
  if (mode == nullptr) return false;
  TelemetryModeInfo info;
  mode->GetTelemetryModeInfo(info);
  const std::string wanted = Lower(host);
  return std::any_of(info.hosts.begin(), info.hosts.end(),
                     [&](const std::wstring& listed) { return Lower(Vek::WideToUtf8(listed)) == wanted; });
}

EdgeInfo CollectEdgeInfo(EdgeInfoCache& cache, QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return EdgeInfo{};
  // An empty address bypasses the cache in Resolve, so the edge then rests on this response's
  // headers alone.
  const std::string ip = Vek::WideToUtf8(request->GetDiagnosticRecord().GetConnectedIp().view());
  return cache.Resolve(DetectEdgeInfo(request), ip);
}

void ReportEdgeInfo(EdgeInfoCache& cache, QV_webservice::httprequest::IHttpRequest* request) {
  if (request == nullptr) return;
  const std::string host = Lower(request->GetDiagnosticRecord().GetUrlHost().view());
  // Checked before the edge is collected, so requests to unlisted hosts neither read nor fill the
  // cache.
  if (host.empty() || !IsEdgeTelemetryHost(host)) return;
  SendEdgeReport(request, CollectEdgeInfo(cache, request));
}

void SendEdgeReport(QV_webservice::httprequest::IHttpRequest* request, const EdgeInfo& edge) {
  if (request == nullptr) return;
  IVorlAPMAPI* apm = GetAPMAPI();
  IVorlTelemetryAPI* telemetry = GetTelemetryAPI();
  if (apm == nullptr || telemetry == nullptr) return;
  const RequestDiagnosticInfo& d = request->GetDiagnosticRecord();
  ApmEventHeader header;
  header.category = TelemetryCategory();
  header.event_id = kEventEdgeReport;
  TelemetryRecordList records;
  if (std::shared_ptr<ITelemetryRecord> record = telemetry->CreateRecord(kRecordRequest)) {
    // Only the log form of the URL leaves the library: query values and user info are masked.
    const std::string masked(d.GetMaskedUrl().view());
    // This field is always written, with 0 when no curl code was traced. The HTTP status,
    // completion error and OS error below are instead left out when absent, so a missing value is
    // not mistaken for a real 0.
    record->SetInt("error_code", d.HasTracePoint(kTraceCurlCode) ? d.GetTraceNumber(kTraceCurlCode) : 0);
    record->SetText("url", masked);
    record->SetText("masked_url", masked);
    record->SetText("request_id", std::string(d.GetTraceText(kTraceRequestId).view()));
    record->SetText("tracking_id", std::string(d.GetTraceText(kTraceTrackingId).view()));
    if (d.HasTracePoint(kTraceHttpStatus)) record->SetInt("http_code", d.GetTraceNumber(kTraceHttpStatus));
    if (d.HasTracePoint(kTraceCompletionErrorCode)) {
      record->SetText("maker_error", std::to_string(d.GetTraceNumber(kTraceCompletionErrorCode)));
    }
    if (d.HasTracePoint(kTraceOsErrno)) record->SetInt("os_error", d.GetTraceNumber(kTraceOsErrno));
    record->SetInt("connection_reused", d.GetTraceNumber(kTraceConnectionReused) != 0 ? 1 : 0);
    const std::string family = Vek::WideToUtf8(d.GetIpVersion().view());
    // Any other version text leaves the field unset.
    if (family == "IPv4") record->SetInt("ip_family", kIpFamilyV4);
    if (family == "IPv6") record->SetInt("ip_family", kIpFamilyV6);
    // The peer address is included only for requests that this check recognises; for others the
    // field is omitted.
    if (request->IsMakerServiceRequest() != 0) {
      record->SetText("connected_ip", Vek::WideToUtf8(d.GetConnectedIp().view()));
    }
    record->SetInt("dns_ms", d.GetDnsCostMs());
    record->SetInt("first_byte_ms", d.GetFirstByteWaitMs());
    record->SetInt("total_ms", d.GetTotalCostMs());
    record->SetInt("tls_ms", d.GetTlsCostMs());
    record->SetInt("tcp_ms", d.GetTcpCostMs());
    record->SetText("edge_kind", edge.kind);
    record->SetText("edge_location", edge.location);
    records.push_back(std::move(record));
  }
  // The common records follow the request record and are added even if that one could not be
  // created. Kinds the service does not create are skipped, and only the network record gets a
  // field set here.
  for (int32_t kind : telemetry_ids::kCommonRecordKinds) {
    std::shared_ptr<ITelemetryRecord> common = telemetry->CreateRecord(kind);
    if (common == nullptr) continue;
    if (kind == kRecordNetwork) common->SetInt("network_type", MachineNetworkType());
    records.push_back(std::move(common));
  }
  apm->SendEvent(header, records);
}

}  // namespace wNet
