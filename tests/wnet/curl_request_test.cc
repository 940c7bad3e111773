// The curl request end to end against the in-process loopback server: defaults, methods and
// bodies, redirects, the response size limit, the emit time stamp, proxy policy, cancellation and
// what reaches the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"
#include "veklib/vek_time.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Delete;
using QV_webservice::httprequest::RequestVerb_Get;
using QV_webservice::httprequest::RequestVerb_Post;
using QV_webservice::httprequest::RequestVerb_Put;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

constexpr auto kWait = std::chrono::seconds(10);

// Counts repeats of a header, which reading one value by name would not reveal. Names are compared
// without case, as HTTP treats them.
size_t CountHeader(const wnet_test::RecordedRequest& recorded, const std::string& name) {
  size_t count = 0;
  for (const auto& [key, value] : recorded.headers) {
    if (Vek::CStringT<char>(key).CompareNoCase(name.c_str()) == 0) ++count;
  }
  return count;
}

TEST(CurlRequest, DefaultGetReturnsBodyHeadersTracePointsAndCompletionEntry) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/hello", ScriptedResponse::Text(200, "hello world").WithHeader("X-Test", "yes"));
  // The memory log is shared by the process; clearing it first keeps lines of earlier tests out of
  // the searches below.
  ambit::ClearMemoryLog();
  TestRequest t(server.Url("/hello?q=1"));
  t.request.SetAsNeedParseResponseHead();

  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(t.request.GetResponseCode(), 200);
  EXPECT_EQ(t.request.GetCurlErrorCode(), 0);
  EXPECT_EQ(Body(t.request), "hello world");
  EXPECT_EQ(t.request.GetEmitCount(), 1);
  EXPECT_EQ(t.request.GetPrimaryIP(), "127.0.0.1");

  // Header lines as received, readable by name.
  const std::vector<std::string> lines = t.request.GetResponseHeaderLines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the very start, so comparing its result with 0 is a
  // prefix test. The same form is used for the user agent and the dump.
  EXPECT_EQ(lines.front().rfind("HTTP/1.1 200", 0), 0u);
  Vek::CStringT<char> value;
  ASSERT_EQ(t.request.GetResponseHead("x-test", value), 1);
  EXPECT_EQ(value, "yes");

  // What the server saw: the defaults of a new request.
  ASSERT_EQ(server.RequestCount(), 1u);
  const wnet_test::RecordedRequest recorded = server.Requests()[0];
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.target, "/hello?q=1");
  EXPECT_EQ(recorded.version, "HTTP/1.1");
  EXPECT_EQ(recorded.Header("User-Agent").rfind("Mozilla/5.0 (VORLKT.Win", 0), 0u);

  // Trace points of preparation and completion.
  const wNet::RequestDiagnosticInfo& d = t.diagnostic;
  // These points are checked for presence only, as their values depend on timing or on the
  // connection. Those with a predictable value are compared below.
  for (int id : {wNet::kTracePrepareStartTime, wNet::kTracePrepareDoneTime, wNet::kTraceCompletionStartTime,
                 wNet::kTraceTransferDoneTime, wNet::kTraceFirstHeaderTime, wNet::kTraceFirstDataTime,
                 wNet::kTraceCurlTotalTime, wNet::kTraceConnectionReused, wNet::kTraceHttpVersion}) {
    EXPECT_TRUE(d.HasTracePoint(id)) << id;
  }
  EXPECT_EQ(d.GetTraceNumber(wNet::kTraceHttpStatus), 200);
  EXPECT_EQ(d.GetTraceNumber(wNet::kTraceCurlCode), 0);
  EXPECT_EQ(d.GetTraceNumber(wNet::kTraceNameResolveFailed), 0);
  EXPECT_EQ(d.GetTraceNumber(wNet::kTraceResponseHasData), 1);
  // The error text is recorded on failure only, so its absence belongs to a good run;
  // SixthRedirectFails checks the opposite.
  EXPECT_FALSE(d.HasTracePoint(wNet::kTraceCurlErrorText));
  EXPECT_EQ(d.GetConnectedIp(), L"127.0.0.1");
  EXPECT_EQ(d.GetIpVersion(), L"IPv4");

  const std::string dump = d.DumpToString().str();
  EXPECT_EQ(dump.rfind("URL:http://127.0.0.1:", 0), 0u) << dump;
  EXPECT_NE(dump.find(", request id: request-under-test, os errno: 0, cURL error: 0, HTTP method:Get"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(", total time cost in cURL: "), std::string::npos) << dump;
  EXPECT_NE(dump.find(", time cost for PrepareToExecute: "), std::string::npos) << dump;

  // The completion line and the traffic reach the log.
  const std::string log = WholeMemoryLog();
  const std::string completionTail = ",request emit time:1,ignoreProxy:0,local IP:*****,ret:200";
  // The tail is found first, and the nearest URL before it is then looked up backwards. Searching
  // forward for the URL could stop at an earlier log line and join two unrelated entries.
  const size_t tail = log.find(completionTail);
  ASSERT_NE(tail, std::string::npos);
  const size_t head = log.rfind("URL:http://127.0.0.1:", tail);
  ASSERT_NE(head, std::string::npos);
  // Only the text between the two positions is searched, so the request id and the error numbers
  // must stand in the completion line itself.
  EXPECT_NE(log.substr(head, tail - head).find(", request id: request-under-test, os errno: 0, cURL error: 0"),
            std::string::npos);
  EXPECT_NE(log.find("[CURL-LOG] This:"), std::string::npos);

  // Event-log entries: the preparation opened and closed, the completion with its dictionary.
  const auto source = t.request.GetLogWithSource().GetSource();
  // The entries are filtered by this request's own source, so what other requests left in the
  // shared event log does not change the counts.
  const auto preparation = EventsOf(wNet::event_log::kPreparation, source);
  ASSERT_EQ(preparation.size(), 2u);
  EXPECT_EQ(preparation[0].phase, ns_event_log::EventLogPhase_Begin);
  EXPECT_EQ(preparation[1].phase, ns_event_log::EventLogPhase_End);
  // Completion is a single End entry without a Begin, unlike preparation, which writes a pair.
  const auto completion = EventsOf(wNet::event_log::kCompletion, source);
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].phase, ns_event_log::EventLogPhase_End);
  EXPECT_EQ(completion[0].source.sub_source_type, wNet::event_log::kCompletionSubSource);
  EXPECT_EQ(completion[0].source.source_type, 3);
  const auto& params = completion[0].params;
  // The status and the curl error are stored as strings but the sizes as integers, so a reader has
  // to use the matching Find call. "hello world" gives the length 11.
  EXPECT_EQ(params.FindString("http_status"), "200");
  EXPECT_EQ(params.FindString("curl_err"), "0");
  EXPECT_EQ(params.FindInt("response_data_len"), 11);
  EXPECT_GE(params.FindInt("response_headers_count"), 3);
  EXPECT_FALSE(params.Has("curl_err_msg"));
  EXPECT_TRUE(params.Has("prepare_to_execute_cost"));
  EXPECT_TRUE(params.Has("data_transfer_cost"));
}

