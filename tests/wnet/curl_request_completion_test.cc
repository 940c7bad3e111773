// Completion outcomes: proxy authentication and proxy failover decisions, the credential cookie,
// posted log files with the upload history, and certificate information after a TLS failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "curl_request_test_util.h"
#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "veklib/utf8.h"
#include "wNet/request/race_stages.h"

namespace wnet_request_test {
namespace {

using QV_webservice::httprequest::RequestVerb_Post;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;
using wnet_test::TestFolder;
namespace fs = std::filesystem;

// Runs requests against loopback servers and proxies and checks what is decided once a transfer
// has ended. Most tests script an answer, emit the request synchronously and then read the verdict
// from the request, its diagnostic record or the event log. Proxy tests emit the same request
// twice, because the first outcome changes the state that the second one uses. Some tests change
// process-wide settings and put them back at the end. Race stages arrive as tasks, so that test
// also has to run the main loop.
Vek::ProxyHost_s HttpProxy(int port) {
  Vek::ProxyHost_s entry;
  entry.type = ProxyType_Http;
  entry.host = "127.0.0.1";
  entry.port = static_cast<uint32_t>(port);
  return entry;
}

TEST(CurlCompletion, ProxyAsking407NarrowsTheMaskForASilentRetry) {
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.SetDefaultResponse(ScriptedResponse::Text(407, "auth")
                               .WithHeader("Proxy-Authenticate", "NTLM")
                               .WithHeader("Proxy-Authenticate", "Basic realm=\"loopback\""));
  // The .invalid top-level domain is reserved and does not resolve, so an answer can come from
  // nowhere but the proxy.
  TestRequest t("http://origin.invalid/a");
  t.request.SetAsNeedParseResponseHead();
  ASSERT_TRUE(t.request.SetProxyList({HttpProxy(proxy.port())}, ProxyResult_Listed, 0));
  t.request.SetIsEmitted(1);
  int status = 0;
  // The call returns 1 because a 407 is still a complete HTTP exchange; the refusal shows in the
  // status and in the need-auth mark.
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(status, 407);
  EXPECT_EQ(t.request.FailedForProxyNeedAuth(), 1);
  EXPECT_EQ(t.request.NeedPromptProxyAuth(), 0);  // the offered schemes changed: retry silently first
  // The mask starts as CURLAUTH_ANY and ends as NTLM alone, although the proxy offers Basic too.
  // The earlier value stays readable in the trace number checked below.
  EXPECT_EQ(t.request.GetProxyAuthMask(), static_cast<unsigned long>(CURLAUTH_NTLM));
  EXPECT_FALSE(t.request.CanOverTime());
  EXPECT_EQ(t.diagnostic.GetTraceNumber(wNet::kTracePrevProxyAuthMask), static_cast<int>(CURLAUTH_ANY));
  EXPECT_TRUE(t.diagnostic.HasTracePoint(wNet::kTraceProxyConnectCode));

  // The retry keeps the proxy and clears the need-auth mark.
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  // A lower bound rather than an exact count, since an NTLM exchange may take more than one
  // request within a single emit. The emit count below is exact.
  EXPECT_GE(proxy.RequestCount(), 2u);
  EXPECT_EQ(t.request.GetEmitCount(), 2);
}

TEST(CurlCompletion, StrictPolicyIgnores401WithoutProxyChallenge) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/auth", ScriptedResponse::Text(401, "who").WithHeader("WWW-Authenticate", "Basic realm=\"x\""));
  TestRequest t(server.Url("/auth"));
  t.request.SetAsNeedParseResponseHead();
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  EXPECT_EQ(status, 401);
  // Without a Proxy-Authenticate header the 401 belongs to the origin server, so the proxy must
  // not be blamed for it.
  EXPECT_EQ(t.request.FailedForProxyNeedAuth(), 0);
}

TEST(CurlCompletion, DeadProxyIsDroppedForTheNextOne) {
  LoopbackHttpServer proxy;
  ASSERT_TRUE(proxy.ok());
  proxy.SetDefaultResponse(ScriptedResponse::Text(200, "second proxy"));
  TestRequest t("http://origin.invalid/b");
  // The order matters: the first entry refuses connections, and the live proxy becomes reachable
  // only after the first has been dropped.
  ASSERT_TRUE(t.request.SetProxyList({HttpProxy(ClosedPort()), HttpProxy(proxy.port())}, ProxyResult_Listed, 0));
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(t.request.FailedForProxyConnectionFailed(), 1);
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1) << t.request.GetCurlErrorMessage();
  EXPECT_EQ(Body(t.request), "second proxy");
  // The failure mark describes the latest emit, so a success through the second proxy has to clear
  // it.
  EXPECT_EQ(t.request.FailedForProxyConnectionFailed(), 0);
  ProxyType type;
  Vek::CStringT<char> host, user;
  unsigned port = 0;
  Vek::CSensitiveStringT<char> password;
  t.request.GetProxyInfo(type, host, port, user, password);
  // The current proxy is now the second entry; its port is what tells the two apart, as both use
  // 127.0.0.1.
  EXPECT_EQ(port, static_cast<unsigned>(proxy.port()));
}

