// The session record a request hands to the transfer engine, and the hand-over without a running
// engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "curl_request_test_util.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_face.h"

namespace {

using wnet_request_test::CQVCUrlRequest;
using wnet_request_test::TestRequest;

// Checks which session record a request yields and how the hand-over to the transfer engine
// behaves when none can take it. The first test sets up a request per table row, builds its record
// and compares kind, flags, key, callbacks, header pointer and range. The other two call the
// hand-over itself, with no engine registered and with a stopped one. They share the process-wide
// engine pointer, so a test that sets it has to clear it again.
TEST(CommuterSession, RecordFollowsWhatTheRequestCarries) {
  struct Case {
    const char* what;
    int downloading;
    std::wstring saving_path;
    uint64_t range_end;
    int post_files;
    bool key_value;
    int kind;
    unsigned flags;  // with 0x1 passed in
    uint64_t range_length;
    bool transfer_callbacks;
  };
  // Rows differ in one ingredient at a time: a key value or a second file turns the single-file
  // upload into the "other" kind, and a download needs a path or a range to count as one.
  const Case cases[] = {
      {"download to a file", 1, L"/tmp/commuter-target.bin", 0, 0, false, commuter::kCommuterSessionDownload,
       0x1 | 0x8040, 0, true},
      {"range into memory", 1, L"", 4195, 0, false, commuter::kCommuterSessionDownload, 0x1 | 0x460, 4096, true},
      {"one posted file", 0, L"", 0, 1, false, commuter::kCommuterSessionMultipartUpload, 64, 0, true},
      {"posted file with key values", 0, L"", 0, 1, true, commuter::kCommuterSessionOther, 128, 0, false},
      {"two posted files", 0, L"", 0, 2, false, commuter::kCommuterSessionOther, 128, 0, false},
      {"plain exchange", 0, L"", 0, 0, false, commuter::kCommuterSessionOther, 128, 0, false},
      {"download without path or range", 1, L"", 0, 0, false, commuter::kCommuterSessionOther, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRequest t("http://127.0.0.1:9/file", QV_webservice::httprequest::RequestVerb_Get, c.downloading,
                  c.saving_path);
    // Both ends are inclusive, so bytes 100 to 4195 make 4195 - 100 + 1 = 4096, the length the row
    // expects.
    if (c.range_end != 0) t.request.SetDownloadOffset(100, c.range_end);
    std::vector<std::string> files;
    for (int i = 0; i < c.post_files; ++i) {
      // The process id keeps test processes that share the temporary folder from overwriting each
      // other's files.
      files.push_back(::testing::TempDir() + "commuter-upload-" + std::to_string(::getpid()) + "-" + std::to_string(i));
      std::ofstream(files.back()) << "data";
      ASSERT_EQ(t.request.AddPostFile(L"file", Vek::Utf8ToWide(files.back()), L"text/plain"), 1);
    }
    if (c.key_value) {
      ASSERT_EQ(t.request.AddPostKeyValue(L"k", L"v"), 1);
    }
    t.request.SetAsNeedParseResponseHead();
    const commuter::commuter_session_attr_t attr = t.request.BuildCommuterSession(L"session-1", 0x1, "key-text");
    EXPECT_EQ(attr.kind, c.kind);
    // The passed 0x1 survives in the download rows, as in 0x1 | 0x460 = 0x461, but is absent from
    // the upload's 64 and from 128 and 0.
    EXPECT_EQ(attr.flags, c.flags);
    EXPECT_EQ(attr.session_id, L"session-1");
    EXPECT_EQ(attr.url, "http://127.0.0.1:9/file");
    EXPECT_EQ(attr.key.view(), c.transfer_callbacks ? "key-text" : "");
    EXPECT_EQ(attr.callbacks.socket != nullptr, c.transfer_callbacks);
    EXPECT_EQ(attr.callbacks.header != nullptr, c.transfer_callbacks);
    // Only an upload edits the request's header list, through a pointer to the request's pointer.
    EXPECT_EQ(attr.headers != nullptr, c.kind == commuter::kCommuterSessionMultipartUpload);
    if (c.kind == commuter::kCommuterSessionMultipartUpload) {
      EXPECT_EQ(attr.local_path, Vek::Utf8ToWide(files.front()));
    }
    // The request's first and last byte become an offset and a length.
    EXPECT_EQ(attr.range_offset, c.range_end != 0 ? 100u : 0u);
    EXPECT_EQ(attr.range_length, c.range_length);
    for (const std::string& f : files) std::remove(f.c_str());
  }
}

TEST(CommuterSession, WithoutAnEngineTheHandOverFailsButIsMarked) {
  // Precondition for the rest: an engine left registered by another test would take the session
  // and change the result.
  ASSERT_EQ(commuter::GetProcessCommuterEngine(), nullptr);
  TestRequest t("http://127.0.0.1:9/x");
  EXPECT_EQ(t.request.addCommuterSession(nullptr, L"s", nullptr, 0, ""), 0);
  // The request counts as a commuter session although the hand-over returned 0; the failure does
  // not undo the mark or the queued time.
  EXPECT_EQ(t.request.IsCommuterSession(), 1);
  EXPECT_TRUE(t.diagnostic.HasTracePoint(wNet::kTraceQueuedTime));
}

TEST(CommuterSession, AStoppedEngineRefusesTheSession) {
  auto engine = std::make_shared<commuter::commuter_curlrunner>();
  // Zero means success here, while zero from addCommuterSession below means the session was
  // refused.
  ASSERT_EQ(engine->commuter_start(), 0);
  engine->commuter_stop();
  commuter::SetProcessCommuterEngine(engine);
  TestRequest t("http://127.0.0.1:9/x");
  EXPECT_EQ(t.request.addCommuterSession(nullptr, L"s", nullptr, 0, ""), 0);
  // The pointer is global to the process, so leaving the stopped engine there would break the test
  // that expects none.
  commuter::SetProcessCommuterEngine(nullptr);
}

}  // namespace
