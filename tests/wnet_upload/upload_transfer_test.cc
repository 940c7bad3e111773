// Uploads end to end through the request hub: a transfer's workers send their parts as requests of
// the request engine to the upload service (node) and to nginx, plain and TLS; the service's record
// and nginx's kept bodies are checked byte for byte. Faults of the service (statuses, resets, stalls,
// a source that changes) and cancellation. Time-outs move the platform clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "nginx_server.h"
#include "test_pki.h"
#include "upload_service.h"
#include "upload_test_util.h"
#include "veklib/clock.h"
#include "wNet/filexfer/upload/async_data_stream.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wnet_test::NginxServer;
using wnet_test::TestPki;
using wnet_test::UploadService;

// The nginx suite skips when this file is missing, because load_module with a missing path would
// keep nginx from starting at all.
constexpr char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// Descriptors of this process open on files under `dir` (a connection libcurl keeps alive is none).
int OpenFilesUnder(const std::string& dir) {
  // Reads the links in /proc/self/fd. A socket's link reads like "socket:[123]", so it cannot
  // start with a folder path, while a file that was deleted but is still open keeps its old path
  // at the front and is counted.
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // rfind with position 0 is a starts-with test. A descriptor closed between the listing and
    // read_symlink sets `error` and is passed over.
    if (!error && target.rfind(dir, 0) == 0) ++count;
  }
  return count;
}

// Chunks that exist but are not on the pool's free list, so somebody still holds them. The pool is
// shared by the whole process, so callers take this number before an upload and compare against it
// afterwards instead of expecting zero.
int64_t OutstandingChunks() {
  return wNet::AsyncIO::ChunkPool::LiveChunks() - static_cast<int64_t>(wNet::AsyncIO::ChunkPool::Instance().FreeCount());
}

// A fault of the simple upload's request: `action` with one number.
Json::Value SimpleFault(const char* action, const char* key, int value) {
  // SimpleFault("stall", "after", 100000) gives {"kind":"simple","action":"stall","after":100000}.
  // The kind is the same word the tests pass to service.Requests.
  Json::Value fault(Json::objectValue);
  fault["kind"] = "simple";
  fault["action"] = action;
  fault[key] = value;
  return fault;
}

// nginx keeping each form body as a file and answering its path; PUT under /dav/.
NginxServer::Options NginxUploadOptions(bool tls, const TestPki* pki) {
  // `pki` is dereferenced only when `tls` is true, so plain callers may pass null.
  NginxServer::Options options;
  options.main_directives = std::string("load_module ") + kEchoModule + ";";
  // Zero turns nginx's body size limit off. With the default of one megabyte the larger sizes
  // would be answered with 413.
  options.http_directives = "  client_max_body_size 0;\n";
  // echo_read_request_body has to come before the echo: the body must have been read for
  // $request_body_file to hold a path. client_body_in_file_only on leaves the file in place after
  // the request, so the test can open it.
  options.server_directives =
      "    location /form { client_body_in_file_only on; echo_read_request_body; echo $request_body_file; }\n"
      "    location /dav/ { dav_methods PUT; create_full_put_path on; }\n";
  if (tls) {
    options.tls = true;
    options.tls_files = pki->leaf().ForServer();
  }
  return options;
}

// Common ground of the upload suites: a private folder, a fresh host for each test, and settings
// that point into the folder. Tests start an upload and then turn the host loop, since the
// runner's heartbeat is driven from the loop's idle callback.
class UploadTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once and the test body does not run, but TearDown still does, so
    // TearDown may not rely on anything set below this line.
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    ASSERT_TRUE(folder.ok());
    platform::settings::Set("paths.data", folder.File("data"));
    platform::settings::Set("paths.log", folder.File("log"));
  }
  void TearDown() override {
    // Settings outlive the fixture. Left in place, these would hand the next test in this process
    // the paths and CA file of a folder that belonged to this one.
    platform::settings::Set("paths.data", Json::Value());
    platform::settings::Set("paths.log", Json::Value());
    platform::settings::Set("tls.ca_file", Json::Value());
    platform::settings::Set(wXfer::kUploadStallSetting, Json::Value());
    // The stall test switches to a manual clock, which stands still unless advanced; later tests
    // need real time back.
    Vek::clock::UseRealClock();
  }
  std::string WriteSource(const std::string& name, const std::string& bytes) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The path is returned even if the write failed.
    EXPECT_TRUE(folder.WriteFile(name, bytes));
    return folder.File(name);
  }
  // Runs the upload until the job heard its one end; false when it did not in time.
  bool Run(SimpleUpload& upload) {
    // A failure ends the wait just as a completion does, so true says nothing about success and
    // callers must look at `completed` and `failed`. The wait stops at the first report, so a
    // second one shows only if the loop is run further.
    upload.Start();
    return host.RunUntil([&] { return upload.job.Ends() > 0; });
  }

  // Declared before `host` so that it is destroyed after it: the request runner is gone before the
  // folder object goes.
  TestFolder folder;
  UploadHost host;
};

