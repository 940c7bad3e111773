// The request object's interface driven through IHttpRequest: each group of setters is checked by
// what reaches the loopback server, the getters by what a real exchange leaves behind, and the
// operations the object answers itself by a table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loopback_http_server.h"
#include "test_pki_fixture.h"
#include "wNet/client/cert_item_info.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::CQVCUrlRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// The verb travels as a number: the cases below see 1 arrive as POST and 4 as DELETE. The object
// comes back as the interface, so a test that needs the concrete class has to cast.
std::unique_ptr<IHttpRequest> MakeRequest(const std::string& url, int method, int type = 7) {
  HttpRequestCreateParam_s param(type, url);
  param.method = method;
  return std::make_unique<CHttpRequest>(param);
}

// One exchange of `request` with the server; the request as the server saw it.
RecordedRequest Exchange(LoopbackHttpServer& server, IHttpRequest& request) {
  // One server may already have served earlier cases, so the count is taken before sending. The
  // new request is then number before + 1 and the last in the list.
  const size_t before = server.RequestCount();
  EXPECT_EQ(request.SyncEmitRequest(), 1);
  // The bounded wait lets a request that never arrives show up as a failed expectation instead of
  // stalling the run.
  EXPECT_TRUE(server.WaitForRequests(before + 1, std::chrono::seconds(10)));
  const auto requests = server.Requests();
  EXPECT_EQ(requests.size(), before + 1);
  // The expectations above do not stop the function, so an empty list can get this far. The caller
  // then checks a default record, and back() is not called on an empty vector.
  return requests.empty() ? RecordedRequest() : requests.back();
}

