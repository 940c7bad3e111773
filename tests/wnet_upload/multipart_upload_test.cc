// Multipart uploads as the host drives them through the file-transfer manager, against the upload
// service on loopback: the part layout and the complete request, the size limit, what each init
// answer leads to (201, fallback to one form POST, failures), restarts of the whole upload, part
// retries and their delays on the platform clock, a part failing while another runs, cancels and
// the aborts they send, server texts that need escaping or are refused, a digest over its budget,
// and faults of a 64 MiB upload with four parts at once that lose nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "upload_manager_harness.h"
#include "upload_service.h"
#include "upload_test_util.h"
#include "veklib/clock.h"
#include "wNet/filexfer/upload/multipart_upload_job.h"
#include "wNet/filexfer/upload/resource_uploader.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wnet_test::UploadService;
using Callback = xqv::ref_auto_ptr<RecordingUploadCallback>;

constexpr int64_t kMiB = 1 << 20;

// How many parts travel at once: the asked count within bounds, one at a time for small parts or a
// single part, during the warm-up, and when the rest is soon sent at the measured rate.
TEST(MultipartParallelism, FollowsTheParameterPartSizeWarmUpAndTimeLeft) {
  using Job = wXfer::MultiPartUploadJob;
  using Facts = Job::ParallelismFacts;
  constexpr int64_t kPart = Job::kPartSize;
  // 100 MiB, a quarter sent in the first second: 3 s left at that rate.
  const auto running = [](int32_t asked, int64_t elapsedMs, int64_t sent, int64_t total) {
    return Facts{asked, kPart, 20, elapsedMs, sent, total};
  };
  struct Case {
    const char* what;
    Facts facts;
    int32_t parts;
  };
  const Case cases[] = {
      {"the default before the start", Facts{0, kPart, 20, -1, 0, 100 * kMiB}, Job::kDefaultParallelParts},
      {"asked for four", Facts{4, kPart, 20, -1, 0, 100 * kMiB}, 4},
      {"asked for more than the bound", Facts{9, kPart, 20, -1, 0, 100 * kMiB}, Job::kMaxParallelParts},
      {"asked for one", Facts{1, kPart, 20, -1, 0, 100 * kMiB}, 1},
      {"parts under the parallel size", Facts{4, Job::kMinParallelPartSize - 1, 20, -1, 0, 100 * kMiB}, 1},
      {"parts at the parallel size", Facts{4, Job::kMinParallelPartSize, 20, -1, 0, 100 * kMiB}, 4},
      {"a single part", Facts{4, kPart, 1, -1, 0, kPart}, 1},
      {"during the warm-up", running(4, Job::kWarmUpMs - 1, 10 * kMiB, 100 * kMiB), 1},
      {"after the warm-up, nothing measured yet", running(4, Job::kWarmUpMs, 0, 100 * kMiB), 4},
      {"long left at the measured rate", running(4, 1000, 5 * kMiB, 100 * kMiB), 4},
      {"less than the single-part time left", running(4, 1000, 25 * kMiB, 100 * kMiB), 1},
      {"just over the single-part time left", running(4, 1000, 10 * kMiB, 100 * kMiB), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(Job::ChooseParallelism(c.facts), c.parts) << c.what;
}

class MultipartUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    ASSERT_TRUE(folder.ok());
    service = std::make_unique<UploadService>(folder.File("service"));
    ASSERT_TRUE(service->ok()) << service->log();
  }
  void TearDown() override {
    Vek::clock::UseRealClock();
    platform::settings::Set(wXfer::kUploadStallSetting, Json::Value());
  }
  std::string Source(const std::string& name, int64_t size, uint32_t seed = 5) {
    bytes = PatternBytes(static_cast<size_t>(size), seed);
    EXPECT_TRUE(folder.WriteFile(name, bytes));
    return folder.File(name);
  }
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> Params(const std::string& path, int32_t parallel = 0) {
    auto params = FileUploadParams(service->Url("/api/vorlfile/upload"), path);
    params->multipart_allowed = true;
    params->parallel_parts = parallel;
    params->service_context.share_jid = "share@x";
    return params;
  }
  bool Fault(const std::string& kind, const std::string& action, Json::Value extra = Json::Value(Json::objectValue)) {
    extra["kind"] = kind;
    extra["action"] = action;
    return service->AddFault(extra);
  }
  // The SHA-256 of the file the service assembled at complete (empty when none).
  std::string CompletedSha() {
    const Json::Value state = service->State();
    for (const auto& id : state["uploads"].getMemberNames()) {
      const Json::Value& upload = state["uploads"][id];
      if (upload.isMember("complete")) return upload["complete"]["sha256"].asString();
    }
    return {};
  }
  // The part number a part request carried (in its query, else as a form field; 0: none).
  static int PartNumberOf(const Json::Value& request) {
    const std::string url = request["url"].asString();
    const size_t at = url.find("partNumber=");
    const std::string text = at != std::string::npos ? url.substr(at + 11, url.find('&', at) - at - 11)
                                                     : request["fields"]["partnumber"].asString();
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  // Part numbers of the part requests, in order.
  std::vector<int> PartNumbers() {
    std::vector<int> out;
    for (const Json::Value& part : service->Requests("part")) out.push_back(PartNumberOf(part));
    return out;
  }
  // The upload id a request carried in its query (decoded).
  static std::string QueryUploadId(const Json::Value& request) {
    const std::string url = request["url"].asString();
    const size_t at = url.find("uploadid=");
    if (at == std::string::npos) return {};
    std::string raw = url.substr(at + 9);
    raw = raw.substr(0, raw.find('&'));
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  // Runs the loop until the callback heard its end; with `step`, the platform clock moves that far
  // at each look (after a short real pause, so that work can happen between steps).
  bool RunToEnd(UploadManagerHarness& h, Callback& callback, int64_t stepMicros = 0) {
    return h.RunUntil([&] {
      if (stepMicros > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Vek::clock::Advance(stepMicros);
      }
      return !callback->ends.empty();
    }, std::chrono::seconds(120));
  }

  TestFolder folder;
  std::unique_ptr<UploadService> service;
  std::string bytes;
};

TEST_F(MultipartUploadTest, TwelveMibGoAsThreePartsAndTheCompleteListsTheirEtags) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string path = Source("twelve.bin", 12 * kMiB);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path), callback), 1);
  ASSERT_TRUE(RunToEnd(h, callback));
  ASSERT_EQ(callback->ends[0].error, 0) << Vek::WideToUtf8(callback->ends[0].response->message.view());
  const Json::Value inits = service->Requests("init");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["url"].asString(), "/api/upload/init");
  EXPECT_EQ(inits[0]["body"]["length"].asInt64(), 12 * kMiB);
  EXPECT_EQ(inits[0]["body"]["digest"].asString(), Sha256Hex(bytes));
  EXPECT_EQ(inits[0]["body"]["shareJid"].asString(), "share@x");
  const Json::Value parts = service->Requests("part");
  ASSERT_EQ(parts.size(), 3u);
  std::map<int, int64_t> sizes;
  for (const Json::Value& part : parts) {
    sizes[PartNumberOf(part)] = part["files"][0]["size"].asInt64();
    EXPECT_EQ(part["method"].asString(), "PUT");
  }
  EXPECT_EQ(sizes, (std::map<int, int64_t>{{1, 5242880}, {2, 5242880}, {3, 2097152}}));
  const Json::Value completes = service->Requests("complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]["body"]["etags"].size(), 3u);
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
  EXPECT_TRUE(service->Requests("abort").empty());
  EXPECT_EQ(callback->events, (std::vector<std::string>{"accepted", "progress", "complete"}));
  EXPECT_GT(callback->last_sent, 0);
  EXPECT_LE(callback->last_sent, 12 * kMiB);
  EXPECT_EQ(callback->last_total, 12 * kMiB);
  ASSERT_NE(callback->ends[0].response, nullptr);
  EXPECT_EQ(callback->ends[0].response->http_status, 200);
  ASSERT_NE(callback->ends[0].response->body, nullptr);
  EXPECT_NE(callback->ends[0].response->body->find(Sha256Hex(bytes)), std::string::npos);
  ASSERT_NE(callback->ends[0].response->header_lines, nullptr);
}