struct SizeCase {
  const char* name;
  size_t size;
};

// The sizes sit on 32 KiB (32768) and one byte to either side, and one byte past 256 KiB (262144 +
// 1), so that off-by-one errors at those borders change the digest. The last two are 5242880 and
// 67108864 bytes.
const SizeCase kSizes[] = {{"one_byte", 1},          {"chunk_less_one", 32767}, {"chunk", 32768},
                           {"chunk_plus_one", 32769}, {"stream_plus_one", 262145}, {"five_mib", 5 << 20},
                           {"sixty_four_mib", 64 << 20}};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class SimpleUploadSizes : public UploadTransferTest, public ::testing::WithParamInterface<std::tuple<SizeCase, bool>> {};

// Sends one file with form fields, owner data and an extra header, then checks both ends: what the
// job was told, and what the service recorded about the request it received.
TEST_P(SimpleUploadSizes, TheServiceStoresTheSourceByteForByte) {
  const auto& [c, tls] = GetParam();
  // Declared ahead of the service and the upload so that the certificate files' owner outlives
  // both.
  std::unique_ptr<TestPki> pki;
  if (tls) {
    pki = std::make_unique<TestPki>(folder.File("pki"));
    platform::settings::Set("tls.ca_file", pki->ca_bundle_file());
  }
  wnet_test::ServerTlsFiles files;
  if (tls) files = pki->leaf().ForServer();
  UploadService service(folder.File("service"), tls ? &files : nullptr, tls ? pki->ca_bundle_file() : std::string());
  ASSERT_TRUE(service.ok()) << service.log();
  const std::string bytes = PatternBytes(c.size, static_cast<uint32_t>(c.size));
  auto params = FileParams(service.Url("/vorlfile/upload"), WriteSource("photo one.bin", bytes));
  // The quotes in the note and the space in the file name check that the multipart writer's
  // quoting survives a real parser.
  params->form_fields = {{"album", "summer"}, {"note", "a \"quoted\" value"}};
  params->content_type = "image/png";
  params->service_context.owner_id = "owner-7";
  params->service_context.owner_type = "team";
  params->extra_headers = {{"X-Trace", "t-1"}};
  // The check of header_lines further down depends on this.
  params->keep_response_headers = true;
  SimpleUpload upload(params, static_cast<int64_t>(c.size));
  ASSERT_TRUE(Run(upload));
  // Run also returns true for a failed upload, so an empty list here usually means a failure was
  // recorded; the message then prints its text and transport code.
  ASSERT_EQ(upload.job.completed.size(), 1u)
      << (upload.job.failed.empty() ? std::string()
                                    : Vek::WideToUtf8(upload.job.failed[0].entity->message.view()) + " transport " +
                                          std::to_string(upload.job.failed[0].entity->transport_code));
  const auto& done = upload.job.completed[0];
  EXPECT_EQ(done.part, 0);
  EXPECT_EQ(done.bytes, static_cast<int64_t>(c.size));
  ASSERT_NE(done.entity, nullptr);
  EXPECT_EQ(done.entity->success, 1);
  EXPECT_EQ(done.entity->http_status, 200);
  ASSERT_NE(done.entity->body, nullptr);
  EXPECT_NE(done.entity->body->find(Sha256Hex(bytes)), std::string::npos);  // the server's answer
  ASSERT_NE(done.entity->header_lines, nullptr);
  // The line is looked for anywhere in the list, and it must match whole, so a kept line may not
  // carry its trailing CRLF.
  bool served = false;
  for (const auto& line : *done.entity->header_lines) served = served || line.str() == "X-Upload-Served: simple";
  EXPECT_TRUE(served);
  const Json::Value requests = service.Requests("simple");
  // More than one record would mean the upload was sent again.
  ASSERT_EQ(requests.size(), 1u);
  const Json::Value& request = requests[0];
  EXPECT_EQ(request["method"].asString(), "POST");
  EXPECT_EQ(request["url"].asString(), "/vorlfile/upload");
  EXPECT_EQ(request["fields"]["album"].asString(), "summer");
  EXPECT_EQ(request["fields"]["note"].asString(), "a \"quoted\" value");
  EXPECT_EQ(request["headers"]["vorl-file-meta"].asString(), "{\"ownerId\":\"owner-7\",\"ownerType\":\"team\"}");
  // Looked up in lower case because node lower-cases the names of incoming headers.
  EXPECT_EQ(request["headers"]["x-trace"].asString(), "t-1");
  ASSERT_EQ(request["files"].size(), 1u);
  const Json::Value& source = request["files"][0];
  EXPECT_EQ(source["name"].asString(), "source");
  EXPECT_EQ(source["filename"].asString(), "photo one.bin");
  EXPECT_EQ(source["contentType"].asString(), "image/png");
  EXPECT_EQ(source["size"].asInt64(), static_cast<int64_t>(c.size));
  EXPECT_EQ(source["sha256"].asString(), Sha256Hex(bytes));
  // No loop turns run between Run and these checks, so the worker and its request must have been
  // released by the time the end is reported.
  EXPECT_EQ(upload.transfer->GetActiveWorkerCount(), 0);
  EXPECT_EQ(wXfer::wnet_upload_factory().OutstandingCount(), 0u);
  EXPECT_TRUE(host.sink.stray.empty());
}

