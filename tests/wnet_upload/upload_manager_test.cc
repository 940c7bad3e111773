// Uploads as the host drives them through the file-transfer manager, against the upload service on
// loopback: what requests are refused and with which codes, calls from another thread and before the
// manager is ready, cancels, pauses, a second request for the same file or the same id, an
// interrupted upload asked for again, and faults of the service as the host's callback hears them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "upload_manager_harness.h"
#include "upload_service.h"
#include "upload_test_util.h"
#include "wNet/filexfer/upload/async_data_stream.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_item_impl.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wnet_test::UploadService;
using Callback = xqv::ref_auto_ptr<RecordingUploadCallback>;

// Resolves each link in /proc/self/fd, so it sees descriptors opened by any code in this process.
// An unreadable /proc gives 0, the same answer as no open file.
int OpenFilesUnder(const std::string& dir) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // rfind with position 0 can match only at the very start, which makes it a prefix test. A
    // descriptor whose link cannot be read sets the error and is passed over.
    if (!error && target.rfind(dir, 0) == 0) ++count;
  }
  return count;
}

// Gives each test its own folder and its own service. The harness is left to the test body,
// because some tests need a manager that is not ready yet. As a local of the body, it is also gone
// before the service and the folder are destroyed.
class UploadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    ASSERT_TRUE(folder.ok());
    service = std::make_unique<UploadService>(folder.File("service"));
    ASSERT_TRUE(service->ok()) << service->log();
  }
  // Writes the pattern file and answers its full path. Tests compute the expected hash again from
  // the same size and seed, such as PatternBytes(70000, 3), so a change of the default seed must
  // be made there too.
  std::string Source(const std::string& name, size_t size, uint32_t seed = 3) {
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(folder.WriteFile(name, PatternBytes(size, seed)));
    return folder.File(name);
  }
  // A fault of the simple upload's request.
  bool Fault(const char* action, const char* key, int value, int count = 1) {
    Json::Value fault(Json::objectValue);
    fault["kind"] = "simple";
    fault["action"] = action;
    // The key names the one parameter that goes with the action. Fault("slow", "rate", 300000)
    // sends kind "simple", action "slow", rate 300000 and count 1.
    fault[key] = value;
    fault["count"] = count;
    return service->AddFault(fault);
  }
  // The SHA-256 of every "source" part the service stored, in order.
  std::vector<std::string> StoredSources() {
    std::vector<std::string> out;
    for (const Json::Value& request : service->Requests("simple")) {
      for (const Json::Value& file : request["files"]) {
        // Other parts are passed over, so the length of the result is the number of source parts
        // kept. A file that was sent twice shows up as two equal hashes.
        if (file["name"].asString() == "source") out.push_back(file["sha256"].asString());
      }
    }
    return out;
  }

  // Declared before the service so that it is destroyed after it: the service works in a subfolder
  // of this one.
  TestFolder folder;
  std::unique_ptr<UploadService> service;
};

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(UploadManagerTest, ARefusedRequestIsToldOnceWithItsCodeAsErrorAndDetail) {
  UploadManagerHarness h;
  // Readiness comes first because a request made earlier is queued and answers 1, while this test
  // expects the refusal before UploadUrl returns.
  ASSERT_TRUE(h.Ready());
  const std::string good = Source("good.bin", 1000);
  ASSERT_TRUE(folder.WriteFile("empty.bin", ""));
  std::filesystem::create_directories(folder.File("a-folder"));
  const std::string locked = Source("locked.bin", 1000);
  ::chmod(locked.c_str(), 0);
  const std::string url = service->Url("/up");
  using Adjust = std::function<void(wXfer::UploadUrlParameters&)>;
  // Each row spoils one aspect of a request that is otherwise valid, so the code that comes back
  // can only be due to that change. The lambdas hold references to locals of this test and are
  // called only inside it.
  const struct {
    const char* name;
    Adjust adjust;
    int32_t code;
  } cases[] = {
      {"empty_url", [](auto& p) { p.url.clear(); }, wXfer::kUploadInvalidUrl},
      {"ftp_url", [](auto& p) { p.url = "ftp://127.0.0.1/up"; }, wXfer::kUploadInvalidUrl},
      {"no_host", [](auto& p) { p.url = "http:///up"; }, wXfer::kUploadInvalidUrl},
      {"no_path", [](auto& p) { p.path = Vek::FilePath(); }, wXfer::kUploadInvalidParameters},
      {"no_file_name", [](auto& p) { p.file_name.clear(); }, wXfer::kUploadInvalidParameters},
      {"cipher_mode_three", [](auto& p) { p.encryption_on = true, p.encryption_mode = 3, p.key_a = "a", p.key_b = "b"; },
       wXfer::kUploadInvalidEncryption},
      {"cipher_without_key_b", [](auto& p) { p.encryption_on = true, p.encryption_mode = 1, p.key_a = "a"; },
       wXfer::kUploadInvalidEncryption},
      {"context_without_jids", [](auto& p) { p.service_context_flag = true; }, wXfer::kUploadInvalidParameters},
      {"empty_file", [&](auto& p) { p.path = Vek::FilePath(folder.File("empty.bin")); }, wXfer::kUploadInvalidParameters},
      {"missing_file", [&](auto& p) { p.path = Vek::FilePath(folder.File("nothing.bin")); }, wXfer::kUploadNotFound},
      {"a_folder", [&](auto& p) { p.path = Vek::FilePath(folder.File("a-folder")); }, wXfer::kUploadSourceUnreadable},
      {"unreadable", [&](auto& p) { p.path = Vek::FilePath(locked); }, wXfer::kUploadSourceUnreadable},
      {"buffer_source", [](auto& p) { p.source_kind = 1, p.data.assign(100, 'b'); }, wXfer::kUploadInvalidParameters},
      {"enciphered_file", [](auto& p) { p.encryption_on = true, p.encryption_mode = 1, p.key_a = "a", p.key_b = "b"; },
       wXfer::kUploadInvalidParameters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads it anyway
    // Fresh parameters and a null callback for each row, so that no change and no recorded event
    // carries over to the next one.
    auto params = UploadManagerHarness::Params(url, good);
    c.adjust(*params);
    Callback callback;
    // The loop does not run between this call and the checks, so the callback must have been
    // called from inside UploadUrl.
    EXPECT_EQ(h.Upload(params, callback), 0);
    // Fatal, since the lines below read the first element.
    ASSERT_EQ(callback->ends.size(), 1u);
    EXPECT_TRUE(callback->accepted.empty());
    EXPECT_EQ(callback->ends[0].error, c.code);
    EXPECT_EQ(callback->ends[0].detail, c.code);
    ASSERT_NE(callback->ends[0].response, nullptr);
    EXPECT_EQ(callback->ends[0].response->success, 0);
    EXPECT_EQ(callback->ends[0].response->id, Vek::CStringT<wchar_t>(L"up-1"));
    // Covers the rows "a_folder" and "unreadable"; for the other codes the message is left
    // unchecked.
    if (c.code == wXfer::kUploadSourceUnreadable) {
      EXPECT_FALSE(callback->ends[0].response->message.IsEmpty());
    }
  }
  // Without an id nothing is called at all.
  auto params = UploadManagerHarness::Params(url, good, L"");
  Callback quiet;
  EXPECT_EQ(h.Upload(params, quiet), 0);
  EXPECT_TRUE(quiet->events.empty());
  // Also shows that none of the refused rows above left its callback registered.
  EXPECT_EQ(h.impl().UploadCallbackCount(), 0u);
  Vek::CStringT<wchar_t> none;
  EXPECT_EQ(h.manager->UploadUrl(nullptr, nullptr, none), 0);
  // Gives a request that was wrongly queued the time to go out. Only then does the empty list of
  // the service show that no refusal reached the network.
  h.loop.RunFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(service->Requests("simple").empty());
}

// ---- Operations ---------------------------------------------------------------------------------

TEST_F(UploadManagerTest, EarlyAndForeignCallsAreQueuedAndRunOnTheMainThread) {
  // Ready() is deliberately not called, so the calls below meet a manager that has not been
  // initialised.
  UploadManagerHarness h;
  const std::string path = Source("early.bin", 70000);
  EXPECT_FALSE(h.manager->IsReady());
  // On the main thread an unknown id answers 0 even before the manager is ready. The same calls
  // from another thread answer 1 further down, because there they are only queued.
  EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 0);
  EXPECT_EQ(h.manager->PauseUpload(L"up-1"), 0);
  EXPECT_EQ(h.manager->ResumeUpload(L"up-1"), 0);
  EXPECT_EQ(h.manager->GetUploadItem(L"up-1"), nullptr);
  Callback early;
  // 1 means taken, not started: the callback has heard nothing yet, and everything it hears comes
  // while the loop runs.
  ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path, L"early"), early), 1);
  EXPECT_TRUE(early->events.empty());
  ASSERT_TRUE(h.RunUntil([&] { return !early->ends.empty(); }));
  EXPECT_EQ(early->ends[0].error, 0);
  EXPECT_EQ(early->accepted.size(), 1u);

  Callback foreign;
  Callback refused;
  Vek::CStringT<wchar_t> id;
  int answers[2] = {0, 0};
  // The main thread waits in join() and so cannot run the loop. Nothing queued here can be pumped
  // before the thread ends, and the answers are those of the queueing alone. The join also makes
  // it correct to read the shared locals afterwards without a lock.
  std::thread other([&] {
    foreign = Callback(new RecordingUploadCallback());
    refused = Callback(new RecordingUploadCallback());
    answers[0] = h.manager->UploadUrl(UploadManagerHarness::Params(service->Url("/up"), path, L"foreign"),
                                      xqv::ref_auto_ptr<wXfer::UploadCallback>(foreign.get()), id);
    auto bad = UploadManagerHarness::Params("", path, L"bad");
    Vek::CStringT<wchar_t> badId;
    answers[1] = h.manager->UploadUrl(bad, xqv::ref_auto_ptr<wXfer::UploadCallback>(refused.get()), badId);
    // Cancels, pauses and resumes of unknown ids are queued too and do nothing when pumped.
    EXPECT_EQ(h.manager->PauseUpload(L"nobody"), 1);
    EXPECT_EQ(h.manager->ResumeUpload(L"nobody"), 1);
    EXPECT_EQ(h.manager->CancelUpload(L"nobody"), 1);
    // The upload just queued cannot be looked up from this thread.
    EXPECT_EQ(h.manager->GetUploadItem(L"foreign"), nullptr);
  });
  other.join();
  EXPECT_EQ(answers[0], 1);
  EXPECT_EQ(answers[1], 1);  // queued: the refusal comes when it is pumped
  // The id is filled in by the call itself, although the upload has not begun.
  EXPECT_EQ(id, Vek::CStringT<wchar_t>(L"foreign"));
  ASSERT_TRUE(h.RunUntil([&] { return !foreign->ends.empty() && !refused->ends.empty(); }));
  EXPECT_EQ(foreign->events.front(), "accepted");
  EXPECT_EQ(foreign->events.back(), "complete");
  EXPECT_EQ(foreign->ends[0].error, 0);
  EXPECT_EQ(refused->ends[0].error, wXfer::kUploadInvalidUrl);
  EXPECT_EQ(refused->ends[0].detail, wXfer::kUploadInvalidUrl);
  // Two equal hashes, one for "early" and one for "foreign", which send the same file. The refused
  // request adds none.
  EXPECT_EQ(StoredSources(), std::vector<std::string>(2, Sha256Hex(PatternBytes(70000, 3))));

  // Once stopping, nothing is taken and nothing is called.
  h.client->NotifyBeforeTerm();
  Callback late;
  // Unlike a refused request, which also answers 0, this one gets no end on its callback.
  EXPECT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path, L"late"), late), 0);
  EXPECT_EQ(h.manager->CancelUpload(L"foreign"), 0);
  h.loop.RunFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(late->events.empty());
}

