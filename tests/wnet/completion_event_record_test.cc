#include "wNet/request/completion_event_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veklib/wvalue.h"

namespace {

using wNet::CompletionEventFields;

// The completion entry's parameters built as a dictionary, member by member as they were before
// the entry was written as text: the text must read exactly as this dictionary writes.
std::string DictionaryForm(const CompletionEventFields& f) {
  Vek::WValue::Dict params;
  if (f.has_record) {
    params.Set("waiting_queue_cost", f.waiting_queue_cost);
    params.Set("prepare_to_execute_cost", f.prepare_to_execute_cost);
    params.Set("dns_cost", std::string(f.dns_cost));
    params.Set("tcp_cost", std::string(f.tcp_cost));
    params.Set("tls_cost", std::string(f.tls_cost));
    params.Set("data_transfer_cost", f.data_transfer_cost);
    params.Set("http_status", std::string(f.http_status));
    params.Set("curl_err", std::string(f.curl_err));
    if (f.has_cert_err) params.Set("cert_err", std::string(f.cert_err));
    if (f.has_curl_err_msg) params.Set("curl_err_msg", std::string(f.curl_err_msg));
    params.Set("overtime", std::string(f.overtime));
    params.Set("cancel", std::string(f.cancel));
  }
  params.Set("response_headers_count", f.response_headers_count);
  params.Set("response_data_len", f.response_data_len);
  return params.ToJsonString();
}

std::vector<CompletionEventFields> Cases() {
  std::vector<CompletionEventFields> cases;
  CompletionEventFields none;  // no diagnostics record
  none.response_headers_count = 7;
  none.response_data_len = 4096;
  cases.push_back(none);
  CompletionEventFields ok;  // a plain successful GET
  ok.has_record = true;
  ok.response_headers_count = 9;
  ok.response_data_len = 1 << 20;
  ok.waiting_queue_cost = 0;
  ok.prepare_to_execute_cost = 3;
  ok.data_transfer_cost = 12;
  ok.dns_cost = "0";
  ok.tcp_cost = "1";
  ok.tls_cost = "";
  ok.http_status = "200";
  ok.curl_err = "0";
  cases.push_back(ok);
  CompletionEventFields refused = ok;  // libcurl failed: its message is reported
  refused.http_status = "";
  refused.curl_err = "7";
  refused.has_curl_err_msg = true;
  refused.curl_err_msg = "Failed to connect to 127.0.0.1 port 1: Connection refused";
  refused.response_data_len = 0;
  refused.response_headers_count = 0;
  cases.push_back(refused);
  CompletionEventFields certificate = refused;  // a certificate failure, with text to escape
  certificate.curl_err = "60";
  certificate.has_cert_err = true;
  certificate.cert_err = "unable to get \"local\" issuer\\certificate\r\n\t\x01 caf\xc3\xa9";
  certificate.curl_err_msg = "SSL certificate problem: self-signed certificate in chain \xe2\x80\xa8";
  certificate.tls_cost = "-1";
  cases.push_back(certificate);
  CompletionEventFields cancelled = ok;  // cancelled and overtime, extreme numbers
  cancelled.cancel = "1";
  cancelled.overtime = "30001";
  cancelled.waiting_queue_cost = -5;
  cancelled.prepare_to_execute_cost = INT64_MAX;
  cancelled.data_transfer_cost = INT64_MIN;
  cancelled.response_data_len = -1;
  cases.push_back(cancelled);
  CompletionEventFields emptyMessage = ok;  // a failure without a message
  emptyMessage.has_curl_err_msg = true;
  emptyMessage.has_cert_err = true;
  cases.push_back(emptyMessage);
  return cases;
}

TEST(CompletionEventRecord, TextIsByteForByteTheDictionaryForm) {
  int row = 0;
  for (const CompletionEventFields& fields : Cases()) {
    const std::string text = wNet::CompletionEventJson(fields);
    EXPECT_EQ(text, DictionaryForm(fields)) << "row " << row;
    // And it reads back as that dictionary.
    Vek::WValue value;
    ASSERT_TRUE(Vek::WValue::FromJsonString(text, &value)) << "row " << row;
    EXPECT_EQ(value.GetDict()->ToJsonString(), text) << "row " << row;
    ++row;
  }
}

}  // namespace
