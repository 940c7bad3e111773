/*
 * Writes the parameters of a request's completion entry as JSON text, adding members one after
 * another in sorted key order, so a new member has to go in at its sorted place.
 */
#include "wNet/request/completion_event_record.h"

#include "veklib/json_text.h"

namespace wNet {

std::string CompletionEventJson(const CompletionEventFields& f) {
  // Members in the dictionary's own (sorted) order.
  Vek::JsonObjectText params;
  if (!f.has_record) {
    params.Add("response_data_len", f.response_data_len).Add("response_headers_count", f.response_headers_count);
    return params.Take();
  }
  params.Add("cancel", f.cancel);
  // The flag decides, not the text: an empty cert_err is still added when has_cert_err is set, and
  // a filled one is left out when it is not.
  if (f.has_cert_err) params.Add("cert_err", f.cert_err);
  params.Add("curl_err", f.curl_err);
  if (f.has_curl_err_msg) params.Add("curl_err_msg", f.curl_err_msg);
  params.Add("data_transfer_cost", f.data_transfer_cost)
      .Add("dns_cost", f.dns_cost)
      .Add("http_status", f.http_status)
      .Add("overtime", f.overtime)
      .Add("prepare_to_execute_cost", f.prepare_to_execute_cost)
      .Add("response_data_len", f.response_data_len)
      .Add("response_headers_count", f.response_headers_count)
      .Add("tcp_cost", f.tcp_cost)
      .Add("tls_cost", f.tls_cost)
      .Add("waiting_queue_cost", f.waiting_queue_cost);
  return params.Take();
}

}  // namespace wNet
