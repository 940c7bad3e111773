// What the file-transfer manager decides for each request, against a loopback peer: joining a
// running download, replacing one whose URL changed, early calls before the manager is ready,
// calls from another thread, exclusive requests, stops, pauses by owner, the pending
// transfer-request registry and the end of the module.
#include <gtest/gtest.h>

#include <thread>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "veklib/utf8.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// A body long enough to be caught in progress: about a second at this pace.
constexpr size_t kSlowSize = 1536 * 1024;
// The pace worked out: 1536 KiB in pieces of 64 KiB makes 24 pieces, and 24 times 40 ms is 960 ms.
// The tests that need a running download depend on this margin; a smaller body or a larger piece
// could let it finish before they act.
ScriptedResponse SlowBody(const std::string& body) {
  return ScriptedResponse::Bytes(200, body).WithHeader("ETag", "\"slow\"").Slow(64 * 1024, std::chrono::milliseconds(40));
}

// Both requests name the same URL and the same target, so the second is attached to the running
// transfer and does not start its own. One request at the server together with two successful
// results is what proves the join.
TEST(DownloadManager, ASecondRequestForTheSamePathJoinsAndBothHearTheResult) {
  LoopbackHttpServer server;
  const std::string body = Payload(kSlowSize);
  server.SetResponse("/a", SlowBody(body));
  DownloadHarness h;
  const std::string target = h.data.File("joined.bin");
  xqv::ref_auto_ptr<RecordingCallback> first;
  xqv::ref_auto_ptr<RecordingCallback> second;
  Vek::CStringT<wchar_t> id1;
  Vek::CStringT<wchar_t> id2;
  ASSERT_EQ(h.Download(server.Url("/a"), target, first, id1, [](wXfer::DownloadUrlParameters& p) { p.id = L"caller"; }), 1);
  EXPECT_NE(id1, Vek::CStringT<wchar_t>(L"caller"));  // the id is the path's, not the caller's
  // Progress must be seen before the second request is made, so that it meets a transfer already
  // receiving data and not one still waiting to start.
  ASSERT_TRUE(h.RunUntil([&] { return first->progress_calls > 0; }));
  ASSERT_EQ(h.Download(server.Url("/a"), target, second, id2), 1);
  EXPECT_EQ(id1, id2);
  ASSERT_TRUE(h.RunUntil([&] { return !first->results.empty() && !second->results.empty(); }));
  EXPECT_EQ(first->results[0].reason, 0);
  EXPECT_EQ(second->results[0].reason, 0);
  // The late callback hears progress as well as the result, which needs a body with pieces still
  // to come when it joins.
  EXPECT_GT(second->progress_calls, 0);
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), body);
}

TEST(DownloadManager, ARequestWithAnotherUrlReplacesTheRunningDownload) {
  LoopbackHttpServer server;
  // The bodies differ in length, 1536 KiB against 300 KiB, so the comparison of the finished file
  // fails if the old transfer leaves its tail behind or writes on after the replacement.
  const std::string old_body = Payload(kSlowSize, 1);
  const std::string new_body = Payload(300 * 1024, 2);
  server.SetResponse("/old", SlowBody(old_body));
  server.SetResponse("/new", ScriptedResponse::Bytes(200, new_body));
  DownloadHarness h;
  const std::string target = h.data.File("replaced.bin");
  xqv::ref_auto_ptr<RecordingCallback> first;
  xqv::ref_auto_ptr<RecordingCallback> second;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/old"), target, first, id), 1);
  ASSERT_TRUE(h.RunUntil([&] { return first->progress_calls > 0; }));
  ASSERT_EQ(h.Download(server.Url("/new"), target, second, id), 1);
  ASSERT_TRUE(h.RunUntil([&] { return !second->results.empty(); }));
  EXPECT_EQ(second->results[0].reason, 0);
  // The callback of the replaced download is told nothing, neither a failure nor a cancellation. A
  // caller whose request can be replaced must not wait for a result.
  EXPECT_TRUE(first->results.empty());
  EXPECT_EQ(wnet_test::ReadWholeFile(target), new_body);
  // A report already posted to the loop would arrive only with more pumping, so the check is
  // repeated after another 100 ms.
  h.loop.RunFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(first->results.empty());
}

