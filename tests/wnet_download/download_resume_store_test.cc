// Downloads across two lives of the module, against a loopback server that honours Range and
// If-Range: the end of the module keeps a resumable download's partial file and its entry (and
// removes any other download's partial file); the next module restores the item and, asked for the
// same path and URL with the resume option, continues from the recorded bytes to a byte-exact
// file. Without the resume option, or when the stored entry is not the download's own, the
// download starts over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "ambit/log.h"
#include "download_harness.h"
#include "loopback_http_server.h"
#include "wNet/filexfer/database/download_db_rows.h"
#include "wNet/filexfer/database/xfer_db_format.h"

namespace wnet_download_test {
namespace {

using wnet_test::LoopbackHttpServer;
using wnet_test::RecordedRequest;
using wnet_test::ScriptedResponse;

constexpr size_t kSize = 1536 * 1024 + 11;
constexpr int64_t kStopAfter = 256 * 1024;

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct RestartCase {
  const char* name;
  bool resume_option;  // of the second request
  // Changes the stored row of the download before the module starts again (null: none).
  std::function<void(Json::Value& row)> tamper;
  bool continues;      // the second request asks for the recorded bytes (else for the whole file)
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DownloadRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(DownloadRestart, TheNextModuleContinuesOnlyItsOwnResumableDownload) {
  const RestartCase& c = GetParam();
  const ServedResource resource{Payload(kSize, 31)};
  LoopbackHttpServer server;
  server.SetHandler("/r.bin", [&](const RecordedRequest& request) {
    return ServeRange(request, resource).Slow(64 * 1024, std::chrono::milliseconds(40));
  });
  server.SetHandler("/other.bin", [&](const RecordedRequest& request) {
    return ServeRange(request, resource).Slow(64 * 1024, std::chrono::milliseconds(40));
  });
  // The targets and the resume database outlive both module lives.
  wnet_test::TestFolder kept("kept");
  const std::string special5 = kept.path() + "/special5";
  const std::string target = kept.File("r.bin");
  const std::string other = kept.File("other.bin");
  const auto resumable = [](wXfer::DownloadUrlParameters& p) { p.save_info()->legacy_mode = true; };

  Vek::CStringT<wchar_t> id;
  {
    DownloadHarness h(special5);
    xqv::ref_auto_ptr<RecordingCallback> first;
    xqv::ref_auto_ptr<RecordingCallback> plain;
    Vek::CStringT<wchar_t> other_id;
    ASSERT_EQ(h.Download(server.Url("/r.bin"), target, first, id, resumable), 1);
    ASSERT_EQ(h.Download(server.Url("/other.bin"), other, plain, other_id), 1);
    ASSERT_TRUE(h.RunUntil([&] { return first->last_received >= kStopAfter && plain->last_received > 0; }));
    h.client->NotifyBeforeTerm();
    h.client.reset();
    // The other download's partial file is removed on the file runner.
    ASSERT_TRUE(h.RunUntil([&] { return !FileExists(other + ".crdownload"); }));
    EXPECT_TRUE(first->results.empty());
  }
  EXPECT_FALSE(FileExists(target));
  const int64_t partial = FileSize(target + ".crdownload");
  ASSERT_GT(partial, 0);

  // The entry was written before the module ended.
  const std::string db_path = special5 + "/in_progress_infos.db";
  wXfer::xfer_db_file::Tables tables;
  ASSERT_EQ(wXfer::xfer_db_file::Parse(wnet_test::ReadWholeFile(db_path), tables), wXfer::xfer_db_file::ReadResult::kOk);
  const std::string key = Vek::WideToUtf8(id.view());
  ASSERT_EQ(tables[wXfer::kDownloadTableName].count(key), 1u);
  Json::Value& row = tables[wXfer::kDownloadTableName][key];
  const int64_t recorded = row["progress"]["received_bytes"].asInt64();
  EXPECT_GT(recorded, 0);
  EXPECT_LE(recorded, partial);
  if (c.tamper) {
    c.tamper(row);
    ASSERT_TRUE(wnet_test::WriteWholeFile(db_path, wXfer::xfer_db_file::Text(tables)));
  }

  ambit::ClearMemoryLog();
  const size_t before = server.RequestCount();
  DownloadHarness h(special5);
  xqv::ref_auto_ptr<RecordingCallback> again;
  Vek::CStringT<wchar_t> id_again;
  ASSERT_EQ(h.Download(server.Url("/r.bin"), target, again, id_again,
                       [&](wXfer::DownloadUrlParameters& p) { p.save_info()->legacy_mode = c.resume_option; }),
            1);
  EXPECT_EQ(id_again, id);
  ASSERT_TRUE(h.RunUntil([&] { return !again->results.empty(); }));
  EXPECT_EQ(again->results[0].reason, 0);
  EXPECT_TRUE(wnet_test::ReadWholeFile(target) == resource.body);
  EXPECT_FALSE(FileExists(target + ".crdownload"));
  const std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  const RecordedRequest& next = requests[before];
  EXPECT_EQ(next.path, "/r.bin");
  if (c.continues) {
    EXPECT_EQ(RangeStart(next), recorded);
    EXPECT_EQ(next.Header("If-Range"), resource.etag);
  } else {
    EXPECT_LE(RangeStart(next), 0);  // the whole file again
  }
  bool dropped_logged = false;
  for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) dropped_logged |= entry.site == "Xd8bT2nQk4E";
  EXPECT_EQ(dropped_logged, c.tamper != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadRestart,
    ::testing::Values(RestartCase{"resumed", true, nullptr, true},
                      RestartCase{"asked_without_the_resume_option", false, nullptr, false},
                      RestartCase{"stored_slices_overlap", true,
                                  [](Json::Value& row) {
                                    Json::Value& slices = row["progress"]["received_slices"];
                                    slices = Json::Value(Json::arrayValue);
                                    for (int64_t offset : {0, 1000}) {
                                      Json::Value slice(Json::arrayValue);
                                      slice.append(Json::Int64(offset));
                                      slice.append(Json::Int64(5000));
                                      slice.append(false);
                                      slices.append(slice);
                                    }
                                  },
                                  false},
                      RestartCase{"stored_current_path_elsewhere", true,
                                  [](Json::Value& row) { row["progress"]["current_path"] = "/tmp/elsewhere.crdownload"; },
                                  false}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wnet_download_test