TEST_F(MultipartUploadTest, AFileOfEightGibibytesIsRefusedBeforeAnythingIsSent) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string path = folder.File("sparse.bin");
  { std::ofstream out(path, std::ios::binary); }
  std::filesystem::resize_file(path, 8589934592ULL);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path), callback), 1);
  ASSERT_TRUE(RunToEnd(h, callback));
  EXPECT_EQ(callback->ends[0].error, wXfer::kUploadFileTooLarge);
  EXPECT_EQ(Vek::WideToUtf8(callback->ends[0].response->message.view()), "file size exceeds 8 GiB upload limit");
  EXPECT_TRUE(service->State()["requests"].empty());
}

TEST_F(MultipartUploadTest, EachInitAnswerLeadsWhereItShould) {
  const struct {
    const char* name;
    Json::Value fault;
    int32_t error;       // what the host hears
    size_t simple;       // form POSTs that follow (a fallback)
    int32_t status;      // the status the host's entity carries
  } cases[] = {
      {"created", Json::Value(), 0, 0, 201},
      {"not_found_falls_back", Json::Value(), 0, 1, 200},
      {"unauthorised", Json::Value(), wXfer::kUploadUnauthorised, 0, 401},
      {"forbidden", Json::Value(), wXfer::kUploadForbidden, 0, 403},
      {"server_error", Json::Value(), wXfer::kUploadServerError, 0, 500},
      {"reset", Json::Value(), wXfer::kUploadOtherFailure, 0, 0},
      {"ok_without_body", Json::Value(), wXfer::kUploadOtherFailure, 0, 200},
      {"control_characters_in_id", Json::Value(), wXfer::kUploadOtherFailure, 0, 200},
      {"header_in_path", Json::Value(), wXfer::kUploadOtherFailure, 0, 200},
  };
  // A reset is given more than once: libcurl tries a request again itself when a connection it
  // kept from an earlier request turns out dead.
  const auto fault = [](const char* action, int status, const char* body = nullptr, const char* value = nullptr,
                        int count = 1) {
    Json::Value f(Json::objectValue);
    f["kind"] = "init";
    f["count"] = count;
    f["action"] = action;
    f["status"] = status;
    if (body != nullptr) f["body"] = body;
    if (value != nullptr) f["value"] = value;
    return f;
  };
  const Json::Value faults[] = {
      fault("status", 201, "{\"ok\":true}"), fault("status", 404), fault("status", 401), fault("status", 403),
      fault("status", 500), fault("reset", 0, nullptr, nullptr, 5), fault("status", 200, ""),
      fault("uploadid", 0, nullptr, "id\x01with-control"),       fault("path", 0, nullptr, "/p\r\nX-Injected: 1"),
  };
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string path = Source("init.bin", 7 * kMiB);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service->Reset());
    ASSERT_TRUE(service->AddFault(faults[i]));
    Callback callback;
    ASSERT_EQ(h.Upload(Params(path), callback), 1);
    ASSERT_TRUE(RunToEnd(h, callback));
    ASSERT_TRUE(h.RunUntil([&] { return h.impl().in_progress().UploadCount() == 0; }));
    EXPECT_EQ(callback->ends[0].error, c.error);
    ASSERT_NE(callback->ends[0].response, nullptr);
    EXPECT_EQ(callback->ends[0].response->http_status, c.status == 0 ? 0 : c.status);
    EXPECT_EQ(service->Requests("simple").size(), c.simple);
    EXPECT_TRUE(service->Requests("part").empty());
    EXPECT_TRUE(service->Requests("complete").empty());
    EXPECT_TRUE(service->Requests("abort").empty());
    for (const Json::Value& request : service->State()["requests"]) EXPECT_FALSE(request["headers"].isMember("x-injected"));
    if (c.simple == 1) {
      EXPECT_EQ(service->Requests("simple")[0]["files"][0]["sha256"].asString(), Sha256Hex(bytes));
    }
  }
}

