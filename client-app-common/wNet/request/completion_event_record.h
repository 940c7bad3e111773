// The parameters of a request's completion entry in the host's event log, written as the compact
// JSON text of their dictionary without building one.
//
// Pure function: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wNet {

// What the completion entry reports. Texts of trace points that were never recorded are empty.
struct CompletionEventFields {
  bool has_record = false;  // a diagnostics record was attached: everything below the sizes is known
  int64_t response_headers_count = 0;
  int64_t response_data_len = 0;
  int64_t waiting_queue_cost = 0;
  int64_t prepare_to_execute_cost = 0;
  int64_t data_transfer_cost = 0;
  std::string_view dns_cost;
  std::string_view tcp_cost;
  std::string_view tls_cost;
  std::string_view http_status;
  std::string_view curl_err;
  std::string_view overtime;
  std::string_view cancel;
  bool has_cert_err = false;  // a certificate failure: `cert_err` is reported
  std::string_view cert_err;
  bool has_curl_err_msg = false;  // libcurl failed: `curl_err_msg` is reported
  std::string_view curl_err_msg;
};

// The JSON text the dictionary of `fields` writes (Vek::WValue::Dict::ToJsonString), byte for byte.
std::string CompletionEventJson(const CompletionEventFields& fields);

}  // namespace wNet