TEST(DownloadManager, CallsBeforeTheManagerIsReadyWaitForThePump) {
  LoopbackHttpServer server;
  server.SetResponse("/a", ScriptedResponse::Bytes(200, Payload(4096)));
  DownloadHarness h;
  // Nothing has pumped the loop yet, and that is what keeps the manager unready. The calls down to
  // the first RunUntil depend on this, so no pumping may be added between them.
  EXPECT_FALSE(h.manager->IsReady());
  // Even before it is ready the manager tells known ids from unknown ones: an id with no queued
  // download gets 0 at once and is not queued for later.
  EXPECT_EQ(h.manager->CancelDownload(L"not-queued"), 0);
  EXPECT_EQ(h.manager->ResumeDownload(L"not-queued"), 0);
  EXPECT_EQ(h.manager->GetDownloadItem(L"not-queued"), nullptr);
  const std::string target = h.data.File("cancelled.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/a"), target, callback, id), 1);
  EXPECT_EQ(h.manager->CancelDownload(id), 1);  // queued too: runs right after the download starts
  ASSERT_TRUE(h.RunUntil([&] { return h.manager->IsReady(); }));
  // Both queued calls have had time to run by now. The cancelled download must leave no file at
  // its target and must not report a result.
  h.loop.RunFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(callback->results.empty());
  EXPECT_FALSE(FileExists(target));
}

TEST(DownloadManager, ADownloadAskedForOnAnotherThreadRunsOnTheMainThread) {
  LoopbackHttpServer server;
  const std::string body = Payload(200 * 1024);
  server.SetResponse("/a", ScriptedResponse::Bytes(200, body));
  DownloadHarness h;
  // The first pass meets a manager that has not been pumped; its RunUntil makes the manager ready,
  // so the second pass covers the other state. The order of the two names therefore matters.
  for (const char* name : {"before-ready.bin", "after-ready.bin"}) {
    SCOPED_TRACE(name);
    const std::string target = h.data.File(name);
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    int answer = 0;
    std::thread foreign([&] { answer = h.Download(server.Url("/a"), target, callback, id); });
    // Joining before answer and id are read is what makes the captures by reference valid: the
    // thread has finished writing them. It also shows that the call returns without the main loop
    // being pumped.
    foreign.join();
    EXPECT_EQ(answer, 1);
    EXPECT_FALSE(id.IsEmpty());
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(wnet_test::ReadWholeFile(target), body);
  }
}