TEST_F(UploadManagerTest, ACancelledUploadIsNeverHeardOfAgainAndLeavesNothingBehind) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  // The fault has to be in place before the upload starts. It keeps the 4 MiB file (4 << 20 =
  // 4194304 bytes) under way long enough to be cancelled.
  ASSERT_TRUE(Fault("slow", "rate", 300000));
  // Chunks in use are the live ones less the free ones. The count is taken before the upload,
  // because the pool is shared by the process and need not be at zero.
  const int64_t chunks = wNet::AsyncIO::ChunkPool::LiveChunks() - int64_t(wNet::AsyncIO::ChunkPool::Instance().FreeCount());
  Callback callback;
  ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), Source("c.bin", 4 << 20)), callback), 1);
  // Waits for progress so that the cancel meets an upload whose bytes are already moving.
  ASSERT_TRUE(h.RunUntil([&] { return callback->progress_calls > 0; }));
  EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 1);
  // The cancel answers 1 at once, but the item goes away only as the loop runs. The second cancel
  // answers 0 only after that.
  ASSERT_TRUE(h.RunUntil([&] { return h.impl().in_progress().UploadCount() == 0; }));
  EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 0);  // gone
  const int progress = callback->progress_calls;
  // Longer than one progress period (the pause test counts 1100 ms as two), so a report still due
  // would be noticed.
  h.loop.RunFor(std::chrono::milliseconds(700));
  EXPECT_TRUE(callback->ends.empty());
  EXPECT_EQ(callback->progress_calls, progress);
  // Waited for before the descriptors are counted, since that count is taken once and not polled.
  EXPECT_TRUE(h.RunUntil([] { return wXfer::wnet_upload_factory().OutstandingCount() == 0; }));
  EXPECT_EQ(OpenFilesUnder(folder.path()), 0);
  // Polls for about a second at most (500 times 2 ms). It sleeps without running the loop, which
  // leaves time for chunks that other threads give back.
  for (int i = 0; i < 500; ++i) {
    if (wNet::AsyncIO::ChunkPool::LiveChunks() - int64_t(wNet::AsyncIO::ChunkPool::Instance().FreeCount()) <= chunks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LE(wNet::AsyncIO::ChunkPool::LiveChunks() - int64_t(wNet::AsyncIO::ChunkPool::Instance().FreeCount()), chunks);
}

TEST_F(UploadManagerTest, APausedUploadIsNotReportedUntilResumedAndEndsOnce) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  ASSERT_TRUE(Fault("slow", "rate", 600000));
  const std::string path = Source("p.bin", 2 << 20);
  Callback callback;
  ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path), callback), 1);
  ASSERT_TRUE(h.RunUntil([&] { return callback->progress_calls > 0; }));
  EXPECT_EQ(h.manager->PauseUpload(L"nobody"), 0);
  EXPECT_EQ(h.manager->PauseUpload(L"up-1"), 1);
  // A raw pointer into the manager's own items. It is used before the loop runs again and not kept
  // beyond that.
  wXfer::UploadItem* item = h.manager->GetUploadItem(L"up-1");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->IsPaused());
  // Taken after the pause, so reports made before it do not count.
  const int progress = callback->progress_calls;
  h.loop.RunFor(std::chrono::milliseconds(1100));  // two progress periods
  EXPECT_EQ(callback->progress_calls, progress);
  EXPECT_EQ(h.manager->ResumeUpload(L"up-1"), 1);
  ASSERT_TRUE(h.RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends.size(), 1u);
  EXPECT_EQ(callback->ends[0].error, 0);
  // Exactly one hash: the resumed upload carried on to a single stored copy and was not sent a
  // second time.
  EXPECT_EQ(StoredSources(), std::vector<std::string>{Sha256Hex(PatternBytes(2 << 20, 3))});
}