// One request of MethodsSendTheirBodies: what is sent and what the server must record. An empty
// content_type means that the header is not checked, not that it must be absent.
struct BodyCase {
  const char* name;
  RequestVerb verb;
  const char* method;
  std::string body;
  CQVCUrlRequest::EncodedType type;
  const char* content_type;
};

// The debug callback records the request's address, the first header and first data times and
// the peer once into a record: a request given a new record between two runs fills the new one
// too, and the first run's times stay in the first.
TEST(CurlRequest, ANewDiagnosticsRecordGetsTheOnceRecordedTracePointsAgain) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/again", ScriptedResponse::Text(200, "again"));
  TestRequest t(server.Url("/again"));
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(status, 200);
  // The first run's times are copied here, so that the end of the test can show the second run
  // left the first record alone.
  const Vek::Time firstHeader = t.diagnostic.GetTraceTime(wNet::kTraceFirstHeaderTime);
  const Vek::Time firstData = t.diagnostic.GetTraceTime(wNet::kTraceFirstDataTime);

  wNet::RequestDiagnosticInfo second;
  // From here the request writes into the new record; the first one keeps what it has.
  t.request.SetRequestDiagnosticObj(&second);
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(status, 200);
  for (int id : {wNet::kTraceRequestAddress, wNet::kTraceFirstHeaderTime, wNet::kTraceFirstDataTime}) {
    EXPECT_TRUE(second.HasTracePoint(id)) << id;
  }
  EXPECT_EQ(second.GetTraceText(wNet::kTraceRequestAddress), t.diagnostic.GetTraceText(wNet::kTraceRequestAddress));
  EXPECT_EQ(second.GetConnectedIp(), L"127.0.0.1");
  // Greater or equal, because two quick runs may read the same clock value.
  EXPECT_GE(second.GetTraceTime(wNet::kTraceFirstHeaderTime), firstHeader);
  EXPECT_EQ(t.diagnostic.GetTraceTime(wNet::kTraceFirstHeaderTime), firstHeader);
  EXPECT_EQ(t.diagnostic.GetTraceTime(wNet::kTraceFirstDataTime), firstData);
  // The second record is destroyed before t, as locals go in reverse order of declaration.
  // Pointing the request back at the first record keeps it from holding the address of a dead
  // object.
  t.request.SetRequestDiagnosticObj(&t.diagnostic);
}

