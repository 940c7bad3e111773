// Parallel downloads end to end through the file-transfer manager, against a loopback server that
// answers the slice requests well or badly (the whole resource, 416, a drop mid-way, silence, a
// stall, another version of the resource), and through tinyproxy. Each ends byte-exact with the
// version the main response started, or with a clear reason; never with a splice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "parallel_test_util.h"
#include "server_process.h"
#include "tinyproxy.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

constexpr size_t kMiB = 1024 * 1024;

// The main request (no Range), coming slowly: the slices start writing before it reaches them.
ScriptedResponse SlowMain(const RecordedRequest& request, const ServedResource& resource) {
  ScriptedResponse answer = ServeRange(request, resource);
  answer.Slow(128 * 1024, std::chrono::milliseconds(10));
  return answer;
}

struct SliceFaultCase {
  const char* name;
  // The answer to a ranged request from `start`, given the ordinary one; `first` is true for the
  // first request from that offset.
  std::function<ScriptedResponse(ScriptedResponse ordinary, int64_t start, bool first)> answer;
  // The main request waits after its first MiB until the first slice has sent its first MiB, and
  // then comes slowly, so that slice writes before the main request reaches it.
  bool hold_main;
  bool complete;          // false: the download ends with NETWORK_TIMEOUT (stalled)
  bool continued = false;  // a further request fetched a hole after an interruption
};

TEST(ParallelDownload, EachSliceFaultEndsByteExactOrWithAClearReason) {
  const ServedResource v1{Payload(kParallelTestSize, 31), "\"v1\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  const ServedResource v2{Payload(kParallelTestSize, 32), "\"v2\"", "Wed, 02 Oct 2024 10:00:00 GMT"};
  const std::string v1_sha256 = Sha256Hex(v1.body);
  const std::vector<int64_t> offsets = ExpectedSliceOffsets(kParallelTestSize, 3);
  ASSERT_EQ(offsets.size(), 2u);
  const int64_t s1 = offsets[0];
  const int64_t s2 = offsets[1];
  const auto from_new_version = [&v2](int64_t start, bool honour_if_range) {
    RecordedRequest request;
    request.headers = {{"Range", "bytes=" + std::to_string(start) + "-"}};
    if (honour_if_range) request.headers.emplace_back("If-Range", "\"v1\"");
    return ServeRange(request, v2);
  };
  const SliceFaultCase cases[] = {
      {"every slice answered", [](ScriptedResponse ordinary, int64_t, bool) { return ordinary; }, true, true},
      {"the first slice answered whole (Range ignored), the second refused with 416",
       [&](ScriptedResponse ordinary, int64_t start, bool) {
         if (start == s1) return ScriptedResponse::Bytes(200, v1.body).WithHeader("ETag", v1.etag);
         if (start == s2) {
           return ScriptedResponse::Bytes(416, "").WithHeader("Content-Range", "bytes */" + std::to_string(v1.body.size()));
         }
         return ordinary;
       },
       false, true},
      {"the first slice dropped mid-way, its hole fetched when the download goes on",
       [&](ScriptedResponse ordinary, int64_t start, bool first) {
         if (start == s1 && first) ordinary.DropAfter(2 * kMiB);
         return ordinary;
       },
       true, true, true},
      {"the second slice never answered",
       [&](ScriptedResponse ordinary, int64_t start, bool) {
         return start == s2 ? ScriptedResponse::Silence() : ordinary;
       },
       true, true},
      {"the first slice stalls after 1 MiB",
       [&](ScriptedResponse ordinary, int64_t start, bool) {
         if (start == s1) ordinary.Slow(kMiB, std::chrono::seconds(50));
         return ordinary;
       },
       true, false},
      {"the resource replaced after the main response: the new version, whole or ranged, is refused",
       [&](ScriptedResponse, int64_t start, bool) { return from_new_version(start, start == s1); }, false, true},
  };
  struct CaseState {
    std::mutex lock;
    std::vector<int64_t> starts;
    Gate first_slice_sent;
  };
  std::vector<std::unique_ptr<CaseState>> states;
  LoopbackHttpServer server;
  for (const SliceFaultCase& c : cases) {
    states.push_back(std::make_unique<CaseState>());
    CaseState* state = states.back().get();
    server.SetHandler("/p" + std::to_string(states.size() - 1), [&, state](const RecordedRequest& request) {
      const int64_t start = RangeStart(request);
      if (start < 0) {
        if (!c.hold_main) return ServeRange(request, v1);
        ScriptedResponse main = SlowMain(request, v1);
        main.after_piece = [state](size_t sent) {
          if (sent >= kMiB) state->first_slice_sent.Wait();
        };
        return main;
      }
      bool first = false;
      {
        std::lock_guard guard(state->lock);
        first = std::count(state->starts.begin(), state->starts.end(), start) == 0;
        state->starts.push_back(start);
      }
      ScriptedResponse answer = c.answer(ServeRange(request, v1), start, first);
      if (answer.piece_size == 0) answer.piece_size = kMiB;
      if (start == s1 && first) {
        if (answer.status == 206 && !answer.body.empty()) {
          answer.after_piece = [state](size_t) { state->first_slice_sent.Open(); };
        } else {
          state->first_slice_sent.Open();
        }
      }
      return answer;
    });
  }
  ParallelSettings tuning;
  DownloadHarness h;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SliceFaultCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/p" + std::to_string(i);
    const std::string target = h.data.File("parallel-" + std::to_string(i) + ".bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(server.Url(path), target, callback, id), 1);
    bool parallel_seen = false;
    const auto watch = [&] {
      if (wXfer::DownloadItem* item = h.manager->GetDownloadItem(id)) parallel_seen |= item->UsesParallelRequests();
    };
    if (c.complete) {
      ASSERT_TRUE(h.RunUntil([&] {
        watch();
        return !callback->results.empty();
      }, std::chrono::seconds(90)));
      EXPECT_EQ(callback->results[0].reason, 0);
      EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), v1_sha256);  // the main response's version
    } else {
      // Everything but the stalled slice arrives: the main request up to the first slice, the
      // start of that one, and the second slice to the end. Then nothing comes for 240 reports of
      // the file.
      std::vector<wXfer::ReceivedSlice> slices;
      ASSERT_TRUE(h.RunUntil([&] {
        watch();
        wXfer::DownloadItem* item = h.manager->GetDownloadItem(id);
        if (item == nullptr) return false;
        slices = item->GetSlices();
        return slices.size() == 3 && slices[0] == wXfer::ReceivedSlice{0, s1, false} && slices[1].offset == s1 &&
               slices[1].received_size > 0 && slices[2] == wXfer::ReceivedSlice{s2, kParallelTestSize - s2, true};
      }, std::chrono::seconds(90))) << ::testing::PrintToString(slices.size());
      EXPECT_LE(slices[1].received_size, static_cast<int64_t>(kMiB));
      AdvanceUntilResult(h, *callback);
      ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
      EXPECT_EQ(callback->results[0].reason, wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT);
      EXPECT_EQ(callback->results[0].code, 5003);
      EXPECT_FALSE(FileExists(target));
    }
    EXPECT_TRUE(parallel_seen);
    std::vector<RecordedRequest> requests;
    for (const RecordedRequest& request : server.Requests()) {
      if (request.path == path) requests.push_back(request);
    }
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(RangeStart(requests[0]), -1);  // the main request asks for everything
    std::vector<int64_t> slice_starts;
    std::vector<int> ports{requests[0].remote_port};
    for (size_t n = 1; n < requests.size(); ++n) {
      const int64_t start = RangeStart(requests[n]);
      // The slices (each on a connection of its own), and later the request that goes on.
      if ((start == s1 || start == s2) && std::count(slice_starts.begin(), slice_starts.end(), start) == 0) {
        ports.push_back(requests[n].remote_port);
      }
      slice_starts.push_back(start);
      EXPECT_EQ(requests[n].Header("If-Range"), v1.etag) << n;
    }
    ASSERT_EQ(ports.size(), 3u) << ::testing::PrintToString(slice_starts);
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
    if (c.continued) {
      // The hole left by the drop: a request from inside the first slice.
      EXPECT_TRUE(std::any_of(slice_starts.begin(), slice_starts.end(),
                              [&](int64_t start) { return start > s1 && start < s2; }))
          << ::testing::PrintToString(slice_starts);
    }
  }
}