TEST_F(UploadManagerTest, ASecondRequestForARunningFileIsRefusedUnlessItNamesTheRunningId) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  // Slowed so that the first upload is still running when both later requests are made; a finished
  // one could not be refused or bound again.
  ASSERT_TRUE(Fault("slow", "rate", 1000000));
  const std::string path = Source("twice.bin", 1 << 20);
  Callback first;
  ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path, L"first"), first), 1);
  ASSERT_TRUE(h.RunUntil([&] { return first->progress_calls > 0; }));
  // Another id for the same file: refused, and the running upload keeps its callback.
  Callback other;
  EXPECT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path, L"second"), other), 0);
  ASSERT_EQ(other->ends.size(), 1u);
  EXPECT_EQ(other->ends[0].error, wXfer::kUploadInvalidParameters);
  EXPECT_EQ(other->ends[0].detail, wXfer::kUploadInvalidParameters);
  // The same id again: the running upload is bound to the new callback, which is accepted.
  Callback rebound;
  EXPECT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path, L"first"), rebound), 1);
  // Acceptance is recorded before the loop runs again, so it comes from inside UploadUrl, as the
  // refusal above does.
  EXPECT_EQ(rebound->accepted.size(), 1u);
  ASSERT_TRUE(h.RunUntil([&] { return !rebound->ends.empty(); }));
  EXPECT_EQ(rebound->ends[0].error, 0);
  // The replaced callback is dropped silently: it gets neither an error nor the completion.
  EXPECT_TRUE(first->ends.empty());
  // One request in all, so neither the refused call nor the rebinding sent anything.
  EXPECT_EQ(service->Requests("simple").size(), 1u);
}

