// The runner's commuter-sink face, driven directly with sessions the engine never ran, and its
// routing of commuter-bound kinds to the process's engine.
#include <gtest/gtest.h>

#include <chrono>

#include "loopback_http_server.h"
#include "runner_test_util.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_session.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

// Calls the runner's commuter callbacks by hand, with made-up sessions and requests, and checks
// what they leave behind. The will_ callbacks write their result to the request at once, so those
// tests read it straight after the call. The did_ callbacks lead to a delivery that shows up as
// the main loop runs, so those tests wait for the sink to fill. One test sends a request through
// the real engine to a loopback server. The tests keep ownership of their requests, and the sink's
// records are matched by raw pointer.
constexpr auto kWait = std::chrono::seconds(10);

// A session as the engine hands it to the sink, with the marks the sink reads.
class MarkedSession : public commuter::commuter_curlsession {
 public:
  // Attr() is static because its result feeds the base constructor, which runs before this
  // object's own members exist.
  MarkedSession() : commuter_curlsession(0, nullptr, Attr(), nullptr) {}
  void SetFailureMark(int mark) { failure_mark_ = mark; }
  void SetResumed() { resumed_mark_ = 1; }

 private:
  static commuter::commuter_session_attr_t Attr() {
    return commuter::commuter_session_attr_t(L"sink-session", commuter::kKindPlain, L"", 0, 0);
  }
};

// The kind has to go in through the creation parameter, while the id is set on the finished
// request. MakeRequest takes no kind, so the routing test uses this helper instead.
std::unique_ptr<CHttpRequest> MakeKind(int kind, const std::string& url, const std::wstring& id) {
  HttpRequestCreateParam_s param(kind, Vek::CStringT<char>(url));
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

TEST(RunnerCommuterSink, CompletedSessionsAreDeliveredOnTheNextHeartBeat) {
  RunnerHarness h;
  MarkedSession plain;
  MarkedSession resumed;
  resumed.SetResumed();
  auto request = MakeRequest("http://127.0.0.1:9/done", L"commuter-done");
  auto resumedRequest = MakeRequest("http://127.0.0.1:9/resumed", L"commuter-resumed");
  h.runner->sink_commuter_session_did_completed(&plain, 0, request.get());
  // A cancel ends in a delivery just as a completion does. The resumed mark is read from the
  // session, which is why the two requests use different sessions.
  h.runner->sink_commuter_session_did_canceled(&resumed, commuter::kReasonPause, resumedRequest.get());
  h.runner->sink_commuter_session_did_canceled(&plain, 0, nullptr);  // nothing for a null request
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 2; }, kWait));
  EXPECT_EQ(h.sink.CountOf(request.get()), 1u);
  EXPECT_EQ(h.sink.CountOf(resumedRequest.get()), 1u);
  EXPECT_TRUE(h.sink.AllOnMainThread());
  // A download that resumed from its resume file is marked for the reports.
  EXPECT_EQ(request->IsCommuterCancelMarked(), 0);
  EXPECT_EQ(resumedRequest->IsCommuterCancelMarked(), 1);
}

TEST(RunnerCommuterSink, ResultsAreMappedOnceBeforeCompletion) {
  RunnerHarness h;
  MarkedSession session;
  // With no request there is nowhere to store a code, yet the answer is still to give up.
  EXPECT_EQ(h.runner->sink_commuter_session_will_failed(&session, -1, nullptr), commuter::kCommuterSessionGiveUp);
  struct Row {
    const char* name;
    bool failed;  // will_failed, else will_completed
    int result;
    int curl_code;
  };
  // The same result can map differently on the two paths: -14 becomes CURLE_FAILED_INIT through
  // will_failed but CURLE_OPERATION_TIMEDOUT through will_completed. Values such as 404 and 503
  // lie outside the libcurl codes and leave CURLE_OK.
  const Row rows[] = {
      {"failed, negative code", true, -1, CURLE_FAILED_INIT},
      {"failed, stall is not mapped", true, -14, CURLE_FAILED_INIT},
      {"failed, plain code", true, CURLE_COULDNT_CONNECT, CURLE_COULDNT_CONNECT},
      {"failed, an HTTP status is no libcurl failure", true, 404, CURLE_OK},
      {"completed, time-out", false, -14, CURLE_OPERATION_TIMEDOUT},
      {"completed, write error", false, -12, CURLE_WRITE_ERROR},
      {"completed, read error", false, -11, CURLE_READ_ERROR},
      {"completed, read error too", false, -10, CURLE_READ_ERROR},
      {"completed, other negative", false, -3, CURLE_FAILED_INIT},
      {"completed, an HTTP status", false, 503, CURLE_OK},
      {"completed, libcurl code", false, CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE},
      {"completed, success", false, 0, CURLE_OK},
  };
  for (const Row& row : rows) {
    // A new request for each row keeps one row's code from showing up in the next. This matters
    // most for the rows that expect CURLE_OK, which is also what an untouched request reads.
    auto request = MakeRequest("http://127.0.0.1:9/x", L"mapped");
    if (row.failed) {
      EXPECT_EQ(h.runner->sink_commuter_session_will_failed(&session, row.result, request.get()),
                commuter::kCommuterSessionGiveUp)
          << row.name;
    } else {
      h.runner->sink_commuter_session_will_completed(&session, row.result, request.get());
    }
    EXPECT_EQ(request->GetCurlErrorCode(), row.curl_code) << row.name;
  }
  // Without a session handle, or for a session whose failure was already completed (mark 9), a
  // completion changes nothing.
  MarkedSession failed;
  failed.SetFailureMark(commuter::kFailureMark);
  // The casts give both list elements one type, which the range-for needs to deduce the list.
  for (commuter::commuter_curlsession* which : {static_cast<commuter::commuter_curlsession*>(nullptr),
                                                static_cast<commuter::commuter_curlsession*>(&failed)}) {
    auto untouched = MakeRequest("http://127.0.0.1:9/x", L"untouched");
    // The table above shows -14 turning into a time-out on this path, so a code of 0 here proves
    // that the call was ignored.
    h.runner->sink_commuter_session_will_completed(which, -14, untouched.get());
    EXPECT_EQ(untouched->GetCurlErrorCode(), 0);
  }
}