// Through tinyproxy: every slice passes the proxy; the file is whole.
TEST(ParallelDownload, SlicesPassThroughTinyproxy) {
  WNET_SKIP_UNLESS_BINARY("/usr/bin/tinyproxy");
  wnet_test::TestFolder folder("proxy");
  wnet_test::Tinyproxy proxy(folder, wnet_test::Tinyproxy::Auth::kNone);
  ASSERT_TRUE(proxy.ok());
  const ServedResource resource{Payload(kParallelTestSize, 33), "\"p1\"", "Tue, 01 Oct 2024 10:00:00 GMT"};
  LoopbackHttpServer server;
  server.SetHandler("/f", [&](const RecordedRequest& request) {
    return RangeStart(request) < 0 ? SlowMain(request, resource) : ServeRange(request, resource);
  });
  platform::settings::Set("proxy.ie.proxy", Json::Value("127.0.0.1:" + std::to_string(proxy.port())));
  platform::settings::Set("proxy.ie.bypass", Json::Value(""));
  {
    ParallelSettings tuning;
    DownloadHarness h;
    const std::string target = h.data.File("proxied.bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    ASSERT_EQ(h.Download(server.Url("/f"), target, callback, id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(resource.body));
    const std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Every slice came through the proxy (tinyproxy's mark). The main request may have gone direct
    // while the proxy settings were still being detected.
    for (const RecordedRequest& request : requests) {
      if (RangeStart(request) > 0) {
        EXPECT_FALSE(request.Header("Via").empty()) << request.Header("Range");
      }
    }
    std::vector<int64_t> starts;
    for (const RecordedRequest& request : requests) starts.push_back(RangeStart(request));
    std::sort(starts.begin(), starts.end());
    std::vector<int64_t> expected{-1};
    for (int64_t offset : ExpectedSliceOffsets(kParallelTestSize, 3)) expected.push_back(offset);
    EXPECT_EQ(starts, expected);
  }
  platform::settings::Set("proxy.ie.proxy", Json::Value());
  platform::settings::Set("proxy.ie.bypass", Json::Value());
}

}  // namespace
}  // namespace wnet_download_test