TEST_F(UploadManagerTest, AnInterruptedUploadAskedForAgainRunsOnFromANewJobAndEndsOnce) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  Json::Value fault(Json::objectValue);
  fault["kind"] = "simple";
  fault["action"] = "status";
  fault["status"] = 503;
  ASSERT_TRUE(service->AddFault(fault));
  const std::string path = Source("again.bin", 300000);
  auto params = UploadManagerHarness::Params(service->Url("/up"), path);
  params->resume_interrupted = true;
  Callback first(new RecordingUploadCallback());
  Callback second(new RecordingUploadCallback());
  // Runs while the first failure is being reported, so UploadUrl is entered again from inside the
  // manager's own callback. The captured locals must live until the loop has delivered that end.
  first->on_complete = [&](RecordingUploadCallback&) {
    // Asked for again from inside the failure: the interrupted item is still there.
    Callback keep = second;
    EXPECT_EQ(h.Upload(params, keep), 1);
  };
  ASSERT_EQ(h.Upload(params, first), 1);
  ASSERT_TRUE(h.RunUntil([&] { return !second->ends.empty(); }));
  ASSERT_EQ(first->ends.size(), 1u);
  EXPECT_EQ(first->ends[0].error, wXfer::kUploadServerError);
  EXPECT_EQ(second->ends[0].error, 0);
  EXPECT_EQ(second->accepted.size(), 1u);
  EXPECT_EQ(second->ends[0].response->http_status, 200);
  // More time on the loop, so that an end reported twice would be seen.
  h.loop.RunFor(std::chrono::milliseconds(300));
  EXPECT_EQ(second->ends.size(), 1u);
  EXPECT_EQ(first->ends.size(), 1u);
  EXPECT_EQ(h.impl().in_progress().UploadCount(), 0u);
  // Two copies for one file: the service kept the source of the attempt it answered with 503 as
  // well as that of the second one.
  EXPECT_EQ(StoredSources().size(), 2u);
}

