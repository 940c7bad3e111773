// Downloads from Debian's nginx on 127.0.0.1: whole files from the main thread and another thread,
// a suspended download resumed with Range and If-Range, and a source replaced while suspended.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "download_harness.h"
#include "nginx_server.h"
#include "server_process.h"
#include "wNet/filexfer/download/download_item.h"

namespace wnet_download_test {
namespace {

using wnet_test::NginxServer;

// nginx with a log of the range headers each request carried: "<request>|<Range>|<If-Range>|<status>".
struct RangeNginx {
  explicit RangeNginx(const std::string& rate = {}) : server(folder.path(), MakeOptions(folder.path(), rate)) {}
  static NginxServer::Options MakeOptions(const std::string& folder, const std::string& rate) {
    NginxServer::Options options;
    options.http_directives = "  log_format ranges '$request|$http_range|$http_if_range|$status';\n"
                              "  access_log " + folder + "/ranges.log ranges;\n";
    if (!rate.empty()) options.server_directives = "    limit_rate " + rate + ";\n";
    return options;
  }
  std::vector<std::string> RangeLog() const {
    std::vector<std::string> lines;
    std::istringstream text(wnet_test::ReadWholeFile(folder.path() + "/ranges.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  wnet_test::TestFolder folder{"nginx"};
  NginxServer server;
};

TEST(DownloadNginx, WholeFilesFromTheMainThreadAndAnotherThread) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  RangeNginx nginx;
  const std::string body = Payload(3 * 1024 * 1024 + 5);
  ASSERT_TRUE(nginx.server.WriteFile("files/a.bin", body));
  ASSERT_TRUE(nginx.server.Start()) << nginx.server.ErrorLog();
  DownloadHarness h;
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign ? "another thread" : "main thread");
    ns_event_log::EventLog::Get()->Clear();
    const std::string target = h.data.File(foreign ? "foreign.bin" : "main.bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    if (foreign) {
      std::thread other([&] { EXPECT_EQ(h.Download(nginx.server.Url("/files/a.bin"), target, callback, id), 1); });
      other.join();
    } else {
      ASSERT_EQ(h.Download(nginx.server.Url("/files/a.bin"), target, callback, id), 1);
    }
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(callback->started, 1);
    EXPECT_GT(callback->progress_calls, 0);
    EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(body));
    EXPECT_FALSE(FileExists(target + ".crdownload"));
    ExpectEventsInCausalOrder(DownloadEventTypes());
  }
}

// Suspends a download once some bytes are on disk and its target is settled (a pause before that
// parks the reason and keeps no bytes); answers the item's received bytes then.
int64_t SuspendInFlight(DownloadHarness& h, const Vek::CStringT<wchar_t>& id, RecordingCallback& callback) {
  EXPECT_TRUE(h.RunUntil([&] {
    wXfer::DownloadItem* item = h.manager->GetDownloadItem(id);
    return callback.last_received > 0 && item != nullptr && item->GetStateName() == "IN_PROGRESS";
  }));
  EXPECT_EQ(h.manager->PauseDownload(id, true), 1);
  wXfer::DownloadItem* item = nullptr;
  EXPECT_TRUE(h.RunUntil([&] {
    item = h.manager->GetDownloadItem(id);
    return item != nullptr && item->GetState() == wXfer::DownloadPublicState::INTERRUPTED;
  }));
  return item != nullptr ? item->GetReceivedSize() : -1;
}

// Suspended, then resumed: with the source as it was, the resume asks for the rest with Range and
// If-Range and nginx sends a 206; with the source replaced meanwhile, If-Range fails, nginx sends
// the whole new file and the download starts again from byte 0 (never a splice of two versions).
TEST(DownloadNginx, ASuspendedDownloadResumesWithRangeAndIfRangeOrStartsAgainWhenTheSourceChanged) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  RangeNginx nginx("2m");
  const std::string old_body = Payload(6 * 1024 * 1024 + 3, 11);
  const std::string new_body = Payload(5 * 1024 * 1024 + 99, 12);
  ASSERT_TRUE(nginx.server.WriteFile("files/same.bin", old_body));
  ASSERT_TRUE(nginx.server.WriteFile("files/changing.bin", old_body));
  ASSERT_TRUE(nginx.server.Start()) << nginx.server.ErrorLog();
  DownloadHarness h;
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "source replaced" : "source unchanged");
    const std::string name = replaced ? "changing.bin" : "same.bin";
    const std::string target = h.data.File(name);
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    const size_t logged = nginx.RangeLog().size();
    ASSERT_EQ(h.Download(nginx.server.Url("/files/" + name), target, callback, id), 1);
    const int64_t kept = SuspendInFlight(h, id, *callback);
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, static_cast<int64_t>(old_body.size()));
    EXPECT_TRUE(callback->results.empty());  // a suspend reports nothing
    EXPECT_TRUE(FileExists(target + ".crdownload"));
    if (replaced) {
      ASSERT_TRUE(nginx.server.WriteFile("files/" + name, new_body));
    }
    ASSERT_EQ(h.manager->ResumeDownload(id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, 0);
    EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(replaced ? new_body : old_body));
    EXPECT_FALSE(FileExists(target + ".crdownload"));
    const std::vector<std::string> log = nginx.RangeLog();
    ASSERT_EQ(log.size(), logged + 2);
    // The Range from the bytes kept, and If-Range with the ETag (nginx's log writes its quotes as \x22).
    EXPECT_NE(log.back().find("|bytes=" + std::to_string(kept) + "-|\\x22"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find(replaced ? "|200" : "|206"), std::string::npos) << log.back();
  }
}

}  // namespace
}  // namespace wnet_download_test
