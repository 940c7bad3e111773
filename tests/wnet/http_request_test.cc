// The request object: clones that send what the original sends (even after the original is gone),
// the maker error code, the rate-limit text, type effects, its life entries and WebSocket forwarding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "host/class_registry.h"
#include "loopback_http_server.h"
#include "recording_api_stub.h"
#include "test_folder.h"
#include "wNet/RequestHub/net_event_record.h"
#include "wNet/RequestHub/request_info_recording.h"
#include "wNet/request/http_request.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using QV_webservice::httprequest::IHttpRequest;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// The request as the server saw it, with the per-request multipart boundary made neutral.
std::string Normalised(const wnet_test::RecordedRequest& request) {
  std::string text = request.request_line + "\n";
  // This stays empty for a request without a multipart body, and the replacing loop below depends
  // on that.
  std::string boundary;
  for (const auto& [name, value] : request.headers) {
    const auto at = value.find("boundary=");
    // "boundary=" has nine characters, so the text nine places on is the boundary itself:
    // "boundary=XYZ" gives "XYZ".
    if (at != std::string::npos) boundary = value.substr(at + 9);
  }
  // Headers are written in the order they arrived, so two requests with the same headers in a
  // different order do not compare equal.
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  text += "\n" + request.body;
  // An empty boundary would match at every position, so the loop then starts at npos and does not
  // run. Otherwise it covers the header as well as the separators in the body.
  for (size_t at = boundary.empty() ? std::string::npos : text.find(boundary); at != std::string::npos;
       at = text.find(boundary, at)) {
    text.replace(at, boundary.size(), "BOUNDARY");
  }
  return text;
}

// This returns the concrete class, which the tests below need for calls such as SetHttpStatus and
// SetRateLimitDecision. The type is fixed at 7.
std::unique_ptr<CHttpRequest> MakeRequest(const std::string& url, int method) {
  HttpRequestCreateParam_s param(7, url);
  param.method = method;
  return std::make_unique<CHttpRequest>(param);
}

