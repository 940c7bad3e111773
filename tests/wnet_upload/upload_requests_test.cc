// The multipart protocol's requests through the upload factory and the request hub, checked on the
// upload service's record: init, parts (PUT with size, path and SHA-1 headers), complete and abort;
// an upload id that needs escaping and a path the client refuses; the factory's pending map under
// cancels racing completions.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "upload_service.h"
#include "upload_test_util.h"
#include "wNet/filexfer/upload/upload_factory.h"
#include "wNet/filexfer/upload/upload_protocol.h"
#include "wNet/filexfer/upload/upload_requests.h"

namespace wnet_upload_test {
namespace {

using wnet_test::UploadService;
using wXfer::wnet_upload_factory;

// Sends real requests through the shared upload factory to a service started for each test, then
// compares what the service recorded with what the client meant to send. A test builds a request,
// hands it to the factory and lets the host run until the reply is in or the factory holds nothing
// more. Faults added to the service beforehand change its init replies. The factory outlives the
// tests, so each one has to leave it without pending requests and without its delegate.
class UploadRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, so tests may use the service pointer without
    // checking it.
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    ASSERT_TRUE(folder.ok());
    service = std::make_unique<UploadService>(folder.File("service"));
    ASSERT_TRUE(service->ok()) << service->log();
  }

  // Sends a control request and waits for its reply; the request is deleted by the factory after
  // `read` has looked at it.
  template <typename Read>
  bool Send(IHttpRequest* request, Read read) {
    // The builders return null for input they refuse, such as an unacceptable upload id.
    if (request == nullptr) return false;
    std::atomic<bool> answered{false};
    request->setResUploaderClient(std::make_shared<wXfer::UploadRequestCallbackClient>(
        [&](IHttpRequest* finished, const std::shared_ptr<wXfer::UploadResponseEntity>&) {
          // The result is read before the flag is set, so a caller that sees the flag also sees a
          // complete result. The request must not be kept beyond this callback.
          read(finished);
          answered = true;
        }));
    // Ownership passes to the factory only when the start succeeds; after a refusal the request is
    // still ours to delete.
    if (!wnet_upload_factory().StartRequest(request)) {
      delete request;
      return false;
    }
    return host.RunUntil([&] { return answered.load(); });
  }

  wXfer::InitReply Init(const wXfer::UploadUrlParameters* params, int64_t length) {
    wXfer::InitReply reply;
    // EXPECT and not ASSERT, because a fatal assertion can return only from a void function. After
    // a failure the caller gets a default reply.
    EXPECT_TRUE(Send(wXfer::BuildInitRequest(params, 0, length, params->path, L"init_1"),
                     [&](IHttpRequest* r) { reply = wXfer::ParseInitReply(r); }));
    return reply;
  }

  // Members are destroyed in reverse order: the service goes first, then the host, and last the
  // folder that holds the service's files.
  TestFolder folder;
  UploadHost host;
  std::unique_ptr<UploadService> service;
};