TEST(CurlRequest, MethodsSendTheirBodies) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/echo", ScriptedResponse::Text(200, "done"));
  const std::vector<BodyCase> cases = {
      {"post form", RequestVerb_Post, "POST", "a=1&b=two", CQVCUrlRequest::EncodedType_FormUrlEncoded,
       "application/x-www-form-urlencoded;charset=UTF-8"},
      {"put json", RequestVerb_Put, "PUT", "{\"k\":[1,2,3]}", CQVCUrlRequest::EncodedType_Json,
       "application/json;charset=UTF-8"},
      {"post large", RequestVerb_Post, "POST", std::string(200000, 'z'), CQVCUrlRequest::EncodedType_None, ""},
      {"post empty", RequestVerb_Post, "POST", "", CQVCUrlRequest::EncodedType_None, ""},
      {"delete", RequestVerb_Delete, "DELETE", "", CQVCUrlRequest::EncodedType_None, ""},
  };
  // Counts the requests expected so far. It goes up by one per case, so a request sent twice would
  // also fail the test.
  size_t expected = 0;
  for (const BodyCase& c : cases) {
    TestRequest t(server.Url("/echo"), c.verb);
    std::string body = c.body;
    // The cases with an empty body skip AddPostContent altogether, which shows that a POST without
    // content is still sent and finishes.
    if (!body.empty()) {
      ASSERT_EQ(t.request.AddPostContent(body.data(), static_cast<unsigned>(body.size()), 1, c.type,
                                         CQVCUrlRequest::ContentEncoding_None),
                1);
    }
    // The source is overwritten with the same number of other characters. Had the request kept
    // only the pointer, the server would have recorded a body of # signs.
    body.assign(body.size(), '#');  // the request sends its own copy
    int status = 0;
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << c.name << ": " << t.request.GetCurlErrorMessage();
    EXPECT_EQ(status, 200) << c.name;
    EXPECT_EQ(Body(t.request), "done") << c.name;
    ASSERT_EQ(server.RequestCount(), ++expected);
    const wnet_test::RecordedRequest recorded = server.Requests().back();
    EXPECT_EQ(recorded.method, c.method) << c.name;
    EXPECT_EQ(recorded.body, c.body) << c.name;
    // libcurl can add "Expect: 100-continue" to larger uploads by itself and then wait for the
    // server's go-ahead; the 200000-byte case makes sure that this stays off.
    EXPECT_FALSE(recorded.HasHeader("Expect")) << c.name;
    if (*c.content_type != '\0') {
      EXPECT_EQ(recorded.Header("Content-Type"), c.content_type) << c.name;
    }
    // The upload size is compared for the two verbs that carry content here, and is 0 for the
    // empty POST. DELETE is left out.
    if (c.verb == RequestVerb_Post || c.verb == RequestVerb_Put) {
      EXPECT_EQ(t.request.GetUploadedFileSize(), c.body.size()) << c.name;
    }
  }
}