// Each row fills an original, clones it, sends the original, destroys it and sends the clone. Both
// requests must then be equal as text, which fails if the clone lost a setting or still leaned on
// memory of the original.
TEST(HttpRequestClone, ClonesSendTheOriginalsBytesEvenAfterTheSourceIsGone) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefaultResponse(ScriptedResponse::Text(200, "ok"));
  // The folder lives until the end of the test because the on-disk case hands over a path inside
  // it, not the contents.
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder.WriteFile("upload.txt", "file contents"));
  const std::string json = "{\"key\":\"value\",\"n\":1}";
  struct Case {
    const char* name;
    int method;
    std::function<void(IHttpRequest&)> fill;
    int generations;  // 1 clone, 2 clone of a clone
  };
  const std::vector<Case> cases = {
      {"headers", 0,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddHeader(L"X-One: 1", L"X-One", L"1"), 1);
         EXPECT_EQ(r.AddHeader(L"X-Raw: raw", L"", L""), 1);
         r.SetUserAgent(L"CloneAgent/1");
       },
       1},
      {"cookies", 0,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddCookie(L"a", Vek::CSensitiveStringT<char>("1")), 1);
         EXPECT_EQ(r.AddCookie(L"b", Vek::CSensitiveStringT<char>("2")), 1);
       },
       1},
      {"raw body", 1,
       [&json](IHttpRequest& r) {
         EXPECT_EQ(r.AddPostContent(json.data(), static_cast<unsigned>(json.size()), 1,
                                    CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
                   1);
       },
       1},
      {"gzip body", 1,
       [&json](IHttpRequest& r) {
         EXPECT_EQ(r.AddPostContent(json.data(), static_cast<unsigned>(json.size()), 1,
                                    CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_Gzip),
                   1);
       },
       1},
      {"form values", 1,
       [](IHttpRequest& r) {
         EXPECT_EQ(r.AddPostKeyValue(L"k", L"v w"), 1);
         EXPECT_EQ(r.AddPostKeyValue(L"x", L"y"), 1);
       },
       1},
      {"files", 1,
       [&folder](IHttpRequest& r) {
         // One overload takes the bytes with a file name, the other takes a path. The clone has to
         // reproduce both kinds of part in one form.
         EXPECT_EQ(r.AddPostFile(L"in-memory", L"memory.txt", L"text/plain", Vek::CStringT<char>("memory bytes")), 1);
         EXPECT_EQ(r.AddPostFile(L"on-disk", Vek::Utf8ToWide(folder.File("upload.txt")).c_str(), L"text/plain"), 1);
       },
       1},
      {"clone of a clone", 1,
       [&json](IHttpRequest& r) {
         EXPECT_EQ(r.AddHeader(L"X-Two: 2", L"X-Two", L"2"), 1);
         EXPECT_EQ(r.AddPostContent(json.data(), static_cast<unsigned>(json.size()), 1,
                                    CQVCUrlRequest::EncodedType_Json, CQVCUrlRequest::ContentEncoding_None),
                   1);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the distance between this element and the start of the vector, so the
    // loop variable must stay a reference. The third row gets /clone/2.
    const std::string path = std::string("/clone/") + std::to_string(&c - cases.data());
    auto original = MakeRequest(server.Url(path), c.method);
    c.fill(*original);
    std::unique_ptr<IHttpRequest> copy(original->Clone());
    // One clone exists already, so the loop starts at 1 and runs once for two generations. The
    // next clone is made before the assignment destroys the one it was made from.
    for (int g = 1; g < c.generations; ++g) {
      std::unique_ptr<IHttpRequest> next(copy->Clone());
      copy = std::move(next);
    }
    ASSERT_NE(copy, nullptr);
    // The count is the depth of cloning: 1 for a direct clone and 2 for a clone of a clone.
    EXPECT_EQ(copy->GetReplayCloneCount(), c.generations);
    // A clone keeps the id of its source, so both sends can be matched to the same request.
    EXPECT_EQ(copy->GetRequestID(), original->GetRequestID());
    const size_t before = server.RequestCount();
    ASSERT_EQ(original->SyncEmitRequest(), 1);
    original.reset();  // the source goes first
    ASSERT_EQ(copy->SyncEmitRequest(), 1);
    const auto requests = server.Requests();
    // An ASSERT is needed because the comparison indexes both entries: the original at before and
    // the clone at before + 1.
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(Normalised(requests[before + 1]), Normalised(requests[before]));
  }
}

// A block outranks everything else: reason 6 gives 131, reason 5 gives 132 and reason 0 gives 133,
// whatever the status and curl code. Unblocked, curl error 28 with no status gives 100,028,000.
TEST(HttpRequest, MakerErrorCode) {
  struct Case {
    int blocked;
    int reason;
    int status;
    int curl;
    uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, -1, 28, 100'028'000u},  // no system error counts as 21000
      {1, 6, 500, 7, 131},
      {1, 5, 200, 0, 132},
      {1, 0, 200, 0, 133},
      {0, 0, 404, 0, 100'000'404u},
  };
  for (const Case& c : cases) {
    auto request = MakeRequest("http://127.0.0.1:1/", 0);
    wNet::RateLimitDecision decision;
    decision.blocked = c.blocked;
    decision.reason = c.reason;
    // Decision, status and curl code are set by hand, so every combination can be tried without an
    // exchange.
    request->SetRateLimitDecision(decision);
    request->SetHttpStatus(c.status);
    request->CurlRequest().InitCurlErrorCode(c.curl);
    EXPECT_EQ(request->GetMakerErrorCode(), c.expected) << c.status << " " << c.curl;
  }
  // The Part's own example: no block, no status, curl error 28, system error 0.
  auto request = MakeRequest("http://127.0.0.1:1/", 0);
  // Here neither a decision nor a status is set, so the result also shows that an untouched
  // request counts as unblocked and without a status.
  request->CurlRequest().InitCurlErrorCode(28);
  EXPECT_EQ(request->GetMakerErrorCode(), 100'028'000u);
}

// The text is empty unless the request is blocked, even when a reason and a policy are present.
// The policy part is added just when a policy is named, so the second and fourth rows end after
// the delay.
TEST(HttpRequest, RateLimitText) {
  struct Case {
    int blocked;
    int reason;
    const char* policy;
    const char* text;
  };
  const Case cases[] = {
      {0, 6, "p", ""},
      {1, 5, "", "type=server;reason=retrywaiting;retry_after_ms=1500"},
      {1, 6, "web", "type=server;reason=serverratelimited;retry_after_ms=1500;policy=web"},
      {1, 2, "", "type=server;reason=quota;retry_after_ms=1500"},
  };
  for (const Case& c : cases) {
    auto request = MakeRequest("http://127.0.0.1:1/", 0);
    wNet::RateLimitDecision decision;
    decision.blocked = c.blocked;
    decision.reason = c.reason;
    decision.policy = c.policy;
    decision.retry_after_ms = 1500;
    request->SetRateLimitDecision(decision);
    EXPECT_EQ(request->GetRateLimitText().str(), c.text);
  }
}