// Each case builds its own request against the one shared server, runs fill before anything is
// sent and hands check what the server recorded. A fresh request per case keeps headers, cookies
// and form values from leaking into the next.
TEST(HttpRequestInterface, SettersReachTheWire) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  struct Case {
    const char* name;
    int verb;
    std::function<void(IHttpRequest&)> fill;
    std::function<void(const RecordedRequest&)> check;
  };
  // Two lambdas hold this string by reference, so it has to outlive the table, and is declared
  // before it.
  const std::string json = R"({"a":1})";
  const std::vector<Case> cases = {
      {"named, raw and updated headers", 0,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddHeader(L"X-Named: one", L"X-Named", L"one"), 1);
         // With an empty name the whole line is the header. HeaderFind still finds it as X-Raw
         // below, so the lookup also covers headers given without a separate name.
         EXPECT_EQ(r.AddHeader(L"X-Raw: raw", L"", L""), 1);
         // The update replaces the value instead of adding a second line: the server should see
         // "two" and no trace of "one".
         EXPECT_EQ(r.UpdateHeader(L"X-Named: two", L"X-Named", L"two", 1), 1);
         EXPECT_EQ(r.UpdateHeader(L"X-Absent: 1", L"X-Absent", L"1", 1), 0);  // only when present
         EXPECT_EQ(r.HeaderFind("X-Raw"), 1);
         EXPECT_EQ(r.HeaderFind("X-Nowhere"), 0);
       },
       [](const RecordedRequest& q) {
         EXPECT_EQ(q.Header("X-Named"), "two");
         EXPECT_EQ(q.Header("X-Raw"), "raw");
         EXPECT_FALSE(q.HasHeader("X-Absent"));
         // The fill step sets neither QX-PROP nor QX-CAP, so both must come from the request
         // itself.
         EXPECT_EQ(q.Header("QX-PROP"), "Win.Quenlo");
         EXPECT_TRUE(q.HasHeader("QX-CAP"));
       }},
      {"identity and credentials", 0,
       [](IHttpRequest& r) {
         r.SetUserAgent(L"Interface/1.0");
         // The token is passed bare. The request adds the scheme, so tok123 goes out as "Bearer
         // tok123".
         EXPECT_EQ(r.SetAccessToken(Vek::CSensitiveStringT<wchar_t>(L"tok123")), 1);
       },
       [](const RecordedRequest& q) {
         EXPECT_EQ(q.Header("User-Agent"), "Interface/1.0");
         EXPECT_EQ(q.Header("Authorization"), "Bearer tok123");
       }},
      {"basic authentication", 0,
       [](IHttpRequest& r) {
         r.SetHttpAuthType(CURLAUTH_BASIC);
         // The expected header is the base64 of "user:pa:ss". The colon inside the password is
         // harmless, because basic authentication splits user from password at the first colon.
         EXPECT_EQ(r.SetUsernamePassword(L"user", Vek::CSensitiveStringT<wchar_t>(L"pa:ss")), 1);
       },
       [](const RecordedRequest& q) { EXPECT_EQ(q.Header("Authorization"), "Basic dXNlcjpwYTpzcw=="); }},
      {"cookies", 0,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddCookie(L"a", Vek::CSensitiveStringT<char>("1")), 1);
         EXPECT_EQ(r.AddCookie(L"gone", Vek::CSensitiveStringT<char>("2")), 1);
         EXPECT_EQ(r.AddCookie(L"", Vek::CSensitiveStringT<char>("3")), 1);  // ignored
         EXPECT_EQ(r.RemoveCookie(L"gone"), 1);
         // An empty name counts as a failed removal and gives 0, whereas the add above reports 1
         // for an empty name although nothing is sent for it.
         EXPECT_EQ(r.RemoveCookie(L""), 0);
         // The cookie was added as "a" and is found as "A", so the lookup ignores case. The name
         // goes out as it was written.
         EXPECT_EQ(r.CookieFind("A"), 1);
         EXPECT_EQ(r.CookieFind("gone"), 0);
       },
       [](const RecordedRequest& q) { EXPECT_EQ(q.Header("Cookie"), "a=1;"); }},
      {"form values", 1,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddPostKeyValue(L"k", L"v"), 1);
         // Unlike a cookie, a form value with an empty key is refused with 0.
         EXPECT_EQ(r.AddPostKeyValue(L"", L"v"), 0);
         EXPECT_EQ(r.AddPostKeyValueSensitive(L"s", Vek::CSensitiveStringT<char>("secret")), 1);
         EXPECT_EQ(r.FormKeyFind("K"), 1);
         // The record forgets the value; the libcurl request keeps its copy and sends it.
         EXPECT_EQ(r.RemovePostKeyValue(L"s"), 1);
         // The first removal took the key out of the record, so a second one finds nothing and
         // gives 0.
         EXPECT_EQ(r.RemovePostKeyValue(L"s"), 0);
       },
       [](const RecordedRequest& q) {
         EXPECT_EQ(q.method, "POST");
         // In a multipart body a blank line parts the headers of a field from its value. Matching
         // across it ties "v" to the field "k", where a search for the letter alone could hit
         // anything.
         EXPECT_NE(q.body.find("name=\"k\"\r\n\r\nv\r\n"), std::string::npos) << q.body;
         EXPECT_NE(q.body.find("name=\"s\"\r\n\r\nsecret\r\n"), std::string::npos) << q.body;
       }},
      {"raw body and content policy", 1,
       [&json](IHttpRequest& r) {
         // The length is passed explicitly, here 7 bytes for {"a":1}, so the body does not rest on
         // a terminating zero.
         EXPECT_EQ(r.AddPostContent(json.data(), static_cast<unsigned>(json.size()), 1,
                                    CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
                   1);
         ContentPolicy_s policy;
         // This flag concerns what the request accepts, not what it sends: the check expects
         // Accept-Encoding to be gzip while the body still arrives as plain JSON.
         policy.gzip = 1;
         r.SetContentPolicy(policy);
         EXPECT_EQ(r.GetContentPolicy().gzip, 1);
         void* data = nullptr;
         unsigned length = 0;
         // The stored body comes back as a pointer and a length, and the string is built from
         // both.
         EXPECT_EQ(r.GetPostData(data, length), 1);
         EXPECT_EQ(std::string(static_cast<const char*>(data), length), R"({"a":1})");
       },
       [&json](const RecordedRequest& q) {
         EXPECT_EQ(q.body, json);
         EXPECT_EQ(q.Header("Content-Type"), "application/json;charset=UTF-8");
         EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
       }},
      {"verb and URL set after construction", 4,
       [&server](IHttpRequest& r) {
         // The request was constructed for /wire. The server must see the new path and query,
         // which shows that a later SetUrl replaces the constructor's URL before the send.
         r.SetUrl(server.Url("/moved/here?x=1"));
         EXPECT_EQ(r.GetUrl().str(), server.Url("/moved/here?x=1"));
         EXPECT_EQ(r.GetVerb(), 4);
       },
       [](const RecordedRequest& q) {
         EXPECT_EQ(q.method, "DELETE");
         EXPECT_EQ(q.target, "/moved/here?x=1");
       }},
      {"multipart form built field by field", 1,
       [](IHttpRequest& r) {
         // The form is begun before its first field is added. The request then supplies the
         // multipart content type without being told.
         r.BeginMultipartForm();
         r.AddMultipartTextField("field", "value");
       },
       [](const RecordedRequest& q) {
         // A search is used instead of equality because the header also carries a boundary that
         // differs from request to request.
         EXPECT_NE(q.Header("Content-Type").find("multipart/form-data"), std::string::npos);
         EXPECT_NE(q.body.find("name=\"field\""), std::string::npos) << q.body;
         EXPECT_NE(q.body.find("value"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest(server.Url("/wire"), c.verb);
    c.fill(*request);
    c.check(Exchange(server, *request));
  }
}

// One scripted answer feeds all the readers. Its status is 201, not the usual 200, so a reader
// that merely assumed success would be noticed.
TEST(HttpRequestInterface, GettersReadTheExchange) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/answer", ScriptedResponse::Text(201, "answer body")
                                    .WithHeader("X-Twice", "first")
                                    .WithHeader("X-Twice", "second")
                                    .WithHeader("X-Once", "only"));
  auto request = MakeRequest(server.Url("/answer"), 0);
  // Parsing of the response head is asked for before the exchange, since the header readers below
  // work on what was kept while the answer came in.
  request->SetAsNeedParseResponseHead();
  // Before any answer the status is -1, which keeps "no response yet" apart from every real HTTP
  // status.
  EXPECT_EQ(request->GetHttpStatus(), -1);
  Exchange(server, *request);

  EXPECT_EQ(request->GetHttpStatus(), 201);
  EXPECT_EQ(request->GetResponseCode(), 201);
  EXPECT_EQ(std::string(request->GetResponseData(), request->GetResponseDataLen()), "answer body");
  Vek::CStringT<char> one;
  // Header names are matched without regard to case: "x-once" finds the header sent as "X-Once".
  EXPECT_EQ(request->GetResponseHead("x-once", one), 1);
  EXPECT_EQ(one.str(), "only");
  std::vector<Vek::CStringT<char>> twice;
  EXPECT_EQ(request->GetResponseHead("X-Twice", twice), 1);
  // This has to be an ASSERT, because the next line indexes the second element.
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].str(), "second");
  std::multimap<std::string, std::string> all;
  request->GetAllResponseHead(all);
  // The script accounts for three entries, X-Twice two times and X-Once. The bound is a minimum so
  // that headers added by the server itself do not matter.
  EXPECT_GE(all.size(), 3u);
  std::map<std::string, std::string> unique;
  request->GetAllResponseHead(unique);
  // A map holds one entry per name, so the two X-Twice lines collapse into one and the result must
  // be smaller than the multimap.
  EXPECT_LT(unique.size(), all.size());
  EXPECT_FALSE(request->GetAllResponseHead().IsEmpty());

  Vek::CStringT<char> ip;
  request->GetPrimaryIP(ip);
  EXPECT_EQ(ip.str(), "127.0.0.1");
  EXPECT_EQ(request->UseIPv6(), 0);
  EXPECT_EQ(request->GetCurlErrorCode(), 0);
  EXPECT_EQ(request->GetUsedHttpVersion(), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(request->GetMonitorInfoW().valid, 1);
  EXPECT_EQ(request->GetCancelReason(), FS_CancelReason_None);
  // The code is 100,000,000 plus the curl error times 1000 plus the HTTP status. With curl error 0
  // and status 201 that makes 100,000,201.
  EXPECT_EQ(request->GetMakerErrorCode(), 100'000'201u);
  // The file-transfer part is the diagnostics record's own, shared.
  const auto transfer = request->GetFileTransferDiagnostics();
  ASSERT_NE(transfer, nullptr);
  // The pointers themselves are compared: equal contents in two separate objects would not pass.
  EXPECT_EQ(transfer, request->GetDiagnosticRecord().GetFileTransferDiagnosticInfo());
}