TEST(CurlRequest, GzipBodyIsCompressedWithItsHeader) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/gz", ScriptedResponse::Text(200, "ok"));
  TestRequest t(server.Url("/gz"), RequestVerb_Post);
  // 5000 equal letters compress to a small fraction, so the sent body must be shorter than this
  // one.
  std::string body(5000, 'a');
  ASSERT_EQ(t.request.AddPostContent(body.data(), static_cast<unsigned>(body.size()), 0,
                                     CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_Gzip),
            1);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  const auto recorded = server.Requests().at(0);
  EXPECT_EQ(recorded.Header("Content-Encoding"), "gzip");
  // The size is asserted before the first byte is read. A gzip stream begins with 0x1f, so plain
  // JSON text sent under the gzip header would fail here.
  ASSERT_GE(recorded.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(recorded.body[0]), 0x1f);
  EXPECT_LT(recorded.body.size(), body.size());
}

// /r<n> redirects to /r<n+1> until /r<last>, which answers.
void ScriptRedirectChain(LoopbackHttpServer& server, int redirects) {
  // With redirects at 5, /r0 to /r4 redirect and /r5 answers. With 0 the loop is skipped and /r0
  // answers directly.
  for (int i = 0; i < redirects; ++i) {
    server.SetResponse("/r" + std::to_string(i), ScriptedResponse::Redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.SetResponse("/r" + std::to_string(redirects), ScriptedResponse::Text(200, "arrived"));
}

TEST(CurlRequest, FiveRedirectsAreFollowed) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  ScriptRedirectChain(server, 5);
  TestRequest t(server.Url("/r0"));
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Body(t.request), "arrived");
  // Six requests: the first one and the five that follow redirects.
  EXPECT_EQ(server.RequestCount(), 6u);
}

TEST(CurlRequest, SixthRedirectFails) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  ScriptRedirectChain(server, 6);
  TestRequest t(server.Url("/r0"));
  // An arbitrary start value that no HTTP status can equal, so a write to it during the failed run
  // would show.
  int status = -7;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(status, -7);  // untouched on failure
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_TOO_MANY_REDIRECTS);
  // /r0 to /r5 are requested and each redirects. The answer of /r5 is the sixth redirect and goes
  // over the limit, so /r6 is not asked for, and the count is the same as in the good chain of
  // five.
  EXPECT_EQ(server.RequestCount(), 6u);
  EXPECT_EQ(t.diagnostic.GetTraceNumber(wNet::kTraceCurlCode), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(t.diagnostic.GetTraceText(wNet::kTraceCurlErrorText), curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
  const auto completion = EventsOf(wNet::event_log::kCompletion, t.request.GetLogWithSource().GetSource());
  ASSERT_EQ(completion.size(), 1u);
  // The event log holds the code as decimal text, hence the conversion before the comparison.
  EXPECT_EQ(completion[0].params.FindString("curl_err"), std::to_string(CURLE_TOO_MANY_REDIRECTS));
  EXPECT_TRUE(completion[0].params.Has("curl_err_msg"));
}

TEST(CurlRequest, OversizedBodyFailsWithoutBigResponseFlag) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 0x100000 is 1048576 bytes, so this body of 1052672 bytes is 4096 over that size.
  const std::string big(0x100000 + 4096, 'b');
  server.SetResponse("/big", ScriptedResponse::Bytes(200, big));
  ambit::ClearMemoryLog();
  {
    TestRequest t(server.Url("/big"));
    int status = 0;
    EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
    // libcurl gives this code when the write callback does not accept what it was offered, so the
    // size limit shows up as a write error and not as a code of its own.
    EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_WRITE_ERROR);
    EXPECT_LE(t.request.GetResponseDataLen(), 0x100000u + 8192u);
    EXPECT_NE(WholeMemoryLog().find("CQVResponse::CheckSize, response size is too huge, (uint32_t)destSize = "),
              std::string::npos);
  }
  {
    TestRequest t(server.Url("/big"));
    // The same answer passes whole once the flag is set. It has to be set before the emit, since
    // the size is checked while data arrives.
    t.request.SetBigRspFlag(1);
    int status = 0;
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Body(t.request), big);
  }
}