TEST_F(MultipartUploadTest, APartAnswered500RestartsTheWholeUploadAfterAbortingTheOldOne) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  Json::Value extra(Json::objectValue);
  extra["status"] = 500;
  ASSERT_TRUE(Fault("part", "status", extra));
  const std::string path = Source("restart.bin", 11 * kMiB);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path), callback), 1);
  ASSERT_TRUE(RunToEnd(h, callback));
  EXPECT_EQ(callback->ends[0].error, 0);
  const Json::Value inits = service->Requests("init");
  ASSERT_EQ(inits.size(), 2u);
  const Json::Value aborts = service->Requests("abort");
  ASSERT_EQ(aborts.size(), 1u);
  const Json::Value parts = service->Requests("part");
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(QueryUploadId(aborts[0]), QueryUploadId(parts[0]));  // the first session's id
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
  EXPECT_EQ(inits[1]["body"]["digest"].asString(), Sha256Hex(bytes));  // a new digest, a new init
}

TEST_F(MultipartUploadTest, PartFailuresAreRetriedAfterOneTwoAndFourSecondsThenTheUploadIsAbortedAndFails) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  Json::Value extra(Json::objectValue);
  extra["count"] = 10;
  extra["after"] = 100000;  // mid-body: libcurl cannot send the request again by itself
  ASSERT_TRUE(Fault("part", "reset", extra));
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  const std::string path = Source("retries.bin", 7 * kMiB);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path, 1), callback), 1);
  // Without the clock moving, only the first attempt is made.
  ASSERT_TRUE(h.RunUntil([&] { return service->Requests("part").size() == 1; }));
  h.loop.RunFor(std::chrono::milliseconds(300));  // the failure is taken in (its retry scheduled)
  EXPECT_EQ(service->Requests("part").size(), 1u);
  const int64_t delays[] = {1000, 2000, 4000};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    Vek::clock::Advance((delays[i] - 1) * 1000);
    h.loop.RunFor(std::chrono::milliseconds(150));
    EXPECT_TRUE(callback->ends.empty());
    EXPECT_EQ(service->Requests("part").size(), i + 1);  // not yet
    Vek::clock::Advance(1000);
    if (i + 1 < std::size(delays)) {
      ASSERT_TRUE(h.RunUntil([&] { return service->Requests("part").size() == i + 2; }));
      h.loop.RunFor(std::chrono::milliseconds(300));
    }
  }
  ASSERT_TRUE(RunToEnd(h, callback));
  EXPECT_EQ(callback->ends[0].error, wXfer::kUploadInternal);
  EXPECT_EQ(Vek::WideToUtf8(callback->ends[0].response->message.view()), "session retry limit exceeded");
  ASSERT_TRUE(h.RunUntil([&] { return service->Requests("abort").size() == 1; }));
  EXPECT_EQ(QueryUploadId(service->Requests("abort")[0]), QueryUploadId(service->Requests("part")[0]));
}

