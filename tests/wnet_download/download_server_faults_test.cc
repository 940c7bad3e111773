// Downloads against a loopback server that misbehaves: each case ends byte-exact or with a clear
// reason and the target untouched, never with a splice or a short file counted whole.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "raw_socket_peer.h"
#include "veklib/clock.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

// 614407 bytes, well above the 200000 at which most cases cut the first answer, so a resume has
// much left to fetch.
constexpr size_t kSize = 600 * 1024 + 7;

// Builds the answer the request deserves and then drops it after the given number of bytes. As the
// Range is honoured first, a resumed request is cut within its own part and not at a fixed place
// in the file.
ScriptedResponse Cut(const ServedResource& resource, const RecordedRequest& request, size_t bytes) {
  ScriptedResponse response = ServeRange(request, resource);
  response.DropAfter(bytes);
  return response;
}

// One way for the server to misbehave. The answer gets the resource by reference and may replace
// it; what it holds at the end is what the target is compared with.
struct FaultCase {
  const char* name;
  // The answer to the n-th request (from 0), given the resource served.
  std::function<ScriptedResponse(const RecordedRequest&, int, ServedResource&)> answer;
  int32_t reason;        // the result's reason
  bool whole;            // the target holds the final resource byte for byte (else it is absent)
  // A lower bound, as extra retries are allowed. The case that always truncates needs 4: the first
  // request and at least three automatic resumes before the failure is reported.
  size_t min_requests;
  bool need_sha256 = false;
};

TEST(DownloadServerFaults, EachEndsByteExactOrWithAClearReason) {
  // The two versions differ in seed and in length (614407 and 614507 bytes), so a file spliced
  // from both cannot match the hash of either.
  const std::string v1 = Payload(kSize, 21);
  const std::string v2 = Payload(kSize + 100, 22);
  // The server's handlers keep references to these rows, so the array has to outlive the server.
  const FaultCase cases[] = {
      {"truncates once, continues alone",
       [](const RecordedRequest& r, int n, ServedResource& res) { return n == 0 ? Cut(res, r, 200000) : ServeRange(r, res); },
       0, true, 2},
      {"ignores Range after a cut",
       [](const RecordedRequest& r, int n, ServedResource& res) {
         if (n == 0) return Cut(res, r, 200000);
         // A 200 carries the file from byte 0 although the rest was asked for. Appending it to the
         // kept bytes would spoil the file, so they have to be overwritten.
         return ScriptedResponse::Bytes(200, res.body).WithHeader("ETag", res.etag);
       },
       0, true, 2},
      {"416 to a resume",
       [](const RecordedRequest& r, int n, ServedResource& res) {
         if (n == 0) return Cut(res, r, 200000);
         // Refuses the resume with a total of 1 byte, less than what is already kept. The download
         // has to recover with a third request instead of ending here.
         if (n == 1) return ScriptedResponse::Bytes(416, "").WithHeader("Content-Range", "bytes */1");
         return ServeRange(r, res);
       },
       0, true, 3},
      {"new ETag yet 206",
       [&v2](const RecordedRequest& r, int n, ServedResource& res) {
         if (n == 0) return Cut(res, r, 200000);
         if (n == 1) {
           // The source changes between the first and the second request, so the kept bytes belong
           // to v1 while everything from here on is v2.
           res.body = v2;
           ServedResource changed = res;
           changed.etag = "\"v2\"";
           RecordedRequest without_if_range;  // the server answers the new version's range
           // Only Range is passed on. With the old If-Range, ServeRange would see a tag that no
           // longer matches and send the whole file, and the case would lose its faulty 206.
           without_if_range.headers = {{"Range", r.Header("Range")}};
           ScriptedResponse partial = ServeRange(without_if_range, changed);
           res.etag = "\"v2\"";
           return partial;
         }
         return ServeRange(r, res);
       },
       0, true, 3},
      {"Content-Range other than asked",
       [](const RecordedRequest& r, int n, ServedResource& res) {
         if (n == 0) return Cut(res, r, 200000);
         if (n == 1) {
           // Starts at byte 1000 whatever start was asked for, and says so in Content-Range:
           // 1000-614406/614407. Only a check of that header against the request keeps the bytes
           // from landing in the wrong place.
           return ScriptedResponse::Bytes(206, res.body.substr(1000))
               .WithHeader("Content-Range", "bytes 1000-" + std::to_string(res.body.size() - 1) + "/" +
                                                std::to_string(res.body.size()))
               .WithHeader("ETag", res.etag);
         }
         return ServeRange(r, res);
       },
       0, true, 3},
      {"a 206 that stops short of the total continues alone",
       [](const RecordedRequest& r, int n, ServedResource& res) {
         if (n == 0) return Cut(res, r, 200000);
         if (n == 1) {
           // At most 200000, where the first answer stopped, so the 1000 bytes fit in the
           // resource. From 200000 the header reads 200000-200999/614407: the response is complete
           // in itself, but the file is not.
           const int64_t start = RangeStart(r);
           return ScriptedResponse::Bytes(206, res.body.substr(static_cast<size_t>(start), 1000))
               .WithHeader("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + 999) + "/" +
                                                std::to_string(res.body.size()))
               .WithHeader("ETag", res.etag);
         }
         return ServeRange(r, res);
       },
       0, true, 3},
      {"truncates always, reported after the automatic resumes",
       [](const RecordedRequest& r, int, ServedResource& res) { return Cut(res, r, 1000); },
       wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH, false, 4},
      {"wrong SHA-256",
       [](const RecordedRequest& r, int, ServedResource& res) {
         // The body arrives whole, so the wrong hash is the only thing that can fail the download.
         return ServeRange(r, res).WithHeader("Vorl-File-SHA256", std::string(64, 'a'));
       },
       wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH, false, 1, true},
      {"right SHA-256",
       [](const RecordedRequest& r, int, ServedResource& res) {
         return ServeRange(r, res).WithHeader("Vorl-File-SHA256", Sha256Hex(res.body));
       },
       0, true, 1, true},
  };
  // One server for every case (each its own path), so no case waits for the last one's connections.
  struct CaseState {
    // Taken by the handler and by the final comparison, since both touch the resource.
    std::mutex lock;
    ServedResource resource;
    int served = 0;
  };
  // Held by pointer because the handlers keep the address of each state, which must not move when
  // the vector grows. Declared before the server, so the states are destroyed after it.
  std::vector<std::unique_ptr<CaseState>> states;
  LoopbackHttpServer server;
  for (const FaultCase& c : cases) {
    states.push_back(std::make_unique<CaseState>());
    CaseState* state = states.back().get();
    state->resource.body = v1;
    // The state was just added, so size() - 1 is the index of its case: the first gets /r0, the
    // same path the loop below builds from i.
    server.SetHandler("/r" + std::to_string(states.size() - 1), [&c, state](const RecordedRequest& request) {
      std::lock_guard guard(state->lock);
      // The lock is held for the whole answer, so requests of one case are numbered from 0 and
      // answered one at a time.
      return c.answer(request, state->served++, state->resource);
    });
  }
  DownloadHarness h;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FaultCase& c = cases[i];
    CaseState& state = *states[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(i);
    const std::string target = h.data.File("fault-" + std::to_string(i) + ".bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(server.Url(path), target, callback, id,
                         [&](wXfer::DownloadUrlParameters& p) { p.need_file_sha256 = c.need_sha256 ? 1 : 0; }),
              1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, c.reason);
    std::vector<RecordedRequest> requests;
    // The server's list also holds the requests of the cases before, so it is filtered by path.
    for (const RecordedRequest& request : server.Requests()) {
      if (request.path == path) requests.push_back(request);
    }
    EXPECT_GE(requests.size(), c.min_requests);
    if (c.whole) {
      std::lock_guard guard(state.lock);
      // Compared with the resource as it is now, not with v1: after the ETag case it is v2.
      EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(state.resource.body));
    } else {
      EXPECT_FALSE(FileExists(target));
    }
    if (c.need_sha256 && c.whole) {
      const std::shared_ptr<wXfer::DownloadResponseEntity>& record = callback->results[0].response;
      ASSERT_NE(record, nullptr);
      ASSERT_NE(record->sha256_info, nullptr);
      EXPECT_EQ(record->sha256_info->file_sha256, record->sha256_info->expected_sha256);
    }
    // Every resume asked for the bytes it kept, with the validator it had.
    for (size_t n = 1; n < requests.size(); ++n) {
      // A start of 0 or less asks for the whole file again and has no kept bytes to validate.
      if (RangeStart(requests[n]) > 0) {
        EXPECT_FALSE(requests[n].Header("If-Range").empty()) << n;
      }
    }
  }
}