// It overrides the three calls the next test checks and keeps what it was told in order, so the
// test can look at both the number of calls and their values.
class RecordingApi : public wnet_test::NullRecordingApi {
 public:
  void SetRequestStatus(const Vek::CStringT<wchar_t>&, int32_t status) override { statuses.push_back(status); }
  void SetRequestType(const Vek::CStringT<wchar_t>&, int32_t type) override { types.push_back(type); }
  // Drops are counted over the whole test, not per row, and compared with the number of requests
  // at the end.
  void DropRecord(const Vek::CStringT<wchar_t>&) override { ++cleared; }
  std::vector<int> statuses;
  std::vector<int> types;
  int cleared = 0;
};

// Every row follows one request from construction through its first emit and cancellation to its
// destruction, with the recorder and the event log as witnesses.
TEST(HttpRequest, TypeEffectsLifeEntriesAndRecording) {
  RecordingApi recorder;
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, &recorder);
  // The recorder found earlier is cached, so the cache is cleared after registering; otherwise
  // requests could go on using the previous one.
  wNet::ClearRequestInfoRecordingApiCache();
  ns_event_log::EventLog::Get()->Clear();
  // Capturing has to be on before the first request is built, because the creation entry is
  // written during construction.
  ns_event_log::EventLog::Get()->SetCapturing(true);
  struct Case {
    int type;
    const char* url;
    int tls_report;
    int maker_service;
    int record_type;
  };
  // Of these types, 890 alone keeps TLS failure reporting on, and it is recorded as type 1 where
  // the other two give 3.
  const Case cases[] = {
      {17, "https://127.0.0.1/", 0, 0, 3},
      {890, "https://127.0.0.1/", 1, 0, 1},
      {252, "https://127.0.0.1/", 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Only the types are cleared for each row. The statuses pile up, which is why the status check
    // below looks at the last one.
    recorder.types.clear();
    // The source is kept outside the inner scope, so the entries can still be looked up once the
    // request is gone.
    ns_event_log::EventLogSource source;
    {
      CHttpRequest request(HttpRequestCreateParam_s(c.type, c.url));
      source = request.GetLogWithSource().GetSource();
      EXPECT_EQ(request.NeedReportTLSVerifyFailure(), c.tls_report);
      EXPECT_EQ(request.IsMakerServiceRequest(), c.maker_service);
      // The record's basics come with the first emit, not with construction.
      EXPECT_TRUE(recorder.types.empty());
      request.RecordFirstEmit();
      ASSERT_EQ(recorder.types.size(), 1u);
      EXPECT_EQ(recorder.types[0], c.record_type);
      EXPECT_EQ(request.GetRouteRecords().size(), 1u);
      request.CancelRequest(FS_CancelReason_Default);
      // Cancelling reports status 6 to the recorder at once, before the request is destroyed.
      EXPECT_EQ(recorder.statuses.back(), 6);
    }
    // The log is read after the scope has closed, so it holds the request's whole life: one entry
    // 35 from its creation and one entry 36.
    const auto created = EventsOf(35, source);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].params.FindString("method"), "GET");
    // The whole entry: the masked URL, the id's text and the verb, nothing else.
    ASSERT_EQ(created[0].params.size(), 3u);
    EXPECT_EQ(created[0].params.FindString("url"), c.url);
    EXPECT_FALSE(created[0].params.FindString("reqId").empty());
    EXPECT_EQ(EventsOf(36, source).size(), 1u);
  }
  // Three rows built three requests, and each must have its record dropped exactly once.
  EXPECT_EQ(recorder.cleared, 3);
  // The recorder is a local object. It is unregistered and the cache cleared before it goes out of
  // scope, or later tests would call into a destroyed object.
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, nullptr);
  wNet::ClearRequestInfoRecordingApiCache();
  ns_event_log::EventLog::Get()->ResetCapturing();
}