// ---- Faults as the host hears them ----------------------------------------------------------------

TEST_F(UploadManagerTest, FaultsReachTheHostWithTheServersCodeStatusAndMessage) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  // `error` is the class of failure and `detail` the closest cause. The 507 answer has a code in
  // its body, so detail is 4471; the bare 403 has none, so detail is the status 403; a reset
  // connection has no status at all, and detail is the transport code.
  const struct {
    const char* name;
    const char* action;
    int status;
    const char* body;
    int after;
    int32_t error;
    int32_t detail;  // -1: the transport code
    const char* message;
  } cases[] = {
      {"status_with_code", "status", 507, R"({"code":4471,"message":"quota"})", 0, wXfer::kUploadServerError, 4471, "quota"},
      {"forbidden_bare", "status", 403, "", 0, wXfer::kUploadForbidden, 403, "HTTP status: 403"},
      {"reset_mid_body", "reset", 0, "", 200000, wXfer::kUploadOtherFailure, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value fault(Json::objectValue);
    fault["kind"] = "simple";
    fault["action"] = c.action;
    fault["status"] = c.status;
    fault["after"] = c.after;
    // The service is given the body as a JSON object and not as text. Rows with an empty string
    // send no body entry.
    if (*c.body != '\0') {
      ASSERT_TRUE(wXfer::ParseJsonObject(c.body, fault["body"]));
    }
    ASSERT_TRUE(service->AddFault(fault));
    Callback callback;
    ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), Source("f.bin", 1 << 20)), callback), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->ends.empty(); }));
    const auto& end = callback->ends[0];
    EXPECT_EQ(end.error, c.error);
    ASSERT_NE(end.response, nullptr);
    EXPECT_EQ(end.response->success, 0);
    if (c.detail >= 0) {
      EXPECT_EQ(end.detail, c.detail);
      EXPECT_EQ(end.response->http_status, c.status);
    } else {
      // The number itself is not fixed here; it only has to be nonzero and the same in both
      // places.
      EXPECT_NE(end.response->transport_code, 0);
      EXPECT_EQ(end.detail, end.response->transport_code);
    }
    if (*c.message != '\0') {
      EXPECT_EQ(Vek::WideToUtf8(end.response->message.view()), c.message);
    }
    // The next row uses the same path and the same id "up-1". While this item was still there,
    // that request would be bound to it and not start an upload of its own.
    EXPECT_TRUE(h.RunUntil([&] { return h.impl().in_progress().UploadCount() == 0; }));
  }
  // A source cut short while it is read (the socket's buffers hold megabytes, so the file is
  // large): 17, never retried.
  ASSERT_TRUE(Fault("slow", "rate", 2 << 20));
  const std::string path = Source("changing.bin", 16 << 20);
  Callback callback;
  ASSERT_EQ(h.Upload(UploadManagerHarness::Params(service->Url("/up"), path), callback), 1);
  ASSERT_TRUE(h.RunUntil([&] { return callback->progress_calls > 0; }));
  // Shortens the file under the upload that has it open. The progress seen above shows that
  // sending had begun with the full size.
  std::filesystem::resize_file(path, 0);
  ASSERT_TRUE(h.RunUntil([&] { return !callback->ends.empty(); }));
  EXPECT_EQ(callback->ends[0].error, wXfer::kUploadSourceChanged);
  EXPECT_TRUE(h.RunUntil([&] { return h.impl().in_progress().UploadCount() == 0; }));
  EXPECT_TRUE(h.RunUntil([] { return wXfer::wnet_upload_factory().OutstandingCount() == 0; }));
  // A failed upload has to close its source just as a cancelled one does.
  EXPECT_EQ(OpenFilesUnder(folder.path()), 0);
}

}  // namespace
}  // namespace wnet_upload_test
