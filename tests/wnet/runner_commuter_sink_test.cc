// The runner's commuter-sink face, driven directly (this build's transfer engine does not start),
// and its routing decision for commuter-bound kinds.
#include <gtest/gtest.h>

#include <chrono>

#include "runner_test_util.h"
#include "wNet/request/trace_points.h"

namespace wnet_runner_test {
namespace {

constexpr auto kWait = std::chrono::seconds(10);

// A session handle the runner only passes on.
commuter::commuter_session_t* FakeSession() {
  alignas(16) static char storage[16];
  return reinterpret_cast<commuter::commuter_session_t*>(storage);
}

std::unique_ptr<CHttpRequest> MakeKind(int kind, const std::wstring& id) {
  HttpRequestCreateParam_s param(kind, Vek::CStringT<char>("http://127.0.0.1:9/commuter"));
  auto request = std::make_unique<CHttpRequest>(param);
  request->SetRequestID(Vek::CStringT<wchar_t>(id));
  return request;
}

TEST(RunnerCommuterSink, CompletedSessionsAreDeliveredOnTheNextHeartBeat) {
  RunnerHarness h;
  auto request = MakeRequest("http://127.0.0.1:9/done", L"commuter-done");
  h.runner->sink_commuter_session_did_completed(FakeSession(), 0, request.get());
  h.runner->sink_commuter_session_did_canceled(FakeSession(), 0, nullptr);  // nothing for a null request
  ASSERT_TRUE(h.loop.RunUntil([&] { return h.sink.delivered.size() == 1; }, kWait));
  EXPECT_EQ(h.sink.CountOf(request.get()), 1u);
  EXPECT_TRUE(h.sink.AllOnMainThread());
}

TEST(RunnerCommuterSink, FailureAndCompletionResultsAreMappedBeforeCompletion) {
  RunnerHarness h;
  EXPECT_EQ(h.runner->sink_commuter_session_will_failed(FakeSession(), -1, nullptr), commuter::kCommuterSessionGiveUp);
  struct Row {
    const char* name;
    bool failed;  // will_failed, else will_completed
    int result;
    int curl_code;
  };
  const Row rows[] = {
      {"failed, negative code", true, -1, CURLE_FAILED_INIT},
      {"failed, plain code", true, CURLE_COULDNT_CONNECT, CURLE_COULDNT_CONNECT},
      {"completed, time-out", false, -14, CURLE_OPERATION_TIMEDOUT},
      {"completed, write error", false, -12, CURLE_WRITE_ERROR},
      {"completed, read error", false, -11, CURLE_READ_ERROR},
      {"completed, read error too", false, -10, CURLE_READ_ERROR},
      {"completed, other negative", false, -3, CURLE_FAILED_INIT},
      {"completed, success", false, 0, CURLE_OK},
  };
  for (const Row& row : rows) {
    auto request = MakeRequest("http://127.0.0.1:9/x", L"mapped");
    if (row.failed) {
      EXPECT_EQ(h.runner->sink_commuter_session_will_failed(FakeSession(), row.result, request.get()),
                commuter::kCommuterSessionGiveUp)
          << row.name;
    } else {
      h.runner->sink_commuter_session_will_completed(FakeSession(), row.result, request.get());
    }
    EXPECT_EQ(request->GetCurlErrorCode(), row.curl_code) << row.name;
  }
  // Without a session handle a completion is not mapped at all.
  auto untouched = MakeRequest("http://127.0.0.1:9/x", L"untouched");
  h.runner->sink_commuter_session_will_completed(nullptr, -14, untouched.get());
  EXPECT_EQ(untouched->GetCurlErrorCode(), 0);
}

TEST(RunnerCommuterSink, CancelAndCredentialNoticesReachTheRequest) {
  RunnerHarness h;
  auto cancelled = MakeRequest("http://127.0.0.1:9/c", L"commuter-cancel");
  h.runner->sink_commuter_session_will_canceled(FakeSession(), FS_CancelReason_Pause, cancelled.get());
  EXPECT_EQ(cancelled->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceCancelled), 1);
  EXPECT_EQ(cancelled->CurlRequest().GetCancelReason(), FS_CancelReason_Pause);

  auto prepared = MakeRequest("http://127.0.0.1:9/p", L"commuter-auth");
  h.runner->sink_commuter_request_proxy_auth_changed(FakeSession(), commuter::kCommuterProxyAuthUnchanged, prepared.get());
  EXPECT_FALSE(prepared->GetDiagnosticRecord().HasTracePoint(wNet::kTracePrepareStartTime));
  h.runner->sink_commuter_request_proxy_auth_changed(FakeSession(), commuter::kCommuterProxyAuthCancelled, prepared.get());
  EXPECT_TRUE(prepared->GetDiagnosticRecord().HasTracePoint(wNet::kTracePrepareStartTime));
  EXPECT_EQ(prepared->GetHttpStatus(), -1);  // a successful preparation leaves the status alone
}

TEST(RunnerCommuterSink, CommuterBoundKindsAreDecidedByModeAndAreRefusedWithoutAnEngine) {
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
    if (row.options != 0) h.runner->SetOpClientOptions(row.options);
    auto request = MakeKind(row.kind, L"kind");
    EXPECT_EQ(h.runner->IssueRequestViaCommuter(request.get()), row.via_commuter) << row.kind << " " << row.options;
  }
  // Kind 317 goes only to the engine; without one it is not taken and gets no lifecycle point.
  auto only = MakeKind(317, L"engine-only");
  EXPECT_EQ(h.runner->EmitAsyncHttpRequest(only.get(), 0), 0);
  EXPECT_EQ(only->GetDiagnosticRecord().GetTraceNumber(wNet::kTraceLifecycleState), 0);
  EXPECT_EQ(h.runner->WorkerCount(), 0u);
}

}  // namespace
}  // namespace wnet_runner_test