// Here the real event record takes the reports, and preparation alone must fill it: the request is
// never sent.
TEST(HttpRequest, PreparationIsReportedToTheRecorder) {
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, wNet::NetEventRecord::RecordingFace());
  wNet::ClearRequestInfoRecordingApiCache();
  {
    auto request = MakeRequest("http://127.0.0.1:1/prep?token=hidden", 0);
    // The time is taken before preparing, so it is a lower bound for the recorded emit time; an
    // unset time of 0 would fall below it.
    const int64_t before = Vek::Time::Now().InMillisecondsSinceUnixEpoch();
    EXPECT_EQ(request->PrepareToExecute(), QV_webservice::PrepareEmitResult_Go);
    wNet::RequestInfoRecord record;
    ASSERT_TRUE(wNet::NetEventRecord::Find(request->GetRequestID(), record));
    EXPECT_EQ(record.request_status, 2);
    EXPECT_GE(record.emit_time, before);
    // The value of the token must not reach the record, while the path stays readable. Checking
    // both rules out a record that passes by having no URL at all.
    EXPECT_EQ(record.url.find("hidden"), std::string::npos) << record.url;
    EXPECT_NE(record.url.find("/prep"), std::string::npos);
  }
  host::RegisterClassObject(wNet::kRecordingModule, wNet::kRecordingClassId, nullptr);
  wNet::ClearRequestInfoRecordingApiCache();
}

TEST(HttpRequest, NoEventLogFlagSilencesTheRequest) {
  // Capturing is switched on first, because with it off the log would be empty for any request and
  // the test would prove nothing.
  ns_event_log::EventLog::Get()->SetCapturing(true);
  HttpRequestCreateParam_s param(3, "http://127.0.0.1:1/");
  param.no_event_log = 1;
  ns_event_log::EventLogSource source;
  {
    CHttpRequest request(param);
    // Even a silenced request hands out a source, and both lookups below need it.
    source = request.GetLogWithSource().GetSource();
  }
  EXPECT_TRUE(EventsOf(35, source).empty());
  EXPECT_TRUE(EventsOf(36, source).empty());
  ns_event_log::EventLog::Get()->ResetCapturing();
}

// The write side opens only after a successful handshake result, and the steps build on each
// other, so their order matters. The plain request at the end shows the same calls answering 0
// without a stream.
TEST(HttpRequest, WebSocketOperationsForwardOnceTheStreamStarted) {
  HttpRequestCreateParam_s param(5, "http://127.0.0.1:8080/chat?room=1");
  param.web_socket = 1;
  CHttpRequest ws(param);
  EXPECT_EQ(ws.WebSocketCouldWrite(), 0);
  // This query also changes state: it marks the handshake as ready to read, and the send that
  // follows comes after it.
  EXPECT_EQ(ws.WebSocketCouldRead(), 1);  // marks the handshake read-ready
  EXPECT_EQ(ws.WebSocket_SendHandShake(), 1);
  ws.OnHandShakeResult(0, 0, 1);  // a failed handshake changes nothing
  EXPECT_EQ(ws.WebSocketCouldWrite(), 0);
  // Same call as before but with 1 as the first argument, which reports success; writing becomes
  // possible from here on.
  ws.OnHandShakeResult(1, 0, 1);
  EXPECT_EQ(ws.WebSocketCouldWrite(), 1);
  EXPECT_EQ(ws.WebSocketEventDriveMode(2), 1);
  ws.SetWebSocketConnectionCallback(nullptr);
  // The clone is taken after the handshake, yet it has no socket: it inherits the kind of request,
  // not the connection.
  std::unique_ptr<IHttpRequest> copy(ws.Clone());
  EXPECT_EQ(copy->IsWebSocketRequest(), 1);
  EXPECT_EQ(copy->CurlConnectOnlySock(), CURL_SOCKET_BAD);  // nothing connected yet

  CHttpRequest plain(HttpRequestCreateParam_s(5, "http://127.0.0.1:1/"));
  EXPECT_EQ(plain.WebSocketCouldRead(), 0);
  EXPECT_EQ(plain.WebSocket_SendHandShake(), 0);
  EXPECT_EQ(plain.WebSocket_CheckRecvData(), 0);
  plain.WebSocket_BindBasicStreamDataSender();  // no stream: nothing happens
  plain.SetWebSocketConnectionCallback(nullptr);
  // With no callback set the call gives -1, which a caller can tell from the 0 of a callback that
  // ran.
  EXPECT_EQ(plain.CallNotificationCallback(1), -1);
  int heard = 0;
  plain.SetNotificationCallback([&heard](int value) { heard = value; });
  // The callback runs inside the call, so the value 7 is already there on the next line without
  // any waiting.
  EXPECT_EQ(plain.CallNotificationCallback(7), 0);
  EXPECT_EQ(heard, 7);
}

}  // namespace
}  // namespace wnet_request_test