// The server's own count tells whether the second hop happened. Following gives two requests and a
// final 200; not following gives one request, and the 302 is handed to the caller.
TEST(HttpRequestInterface, RedirectsFollowOnlyWhenAsked) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/from", ScriptedResponse::Redirect(302, "/to"));
  server.SetResponse("/to", ScriptedResponse::Text(200, "arrived"));
  for (int follow : {1, 0}) {
    SCOPED_TRACE(follow);
    auto request = MakeRequest(server.Url("/from"), 0);
    EXPECT_EQ(request->SetFollowLocation(follow), 1);
    // Both rounds use the same server, so the expected count is relative: the first round ends at
    // 2 and the second at 3.
    const size_t before = server.RequestCount();
    ASSERT_EQ(request->SyncEmitRequest(), 1);
    EXPECT_EQ(server.RequestCount(), before + (follow != 0 ? 2u : 1u));
    EXPECT_EQ(request->GetHttpStatus(), follow != 0 ? 200 : 302);
  }
}

// Nothing is emitted in this test, so the address is never contacted. The steps share one object
// and some leave lasting marks, which is why cancellation comes near the end.
TEST(HttpRequestInterface, OperationsTheObjectAnswersItself) {
  auto request = MakeRequest("http://127.0.0.1:1/own", 0);
  IHttpRequest& r = *request;
  // Calls made through self use the concrete class. The cast is valid because MakeRequest builds a
  // CHttpRequest.
  auto& self = static_cast<CHttpRequest&>(r);
  EXPECT_EQ(r.SetMandatoryAddPostKeyValue(1), 1);
  r.Reserved(1, 2);
  EXPECT_EQ(r.GetDiagnosticInfo(), nullptr);
  EXPECT_EQ(r.GetDiagnosticInfo(3), nullptr);

  EXPECT_EQ(r.IsFIPSRequired(), 0);
  r.SetFIPSRequired(1);
  EXPECT_EQ(r.IsFIPSRequired(), 1);
  r.SetExtraValue(42);
  EXPECT_EQ(r.GetExtraValue(), 42);
  r.SetOwnerContext(50029);
  EXPECT_EQ(r.GetOwnerContext(), 50029);
  int observer = 0;
  // The observer is kept as a plain address and handed back, so the address of a local int is
  // enough for the comparison.
  r.SetWebSocketObserver(&observer);
  EXPECT_EQ(r.GetWebSocketObserver(), &observer);
  r.SetExtraText("extra");
  EXPECT_EQ(r.GetExtraText().str(), "extra");
  r.SetSessionKey("session");
  EXPECT_EQ(r.GetSessionKey().str(), "session");
  r.SetCallerText2(L"two");
  EXPECT_EQ(r.GetCallerText2(), L"two");
  EXPECT_EQ(r.IsCommuterCancelMarked(), 0);
  r.MarkCommuterCancel();
  EXPECT_EQ(r.IsCommuterCancelMarked(), 1);

  // The object already has an id after construction. Overriding it must also reach the inner curl
  // request, or the two would go by different ids.
  const Vek::CStringT<wchar_t> guidId = r.GetRequestID();
  EXPECT_FALSE(guidId.IsEmpty());
  r.SetRequestID(L"override-id");
  EXPECT_EQ(r.GetRequestID(), L"override-id");
  EXPECT_EQ(r.CurlRequest().GetRequestID(), L"override-id");

  r.SetDelay(250);
  EXPECT_EQ(r.IsDelayed(), 1);
  EXPECT_EQ(r.GetDelay(), 250);
  r.EndDelay();
  EXPECT_EQ(r.IsDelayed(), 0);

  EXPECT_EQ(r.GetTransferTimeoutSeconds(), 30u);
  // Zero is refused and reported with 0. A value of 12 is accepted and read back in place of the
  // default 30.
  EXPECT_EQ(r.SetTransferTimeoutSeconds(0), 0);
  EXPECT_EQ(r.SetTransferTimeoutSeconds(12), 1);
  EXPECT_EQ(r.GetTransferTimeoutSeconds(), 12u);

  EXPECT_EQ(r.NeedReportTLSVerifyFailure(), 1);
  // Marking the request as a certificate test switches off the reporting of TLS verification
  // failures and sets the mark on the inner curl request too.
  self.MarkAsCertTestingRequest();
  EXPECT_EQ(r.NeedReportTLSVerifyFailure(), 0);
  EXPECT_EQ(r.CurlRequest().IsCertTestingRequest(), 1);

  ConnectionPolicy_s policy;
  policy.flag_word = 1;
  r.SetConnectionPolicy(policy);
  EXPECT_EQ(r.IsConnectionPolicyFlagged(), 1);
  // Setting a policy replaces the earlier one as a whole, so a default policy clears the flag that
  // flag_word 1 had raised.
  r.SetConnectionPolicy(ConnectionPolicy_s());
  EXPECT_EQ(r.IsConnectionPolicyFlagged(), 0);

  Vek::CStringT<char> idText;
  r.GetObjectIdText(idText);
  // The id text is the address of the inner curl request in decimal digits, not the address of the
  // outer object.
  EXPECT_EQ(idText.str(), std::to_string(reinterpret_cast<uintptr_t>(&r.CurlRequest())));
  Vek::CStringT<char> mime;
  r.GetMimeTypeFromExt(".json", mime);
  EXPECT_EQ(mime.str(), "application/json");

  EXPECT_EQ(r.GetPriority(), 1);
  r.SetPriority(2);
  EXPECT_EQ(r.GetPriority(), 2);
  r.SetMaxSpeed(4096);
  EXPECT_EQ(r.GetSessionMaxSpeed(), 4096);
  r.SetIPTypePreference(CURL_IPRESOLVE_V4);
  EXPECT_EQ(r.GetIPTypePreference(), CURL_IPRESOLVE_V4);
  r.SetExpectedHTTPVersion(CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.GetExpectedHTTPVersion(), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(r.GetEasyHandle(), r.CurlRequest().GetEasyHandle());
  EXPECT_NE(r.GetEasyHandle(), nullptr);
  EXPECT_EQ(r.CurlConnectOnlySock(), CURL_SOCKET_BAD);  // not a WebSocket request
  EXPECT_EQ(r.GetTLSVersion(), wNet::TLSVersion_Other);
  EXPECT_EQ(r.IsRequestCanceling(), 0);
  // Cancelling has two stages. RequestCanceling raises the canceling mark but leaves the request
  // unorphaned; CancelRequest then orphans it, and the lifecycle state reads 12 afterwards.
  r.RequestCanceling(FS_CancelReason_Default);
  EXPECT_EQ(r.IsRequestCanceling(), 1);
  EXPECT_EQ(r.AmIOrphaned(), 0);
  r.CancelRequest(static_cast<FS_CancelReason>(6));
  EXPECT_EQ(r.AmIOrphaned(), 1);
  EXPECT_EQ(r.GetDiagnosticRecord().GetLifecycleState(), 12);
  EXPECT_EQ(r.GetMasterSlaveInfo(), nullptr);  // outside a group

  EXPECT_EQ(self.HasNotificationCallback(), 0);
  self.SetNotificationCallback([](int) {});
  EXPECT_EQ(self.HasNotificationCallback(), 1);
}

// The values differ from what an untouched request would hold where that is known, such as
// priority 2 against the default 1, so a setting the clone failed to repeat would show.
TEST(HttpRequestInterface, ReplayedSettersTheCloneRepeats) {
  HttpRequestCreateParam_s param(7, "http://127.0.0.1:1/replay");
  param.method = 1;
  param.extra_option = 2;  // the priority level
  auto request = std::make_unique<CHttpRequest>(param);
  EXPECT_EQ(request->GetPriority(), 2);
  auto& self = static_cast<CHttpRequest&>(*request);
  commuter::commuter_mlpupld_attr_t attr;
  attr.validate = 777;
  self.setCommuterMlpupldattr(attr);
  request->SetOwnerContext(50007);
  request->SetNeedAddVorlHead(1);
  request->SetExcludeFromTelemetry(1);
  request->SetCallerValue(9);
  // Clone returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<IHttpRequest> copy(request->Clone());
  EXPECT_EQ(copy->GetPriority(), 2);
  EXPECT_EQ(copy->GetVerb(), 1);
  EXPECT_EQ(copy->GetOwnerContext(), 50007);
  EXPECT_EQ(copy->GetNeedAddVorlHead(), 1);
  EXPECT_EQ(copy->IsExcludedFromTelemetry(), 1);
  // These two values are read from the clone's replay record. As the clone has them there itself,
  // a further clone can repeat them as well.
  EXPECT_EQ(static_cast<CHttpRequest&>(*copy).GetReplayRecord().mlpupld_attr.validate, 777);
  EXPECT_EQ(static_cast<CHttpRequest&>(*copy).GetReplayRecord().caller_value, 9);
}

// The record belongs to the process, not to a request, so the order counts: the check for absence
// has to come before the first request of kind 1.
TEST(HttpRequestInterface, CertificateRecordKindMakesTheProcessRecord) {
  // Other kinds leave the record alone; this binary makes no request of kind 1 before this line.
  { CHttpRequest other(HttpRequestCreateParam_s(7, "http://127.0.0.1:1/")); }
  EXPECT_FALSE(wNet::HasCertItemInfoRecord());
  { CHttpRequest certKind(HttpRequestCreateParam_s(1, "http://127.0.0.1:1/")); }
  // The request of kind 1 has already gone out of scope here, so the record outlives the request
  // that caused it.
  EXPECT_TRUE(wNet::HasCertItemInfoRecord());
  wNet::CertItemInfo& record = wNet::EnsureCertItemInfoRecord();
  EXPECT_EQ(&record, &wNet::EnsureCertItemInfoRecord());
  // Making the record does not fill it: it exists but is not yet valid.
  EXPECT_FALSE(record.IsValid());
}

TEST(HttpRequestInterface, CustomResolveTexts) {
  struct Case {
    const char* host;
    uint16_t port;
    std::vector<std::string> addresses;
    uint8_t permanent;
    bool accepted;
    const char* text;
  };
  const Case cases[] = {
      {"h", 443, {"", "127.0.0.1"}, 0, true, "+h:443:127.0.0.1"},
      {"h", 443, {"127.0.0.1", "::1"}, 1, true, "h:443:127.0.0.1,::1"},
      {"h", 443, {""}, 0, false, ""},
      {"h", 0, {"127.0.0.1"}, 0, false, ""},
      {"", 443, {"127.0.0.1"}, 0, false, ""},
      {"h", 443, {}, 0, false, ""},
  };
  for (const Case& c : cases) {
    custom_resolve_add_para entry;
    entry.host = c.host;
    entry.port = c.port;
    entry.addresses = c.addresses;
    entry.permanent = c.permanent;
    std::string text;
    EXPECT_EQ(CQVCUrlRequest::custom_resolve_add_para_to_string(entry, text), c.accepted) << c.text;
    // For a refused entry just the result is checked; the output text is left open.
    if (c.accepted) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(HttpRequestInterface, CustomResolverSendsTheNameToTheMappedAddress) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  // "localhost" pinned to 127.0.0.1 so the answer never depends on the resolver's IPv6 order.
  auto request = MakeRequest("http://localhost:" + std::to_string(server.port()) + "/pinned", 0);
  custom_resolve_add_para entry;
  // Host and port must equal those in the URL, because libcurl looks up a pinned address by that
  // pair.
  entry.host = "localhost";
  entry.port = static_cast<uint16_t>(server.port());
  entry.addresses = {"127.0.0.1"};
  request->add_custom_resolver(entry);
  const RecordedRequest seen = Exchange(server, *request);
  // Pinning changes where the connection goes, not what is asked for: the Host header still
  // carries the name and port from the URL.
  EXPECT_EQ(seen.Header("Host"), "localhost:" + std::to_string(server.port()));
  Vek::CStringT<char> ip;
  request->GetPrimaryIP(ip);
  EXPECT_EQ(ip.str(), "127.0.0.1");
}

TEST(HttpRequestInterface, OnlyTheFirstClientIdIsSignedAndSent) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  auto request = MakeRequest(server.Url("/cid"), 0);
  request->SetUserAgent(L"Agent/1");
  EXPECT_EQ(request->AddHeader(L"QX-CID: first", L"QX-CID", L"first"), 1);
  EXPECT_EQ(request->AddHeader(L"QX-CID: second", L"QX-CID", L"second"), 1);  // ignored
  // The clone is taken after both adds, so it shows whether the ignored second id stays ignored
  // when the headers are replayed.
  std::unique_ptr<IHttpRequest> copy(request->Clone());
  for (IHttpRequest* r : {request.get(), copy.get()}) {
    Vek::CStringT<char> signedText;
    // The text to be signed and the header sent must agree on the id. If one used "first" and the
    // other "second", the signature would not match the request.
    r->CurlRequest().GenSignString_Header(signedText);
    EXPECT_NE(signedText.str().find("first"), std::string::npos) << signedText.str();
    EXPECT_EQ(signedText.str().find("second"), std::string::npos) << signedText.str();
    const RecordedRequest seen = Exchange(server, *r);
    size_t lines = 0;
    // Lines are counted over the raw header list, since reading a header by name would not reveal
    // a duplicate.
    for (const auto& [name, value] : seen.headers) lines += name == "QX-CID" ? 1 : 0;
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(seen.Header("QX-CID"), "first");
  }
}

using HttpRequestInterfaceTls = TrustsTestPki;

// The fixture makes the test authority trusted. The self-signed leaf does not chain to it, so the
// same request succeeds in one row and fails verification in the other.
TEST_F(HttpRequestInterfaceTls, TlsSettingsAndFailureReaders) {
  struct Case {
    const char* name;
    const wnet_test::CertFiles* leaf;
    int result;
    int status;
    int curl;
  };
  const Case cases[] = {
      {"trusted leaf", &pki_.leaf(), 1, 200, CURLE_OK},
      {"self-signed leaf", &pki_.self_signed_leaf(), 0, -1, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is given to the server's constructor, so each row needs a server of its own.
    LoopbackHttpServer server(c.leaf->ForServer());
    ASSERT_TRUE(server.ok());
    server.SetResponse("/tls", ScriptedResponse::Text(200, "secure"));
    auto request = MakeRequest(server.Url("/tls"), 0);
    SSLVerifyInfo_s info;
    request->InitSSLVerifyInfo(info);
    request->ChangeDefaultSSLHandshakeVersion();
    request->SetAsNeedParseSSLVersion();
    EXPECT_EQ(request->SyncEmitRequest(), c.result);
    // A failed handshake ends before any HTTP answer, so the status keeps its initial -1 and the
    // curl code carries the reason.
    EXPECT_EQ(request->GetHttpStatus(), c.status);
    EXPECT_EQ(request->GetCurlErrorCode(), c.curl);
    if (c.curl != CURLE_OK) {
      // The error text and the certificate details must survive the failure, as they are what a
      // caller can show. For curl error 60 the maker code below comes to 100,060,000.
      EXPECT_FALSE(request->GetCurlErrorMessage().IsEmpty());
      EXPECT_FALSE(request->GetCurrCertInfo().IsEmpty());
      // No status, no system error (21000), the curl code in the thousands.
      EXPECT_EQ(request->GetMakerErrorCode(), 100'000'000u + static_cast<uint32_t>(c.curl) * 1000u);
    } else {
      EXPECT_EQ(std::string(request->GetResponseData(), request->GetResponseDataLen()), "secure");
    }
  }
}

}  // namespace
}  // namespace wnet_request_test