TEST(CurlRequest, EmitTimestampIsSetOncePerPreparation) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ts", ScriptedResponse::Text(200, "ok"));
  // The offset is static state of Vek::Time and outlives the request, so the test clears it at its
  // end.
  Vek::Time::SetServerTimeOffset(5000);
  TestRequest t(server.Url("/ts"), RequestVerb_Post);
  ContentPolicy_s policy;
  policy.server_timestamp = 1;
  t.request.SetContentPolicy(policy);
  // The same request is emitted three times. A stamp that was merely appended at each preparation
  // would appear twice in the second attempt and three times in the third.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    int status = 0;
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
    const auto recorded = server.Requests().back();
    EXPECT_EQ(CountHeader(recorded, "x-qx-emit-timestamp"), 1u) << attempt;
    EXPECT_FALSE(recorded.Header("x-qx-emit-timestamp").empty());
  }
  size_t cached = 0;
  // Find answers a position, which may be 0, or a negative number when there is no match; so >= 0
  // is the test for a hit.
  for (const auto& line : t.request.GetCachedHeaders()) cached += line.Find(L"x-qx-emit-timestamp") >= 0 ? 1 : 0;
  EXPECT_EQ(cached, 1u);
  EXPECT_EQ(t.request.GetEmitCount(), 3);
  Vek::Time::ClearServerTimeOffset();
}

TEST(CurlRequest, NoTimestampWithoutServerClock) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ts", ScriptedResponse::Text(200, "ok"));
  // Cleared here as well, so that the test does not depend on what ran before it. The policy asks
  // for the stamp, but without a server offset the header is left out.
  Vek::Time::ClearServerTimeOffset();
  TestRequest t(server.Url("/ts"));
  ContentPolicy_s policy;
  policy.server_timestamp = 1;
  t.request.SetContentPolicy(policy);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  EXPECT_FALSE(server.Requests().back().HasHeader("x-qx-emit-timestamp"));
}

TEST(CurlRequest, HeadersWithLineBreaksAreRefused) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/h", ScriptedResponse::Text(200, "ok"));
  TestRequest t(server.Url("/h"));
  // A CR LF inside a header would end its line on the wire and start a second header, so the whole
  // text is refused with 0 and neither part is sent.
  EXPECT_EQ(t.request.AddHeader(L"X-A: 1\r\nX-Injected: 2", L"X-A", L"1"), 0);
  EXPECT_EQ(t.request.AddHeader(L"QX-CID: c1", L"QX-CID", L"c1"), 1);
  // Adding the same name again also answers 1 although the first value stays, so the result does
  // not tell a caller which value will be sent: here c1 goes out.
  EXPECT_EQ(t.request.AddHeader(L"QX-CID: c2", L"QX-CID", L"c2"), 1);  // kept once
  // A semicolon separates cookies, so this value would be read as a second cookie b=2. It is
  // refused, and only sid reaches the server.
  EXPECT_EQ(t.request.AddCookie(L"a", Vek::CSensitiveStringT<char>("1;b=2")), 0);
  EXPECT_EQ(t.request.AddCookie(L"sid", Vek::CSensitiveStringT<char>("v1")), 1);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  const auto recorded = server.Requests().back();
  EXPECT_FALSE(recorded.HasHeader("X-Injected"));
  EXPECT_EQ(CountHeader(recorded, "QX-CID"), 1u);
  EXPECT_EQ(recorded.Header("QX-CID"), "c1");
  EXPECT_EQ(recorded.Header("Cookie"), "sid=v1;");
}