TEST(RunnerCommuterSink, CancelAndCredentialNoticesReachTheRequest) {
  RunnerHarness h;
  MarkedSession session;
  auto cancelled = MakeRequest("http://127.0.0.1:9/c", L"commuter-cancel");
  h.runner->sink_commuter_session_will_canceled(&session, FS_CancelReason_Pause, cancelled.get());
  EXPECT_EQ(cancelled->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1);
  EXPECT_EQ(cancelled->CurlRequest().GetCancelReason(), FS_CancelReason_Pause);

  auto prepared = MakeRequest("http://127.0.0.1:9/p", L"commuter-auth");
  h.runner->sink_commuter_request_proxy_auth_changed(nullptr, commuter::kCommuterProxyAuthUnchanged, prepared.get());
  EXPECT_FALSE(prepared->GetDiagnosticRecord().HasTracePoint(wNet::kTracePrepareStartTime));
  // The order of the two calls matters. The trace point is checked as absent after the unchanged
  // notice, so its presence now can come from this call alone.
  h.runner->sink_commuter_request_proxy_auth_changed(nullptr, commuter::kCommuterProxyAuthCancelled, prepared.get());
  EXPECT_TRUE(prepared->GetDiagnosticRecord().HasTracePoint(wNet::kTracePrepareStartTime));
  EXPECT_EQ(prepared->GetHttpStatus(), -1);  // a successful preparation leaves the status alone
}

TEST(RunnerCommuterSink, CommuterBoundKindsAreDecidedByModeAndRunOnTheEngine) {
  RunnerHarness h;
  struct Row {
    int kind;
    int64_t options;  // 0: the mode after construction (2)
    bool via_commuter;
  };
  const Row rows[] = {
      {317, 0, true}, {81, 0, false}, {96, 0, false}, {81, 4, true}, {891, 4, true}, {82, 4, false}, {17, 4, false},
      {317, 1, true}, {81, 1, false},
  };
  for (const Row& row : rows) {
    // The option stays set on the shared runner, so the rows depend on their order: those with 0
    // must come first. Kind 81 shows the effect, refused at the start, accepted under 4 and
    // refused again under 1.
    if (row.options != 0) h.runner->SetOpClientOptions(row.options);
    auto request = MakeKind(row.kind, "http://127.0.0.1:9/commuter", L"kind");
    EXPECT_EQ(h.runner->IssueRequestViaCommuter(request.get()), row.via_commuter) << row.kind << " " << row.options;
  }
  // Kind 317 goes only to the engine, which runs it and hands it back once, on the main thread;
  // no worker is made for it.
  wnet_test::LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/only", wnet_test::ScriptedResponse::Text(200, "engine body"));
  auto only = MakeKind(317, server.Url("/only"), L"engine-only");
  // The runner still has option 1 from the last row, under which kind 317 goes to the engine.
  ASSERT_EQ(h.runner->EmitAsyncHttpRequest(only.get(), 0), 1);
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.CountOf(only.get()) == 1; }, kWait));
  EXPECT_EQ(only->GetHttpStatus(), 200);
  EXPECT_EQ(only->CurlRequest().IsCommuterSession(), 1);
  EXPECT_EQ(h.runner->WorkerCount(), 0u);
  // One hit on the server shows that the request was not run a second time by another route.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(RunnerCommuterSink, ResultsAfterClearAllBeganAreDropped) {
  RunnerHarness h;
  MarkedSession session;
  auto late = MakeRequest("http://127.0.0.1:9/late", L"commuter-late");
  h.runner->NotifyBeforeTerm();
  h.runner->sink_commuter_session_did_completed(&session, 0, late.get());
  // The heartbeat is run by hand so that an empty sink cannot just mean that no delivery was
  // attempted. The queue and the sink are both checked, as an empty queue alone could mean that
  // the request had been handed over.
  h.runner->HeartBeat();
  EXPECT_EQ(h.runner->ResponseQueueSize(), 0u);
  EXPECT_TRUE(h.sink.delivered.empty());
}

}  // namespace
}  // namespace wnet_runner_test