TEST_F(MultipartUploadTest, APartFailingWhileAnotherRunsIsSentAgainWithoutDelay) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  Json::Value extra(Json::objectValue);
  extra["after"] = 100000;
  ASSERT_TRUE(Fault("part", "reset", extra));
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  const std::string path = Source("parallel.bin", 20 * kMiB);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path, 2), callback), 1);
  // Past the warm-up at once, and the rate then measured over a long time: two parts at a time,
  // and a retry delay would never pass (the clock stands still).
  Vek::clock::Advance(3600LL * 1'000'000);
  ASSERT_TRUE(RunToEnd(h, callback));
  EXPECT_EQ(callback->ends[0].error, 0);
  const std::vector<int> numbers = PartNumbers();
  EXPECT_EQ(numbers.size(), 5u);  // four parts, one of them twice
  EXPECT_EQ(std::set<int>(numbers.begin(), numbers.end()), (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
}

TEST_F(MultipartUploadTest, OnlyTheUsersCancelAfterTheInitSendsOneAbort) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string path = Source("cancel.bin", 16 * kMiB);
  {
    SCOPED_TRACE("after the init");
    Json::Value extra(Json::objectValue);
    extra["rate"] = 1 << 20;
    ASSERT_TRUE(Fault("part", "slow", extra));
    Callback callback;
    ASSERT_EQ(h.Upload(Params(path), callback), 1);
    ASSERT_TRUE(h.RunUntil([&] { return !service->Requests("part").empty(); }));
    EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 1);
    EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 1);  // the item is still there: nothing more is sent
    ASSERT_TRUE(h.RunUntil([&] { return service->Requests("abort").size() == 1; }));
    h.loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(service->Requests("abort").size(), 1u);
    EXPECT_EQ(QueryUploadId(service->Requests("abort")[0]), QueryUploadId(service->Requests("part")[0]));
    EXPECT_TRUE(callback->ends.empty());
  }
  {
    SCOPED_TRACE("before the init answer");
    ASSERT_TRUE(service->Reset());
    ASSERT_TRUE(Fault("init", "noanswer"));
    Callback callback;
    ASSERT_EQ(h.Upload(Params(path), callback), 1);
    ASSERT_TRUE(h.RunUntil([&] { return service->Requests("init").size() == 1; }));
    EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 1);
    h.loop.RunFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(service->Requests("abort").empty());
    EXPECT_TRUE(callback->ends.empty());
  }
  EXPECT_TRUE(h.RunUntil([] { return wXfer::wnet_upload_factory().OutstandingCount() == 0; }));
}

