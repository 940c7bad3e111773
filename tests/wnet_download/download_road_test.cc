// The road of a download end to end: the host's DownloadUrl through the manager, the in-progress
// manager, the resource downloader, the request hub and a loopback peer, back to the file on disk
// and the host's callback.
#include <gtest/gtest.h>

#include <thread>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "veklib/utf8.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

TEST(DownloadRoad, AFileArrivesWholeAndTheHostHearsStartProgressAndResult) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string body = Payload(700 * 1024 + 17);
  server.SetResponse("/file.bin", ScriptedResponse::Bytes(200, body).WithHeader("ETag", "\"v1\""));
  DownloadHarness h;
  const std::string target = h.data.File("file.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/file.bin"), target, callback, id), 1);
  EXPECT_FALSE(id.IsEmpty());
  ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
  EXPECT_EQ(callback->results[0].reason, 0);
  EXPECT_EQ(callback->results[0].code, 0);
  EXPECT_EQ(callback->started, 1);
  EXPECT_EQ(wnet_test::ReadWholeFile(target), body);
  EXPECT_FALSE(FileExists(target + ".crdownload"));
  ASSERT_NE(callback->results[0].response, nullptr);
  EXPECT_EQ(callback->results[0].response->http_status, 200);
  ExpectEventsInCausalOrder(DownloadEventTypes());
}

}  // namespace
}  // namespace wnet_download_test