TEST(CurlRequest, ProxyRequiredWithoutProxyIsAPolicyViolation) {
  TestRequest t(ClosedPortUrl("/never"));
  t.request.UpdateProxyPolicy(QV_webservice::httprequest::ProxyPolicy_ProxyRequired);
  // Preparation is called directly to see the exact reason. SyncEmitRequest below reports the same
  // situation just as 0.
  EXPECT_EQ(t.request.PrepareToExecute(nullptr), QV_webservice::PrepareEmitResult_ProxyPolicyViolation);
  // The point for finished preparation stays unset, because preparation stopped at the policy
  // check.
  EXPECT_FALSE(t.diagnostic.HasTracePoint(wNet::kTracePrepareDoneTime));
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
}

TEST(CurlRequest, CallerProxyListIsUsed) {
  // The loopback server answers as the proxy: libcurl sends it the absolute URL.
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.SetDefaultResponse(ScriptedResponse::Text(200, "via proxy"));
  // The .invalid domain is reserved and does not resolve, so the answer can only have come through
  // the proxy.
  TestRequest t("http://origin.invalid/resource");
  Vek::ProxyHost_s entry;
  entry.type = ProxyType_Http;
  entry.host = "127.0.0.1";
  entry.port = static_cast<uint32_t>(proxy.port());
  ambit::ClearMemoryLog();
  // The log is read before the request is emitted: SetProxyList applies the proxy at once and does
  // not wait for the run.
  ASSERT_TRUE(t.request.SetProxyList({entry}, ProxyResult_Listed, 0));
  // The applied proxy is logged with the one fixed prefix, whoever applied it.
  const std::string log = WholeMemoryLog();
  EXPECT_NE(log.find("[CQVCUrlRequest::AddProxyInfo] Set CURLOPT_PROXY"), std::string::npos) << log;
  EXPECT_EQ(log.find("[CQVCUrlRequest::SetProxyList]"), std::string::npos) << log;
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(Body(t.request), "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // The Host header names the origin, although the connection goes to the proxy on the loopback
  // address.
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "origin.invalid");
  EXPECT_EQ(t.diagnostic.GetTraceNumber(wNet::kTraceProxyUsed), 1);
  EXPECT_EQ(t.diagnostic.GetTraceText(wNet::kTraceProxyType), "HTTP");
}

TEST(CurlRequest, DirectPolicyIgnoresTheProxyList) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/d", ScriptedResponse::Text(200, "direct"));
  TestRequest t(server.Url("/d"));
  Vek::ProxyHost_s entry;
  entry.type = ProxyType_Http;
  entry.host = "127.0.0.1";
  // Nothing listens on this port, so a request that still used the list would fail to connect
  // instead of reading "direct".
  entry.port = static_cast<uint32_t>(ClosedPort());
  ASSERT_TRUE(t.request.SetProxyList({entry}, ProxyResult_Listed, 0));
  // The policy is set after the list and still wins over it, so the entry already applied must not
  // take effect.
  t.request.UpdateProxyPolicy(QV_webservice::httprequest::ProxyPolicy_Direct);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(Body(t.request), "direct");
}

TEST(CurlRequest, CancelledRequestStopsItsTransfer) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The answer is slowed down so that the transfer is still running when the cancellation comes.
  server.SetResponse("/slow", ScriptedResponse::Text(200, std::string(2000, 's')).Slow(100, std::chrono::milliseconds(200)));
  TestRequest t(server.Url("/slow"));
  int result = -1;
  // The emit blocks its caller, so it runs on a second thread while this one cancels. The result
  // is written there and read only after join(), which puts the two in order.
  std::thread runner([&]() {
    int status = 0;
    result = t.request.SyncEmitRequest(status);
  });
  // Once the server has recorded the request, the transfer has begun. Cancelling earlier could hit
  // a request that had not started and would test something else.
  ASSERT_TRUE(server.WaitForRequests(1, kWait));
  t.request.CancelRequest(FS_CancelReason_Default);
  runner.join();
  EXPECT_EQ(result, 0);
  // libcurl answers this code when one of its callbacks asks it to stop, so the running transfer
  // noticed the cancellation by itself.
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(t.request.GetCancelReason(), FS_CancelReason_Default);
}