// A whole multipart upload: init, two parts in parallel through a transfer (SHA-1 headers on),
// complete with the parts' etags; the service assembles exactly the file and its digest matches.
TEST_F(UploadRequestsTest, InitPartsAndCompleteMakeTheFileOnTheService) {
  // 7 MiB and 12345 bytes, 7352377 in all, so the file needs a second part that is shorter than
  // the first.
  const std::string bytes = PatternBytes((7 << 20) + 12345);
  ASSERT_TRUE(folder.WriteFile("big file.bin", bytes));
  auto params = FileParams(service->Url("/api/vorlfile/upload?token=1"), folder.File("big file.bin"));
  params->service_context.share_jid = "share@x";
  params->service_context.user_jid = "user@x";
  params->service_context.digest = Sha256Hex(bytes);
  params->validate = true;
  // The ampersand would split the query if it were not escaped; the complete request's URL is
  // checked for that below.
  params->ops = "merge&keep";
  params->extra_headers = {{"X-Trace", "t-2"}};
  const wXfer::InitReply init = Init(params.get(), static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(init.ok) << init.error;
  const Json::Value inits = service->Requests("init");
  ASSERT_EQ(inits.size(), 1u);
  // The base URL has lost both the token query and the "/vorlfile/upload" ending.
  EXPECT_EQ(inits[0]["url"].asString(), "/api/upload/init");
  EXPECT_EQ(inits[0]["body"]["fileName"].asString(), "big file.bin");
  EXPECT_EQ(inits[0]["body"]["length"].asInt64(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(inits[0]["body"]["userJid"].asString(), "user@x");
  EXPECT_EQ(inits[0]["body"]["digest"].asString(), Sha256Hex(bytes));
  EXPECT_TRUE(inits[0]["body"]["validate"].asBool());
  EXPECT_EQ(inits[0]["headers"]["content-type"].asString(), "application/json");
  EXPECT_EQ(inits[0]["headers"]["x-trace"].asString(), "t-2");

  // Parts through the transfer, with the init's id, path and metadata.
  wXfer::UploadJobParams record;
  record.id = params->id;
  record.path = params->path;
  record.source_size = static_cast<int64_t>(bytes.size());
  record.params = params;
  auto file = std::make_shared<wXfer::UploadFileImpl>(record);
  TestJob job;
  wXfer::UploadTransferImpl transfer(&job, record.source_size, params->id);
  wXfer::UploadTransferSpec spec;
  const int64_t partSize = 5 << 20;
  // Part numbers start at 1, and each entry is number, offset, length. The second part starts at
  // 5242880 and takes the remaining 2109497 bytes; the parts must meet without a gap or overlap
  // for the final digest to match.
  spec.parts = {{1, 0, partSize}, {2, partSize, record.source_size - partSize}};
  spec.params = params;
  spec.file = file;
  spec.upload_id = init.upload_id;
  spec.server_path = init.path;
  spec.metadata = init.metadata;
  spec.send_sha1 = true;
  spec.parallel_parts = 2;
  transfer.Start(spec);
  ASSERT_TRUE(host.RunUntil([&] { return job.Ends() == 2; }));
  // Ends() counts failed parts as well, so reaching 2 does not yet mean success. The first
  // failure's message is printed to explain a shortfall.
  ASSERT_EQ(job.completed.size(), 2u) << (job.failed.empty() ? "" : Vek::WideToUtf8(job.failed[0].entity->message.view()));
  std::vector<wXfer::UploadedPart> parts;
  // The parts may finish in either order. That does not matter to the complete request, whose body
  // keys the etags by part number.
  for (const auto& done : job.completed) {
    parts.push_back({done.part, Vek::WideToUtf8(done.entity->etag.view()), done.bytes});
    EXPECT_FALSE(done.entity->etag.IsEmpty());
  }
  const Json::Value partRequests = service->Requests("part");
  ASSERT_EQ(partRequests.size(), 2u);
  for (const Json::Value& part : partRequests) {
    EXPECT_EQ(part["method"].asString(), "PUT");
    EXPECT_EQ(part["headers"]["vorl-file-path"].asString(), init.path);
    // The header is compared with the digest in the service's record of the received file, so it
    // must describe the bytes of this part and not those of the whole file.
    EXPECT_EQ(part["headers"]["vorl-file-sha1"].asString(), part["files"][0]["sha1"].asString());
    EXPECT_EQ(part["headers"]["vorl-file-size"].asString(), std::to_string(part["files"][0]["size"].asInt64()));
    EXPECT_EQ(part["files"][0]["name"].asString(), "partContent");
    // The trailing ampersand keeps partNumber=1 from also matching 10 or above; the upload id
    // always follows the number.
    const bool first = part["url"].asString().find("partNumber=1&") != std::string::npos;
    // validate is set for the whole transfer, yet only the first part's URL may carry it.
    EXPECT_EQ(part["url"].asString().find("&validate=true") != std::string::npos, first) << part["url"].asString();
  }

  wXfer::CompleteReply complete;
  ASSERT_TRUE(Send(wXfer::BuildCompleteRequest(params.get(), init.upload_id, init.metadata, parts, L"complete_1"),
                   [&](IHttpRequest* r) { complete = wXfer::ParseCompleteReply(r); }));
  ASSERT_TRUE(complete.ok) << complete.error << " " << complete.body;
  ASSERT_NE(complete.header_lines, nullptr);
  const Json::Value completes = service->Requests("complete");
  ASSERT_EQ(completes.size(), 1u);
  // ops sorts before uploadid. The id is appended unescaped here, which holds as long as the
  // service's own ids have no characters that need escaping.
  EXPECT_EQ(completes[0]["url"].asString(), "/api/upload/complete?ops=merge%26keep&uploadid=" + init.upload_id);
  // The digest covers the assembled file, so parts joined in the wrong order would fail here even
  // though each part passed its own check.
  EXPECT_EQ(service->State()["uploads"][init.upload_id]["complete"]["sha256"].asString(), Sha256Hex(bytes));
  EXPECT_EQ(wnet_upload_factory().OutstandingCount(), 0u);
}

TEST_F(UploadRequestsTest, AnUploadIdIsEscapedInEveryQueryAndAnAbortReplyIsDropped) {
  Json::Value fault(Json::objectValue);
  fault["kind"] = "init";
  fault["action"] = "uploadid";
  // Makes the service answer init with this id. Unescaped, its ampersand and equals sign would
  // read as another parameter, and its percent sign as the start of an escape.
  fault["value"] = "id with&odd=chars/%";
  ASSERT_TRUE(service->AddFault(fault));
  // x.bin is never written: an init sends only the file's name and the length passed to it.
  auto params = FileParams(service->Url("/upload"), folder.File("x.bin"));
  const wXfer::InitReply init = Init(params.get(), 10);
  ASSERT_TRUE(init.ok) << init.error;
  EXPECT_EQ(init.upload_id, "id with&odd=chars/%");
  IHttpRequest* abort = wXfer::BuildAbortRequest(params.get(), init.upload_id, L"abort_1");
  ASSERT_NE(abort, nullptr);
  ASSERT_NE(abort->getResUploaderClient(), nullptr);  // its reply comes back to the factory
  ASSERT_TRUE(wnet_upload_factory().StartRequest(abort));
  // The test has no callback on this request, so the factory's count falling to 0 is its sign that
  // the reply has arrived.
  ASSERT_TRUE(host.RunUntil([&] { return wnet_upload_factory().OutstandingCount() == 0; }));
  const Json::Value aborts = service->Requests("abort");
  ASSERT_EQ(aborts.size(), 1u);
  // Space, ampersand, equals, slash and percent become %20, %26, %3D, %2F and %25.
  EXPECT_EQ(aborts[0]["url"].asString(), "/upload/abort?uploadid=id%20with%26odd%3Dchars%2F%25");
  EXPECT_EQ(aborts[0]["body"]["reason"].asString(), "User cancelled or upload failed");
  // The service lists the upload under the raw id, so the escaped form was decoded back to the
  // same text.
  EXPECT_TRUE(service->State()["uploads"]["id with&odd=chars/%"]["aborted"].asBool());
  // A reply the factory did not claim would have ended up here.
  EXPECT_TRUE(host.sink.stray.empty());
}

struct RefusedCase {
  const char* name;
  const char* action;
  // A std::string, because one value holds a NUL that a C string would end at.
  std::string value;
  const char* error;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class RefusedInitReplies : public UploadRequestsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedInitReplies, AreBadRepliesNeverHeadersOrUrls) {
  const RefusedCase& c = GetParam();
  Json::Value fault(Json::objectValue);
  fault["kind"] = "init";
  fault["action"] = c.action;
  fault["value"] = c.value;
  ASSERT_TRUE(service->AddFault(fault));
  auto params = FileParams(service->Url("/upload"), folder.File("x.bin"));
  const wXfer::InitReply init = Init(params.get(), 10);
  EXPECT_FALSE(init.ok);
  EXPECT_EQ(init.error, c.error);
  // The refused id is still in init.upload_id, so the builders have to check it again themselves.
  // In the path cases the id is a good one and there is nothing to refuse.
  if (std::string(c.action) == "uploadid") {
    // Such an id never reaches a URL.
    EXPECT_EQ(wXfer::BuildAbortRequest(params.get(), init.upload_id, L"abort_2"), nullptr);
    EXPECT_EQ(wXfer::BuildCompleteRequest(params.get(), init.upload_id, "m", {}, L"complete_2"), nullptr);
  }
}

// A path is later sent as a header value, where a line break would end the header and start
// another. The length of 10 counts the eight characters of "/store/a", the NUL and the b.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInitReplies,
    ::testing::Values(RefusedCase{"path_with_line_break", "path", "/store/a\r\nX-Injected: 1", "Invalid path in response"},
                      RefusedCase{"path_with_nul", "path", std::string("/store/a\0b", 10), "Invalid path in response"},
                      RefusedCase{"id_with_control", "uploadid", "id\x01", "Invalid uploadid in response"},
                      RefusedCase{"id_too_long", "uploadid", std::string(600, 'i'), "Invalid uploadid in response"}),
    [](const auto& info) { return std::string(info.param.name); });

class RecordingDelegate : public wXfer::IHostRequestDelegate {
 public:
  bool ConfigureRequest(IHttpRequest*, const wXfer::DownloadRequestContext&) override { return true; }
  void ConfigureUploadRequest(IHttpRequest* request, const wXfer::HostRequestContext& options, int32_t value) override {
    // The options arrive by reference, so the one word of interest is copied out for the checks
    // after the call.
    configured.push_back({request, options.host_request, value});
  }
  void MarkHostRequest(IHttpRequest* request) override { marked.push_back(request); }
  struct Call {
    IHttpRequest* request;
    int32_t word;
    int32_t value;
  };
  std::vector<Call> configured;
  // These pointers are kept to compare identities; the delegate neither owns nor deletes the
  // requests.
  std::vector<IHttpRequest*> marked;
};

TEST_F(UploadRequestsTest, TheHostsDelegateGetsEveryUploadRequestWithItsOptions) {
  RecordingDelegate delegate;
  wnet_upload_factory().SetHostRequestDelegate(&delegate);
  auto params = FileParams(service->Url("/upload"), folder.File("x.bin"));
  wXfer::HostRequestContext options;
  options.host_request = 5;
  params->host_request_options = options;
  params->host_request_flag = true;
  params->service_context.delegate_value = 42;
  // The requests are built but never started, which shows that the delegate is called while a
  // request is being built.
  IHttpRequest* init = wXfer::BuildInitRequest(params.get(), 0, 10, params->path, L"init_d");
  IHttpRequest* abort = wXfer::BuildAbortRequest(params.get(), "u", L"abort_d");
  // Cleared before the first fatal assertion: an early return would otherwise leave the shared
  // factory pointing at a destroyed local.
  wnet_upload_factory().ClearHostRequestDelegate(&delegate);
  ASSERT_EQ(delegate.configured.size(), 2u);
  EXPECT_EQ(delegate.configured[0].request, init);
  EXPECT_EQ(delegate.configured[0].word, 5);
  EXPECT_EQ(delegate.configured[0].value, 42);
  // The order matters as well: init was built first, so it must be marked first.
  EXPECT_EQ(delegate.marked, (std::vector<IHttpRequest*>{init, abort}));
  EXPECT_EQ(wnet_upload_factory().GetHostRequestDelegate(), nullptr);
  // The factory takes ownership only at the start, so the test has to free both.
  delete init;
  delete abort;
}

TEST_F(UploadRequestsTest, AnUnknownRequestIsLeftToItsCaller) {
  IHttpRequest* request = wXfer::CreateUploadRequest(service->Url("/x"), L"{not-started}", false);
  // The request was never started, so the factory has no pending entry for it. False tells the
  // caller that it still owns the request, hence the delete that follows.
  EXPECT_FALSE(wnet_upload_factory().OnRequestCompleted(request));
  delete request;
  EXPECT_FALSE(wnet_upload_factory().OnRequestCompleted(nullptr));
}

// Cancels from another thread race the requests' completions: every request comes back to the
// factory exactly once and is freed there, none reaches the runner's owner, and a cancelled one
// is answered to nobody.
TEST_F(UploadRequestsTest, CancelsRacingCompletionsLoseNoRequestAndMisdeliverNone) {
  constexpr int kRequests = 40;
  std::atomic<int> answers{0};
  std::vector<Vek::CStringT<wchar_t>> ids;
  for (int i = 0; i < kRequests; ++i) {
    // The params are a temporary that the test lets go of at the end of this statement, so the
    // request must have all it needs from them by then.
    IHttpRequest* request = wXfer::BuildAbortRequest(FileParams(service->Url("/upload"), "x").get(), "race-" + std::to_string(i),
                                                     Vek::CStringT<wchar_t>(Vek::Utf8ToWide("{race-" + std::to_string(i) + "}")));
    ASSERT_NE(request, nullptr);
    request->setResUploaderClient(std::make_shared<wXfer::UploadRequestCallbackClient>(
        [&](IHttpRequest*, const std::shared_ptr<wXfer::UploadResponseEntity>&) { answers.fetch_add(1); }));
    // The id is copied before the start. Once started, the request belongs to the factory and may
    // already be deleted when the canceller wants its id.
    ids.push_back(request->GetRequestID());
    ASSERT_TRUE(wnet_upload_factory().StartRequest(request));
  }
  std::thread canceller([&] {
    // Every second id is cancelled: 20 of the 40, at indexes 0 to 38. The list is complete before
    // the thread starts and is only read from then on, so it needs no lock.
    for (int i = 0; i < kRequests; i += 2) wnet_upload_factory().CancelRequest(ids[static_cast<size_t>(i)]);
  });
  // The result is stored and not asserted yet: a fatal return here would destroy a thread that has
  // not been joined, which ends the program.
  const bool drained = host.RunUntil([&] { return wnet_upload_factory().OutstandingCount() == 0; });
  canceller.join();
  // If the first wait ran out, the factory gets a second one now that no more cancels can come.
  ASSERT_TRUE(drained || host.RunUntil([&] { return wnet_upload_factory().OutstandingCount() == 0; }));
  // The exact number depends on the race: a cancel that comes too late leaves its request
  // answered, so the total lies between 20 and 40.
  EXPECT_LE(answers.load(), kRequests);
  EXPECT_GE(answers.load(), kRequests / 2);  // the ones never cancelled are all answered
  // The list of stray requests is read under the sink's own lock.
  std::lock_guard guard(host.sink.lock);
  EXPECT_TRUE(host.sink.stray.empty());
}

}  // namespace
}  // namespace wnet_upload_test