// A server that sends its headers (and maybe some of the body) and then nothing: the stall
// watchdog, on the platform clock from the file's start, ends the download with NETWORK_TIMEOUT and
// 5003; the target is never made.
TEST(DownloadServerFaults, AStallAfterTheHeadersOrMidBodyTimesOutOnThePlatformClock) {
  const std::string body = Payload(400 * 1024, 5);
  struct StallCase {
    const char* name;
    size_t sent;  // body bytes sent before the silence
  };
  const StallCase cases[] = {{"after the headers", 0}, {"mid-body", 200 * 1024}};
  DownloadHarness h;
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::RawSocketPeer peer;
    ASSERT_TRUE(peer.ok());
    // Content-Length promises 409600 bytes but 204800 at most follow. As the connection is held
    // open, no end of stream reveals the gap and only the watchdog can end the download.
    peer.SetReply(wnet_test::RawReply::Hold("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nETag: \"s\"\r\n\r\n" + body.substr(0, c.sent)));
    const std::string target = h.data.File(std::string("stall-") + (c.sent == 0 ? "head" : "body") + ".bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(peer.BaseUrl() + "/stall", target, callback, id), 1);
    // The watchdog counts from the file's start, so the clock must not be moved before the
    // download has started.
    ASSERT_TRUE(h.RunUntil([&] { return callback->started > 0; }));
    // Skipped when no body is sent, as the wait for a first byte could not succeed.
    if (c.sent != 0) {
      ASSERT_TRUE(h.RunUntil([&] { return callback->last_received > 0; }));
    }
    // Starts from the current wall time, so times already taken do not lie in the future.
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    // 240 reports of the file without a new byte, one every 500 ms.
    for (int step = 0; step < 400 && callback->results.empty(); ++step) {
      Vek::clock::Advance(500'000);
      // The clock moves one report interval at a time and the loop runs in between, so the reports
      // can be made one after another.
      h.loop.RunFor(std::chrono::milliseconds(3));
    }
    // Restored before the next ASSERT, which leaves the test on failure and would otherwise leave
    // the manual clock on for later tests.
    Vek::clock::UseRealClock();
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT);
    EXPECT_EQ(callback->results[0].code, 5003);
    ASSERT_NE(callback->results[0].response, nullptr);
    EXPECT_EQ(callback->results[0].response->error_code, 1006028000);
    EXPECT_FALSE(FileExists(target));
    peer.Stop();
  }
}

}  // namespace
}  // namespace wnet_download_test