TEST(CurlRequest, CanOverTimeFollowsItsFlags) {
  TestRequest t(ClosedPortUrl("/x"));
  // One flag changes per step: not emitted gives false, emitted gives true, a delay takes it back,
  // and its end would restore it. The no_overtime policy then outweighs the emitted flag.
  EXPECT_FALSE(t.request.CanOverTime());
  t.request.SetIsEmitted(1);
  EXPECT_TRUE(t.request.CanOverTime());
  t.request.SetIsInDelay(1);
  EXPECT_FALSE(t.request.CanOverTime());
  t.request.SetIsInDelay(0);
  ConnectionPolicy_s policy;
  policy.no_overtime = 1;
  t.request.SetConnectionPolicy(policy);
  EXPECT_FALSE(t.request.CanOverTime());
}

TEST(CurlRequest, ConnectionRefusedIsRecorded) {
  TestRequest t(ClosedPortUrl("/refused"));
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  // Two layers are checked: libcurl's general "could not connect" and the operating system's
  // reason behind it, which also has to reach the diagnostics.
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(t.request.GetSystemErrorCode(), ECONNREFUSED);
  EXPECT_EQ(t.diagnostic.GetTraceNumber(wNet::kTraceOsErrno), ECONNREFUSED);
}

// Secrets of the request and of the answer never reach the log.
TEST(CurlRequest, TrafficInTheLogIsMasked) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The secrets have distinct texts and sit in different places: path, query, headers, cookie,
  // both bodies and Set-Cookie. A failure then names the place that was not masked.
  server.SetResponse("/users/alice@example.com/secret",
                     ScriptedResponse::Text(200, "{\"Password\":\"answ3rPw\",\"UserID\":\"u-991\"}", "application/json")
                         .WithHeader("Set-Cookie", "cred=credC00kie; Path=/")
                         .WithHeader("Set-Cookie", "session=sessC00kie; HttpOnly"));
  ambit::ClearMemoryLog();
  TestRequest t(server.Url("/users/alice@example.com/secret?access_token=qTok3n&x=1"), RequestVerb_Put);
  t.request.SetAsNeedParseResponseHead();
  ASSERT_EQ(t.request.AddHeader(L"Authorization: Basic dXPvrjmhM5NsYBI=", L"Authorization", L"Basic dXPvrjmhM5NsYBI="), 1);
  ASSERT_EQ(t.request.AddHeader(L"X-Auth-Wak: wakH34der", L"X-Auth-Wak", L"wakH34der"), 1);
  ASSERT_EQ(t.request.AddCookie(L"QX-SESS-KEY", Vek::CSensitiveStringT<char>("sessK3y")), 1);
  std::string body = "{\"user\":\"bob\",\"password\":\"b0dyPw\"}";
  ASSERT_EQ(t.request.AddPostContent(body.data(), static_cast<unsigned>(body.size()), 1,
                                     CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
            1);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  ASSERT_EQ(status, 200);
  const std::string log = WholeMemoryLog();
  // Makes sure that traffic was logged at all. On an empty log the searches below would find
  // nothing and pass.
  ASSERT_NE(log.find("[CURL-LOG]"), std::string::npos);
  for (const char* secret : {"dXPvrjmhM5NsYBI=", "wakH34der", "sessK3y", "qTok3n", "b0dyPw", "answ3rPw",
                             "credC00kie", "sessC00kie", "alice", "u-991"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // The structured entries are a second way out for the URL, so the query token and the user name
  // in the path are looked for there too. The snapshot is not filtered by source.
  for (const auto& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    const std::string params = entry.params.ToJsonString();
    EXPECT_EQ(params.find("qTok3n"), std::string::npos) << params;
    EXPECT_EQ(params.find("alice"), std::string::npos) << params;
  }
}

TEST(CurlRequest, RequestWithoutDiagnosticsStillCompletes) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/n", ScriptedResponse::Text(200, "plain"));
  // Built directly and not through TestRequest, and no diagnostics record is attached, so the run
  // must manage without one.
  CQVCUrlRequest request(0, 0, L"", 0, 0, 0);
  request.SetUrl(server.Url("/n"));
  request.SetVerb(RequestVerb_Get, L"no-diagnostics");
  int status = 0;
  ASSERT_EQ(request.SyncEmitRequest(status), 1);
  EXPECT_EQ(Body(request), "plain");
  EXPECT_EQ(request.CheckCAPath(L"/etc/ssl"), "");
}

TEST(CurlRequest, ExpectedHttpVersionRefusedByLibcurlIsNotStored) {
  CQVCUrlRequest request(0, 0, L"", 0, 0, 0);
  EXPECT_EQ(request.GetExpectedHTTPVersion(), CURL_HTTP_VERSION_1_1);
  // 250 is not a version that libcurl accepts, so the previous value stays. The valid version set
  // next shows that the setter does store what libcurl takes.
  request.SetExpectedHTTPVersion(250);
  EXPECT_EQ(request.GetExpectedHTTPVersion(), CURL_HTTP_VERSION_1_1);
  request.SetExpectedHTTPVersion(CURL_HTTP_VERSION_1_0);
  EXPECT_EQ(request.GetExpectedHTTPVersion(), CURL_HTTP_VERSION_1_0);
}

}  // namespace
}  // namespace wnet_request_test