TEST_F(MultipartUploadTest, AnUploadIdThatNeedsEscapingArrivesUnchangedEverywhere) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  const std::string odd = "a&b#c%d/e f+g";
  Json::Value extra(Json::objectValue);
  extra["value"] = odd;
  ASSERT_TRUE(Fault("init", "uploadid", extra));
  Json::Value failing(Json::objectValue);
  failing["status"] = 403;
  failing["skip"] = 1;
  ASSERT_TRUE(Fault("part", "status", failing));  // the second part is refused: the job aborts
  const std::string path = Source("escape.bin", 12 * kMiB);
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path, 1), callback), 1);
  ASSERT_TRUE(RunToEnd(h, callback));
  EXPECT_EQ(callback->ends[0].error, wXfer::kUploadForbidden);
  ASSERT_TRUE(h.RunUntil([&] { return service->Requests("abort").size() == 1; }));
  for (const Json::Value& part : service->Requests("part")) EXPECT_EQ(QueryUploadId(part), odd);
  EXPECT_EQ(QueryUploadId(service->Requests("abort")[0]), odd);
  // The same id through a complete.
  ASSERT_TRUE(service->Reset());
  ASSERT_TRUE(Fault("init", "uploadid", extra));
  Callback second;
  ASSERT_EQ(h.Upload(Params(Source("escape2.bin", 7 * kMiB), 1), second), 1);
  ASSERT_TRUE(RunToEnd(h, second));
  EXPECT_EQ(second->ends[0].error, 0) << Vek::WideToUtf8(second->ends[0].response->message.view());
  ASSERT_EQ(service->Requests("complete").size(), 1u);
  EXPECT_EQ(QueryUploadId(service->Requests("complete")[0]), odd);
  EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
}

