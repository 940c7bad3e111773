// Where a request went and how the machine is connected, for telemetry: the content-delivery edge
// that answered (from its response headers), remembered per connected address, and the network
// type number of the machine's network text. The edge report goes out for the hosts the host's
// telemetry-mode service names.
//
// Every report is silent: a missing host service, record kind or diagnostics record sends less or
// nothing. `EdgeInfoCache` is used from any thread (one mutex); the free functions hold no state.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace QV_webservice::httprequest {
class IHttpRequest;
}

namespace wNet {

// Network type numbers.
enum NetworkTypeNumber : int32_t {
  kNetworkTypeNone = 0,      // no network text
  kNetworkTypeCellular = 1,  // "cellular"
  kNetworkTypeWifi = 2,      // "wifi", "wi-fi", "mcc:wifi..."
  kNetworkTypeEthernet = 3,  // "ethernet"
  kNetworkTypeVirtual = 4,   // "vlan", "bridge", "bond"
  kNetworkTypeOther = 5,     // any other text
};

// The number of a network text (compared lower-cased).
[[nodiscard]] int32_t NetworkTypeFromText(std::string_view text);

// The edge of a response: kind "cloudfront", "cloudflare", "nginx" or "unknown", and its location.
struct EdgeInfo {
  std::string kind = "unknown";
  std::string location;
  bool operator==(const EdgeInfo&) const = default;
};

// Classifies the four response header values ("x-amz-cf-pop", "x-amz-cf-id", "server" lower-cased,
// "cf-ray").
[[nodiscard]] EdgeInfo ClassifyEdge(std::string_view pop, std::string_view id, std::string_view server,
                                    std::string_view ray);
// Reads those headers of a finished request and classifies them.
[[nodiscard]] EdgeInfo DetectEdgeInfo(QV_webservice::httprequest::IHttpRequest* request);

// The last known edge per connected address, at most 64 addresses (the first inserted goes first).
// Thread-safe.
class EdgeInfoCache {
 public:
  static constexpr size_t kCapacity = 64;
  static EdgeInfoCache& Instance();

  // "unknown" answers take the cached edge of the address when there is one; others are stored.
  // An empty address changes nothing and gives `edge` back.
  EdgeInfo Resolve(const EdgeInfo& edge, const std::string& ip);
  size_t Size();
  void ClearForTesting();

 private:
  std::mutex lock_;
  std::unordered_map<std::string, EdgeInfo> edges_;
  std::deque<std::string> order_;  // keys in first-insertion order
};

// True when the telemetry-mode service lists `host` (compared lower-cased).
[[nodiscard]] bool IsEdgeTelemetryHost(std::string_view host);
// The edge of a finished request, through the cache.
[[nodiscard]] EdgeInfo CollectEdgeInfo(EdgeInfoCache& cache, QV_webservice::httprequest::IHttpRequest* request);
// The edge report of a finished request whose host the telemetry-mode service lists (the client's
// completion, after its other reports).
void ReportEdgeInfo(EdgeInfoCache& cache, QV_webservice::httprequest::IHttpRequest* request);
// Event 43 with the request's record, its edge and timings, and the common records (kind 27 with
// the network type).
void SendEdgeReport(QV_webservice::httprequest::IHttpRequest* request, const EdgeInfo& edge);

}  // namespace wNet