// Seven sizes, each plain and over TLS, make fourteen tests with names such as one_byte_http and
// one_byte_https.
INSTANTIATE_TEST_SUITE_P(Sizes, SimpleUploadSizes, ::testing::Combine(::testing::ValuesIn(kSizes), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_https" : "_http");
                         });

class NginxUploadSizes : public UploadTransferTest, public ::testing::WithParamInterface<std::tuple<SizeCase, bool>> {};

// Here nginx stores the raw multipart body unparsed and answers with the path of the file. The
// test opens that file and takes the form apart itself with FormPart.
TEST_P(NginxUploadSizes, TheKeptFormHoldsTheSourceByteForByte) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  if (!std::filesystem::exists(kEchoModule)) GTEST_SKIP() << "nginx's echo module is not installed";
  const auto& [c, tls] = GetParam();
  std::unique_ptr<TestPki> pki;
  if (tls) {
    pki = std::make_unique<TestPki>(folder.File("pki"));
    platform::settings::Set("tls.ca_file", pki->ca_bundle_file());
  }
  NginxServer nginx(folder.File("nginx-root"), NginxUploadOptions(tls, pki.get()));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string bytes = PatternBytes(c.size, static_cast<uint32_t>(c.size) + 1);
  auto params = FileParams(nginx.Url("/form"), WriteSource("n.bin", bytes));
  params->form_fields = {{"k", "v"}};
  SimpleUpload upload(params, static_cast<int64_t>(c.size));
  ASSERT_TRUE(Run(upload));
  ASSERT_EQ(upload.job.completed.size(), 1u);
  const auto& entity = upload.job.completed[0].entity;
  ASSERT_NE(entity->body, nullptr);
  // echo ends its output with a newline, which must go before the answer can be used as a file
  // path.
  std::string keptFile = *entity->body;
  while (!keptFile.empty() && (keptFile.back() == '\n' || keptFile.back() == '\r')) keptFile.pop_back();
  const std::string kept = wnet_test::ReadWholeFile(keptFile);
  std::string content, head;
  // The printed body is cut to 300 characters, enough for the first part's head, since the whole
  // may exceed 64 MiB.
  ASSERT_TRUE(FormPart(kept, "source", content, &head)) << kept.substr(0, 300);
  // Digests are compared so that a mismatch prints two short strings and not the contents.
  EXPECT_EQ(Sha256Hex(content), Sha256Hex(bytes));
  EXPECT_NE(head.find("filename=\"n.bin\""), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos) << head;
  std::string field;
  ASSERT_TRUE(FormPart(kept, "k", field));
  EXPECT_EQ(field, "v");
}