TEST(CurlCompletion, CredentialCookieIsReturned) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/login", ScriptedResponse::Text(200, "ok").WithHeader("Set-Cookie", "cred=abc123; Path=/"));
  TestRequest t(server.Url("/login"));
  // An empty file name switches on libcurl's cookie engine without loading cookies from disk.
  // Without the engine libcurl would keep no cookie from the answer.
  curl_easy_setopt(t.request.GetEasyHandle(), CURLOPT_COOKIEFILE, "");  // the cookie engine of the caller
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  EXPECT_EQ(t.request.GetReturnJSSessionID(), "abc123");
}

// Fixture for posting two log files and looking at what happens to them on disk afterwards. Each
// test gets fresh folders: one holds the files to send, the other receives the history, because
// the report folder setting points there. The file names matter, since the accepted case expects
// vorl_memlog_1.txt to become memlog_file_sent_1.txt and xqvcrash_2.dmp to become
// log_file_sent_2.dmp.
class UploadHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files_.ok());
    ASSERT_TRUE(reports_.ok());
    platform::settings::Set("paths.report_dir", Json::Value(reports_.path()));
    ASSERT_TRUE(files_.WriteFile("vorl_memlog_1.txt", "memory log"));
    ASSERT_TRUE(files_.WriteFile("xqvcrash_2.dmp", "crash dump"));
  }
  // Settings outlive the fixture, so the value is reset before the folder it names goes away.
  void TearDown() override { platform::settings::Set("paths.report_dir", Json::Value()); }

  // Posts both files to a server that answers with the given text and returns the result of the
  // emit. The answer's text is what the tests vary, as the status is 200 in both.
  int Post(const std::string& answer) {
    LoopbackHttpServer server;
    // Fatal ASSERT macros need a function returning void, hence EXPECT here and the explicit count
    // check before Requests()[0] is read.
    EXPECT_TRUE(server.ok());
    server.SetResponse("/upload", ScriptedResponse::Text(200, answer));
    TestRequest t(server.Url("/upload"), RequestVerb_Post);
    t.request.AddPostFile(Vek::Utf8ToWide(files_.File("vorl_memlog_1.txt")));
    t.request.AddPostFile(Vek::Utf8ToWide(files_.File("xqvcrash_2.dmp")));
    int status = 0;
    const int result = t.request.SyncEmitRequest(status);
    EXPECT_EQ(server.RequestCount(), 1u);
    if (server.RequestCount() == 1) {
      const auto recorded = server.Requests()[0];
      EXPECT_NE(recorded.Header("Content-Type").find("multipart/form-data"), std::string::npos);
      EXPECT_NE(recorded.body.find("name=\"file\""), std::string::npos);
      // "PK" is the signature that starts a zip archive's records.
      EXPECT_NE(recorded.body.find("PK"), std::string::npos);  // the two files went zipped
    }
    return result;
  }

  TestFolder files_{"files"};
  TestFolder reports_{"reports"};
};

TEST_F(UploadHistory, AcceptedLogFilesAreRenamedAndRecorded) {
  ASSERT_EQ(Post("OK SUCCESS;"), 1);
  EXPECT_TRUE(fs::exists(files_.File("memlog_file_sent_1.txt")));
  EXPECT_TRUE(fs::exists(files_.File("log_file_sent_2.dmp")));
  EXPECT_FALSE(fs::exists(files_.File("vorl_memlog_1.txt")));
  const std::string history = reports_.ReadFile("upload_history.txt");
  // Each line: "MM/DD/YYYY hh:mm:ss <path>" and CRLF.
  size_t lines = 0;
  size_t start = 0;
  // Walks the history by CRLF; a last line without its CRLF fails the test, which also keeps the
  // loop from running on with npos.
  while (start < history.size()) {
    const size_t end = history.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << history;
    const std::string line = history.substr(start, end - start);
    // The stamp and its trailing space fill indexes 0 to 19, so more than 20 characters means the
    // path is not empty. It also keeps the indexing below in range.
    ASSERT_GT(line.size(), 20u) << line;
    // These are the digit positions of the stamp: 0 to 9 hold the date, 11 to 18 the time, with
    // the separators left out.
    for (size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    }
    // Joins the characters at 2, 5, 10, 13, 16 and 19, which must read slash, slash, space, colon,
    // colon, space.
    EXPECT_EQ(line.substr(2, 1) + line.substr(5, 1) + line.substr(10, 1) + line.substr(13, 1) + line.substr(16, 1) +
                  line.substr(19, 1),
              "// :: ")
        << line;
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, 2u) << history;
  // The history names the file as it was when sent, not the name it carries after the rename.
  EXPECT_NE(history.find(files_.File("vorl_memlog_1.txt")), std::string::npos);
}

