// Per-request settings records: the host's TLS settings (`SSLVerifyInfo_s`), the connection policy
// (`ConnectionPolicy_s`), the content policy (`ContentPolicy_s`), the transfer monitor record
// (`wNet::RequestMonitorInfo_s`) and the negotiated TLS version (`wNet::TLSVersion`).
//
// Plain values: copied into the request while it is built; the request keeps its own copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veklib/cstring.h"

namespace QV_webservice::httprequest {

class IConnectionPKSink;  // the direct-versus-proxy race processor

// Told about the progress of a racing request. Stages: 2 first response header line, 1 first
// response body data, 4 completion (each once per attempt). Called on the host's main thread
// through tasks posted under the library's request-task key (32); the observer outlives them or
// removes that key first.
class IRequestRaceObserver {
 public:
  virtual ~IRequestRaceObserver() = default;
  virtual void OnRequestStage(const Vek::CStringT<wchar_t>& requestId, int stage) = 0;
};

}  // namespace QV_webservice::httprequest

// The host's TLS settings for one request.
struct SSLVerifyInfo_s {
  int32_t verify = 1;                         // 0: verification failures are only logged
  Vek::CStringT<wchar_t> no_revocation_hosts;  // ';'-separated hosts without revocation checks
  int32_t own_trust_store = 0;                // 1: the TLS library's own trust store
  Vek::CStringT<wchar_t> second_text;         // carried for the runner's sink
  int32_t ocsp = 1;                           // 0: no OCSP
  Vek::CStringT<char> fingerprint_list;       // trusted leaf-certificate fingerprints
  uint8_t fips = 0;                           // 1: FIPS cipher and group lists
};

// How one request connects.
struct ConnectionPolicy_s {
  int32_t proxy_policy = 0;  // used when the request's own proxy policy is 0: 1 direct, 2 proxy required
  int32_t race = 0;          // takes part in the direct-versus-proxy race
  QV_webservice::httprequest::IConnectionPKSink* race_check = nullptr;     // not owned
  QV_webservice::httprequest::IRequestRaceObserver* race_sink = nullptr;  // not owned
  Vek::CStringT<wchar_t> race_key;
  Vek::CStringT<wchar_t> second_text;
  int32_t race_failed = 0;
  int32_t race_passed = 0;
  int32_t no_overtime = 0;        // the request never counts as over time
  int32_t reserved = 1;
  int32_t strict_auth = 1;        // 1: only an answer with "Proxy-Authenticate" asks for proxy credentials
  int32_t need_follow_same_origin = 0;
  int32_t skip_auth = 0;          // an answer without "WWW-Authenticate" skips proxy-authentication handling
  int32_t word_a = 0;
  int32_t word_b = 0;
  int32_t flag_word = 0;
  int32_t prevent_external_redirect = 0;
  uint8_t altsvc_enable = 0;
  uint8_t altsvc_ctrl = 4;
};

// What happens to one request's content.
struct ContentPolicy_s {
  int32_t gzip = 0;                 // ask for gzip bodies and decode them after the transfer
  int32_t ext_from_type = 0;        // append the content type's extension to the saving path
  int32_t keep_temp_file = 0;       // a failed download keeps its temporary file
  int32_t replace_target = 0;       // an existing target file is replaced by the download
  int32_t file_digest = 0;          // compute the SHA-256 of every downloaded file
  int32_t reserved = 0;
  Vek::CStringT<wchar_t> text;
  int32_t progress_without_totals = 0;
  int32_t server_timestamp = 0;     // add "x-qx-emit-timestamp" when the request is emitted
};

namespace wNet {

// What libcurl measured for the last transfer of a request.
struct RequestMonitorInfo_s {
  int32_t valid = 0;
  double total_time = 0;
  double namelookup_time = 0;
  double connect_time = 0;
  double appconnect_time = 0;
  double pretransfer_time = 0;
  double starttransfer_time = 0;
  double redirect_time = 0;
  double size_upload = 0;
  double speed_upload = 0;
  double size_download = 0;
  double speed_download = 0;
  double content_length_download = 0;
  double content_length_upload = 0;
};

// The negotiated TLS version as the request records it.
enum TLSVersion : int {
  TLSVersion_1_0 = 0,
  TLSVersion_1_1 = 1,
  TLSVersion_1_2 = 2,
  TLSVersion_Other = 10,  // any other version text
};

}  // namespace wNet

// One CURLOPT_RESOLVE entry a caller adds to a request.
struct custom_resolve_add_para {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> addresses;
  uint8_t permanent = 0;  // 0: the entry expires like a resolved name (libcurl's "+" form)
};