const SizeCase kNginxSizes[] = {{"one_byte", 1}, {"chunk_plus_one", 32769}, {"five_mib", 5 << 20}, {"sixty_four_mib", 64 << 20}};

INSTANTIATE_TEST_SUITE_P(Sizes, NginxUploadSizes, ::testing::Combine(::testing::ValuesIn(kNginxSizes), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_https" : "_http");
                         });

// One fault for the service and what the job must hear. An empty `message` means the text is not
// checked.
struct FaultCase {
  const char* name;
  const char* action;
  int status;
  const char* body;  // JSON text, or empty
  int after;
  int32_t error;
  int32_t detail;  // 0: the transport code (not fixed)
  const char* message;
};

class UploadFaults : public UploadTransferTest, public ::testing::WithParamInterface<FaultCase> {};

// Arms the service with one fault, uploads 2 MiB, and expects a single failure whose code agrees
// in the report and in the entity. Afterwards no request, open file or additional chunk may
// remain.
TEST_P(UploadFaults, ReachTheJobAsOneFailureWithTheirCodes) {
  const FaultCase& c = GetParam();
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  Json::Value fault(Json::objectValue);
  fault["kind"] = "simple";
  fault["action"] = c.action;
  fault["status"] = c.status;
  fault["after"] = c.after;
  // With an empty body the key is left out of the fault altogether.
  if (*c.body != '\0') {
    Json::Value body;
    ASSERT_TRUE(wXfer::ParseJsonObject(c.body, body));
    fault["body"] = body;
  }
  ASSERT_TRUE(service.AddFault(fault));
  
  const int64_t chunks = OutstandingChunks();
  // 2097152 bytes, well beyond the 300000 of the mid-body reset, so that reset lands while data is
  // still to be sent.
  const std::string bytes = PatternBytes(2 << 20);
  {
    // The inner scope destroys the upload before the open files and chunks are counted.
    SimpleUpload upload(FileParams(service.Url("/up"), WriteSource("f.bin", bytes)), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(Run(upload));
    host.loop.RunFor(std::chrono::milliseconds(50));  // nothing more arrives
    ASSERT_EQ(upload.job.completed.size(), 0u);
    ASSERT_EQ(upload.job.failed.size(), 1u);
    const auto& failed = upload.job.failed[0];
    EXPECT_EQ(failed.code, c.error);
    ASSERT_NE(failed.entity, nullptr);
    EXPECT_EQ(failed.entity->success, 0);
    EXPECT_EQ(failed.entity->error, c.error);
    // The detail is the code in the answer's JSON if there is one, otherwise the HTTP status: 500
    // with "code":1234 gives 1234, while 502 with no body gives 502. For a reset there is no
    // status, and the detail repeats the transport code.
    if (c.detail != 0) {
      EXPECT_EQ(failed.entity->detail, c.detail);
    } else {
      EXPECT_NE(failed.entity->transport_code, 0);
      EXPECT_EQ(failed.entity->detail, failed.entity->transport_code);
    }
    if (*c.message != '\0') {
      EXPECT_EQ(Vek::WideToUtf8(failed.entity->message.view()), c.message);
    }
  }
  EXPECT_EQ(wXfer::wnet_upload_factory().OutstandingCount(), 0u);
  EXPECT_EQ(OpenFilesUnder(folder.path()), 0);
  // Chunks may come back from another thread shortly after the upload is gone, so this waits up to
  // 500 times 2 ms, about a second. The check is "at most" because chunks held before the test may
  // have been returned too.
  for (int i = 0; i < 500 && OutstandingChunks() > chunks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(OutstandingChunks(), chunks);
}

// 500 and 502 share the code 36, while 401, 404, 409 and 413 have codes of their own. A 302 ends
// as 30, the same code as a broken connection.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFaults,
    ::testing::Values(FaultCase{"server_error_with_code", "status", 500, R"({"code":1234,"message":"disk full"})", 0, 36,
                                1234, "disk full"},
                      FaultCase{"bad_gateway_empty", "status", 502, "", 0, 36, 502, "HTTP status: 502"},
                      FaultCase{"unauthorised", "status", 401, R"({"message":"who"})", 0, 33, 401, "who"},
                      FaultCase{"not_found", "status", 404, "", 0, 15, 404, "HTTP status: 404"},
                      FaultCase{"conflict", "status", 409, "", 0, 16, 409, ""},
                      FaultCase{"too_large", "status", 413, "", 0, 14, 413, ""},
                      FaultCase{"redirect_is_other", "status", 302, "", 0, 30, 302, ""},
                      FaultCase{"reset_mid_body", "reset", 0, "", 300000, 30, 0, ""},
                      FaultCase{"reset_at_once", "reset", 0, "", 0, 30, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadTransferTest, AServerThatStopsReadingFailsTheUploadAfterTheStallBound) {
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  ASSERT_TRUE(service.AddFault(SimpleFault("stall", "after", 100000)));
  // Switched before the upload starts, so that its first time stamp and the later steps come from
  // one clock. Starting at the present wall time avoids a jump.
  Vek::clock::UseManualClock(Vek::clock::WallMicros());
  // 32 MiB is far more than socket buffers would normally take, so the sender really gets stuck
  // and the last progress stays below the full size.
  const std::string bytes = PatternBytes(32 << 20);
  SimpleUpload upload(FileParams(service.Url("/up"), WriteSource("s.bin", bytes)), static_cast<int64_t>(bytes.size()));
  upload.Start();
  // The bound is measured on the platform clock: each step moves it past the bound, and only a
  // request that made no progress since the step before fails.
  const bool ended = host.RunUntil([&] {
    // The condition has a side effect: each evaluation moves the clock 61 seconds. That is why
    // this test calls Start itself and does not use Run.
    Vek::clock::Advance(61'000'000);
    // Real time for the threads to move bytes and note progress between two steps; without it a
    // healthy transfer could look stalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return upload.job.Ends() > 0;
  });
  ASSERT_TRUE(ended);
  ASSERT_EQ(upload.job.failed.size(), 1u);
  EXPECT_EQ(upload.job.failed[0].code, wXfer::kUploadOtherFailure);
  // libcurl gives this code when a callback asks it to stop, so the upload was ended from this
  // side and not by a network error.
  EXPECT_EQ(upload.job.failed[0].entity->transport_code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(upload.job.last_sent.load(), static_cast<int64_t>(bytes.size()));
}

struct SourceCase {
  const char* name;
  int kind;  // 0 changed while sent, 1 removed before start, 2 not a readable file (a folder) before start
  int32_t code;
};

class UploadSourceFaults : public UploadTransferTest, public ::testing::WithParamInterface<SourceCase> {};

// The source is spoiled during or before the send, and the job must hear a code about the source,
// even though the request breaks off as well.
TEST_P(UploadSourceFaults, FailWithTheSourcesCodeNotATransportFailure) {
  const SourceCase& c = GetParam();
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  const std::string bytes = PatternBytes(16 << 20);
  const std::string path = WriteSource("c.bin", bytes);
  if (c.kind == 0) {
    // The service reads slowly, so the change lands while the body is sent.
    ASSERT_TRUE(service.AddFault(SimpleFault("slow", "rate", 4 << 20)));
  }
  // Built while the file is still intact; for kinds 1 and 2 the file goes away between
  // construction and Start.
  SimpleUpload upload(FileParams(service.Url("/up"), path), static_cast<int64_t>(bytes.size()));
  if (c.kind == 1) std::filesystem::remove(path);
  // A case apart from a missing file: on Linux a folder can be opened for reading, and it is the
  // read that fails.
  if (c.kind == 2) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  upload.Start();
  if (c.kind == 0) {
    // Waiting for an end as well keeps an early failure from using up the full timeout.
    ASSERT_TRUE(host.RunUntil([&] { return upload.job.last_sent.load() > 0 || upload.job.Ends() > 0; }));
    std::string changed = bytes;
    // One flipped bit leaves the length unchanged, so the size alone cannot give the change away.
    changed[100] ^= 1;
    ASSERT_TRUE(wnet_test::WriteWholeFile(path + ".x", changed));
    // The rename swaps the file in one step, so the path is never missing or half written, which
    // would be a different fault.
    std::filesystem::rename(path + ".x", path);
  }
  ASSERT_TRUE(host.RunUntil([&] { return upload.job.Ends() > 0; }));
  ASSERT_EQ(upload.job.failed.size(), 1u);
  EXPECT_EQ(upload.job.failed[0].code, c.code);
  EXPECT_EQ(upload.job.failed[0].entity->error, c.code);
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadSourceFaults,
                         ::testing::Values(SourceCase{"changed_while_sent", 0, wXfer::kUploadSourceChanged},
                                           SourceCase{"removed_before_start", 1, wXfer::kUploadSourceUnreadable},
                                           SourceCase{"not_a_file", 2, wXfer::kUploadSourceUnreadable}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cancels in the middle of the body, then checks that the job hears neither completion nor failure
// and that request, files and chunks are given back.
TEST_F(UploadTransferTest, ACancelledUploadReportsNothingAndLeavesNothingBehind) {
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  ASSERT_TRUE(service.AddFault(SimpleFault("slow", "rate", 1 << 20)));
  
  const int64_t chunks = OutstandingChunks();
  const std::string bytes = PatternBytes(8 << 20);
  {
    SimpleUpload upload(FileParams(service.Url("/up"), WriteSource("k.bin", bytes)), static_cast<int64_t>(bytes.size()));
    upload.Start();
    // Progress above zero shows that the body is under way, so the cancel does not merely stop an
    // upload that has yet to begin.
    ASSERT_TRUE(host.RunUntil([&] { return upload.job.last_sent.load() > 0; }));
    upload.transfer->Cancel(true);
    EXPECT_FALSE(upload.transfer->TimerRunning());
    // The request is let go after Cancel returns, with the loop turning; the further 200 ms leave
    // room for a late report to show itself.
    ASSERT_TRUE(host.RunUntil([&] { return wXfer::wnet_upload_factory().OutstandingCount() == 0; }));
    host.loop.RunFor(std::chrono::milliseconds(200));
    EXPECT_EQ(upload.job.Ends(), 0u);
  }
  EXPECT_EQ(OpenFilesUnder(folder.path()), 0);
  for (int i = 0; i < 500 && OutstandingChunks() > chunks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_LE(OutstandingChunks(), chunks);
  EXPECT_TRUE(host.sink.stray.empty());
}

// The source stream often runs dry under a fast reader: the body pauses and is resumed from the
// file runner's thread while the lane's worker drives the transfer. Repeated, so that every order
// of "paused", "data ready" and "resumed" comes up; every byte arrives once.
TEST_F(UploadTransferTest, PausedBodiesAreResumedOnTheirWorkerEveryTime) {
  UploadService service(folder.File("service"));
  ASSERT_TRUE(service.ok()) << service.log();
  for (int round = 0; round < 8; ++round) {
    // Sizes grow by 4099 a round, from 1048576 to 1077269 bytes in round 7, so the last piece has
    // a different length each time. The seed changes too, so bytes from another round would not
    // match.
    const std::string bytes = PatternBytes((1 << 20) + static_cast<size_t>(round) * 4099, static_cast<uint32_t>(round));
    auto params = FileParams(service.Url("/up"), WriteSource("r" + std::to_string(round) + ".bin", bytes));
    SimpleUpload upload(params, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(Run(upload)) << "round " << round;
    ASSERT_EQ(upload.job.completed.size(), 1u) << "round " << round;
  }
  const Json::Value requests = service.Requests("simple");
  ASSERT_EQ(requests.size(), 8u);
  for (int round = 0; round < 8; ++round) {
    const std::string bytes = PatternBytes((1 << 20) + static_cast<size_t>(round) * 4099, static_cast<uint32_t>(round));
    // A round ends before the next begins, so record number `round` belongs to that round. The
    // bytes are made again from the same size and seed and need not be kept.
    EXPECT_EQ(requests[round]["files"][0]["sha256"].asString(), Sha256Hex(bytes)) << "round " << round;
  }
}

}  // namespace
}  // namespace wnet_upload_test
