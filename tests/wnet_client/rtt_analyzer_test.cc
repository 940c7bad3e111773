// The per-host timing analyser: real loopback requests sampled per host, reused connections
// skipped, and the running statistics of sub-second samples.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <curl/curl.h>
#include <json/json.h>

#include <vector>

#include "loopback_http_server.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "veklib/vek_time.h"
#include "wNet/client/rtt_analyzer.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"

namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using wNet::URLRequestRTTAnalyzer;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Feeds finished requests to a `URLRequestRTTAnalyzer` and reads its statistics back, grouped by
// host and then by HTTP version. `SyncEmitRequest` fills a request's diagnostic record and
// `AddSample` takes the timings from it, so a sample is added only after the request has run. The
// last test writes the record by hand instead, to get exact numbers. A sample whose TCP connect
// cost is zero adds nothing to the statistics.
std::unique_ptr<CHttpRequest> Request(const std::string& url) {
  HttpRequestCreateParam_s param(7, url);
  return std::make_unique<CHttpRequest>(param);
}

TEST(RttAnalyzer, RealRequestsPerHostAndReusedConnections) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "timing"));
  URLRequestRTTAnalyzer analyzer;

  auto first = Request(server.Url("/a"));
  ASSERT_EQ(first->SyncEmitRequest(), 1);
  analyzer.AddSample(first.get());
  // The same server under its other name. The port is the same and the lookup below uses the bare
  // host, so the two rows come from the host text alone.
  auto other = Request("http://localhost:" + std::to_string(server.port()) + "/b");
  ASSERT_EQ(other->SyncEmitRequest(), 1);
  analyzer.AddSample(other.get());

  ASSERT_EQ(analyzer.Hosts().size(), 2u);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const auto found = analyzer.Hosts().find(host);
    ASSERT_NE(found, analyzer.Hosts().end());
    ASSERT_EQ(found->second.size(), 1u);
    // Both requests went to the same server, so the version read from the first one also selects
    // the row for the second.
    const int version = static_cast<int>(first->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceHttpVersion));
    const auto& set = found->second.at(version);
    for (const auto* stat : {&set.tcpConnect, &set.firstHeader, &set.firstData, &set.completion}) {
      EXPECT_EQ(stat->count, 1);
      EXPECT_GT(stat->average, 0);
      // The values are seconds. The upper bound would catch a point in time stored where a
      // duration belongs.
      EXPECT_LT(stat->average, 120.0);
      // With a single sample, minimum and maximum must be the same value.
      EXPECT_DOUBLE_EQ(stat->minimum, stat->maximum);
    }
    // Header before data before completion, all after the connect started.
    EXPECT_LE(set.firstHeader.average, set.completion.average);
  }

  // The same request object again: libcurl reuses its connection, so there is no connect time.
  ASSERT_EQ(first->SyncEmitRequest(), 1);
  EXPECT_EQ(first->GetDiagnosticRecord().GetTraceDouble(wNet::kTraceTcpCost), 0.0);
  analyzer.AddSample(first.get());
  // The count stays at 1 although a second sample was offered for this host.
  for (const auto& [version, set] : analyzer.Hosts().at("127.0.0.1")) EXPECT_EQ(set.tcpConnect.count, 1);

  // A null request is ignored and adds no host.
  analyzer.AddSample(nullptr);
  EXPECT_EQ(analyzer.Hosts().size(), 2u);
}