namespace wnet_request_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Cookies the caller set belong to the request's own origin: a redirect hop to another origin goes
// out without them, a hop that stays keeps them.
TEST(CurlRequest, CookiesStayWithTheirOriginAcrossRedirects) {
  // Both servers listen on the loopback address and differ only in their port, which is enough to
  // make them different origins.
  LoopbackHttpServer origin;
  LoopbackHttpServer other;
  ASSERT_TRUE(origin.ok());
  ASSERT_TRUE(other.ok());
  other.SetResponse("/landing", ScriptedResponse::Text(200, "elsewhere"));
  origin.SetResponse("/away", ScriptedResponse::Redirect(302, other.Url("/landing")));
  origin.SetResponse("/stay", ScriptedResponse::Redirect(302, origin.Url("/home")));
  origin.SetResponse("/home", ScriptedResponse::Text(200, "home"));

  TestRequest away(origin.Url("/away"));
  ASSERT_EQ(away.request.AddCookie(L"QX-SESS-KEY", Vek::CSensitiveStringT<char>("secret-session")), 1);
  int status = 0;
  ASSERT_EQ(away.request.SyncEmitRequest(status), 1) << away.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 200);
  ASSERT_EQ(origin.RequestCount(), 1u);
  // The first hop must carry the cookie; otherwise its absence at the other server would prove
  // nothing.
  EXPECT_NE(origin.Requests()[0].Header("Cookie").find("secret-session"), std::string::npos);
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Cookie"), "");

  TestRequest stay(origin.Url("/stay"));
  ASSERT_EQ(stay.request.AddCookie(L"QX-SESS-KEY", Vek::CSensitiveStringT<char>("secret-session")), 1);
  ASSERT_EQ(stay.request.SyncEmitRequest(status), 1) << stay.request.GetCurlErrorMessage();
  // The origin has by now seen /away, /stay and /home, so index 2 is the hop after the redirect,
  // the one that must still carry the cookie.
  ASSERT_EQ(origin.RequestCount(), 3u);
  EXPECT_NE(origin.Requests()[2].Header("Cookie").find("secret-session"), std::string::npos);
}

}  // namespace
}  // namespace wnet_request_test