TEST_F(MultipartUploadTest, ADigestOverItsBudgetIsDroppedAndTheInitGoesWithoutOne) {
  UploadManagerHarness h;
  ASSERT_TRUE(h.Ready());
  ASSERT_TRUE(Fault("init", "noanswer"));
  const std::string path = folder.File("slow-digest.bin");
  { std::ofstream out(path, std::ios::binary); }
  std::filesystem::resize_file(path, 256 * kMiB);
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  std::atomic<bool> stop{false};
  // The platform clock races ahead while the digest reads: it runs out of its ten seconds.
  std::thread ticker([&] {
    while (!stop.load()) {
      Vek::clock::Advance(20'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Callback callback;
  ASSERT_EQ(h.Upload(Params(path), callback), 1);
  const bool sent = h.RunUntil([&] { return service->Requests("init").size() == 1; });
  stop = true;
  ticker.join();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(service->Requests("init")[0]["body"].isMember("digest"));
  EXPECT_EQ(h.manager->CancelUpload(L"up-1"), 1);
}

// Faults of a 64 MiB upload with four parts at once: each ends with the file the service assembled
// equal to the source, and the service's record shows what was sent again.
TEST_F(MultipartUploadTest, FaultsOfABigUploadLoseNothing) {
  // While waiting, the platform clock moves a second every 20 ms, so that retry delays pass; the
  // stall row lowers the stall bound to 30 seconds (well above the pauses of a healthy request in
  // real time; the others raise it out of reach). Every row has a service of its own: requests of
  // an earlier row may still reach one.
  struct Row {
    const char* name;
    const char* kind;
    const char* action;
    int status;
    int after;
    size_t min_parts;  // part requests at least
    size_t inits;      // init requests
    int64_t step;      // platform-clock step while waiting
    bool restart_service;
  };
  const Row rows[] = {
      {"reset_mid_part", "part", "reset", 0, 1000000, 14, 1, 1'000'000, false},
      {"stall_mid_part", "part", "stall", 0, 1000000, 14, 1, 1'000'000, false},
      {"server_error_on_a_part", "part", "status", 500, 0, 13, 2, 1'000'000, false},
      {"wrong_etag", "part", "wrongetag", 0, 0, 26, 2, 1'000'000, false},
      {"expired_upload_id", "part", "status", 404, 0, 13, 2, 1'000'000, false},
      {"service_restarted", "", "", 0, 0, 13, 1, 1'000'000, true},
  };
  const std::string path = Source("big.bin", 64 * kMiB, 11);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service = std::make_unique<UploadService>(folder.File(std::string("service-") + row.name));
    ASSERT_TRUE(service->ok()) << service->log();
    if (*row.kind != '\0') {
      Json::Value extra(Json::objectValue);
      extra["status"] = row.status;
      extra["after"] = row.after;
      extra["skip"] = 2;
      ASSERT_TRUE(Fault(row.kind, row.action, extra));
    }
    platform::settings::Set(wXfer::kUploadStallSetting, std::string(row.action) == "stall" ? 30 : 3600);
    UploadManagerHarness h;
    ASSERT_TRUE(h.Ready());
    Vek::clock::UseManualClock(Vek::clock::WallMicros());
    Callback callback;
    ASSERT_EQ(h.Upload(Params(path, 4), callback), 1);
    Vek::clock::Advance(3600LL * 1'000'000);  // four parts at a time from the first pass on
    if (row.restart_service) {
      ASSERT_TRUE(h.RunUntil([&] { return service->Requests("part").size() >= 3; }));
      ASSERT_TRUE(service->Restart());
    }
    ASSERT_TRUE(RunToEnd(h, callback, row.step));
    EXPECT_EQ(callback->ends[0].error, 0) << Vek::WideToUtf8(callback->ends[0].response->message.view());
    EXPECT_EQ(CompletedSha(), Sha256Hex(bytes));
    // What the service saw, in order, for a failure's message.
    std::string seen;
    const Json::Value state = service->State();
    for (const Json::Value& request : state["requests"]) {
      seen += request["kind"].asString() + (request.isMember("fault") ? "!" + request["fault"].asString() : "") + " ";
    }
    EXPECT_GE(service->Requests("part").size(), row.min_parts) << seen;
    EXPECT_EQ(service->Requests("init").size(), row.inits) << seen;
    Vek::clock::UseRealClock();
  }
}

}  // namespace
}  // namespace wnet_upload_test