// Real HTTP/2 and HTTP/1.1 requests to one host (nginx with TLS and ALPN h2, trusting the test PKI)
// land in one row per HTTP version.
TEST(RttAnalyzer, OneRowPerHttpVersionFromRealRequests) {
  if (!wnet_test::NginxServer::Available()) GTEST_SKIP() << "nginx is not installed";
  wnet_test::TestFolder folder;
  wnet_test::TestPki pki(folder.File("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error();
  wnet_test::NginxServer::Options options;
  options.tls = true;
  options.tls_files = pki.leaf().ForServer();
  options.http2 = true;
  wnet_test::NginxServer nginx(folder.File("nginx"), options);
  ASSERT_TRUE(nginx.WriteFile("t.txt", "timing"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  // The setting is process-wide; without it the requests would not trust the certificate signed by
  // the test PKI.
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));

  URLRequestRTTAnalyzer analyzer;
  const std::string url = nginx.Url("/t.txt");
  std::vector<int> versions;
  // `CURL_HTTP_VERSION_2TLS` asks for HTTP/2 through ALPN, and libcurl then reports the version in
  // use as `CURL_HTTP_VERSION_2_0`. That is why the expected list below differs from the values
  // requested here.
  for (const long wanted : {static_cast<long>(CURL_HTTP_VERSION_2TLS), static_cast<long>(CURL_HTTP_VERSION_1_1)}) {
    // A new object for each version. Each must open its own connection, because a reused one has
    // no connect time and its sample would be skipped.
    auto request = Request(url);
    request->SetExpectedHTTPVersion(static_cast<int>(wanted));
    SSLVerifyInfo_s verify;
    request->InitSSLVerifyInfo(verify);
    ASSERT_EQ(request->SyncEmitRequest(), 1) << url << " curl " << request->GetCurlErrorCode() << " "
                                             << request->GetCurlErrorMessage().str();
    ASSERT_EQ(request->GetHttpStatus(), 200);
    versions.push_back(static_cast<int>(request->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceHttpVersion)));
    analyzer.AddSample(request.get());
  }
  // The path lies in this test's own folder, so later tests must not inherit it.
  platform::settings::Set("tls.ca_file", Json::Value());
  EXPECT_EQ(versions, (std::vector<int>{CURL_HTTP_VERSION_2_0, CURL_HTTP_VERSION_1_1}));
  // The host is the same for both requests, so the version is the only thing that splits the rows.
  ASSERT_EQ(analyzer.Hosts().size(), 1u);
  const auto& rows = analyzer.Hosts().begin()->second;
  ASSERT_EQ(rows.size(), 2u);
  for (const int version : versions) {
    SCOPED_TRACE(version);
    ASSERT_EQ(rows.count(version), 1u);
    const auto& set = rows.at(version);
    for (const auto* stat : {&set.tcpConnect, &set.firstHeader, &set.firstData, &set.completion}) {
      EXPECT_EQ(stat->count, 1);
      EXPECT_GT(stat->average, 0);
    }
  }
}

// A request whose record holds the given timings (seconds after its creation; TCP in seconds).
void SetTimings(CHttpRequest& request, double tcp, double header, double data, double completion, int version) {
  // `tcp` is stored as a duration, while the other three become points in time counted from the
  // record's creation time.
  wNet::RequestDiagnosticInfo& record = request.GetDiagnosticRecord();
  const Vek::Time created = record.GetTraceTime(wNet::kTraceCreateTime);
  // Seconds become whole microseconds, so 0.25 is stored as creation plus 250000.
  auto at = [&created](double s) { return created + Vek::TimeDelta::FromMicroseconds(static_cast<int64_t>(s * 1e6)); };
  // With no DNS cost, the expected statistics are simply the numbers passed in.
  wNet::RecordTraceDouble(&record, wNet::kTraceDnsCost, 0.0);
  wNet::RecordTraceDouble(&record, wNet::kTraceTcpCost, tcp);
  wNet::RecordTraceTime(&record, wNet::kTraceFirstHeaderTime, at(header));
  wNet::RecordTraceTime(&record, wNet::kTraceFirstDataTime, at(data));
  wNet::RecordTraceTime(&record, wNet::kTraceCompletionStartTime, at(completion));
  wNet::RecordTraceInt(&record, wNet::kTraceHttpVersion, version);
}

TEST(RttAnalyzer, SubSecondSamplesAverageAndVersionsStaySeparate) {
  URLRequestRTTAnalyzer analyzer;
  auto a = Request("https://127.0.0.1/x");
  // All four timings are equal within a sample, so one loop can check the four statistics against
  // the same numbers.
  SetTimings(*a, 0.25, 0.25, 0.25, 0.25, 2);
  analyzer.AddSample(a.get());
  auto b = Request("https://127.0.0.1/y");
  SetTimings(*b, 0.5, 0.5, 0.5, 0.5, 2);
  analyzer.AddSample(b.get());
  auto c = Request("https://127.0.0.1/z");
  // Different values per timing show that connect (1.5) and completion (3.0) are not mixed up, and
  // version 3 gets its own row.
  SetTimings(*c, 1.5, 2.0, 2.5, 3.0, 3);
  analyzer.AddSample(c.get());
  auto zero = Request("https://127.0.0.1/reused");
  // The zero connect cost drops the whole sample, not just its connect part. If the 0.1 values
  // were taken, the count would be 3 and the minimum 0.1.
  SetTimings(*zero, 0.0, 0.1, 0.1, 0.1, 2);
  analyzer.AddSample(zero.get());

  const auto& entry = analyzer.Hosts().at("127.0.0.1");
  ASSERT_EQ(entry.size(), 2u);
  const auto& v2 = entry.at(2);
  for (const auto* stat : {&v2.tcpConnect, &v2.firstHeader, &v2.firstData, &v2.completion}) {
    EXPECT_EQ(stat->count, 2);
    // 0.25 + 0.5 = 0.75 over two samples gives the average 0.375. Arithmetic in whole seconds
    // would lose both samples. The tolerance matches the microsecond steps of the stored times.
    EXPECT_NEAR(stat->sum, 0.75, 1e-6);
    EXPECT_NEAR(stat->average, 0.375, 1e-6);
    EXPECT_NEAR(stat->minimum, 0.25, 1e-6);
    EXPECT_NEAR(stat->maximum, 0.5, 1e-6);
  }
  const auto& v3 = entry.at(3);
  EXPECT_EQ(v3.tcpConnect.count, 1);
  EXPECT_NEAR(v3.tcpConnect.average, 1.5, 1e-6);
  EXPECT_NEAR(v3.completion.average, 3.0, 1e-6);
}

}  // namespace