TEST(DownloadManager, ExclusiveStopPauseByOwnerAndNullCallbacks) {
  LoopbackHttpServer server;
  server.SetResponse("/slow", SlowBody(Payload(kSlowSize)));
  server.SetResponse("/quick", ScriptedResponse::Bytes(200, Payload(1000)));
  DownloadHarness h;
  // A null callback is never attached or called; the download still runs.
  xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(new wXfer::DownloadUrlParameters(
      server.Url("/quick"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(h.data.File("nobody.bin")))));
  Vek::CStringT<wchar_t> quiet;
  ASSERT_EQ(h.manager->DownloadUrl(params, nullptr, quiet), 1);
  // With no callback to listen to, the file appearing under its target name is the sign that the
  // download ran.
  ASSERT_TRUE(h.RunUntil([&] { return FileExists(h.data.File("nobody.bin")); }));

  const std::string target = h.data.File("stopped.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  // The callback field of the parameters is cleared here, yet the progress awaited below still
  // arrives, so reports do not depend on that field.
  ASSERT_EQ(h.Download(server.Url("/slow"), target, callback, id,
                       [](wXfer::DownloadUrlParameters& p) { p.callback = nullptr; }),
            1);
  callback->owner = L"owner-a";
  ASSERT_TRUE(h.RunUntil([&] { return callback->progress_calls > 0; }));
  xqv::ref_auto_ptr<RecordingCallback> refused;
  Vek::CStringT<wchar_t> same;
  // An exclusive request does not join: while the path has a running download it is refused with
  // 0, and its callback stays silent to the end of the test.
  EXPECT_EQ(h.Download(server.Url("/slow"), target, refused, same, [](wXfer::DownloadUrlParameters& p) { p.exclusive = true; }), 0);
  // The owner matches but the second argument is 1, and nothing is paused; the next test passes 0
  // for a matching owner and gets 1. The download must survive these three refused calls, because
  // the stop below needs it running.
  EXPECT_EQ(h.manager->PauseDownloadsOfOwner(L"owner-a", 1), 0);
  EXPECT_EQ(h.manager->PauseDownloadsOfOwner(L"nobody", 0), 0);
  EXPECT_EQ(h.manager->StopDownload(L"unknown", true, 0), 0);
  // A timed-out stop of a running download: reported once, as NETWORK_TIMEOUT with 5003.
  EXPECT_EQ(h.manager->StopDownload(id, true, 0), 1);
  // The loop is not pumped between the stop and this check, so the result is delivered inside
  // StopDownload itself. Callers must expect their callback to run before the call returns.
  ASSERT_EQ(callback->results.size(), 1u);
  EXPECT_EQ(callback->results[0].reason, 21);
  EXPECT_EQ(callback->results[0].code, 5003);
  ASSERT_NE(callback->results[0].response, nullptr);
  EXPECT_EQ(callback->results[0].response->error_code, 1006028000);
  h.loop.RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(callback->results.size(), 1u);
  EXPECT_TRUE(refused->results.empty());
}

TEST(DownloadManager, PausingByOwnerDropsTheCallbacksAndTheRegistryStopsOldTypeOneRequests) {
  LoopbackHttpServer server;
  server.SetResponse("/slow", SlowBody(Payload(kSlowSize)));
  DownloadHarness h;
  xqv::ref_auto_ptr<RecordingCallback> paused = xqv::ref_auto_ptr<RecordingCallback>(new RecordingCallback());
  paused->owner = L"owner-b";
  Vek::CStringT<wchar_t> paused_id;
  // Two different targets give two separate downloads although the URL is the same, so one can be
  // paused and the other stopped without touching each other.
  ASSERT_EQ(h.Download(server.Url("/slow"), h.data.File("paused.bin"), paused, paused_id), 1);
  xqv::ref_auto_ptr<RecordingCallback> stopped;
  Vek::CStringT<wchar_t> stopped_id;
  ASSERT_EQ(h.Download(server.Url("/slow"), h.data.File("typeone.bin"), stopped, stopped_id), 1);
  ASSERT_TRUE(h.RunUntil([&] { return paused->progress_calls > 0 && stopped->progress_calls > 0; }));

  // Declared after the harness, so it is destroyed first, while the manager it was given as owner
  // still exists.
  wXfer::XferPengingRequestMgr registry;
  EXPECT_EQ(registry.Add(stopped_id, 1, 0, L"X"), 0);  // no owner: not recorded
  registry.SetOwner(h.manager);
  EXPECT_EQ(registry.Add(stopped_id, 1, 0, L"X"), 1);
  EXPECT_EQ(registry.Add(L"later", 1, 0, L"Y"), 1);  // another current id: the earlier ones stop
  // The stop goes from the registry through the real manager to the callback within the Add call.
  // Its reason 21 and code 5003 are those of a direct timed-out stop.
  ASSERT_EQ(stopped->results.size(), 1u);
  EXPECT_EQ(stopped->results[0].reason, 21);
  EXPECT_EQ(stopped->results[0].code, 5003);
  EXPECT_EQ(registry.current_id(), Vek::CStringT<wchar_t>(L"Y"));

  EXPECT_EQ(h.manager->PauseDownloadsOfOwner(L"owner-b", 0), 1);
  h.loop.RunFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(paused->results.empty());
  // A pause by owner removes the callbacks from the download, so a silent callback alone would not
  // be enough evidence: the count must be 0 too.
  EXPECT_EQ(h.impl().CallbackCount(paused_id), 0u);
}

// Two main requests of one id that both want a new item (the in-progress manager asked directly):
// the second response is refused as a duplicate and its request stops at once, even though its
// body would take long (each answer sends one piece, then waits).
TEST(DownloadManager, ASecondResponseForAnExistingItemIsADuplicateAndItsRequestStops) {
  LoopbackHttpServer server;
  server.SetResponse("/stalling", ScriptedResponse::Bytes(200, Payload(256 * 1024))
                                      .Slow(64 * 1024, std::chrono::seconds(50)));
  server.SetResponse("/quick", ScriptedResponse::Bytes(200, Payload(1000)));
  DownloadHarness h;
  Vek::CStringT<wchar_t> id;
  xqv::ref_auto_ptr<RecordingCallback> first;
  ASSERT_EQ(h.Download(server.Url("/quick"), h.data.File("ready.bin"), first, id), 1);  // the manager gets ready
  ASSERT_TRUE(h.RunUntil([&] { return !first->results.empty(); }));
  wXfer::InProgressFileTransferManager& in_progress = h.impl().in_progress();
  // Going to the in-progress manager directly bypasses the joining by path, the only way here to
  // get two requests under one id. The callback is null because the item and handler counts carry
  // the result.
  for (int i = 0; i < 2; ++i) {
    xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(new wXfer::DownloadUrlParameters(
        server.Url("/stalling"), Vek::CStringT<wchar_t>(Vek::Utf8ToWide(h.data.File("dup.bin")))));
    params->id = L"same-id";
    in_progress.DownloadUrl(params, nullptr);
  }
  // One quick request and two stalling ones make 3. Waiting for all of them ensures that both
  // requests with the same id have reached the server before the counts are judged.
  ASSERT_TRUE(server.WaitForRequests(3, kWait));
  ASSERT_TRUE(h.RunUntil([&] { return in_progress.ItemCount() == 1 && in_progress.HandlerCount() == 1; }));
  // The extra time shows that the counts stay at one: the refusal must not take the first
  // request's item or handler with it.
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(in_progress.ItemCount(), 1u);
  EXPECT_EQ(in_progress.HandlerCount(), 1u);
}

TEST(DownloadManager, AfterTheEndNothingIsAcceptedAndQueuedRequestsAreNeverReported) {
  LoopbackHttpServer server;
  server.SetResponse("/a", ScriptedResponse::Bytes(200, Payload(4096)));
  DownloadHarness h;
  xqv::ref_auto_ptr<RecordingCallback> queued;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/a"), h.data.File("queued.bin"), queued, id), 1);
  // The end comes before any pumping, so the download accepted above is still queued. It was
  // answered with 1, but that answer does not promise a result.
  h.client->NotifyBeforeTerm();
  xqv::ref_auto_ptr<RecordingCallback> refused;
  EXPECT_EQ(h.Download(server.Url("/a"), h.data.File("late.bin"), refused, id), 0);
  EXPECT_FALSE(h.manager->IsReady());
  h.loop.RunFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(queued->results.empty());
  // Neither the queued request nor the late one reached the network.
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace wnet_download_test

namespace wnet_download_test {
namespace {

// The module ends with downloads running, queued (asked for on another thread, not pumped yet) and
// suspended: everything stops, no callback is called afterwards, nothing hangs, and the memory
// checker finds nothing left behind.
TEST(DownloadManager, TheEndWithDownloadsInFlightQueuedAndSuspendedIsClean) {
  LoopbackHttpServer server;
  server.SetResponse("/slow", SlowBody(Payload(kSlowSize)));
  // The second pass leaves out the notification, so destroying the client has to do the whole
  // shutdown alone.
  for (bool destroy_only : {false, true}) {
    SCOPED_TRACE(destroy_only ? "client destroyed without the notification" : "after the notification");
    // The callbacks live outside the inner block, so they can still be examined after the harness
    // and its loop are gone.
    std::vector<xqv::ref_auto_ptr<RecordingCallback>> callbacks(3);
    {
      DownloadHarness h;
      Vek::CStringT<wchar_t> running;
      Vek::CStringT<wchar_t> suspended;
      Vek::CStringT<wchar_t> queued;
      ASSERT_EQ(h.Download(server.Url("/slow"), h.data.File("running.bin"), callbacks[0], running), 1);
      ASSERT_EQ(h.Download(server.Url("/slow"), h.data.File("suspended.bin"), callbacks[1], suspended), 1);
      ASSERT_TRUE(h.RunUntil([&] { return callbacks[0]->progress_calls > 0 && callbacks[1]->progress_calls > 0; }));
      ASSERT_EQ(h.manager->PauseDownload(suspended, true), 1);
      // The loop is not pumped after this thread ends, which keeps the third download queued when
      // the client goes away.
      std::thread foreign([&] { h.Download(server.Url("/slow"), h.data.File("queued.bin"), callbacks[2], queued); });
      foreign.join();
      if (!destroy_only) h.client->NotifyBeforeTerm();
      h.client.reset();
      // Tasks posted before the client was destroyed run now; one that still used the client or
      // called a callback would show here.
      h.loop.RunFor(std::chrono::milliseconds(100));
    }
    for (const auto& callback : callbacks) EXPECT_TRUE(callback->results.empty());
  }
}

}  // namespace
}  // namespace wnet_download_test