TEST_F(UploadHistory, AnswerWithoutSuccessKeepsTheNames) {
  ASSERT_EQ(Post("OK"), 1);
  EXPECT_TRUE(fs::exists(files_.File("vorl_memlog_1.txt")));
  EXPECT_TRUE(fs::exists(files_.File("xqvcrash_2.dmp")));
  // The post itself succeeded with 1, so it is the answer's text and not the transfer result that
  // decides about renaming and recording.
  EXPECT_TRUE(reports_.ReadFile("upload_history.txt").empty());
}

TEST(CurlCompletion, CertificateFailureRecordsTheLeaf) {
  TestFolder folder;
  wnet_test::TestPki pki(folder.path());
  ASSERT_TRUE(pki.ok()) << pki.error();
  // Trusting the test authority leaves the host name as the cause of the failure; otherwise an
  // unknown issuer would fail the handshake too.
  platform::settings::Set("tls.ca_file", Json::Value(pki.ca_bundle_file()));
  LoopbackHttpServer server(pki.wrong_host_leaf().ForServer());
  ASSERT_TRUE(server.ok());
  TestRequest t(server.Url("/x"));
  SSLVerifyInfo_s info;
  t.request.InitSSLVerifyInfo(info);
  int status = 0;
  EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
  EXPECT_EQ(t.request.GetCurlErrorCode(), CURLE_PEER_FAILED_VERIFICATION);
  // Either the leaf's summary or the reason no leaf was seen is recorded.
  EXPECT_TRUE(t.diagnostic.HasTracePoint(wNet::kTraceLeafCertSummary) ||
              t.diagnostic.HasTracePoint(wNet::kTraceLeafCertError));
  // Filtering by this request's log source keeps completion events of other requests in the
  // process out of the count.
  const auto completion = EventsOf(wNet::event_log::kCompletion, t.request.GetLogWithSource().GetSource());
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_TRUE(completion[0].params.Has("cert_err"));
  // Later tests in this process would otherwise keep trusting a bundle in a folder that is about
  // to be removed.
  platform::settings::Set("tls.ca_file", Json::Value());
}


// Race observers hear of the first header, the first data and the completion, always through tasks
// on the main thread, never from inside the transfer.
class StageRecorder : public QV_webservice::httprequest::IRequestRaceObserver {
 public:
  // No lock is needed, because the calls come from tasks run by the loop on the same thread that
  // reads the vectors.
  void OnRequestStage(const Vek::CStringT<wchar_t>& requestId, int stage) override {
    ids.push_back(requestId);
    stages.push_back(stage);
  }
  std::vector<Vek::CStringT<wchar_t>> ids;
  std::vector<int> stages;
};

TEST(CurlCompletion, RaceObserverHearsStagesOnTheMainThread) {
  host::MainLoop loop;
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/race", ScriptedResponse::Text(200, "racing body").WithHeader("X-One", "1"));
  StageRecorder recorder;
  TestRequest t(server.Url("/race"));
  ConnectionPolicy_s policy;
  policy.race_sink = &recorder;
  t.request.SetConnectionPolicy(policy);
  int status = 0;
  ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
  // The transfer is already over, yet nothing has been heard: the stages wait as tasks until the
  // loop runs.
  EXPECT_TRUE(recorder.stages.empty());
  ASSERT_TRUE(loop.RunUntil([&]() { return recorder.stages.size() >= 3; }, std::chrono::seconds(5)));
  // A little more running time lets a surplus or repeated stage show up, which the exact
  // comparison below would then catch.
  loop.RunFor(std::chrono::milliseconds(20));
  using namespace QV_webservice::httprequest;
  EXPECT_EQ(recorder.stages, (std::vector<int>{kRaceStageFirstHeader, kRaceStageFirstData, kRaceStageCompleted}));
  for (const auto& id : recorder.ids) EXPECT_EQ(id, L"request-under-test");
}


TEST(CurlCompletion, LegacyCommuterStatusMapping) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // A 204 is used so that the 200 expected below cannot have come from the server.
  server.SetResponse("/legacy", ScriptedResponse::Text(204, ""));
  {
    TestRequest t(server.Url("/legacy"));
    t.request.legacyCommuterLogic();
    int status = 0;
    ASSERT_EQ(t.request.SyncEmitRequest(status), 1);
    EXPECT_EQ(status, 200);  // a transfer without error counts as 200 whatever the server said
  }
  {
    TestRequest t(server.Url("/legacy"));
    t.request.legacyCommuterLogic();
    // Cancelled before the emit, so the status mapping must not turn a request that failed into a
    // 200; the response code stays 0.
    t.request.CancelRequest(FS_CancelReason_Default);
    int status = 0;
    EXPECT_EQ(t.request.SyncEmitRequest(status), 0);
    EXPECT_EQ(t.request.GetResponseCode(), 0);
  }
}

}  // namespace
}  // namespace wnet_request_test
