// The manager side's small decisions, as tables: the pending transfer-request registry, the Range
// and validator headers and request types of the resource downloader, the response handler's
// reasons and range checks (alone and with a delegate on the main loop), the download factory's
// hand-back, and the validators and resume entries of 7.109's conversions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "download_harness.h"
#include "wNet/filexfer/content_range.h"
#include "wNet/filexfer/download/download_create_info.h"
#include "wNet/filexfer/download/download_entry_conversions.h"
#include "wNet/filexfer/download/download_item_impl.h"
#include "wNet/filexfer/download/download_response_handler.h"
#include "wNet/filexfer/download/resource_downloader.h"
#include "wNet/filexfer/download/response_validators.h"
#include "wNet/filexfer/download/wnet_download_factory.h"
#include "wNet/filexfer/download_stream_handle.h"
#include "wNet/filexfer/xfer_pending_request_mgr.h"
#include "wNet/request/http_request.h"

namespace wnet_download_test {
namespace {

using wXfer::DownloadResponseHandler;
using wXfer::URLLoaderCompletionStatus;
using wXfer::URLResponseHead;

// ---- Pending transfer-request registry -----------------------------------------------------------

class OwnerFake : public wXfer::IFileXferClient {
 public:
  // Most overrides only satisfy the interface with a fixed answer. The registry's behaviour is
  // driven through StopDownload and IsReady, so those two are the ones to keep in step with the
  // real manager.
  int DownloadUrl(const xqv::ref_auto_ptr<wXfer::DownloadUrlParameters>&, const xqv::ref_auto_ptr<wXfer::RepeatingCallBack>&,
                  Vek::CStringT<wchar_t>&) override {
    return 0;
  }
  int CancelDownload(const Vek::CStringT<wchar_t>&) override { return 0; }
  int IgnoreDownload(const Vek::CStringT<wchar_t>&) override { return 0; }
  int PauseDownload(const Vek::CStringT<wchar_t>&, bool) override { return 0; }
  int ResumeDownload(const Vek::CStringT<wchar_t>&) override { return 0; }
  // Records the order of stops and checks that the registry asks for a timed-out stop with code 0.
  // The call back into Remove changes the registry's list while it is still stopping requests, so
  // its loop must cope with entries vanishing under it.
  int StopDownload(const Vek::CStringT<wchar_t>& id, bool timed_out, int32_t code) override {
    stopped.push_back(id);
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(code, 0);
    if (registry != nullptr) registry->Remove(id);  // as the manager's stop does
    return 1;
  }
  wXfer::DownloadItem* GetDownloadItem(const Vek::CStringT<wchar_t>&) override { return nullptr; }
  int PauseDownloadsOfOwner(const Vek::CStringT<wchar_t>&, int32_t) override { return 0; }
  void NotifyAfterInit() override {}
  void NotifyBeforeTerm() override {}
  void Reserved() override {}
  void SetDownloadResponseInterceptor(wXfer::IDownloadResponseInterceptor*) override {}
  bool IsReady() override { return ready; }
  void SetXferPendingRequestMgr(wXfer::XferPengingRequestMgr*) override {}
  Vek::CStringT<wchar_t> GetAdvancedDownloadId() override { return {}; }

  bool ready = true;
  // Not owned, and null until the test sets it: owner and registry point at each other, so one
  // link can only be made after both exist.
  wXfer::XferPengingRequestMgr* registry = nullptr;
  std::vector<Vek::CStringT<wchar_t>> stopped;
};

TEST(XferPendingRegistry, TypeOneRequestsFollowTheCurrentIdAndEveryOtherTypeIsKeptInOrder) {
  OwnerFake owner;
  wXfer::XferPengingRequestMgr registry;
  owner.registry = &registry;
  registry.SetOwner(&owner);
  // An empty current id neither replaces the stored one nor stops anything, but the request is
  // still recorded: A is stopped later together with B.
  EXPECT_EQ(registry.Add(L"A", 1, 0, L""), 1);
  EXPECT_TRUE(registry.current_id().IsEmpty());
  EXPECT_EQ(registry.Add(L"B", 1, 0, L"X"), 1);  // the first current id: nothing stops
  EXPECT_EQ(registry.current_id(), Vek::CStringT<wchar_t>(L"X"));
  EXPECT_TRUE(owner.stopped.empty());
  EXPECT_EQ(registry.Add(L"C", 1, 0, L"Y"), 1);  // another: A and B stop, once each, in order
  EXPECT_EQ(owner.stopped, (std::vector<Vek::CStringT<wchar_t>>{L"A", L"B"}));
  EXPECT_EQ(registry.current_id(), Vek::CStringT<wchar_t>(L"Y"));
  // The vector starts with an entry so that the outcome is visible: for type 1 the old content is
  // gone although nothing was left to hand over.
  std::vector<Vek::CStringT<wchar_t>> taken{L"untouched"};
  registry.TakeAll(taken, 1, L"Z");  // another current id: C stops first, nothing is left to take
  EXPECT_EQ(owner.stopped.back(), Vek::CStringT<wchar_t>(L"C"));
  EXPECT_TRUE(taken.empty());
  // TakeAll compares its id with the current one and stops the old requests, but does not adopt
  // it: Z was passed and Y stays. In this test the current id is changed by Add and ClearCurrent.
  EXPECT_EQ(registry.current_id(), Vek::CStringT<wchar_t>(L"Y"));

  // Duplicates are kept, so the list is D, D, E. Remove leaves D, E, and PopFront then returns D,
  // which leaves E for the readiness checks below.
  EXPECT_EQ(registry.Add(L"D", 2, 0, L""), 1);
  EXPECT_EQ(registry.Add(L"D", 2, 0, L""), 1);
  EXPECT_EQ(registry.Add(L"E", 2, 0, L""), 1);
  registry.Remove(L"D");  // the first occurrence only
  EXPECT_TRUE(registry.Has(2));
  EXPECT_EQ(registry.PopFront(2), Vek::CStringT<wchar_t>(L"D"));
  // A type with no entries gives an empty string, so callers have to tell that apart from a real
  // id.
  EXPECT_EQ(registry.PopFront(9), Vek::CStringT<wchar_t>());
  EXPECT_FALSE(registry.Has(9));
  std::vector<Vek::CStringT<wchar_t>> untouched{L"kept"};
  // Unlike the type 1 case above, a type that was never recorded leaves the caller's vector as it
  // was.
  registry.TakeAll(untouched, 9, L"");
  EXPECT_EQ(untouched.size(), 1u);

  owner.ready = false;  // a manager that is not ready: nothing is recorded or removed
  EXPECT_EQ(registry.Add(L"F", 2, 0, L""), 0);
  registry.Remove(L"E");
  owner.ready = true;
  // E is still there, which shows that the Remove made while the owner was not ready was ignored,
  // and F is not found ahead of it.
  EXPECT_EQ(registry.PopFront(2), Vek::CStringT<wchar_t>(L"E"));
  registry.ClearCurrent();
  EXPECT_TRUE(registry.current_id().IsEmpty());
}

// ---- Resource downloader -----------------------------------------------------------------------

xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> Params(const std::string& url = "http://127.0.0.1/x") {
  return xqv::ref_auto_ptr<wXfer::DownloadUrlParameters>(new wXfer::DownloadUrlParameters(url, L"/tmp/x"));
}

TEST(ResourceDownloader, RangeAndValidatorHeaders) {
  // In from and to, -1 means not given. The rows fix the precedence: an explicit range wins over
  // the offset (from 100 with offset 7 gives bytes=100-) and suppresses all validators; then an
  // offset above 0 gives a resume range; only without either are the If-None-Match and
  // If-Modified-Since headers sent.
  struct Case {
    const char* name;
    int64_t from, to, offset;
    const char* etag;
    const char* last_modified;
    // The two switches act on different requests: if_range adds If-Range to a resume, where the
    // ETag is preferred and Last-Modified is the fallback, while validators matters when there is
    // no range at all.
    bool if_range, validators;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"suffix range", -1, 500, 0, "\"e\"", "LM", true, true, {{"Range", "bytes=-500"}}},
      {"open range", 100, -1, 7, "\"e\"", "LM", true, true, {{"Range", "bytes=100-"}}},
      {"closed range", 0, 9, 0, "", "", true, false, {{"Range", "bytes=0-9"}}},
      {"validators without offset", -1, -1, 0, "\"e\"", "LM", true, true,
       {{"If-None-Match", "\"e\""}, {"If-Modified-Since", "LM"}}},
      {"resume with ETag", -1, -1, 4096, "\"e\"", "LM", true, false, {{"Range", "bytes=4096-"}, {"If-Range", "\"e\""}}},
      {"resume with Last-Modified", -1, -1, 4096, "", "LM", true, false,
       {{"Range", "bytes=4096-"}, {"If-Range", "LM"}}},
      {"resume without validators", -1, -1, 4096, "", "", true, false, {{"Range", "bytes=4096-"}}},
      {"resume, If-Range off", -1, -1, 4096, "\"e\"", "LM", false, false, {{"Range", "bytes=4096-"}}},
      {"nothing", -1, -1, 0, "\"e\"", "LM", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = Params();
    params->save_info()->range_from = c.from;
    params->save_info()->range_to = c.to;
    params->save_info()->offset = c.offset;
    params->etag = c.etag;
    params->last_modified = c.last_modified;
    params->use_if_range = c.if_range;
    params->send_validators = c.validators;
    // The comparison is on an ordered list, so Range has to come before If-Range, and a header too
    // many fails as well.
    EXPECT_EQ(wXfer::ResourceDownloader::RangeHeaders(*params), c.expected);
  }
}

TEST(ResourceDownloader, RequestTypesAndTheUrlsADownloadMayFetch) {
  // Kinds 1 to 9 each have their own request type. Kinds 0 and 10 both fall to 890, so the way
  // back cannot restore 10 and gives 0 for either.
  const std::pair<int, int32_t> kinds[] = {{1, 96},  {2, 17},  {3, 82},  {4, 326}, {5, 325}, {6, 83},
                                           {7, 317}, {8, 98},  {9, 321}, {0, 890}, {10, 890}};
  for (const auto& [kind, type] : kinds) {
    auto params = Params();
    params->download_kind = kind;
    EXPECT_EQ(wXfer::ResourceDownloader::MapDownloadKindToRequestType(*params), type) << kind;
    EXPECT_EQ(wXfer::ResourceDownloader::DownloadKindOfRequestType(type), type == 890 ? 0 : kind) << type;
  }
  // Parameters whose kind was never set also map to 890, so the default is not one of the nine
  // mapped kinds.
  EXPECT_EQ(wXfer::ResourceDownloader::MapDownloadKindToRequestType(*Params()), 890);
  const std::pair<const char*, bool> urls[] = {
      {"http://127.0.0.1/a", true},      {"HTTPS://host:8443/a?b#c", true}, {"http://user@host/", true},
      {"http://[::1]:80/", true},        {"ftp://host/a", false},           {"file:///etc/passwd", false},
      {"http://", false},                {"http:///a", false},              {"http://@/", false},
      {"http://:80/", false},            {"host/a", false},                 {"http://a b/", false},
      {"http://h/\r\nX: y", false},      {"", false}};
  for (const auto& [url, ok] : urls) EXPECT_EQ(wXfer::ResourceDownloader::IsDownloadableUrl(url), ok) << url;
}

// ---- Response handler: decisions ----------------------------------------------------------------

TEST(DownloadResponseHandler, ReasonsOfACompletion) {
  // Range ends are inclusive: 100 to 999 of 1000 ends at 999 + 1 = 1000, the whole rest. The short
  // copy ends at 499 + 1 = 500, so 500 bytes are missing and the answer counts as cut off.
  URLResponseHead head206;
  head206.http_status = 206;
  head206.range_start = 100;
  head206.range_end = 999;
  head206.total_size = 1000;
  URLResponseHead short206 = head206;
  short206.range_end = 499;
  struct Case {
    const char* name;
    URLLoaderCompletionStatus status;
    bool write_error;
    const URLResponseHead* head;
    // With an explicit range the caller asked for a part only, so a 206 that ends before the total
    // is a success and not a truncation.
    bool explicit_range;
    int reason;
    int stream_status;
  };
  // A good status alone is not success: three rows with 200 end in 38, 20 and 54, depending on how
  // the transfer ended and whether writing failed. Rows without a head have no range to check.
  const Case cases[] = {
      {"200", {200, 0, 0}, false, nullptr, false, 0, 0},
      {"201", {201, 0, 0}, false, nullptr, false, 0, 0},
      {"206 to the end", {206, 0, 0}, false, &head206, false, 0, 0},
      {"206 short of the total", {206, 0, 0}, false, &short206, false, 38, 11},
      {"206 short, explicit range", {206, 0, 0}, false, &short206, true, 0, 0},
      {"304", {304, 0, 0}, false, nullptr, false, 57, 0},
      {"416", {416, 0, 0}, false, nullptr, false, 55, 0},
      {"500", {500, 500, 0}, false, nullptr, false, 20, 9},
      {"no answer", {0, 7000, 7}, false, nullptr, false, 20, 9},
      {"200 cut short", {200, 18200, 18}, false, nullptr, false, 38, 11},
      {"200 then a reset", {200, 56200, 56}, false, nullptr, false, 20, 9},
      {"write error", {200, 5060, 23}, true, nullptr, false, 54, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int reason = DownloadResponseHandler::ReasonForCompletion(c.status, c.write_error, c.head, c.explicit_range);
    EXPECT_EQ(reason, c.reason);
    // The stream status is derived from the reason, and not every reason is an error for the
    // stream: 57 and 55 give 0, while 20, 38 and 54 give 9, 11 and 10.
    EXPECT_EQ(DownloadResponseHandler::StreamStatusForReason(reason), c.stream_status);
  }
  // This mapping sees the status alone, so a 206 gives 0 here even where the range check above
  // would turn it into 38.
  EXPECT_EQ(DownloadResponseHandler::ResultForStatus(304), 57);
  EXPECT_EQ(DownloadResponseHandler::ResultForStatus(401), 34);
  EXPECT_EQ(DownloadResponseHandler::ResultForStatus(416), 55);
  EXPECT_EQ(DownloadResponseHandler::ResultForStatus(206), 0);
}

TEST(DownloadResponseHandler, A206ContinuesOnlyWhatWasAskedFor) {
  // Builds a 206 head from just the fields the decision uses; a start of -1 stands for a response
  // without Content-Range.
  auto head = [](int64_t start, const char* etag, const char* lm) {
    URLResponseHead h;
    h.http_status = 206;
    h.range_start = start;
    h.etag = etag;
    h.last_modified = lm;
    return h;
  };
  // The fields are the expected start, ETag and Last-Modified. The three differ in what is left to
  // compare: both validators, the date only, or nothing but the start.
  const DownloadResponseHandler::RangeExpectation by_etag{5000, "\"v1\"", "LM1"};
  const DownloadResponseHandler::RangeExpectation by_date{5000, "", "LM1"};
  const DownloadResponseHandler::RangeExpectation by_bytes{5000, "", ""};
  struct Case {
    const char* name;
    URLResponseHead head;
    DownloadResponseHandler::RangeExpectation expectation;
    bool continues;
  };
  // The start must match first. A strong ETag in the answer then decides alone, so a changed date
  // (LM2) does no harm. A weak or absent ETag leaves the date to decide, and with neither the
  // range is refused, since nothing shows that the file is the same. With no expected validators
  // the start is enough, and a default expectation accepts a head starting at 0.
  const Case cases[] = {
      {"same start and ETag", head(5000, "\"v1\"", "LM2"), by_etag, true},
      {"another start", head(0, "\"v1\"", "LM1"), by_etag, false},
      {"no Content-Range", head(-1, "\"v1\"", "LM1"), by_etag, false},
      {"new ETag", head(5000, "\"v2\"", "LM1"), by_etag, false},
      {"weak ETag, same date", head(5000, "W/\"v1\"", "LM1"), by_etag, true},
      {"no ETag, other date", head(5000, "", "LM2"), by_etag, false},
      {"no validators at all", head(5000, "", ""), by_etag, false},
      {"date only, same", head(5000, "\"x\"", "LM1"), by_date, true},
      {"date only, other", head(5000, "", "LM0"), by_date, false},
      {"bytes checked by the file", head(5000, "\"z\"", ""), by_bytes, true},
      {"not a resume", head(0, "", ""), DownloadResponseHandler::RangeExpectation{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DownloadResponseHandler::ContinuesExpectedRange(c.head, c.expectation), c.continues);
  }
}

// ---- Response handler: with a delegate on the main loop -------------------------------------------

class HandlerDelegate : public DownloadResponseHandler::Delegate {
 public:
  void OnResponseStarted(std::shared_ptr<wXfer::DownloadCreateInfo> info,
                         std::shared_ptr<wXfer::DownloadStreamHandle> handle) override {
    // The create info is shared, not copied, so the test reads the same object that the handler
    // handed over.
    started.push_back(info);
    // Keeping the handle alive lets the test ask for the stream's completion status after the
    // handler has finished.
    stream = std::move(handle);
  }
  void OnResponseCompleted(uint32_t code) override { completed.push_back(code); }
  void OnResponseEntityReady(std::shared_ptr<wNet::FileTransferDiagnosticInfo>,
                             std::shared_ptr<wXfer::DownloadResponseEntity>& entity) override {
    entities.push_back(entity);
  }
  std::shared_ptr<ns_event_log::EventLogWithSource> GetEventLog() override { return nullptr; }
  std::vector<std::shared_ptr<wXfer::DownloadCreateInfo>> started;
  std::vector<uint32_t> completed;
  std::vector<std::shared_ptr<wXfer::DownloadResponseEntity>> entities;
  std::shared_ptr<wXfer::DownloadStreamHandle> stream;
};

// Members are built in this order and destroyed in reverse, so the harness drops its handler
// before the delegate, which the handler knows only by a plain pointer, and before the loop.
struct HandlerHarness {
  explicit HandlerHarness(int64_t offset) {
    save->offset = offset;
    handler = std::make_shared<DownloadResponseHandler>(L"{req}", L"guid", "GET", &delegate, save, false,
                                                        std::vector<std::string>{"http://127.0.0.1/x"}, false);
    // Only a resume carries an expectation. Its ETag is the one the test heads send, so the start
    // position is what separates a matching 206 from a foreign one.
    if (offset > 0) handler->SetRangeExpectation({offset, "\"v1\"", ""});
  }
  host::MainLoop loop;
  std::shared_ptr<wXfer::DownloadSaveInfo> save = std::make_shared<wXfer::DownloadSaveInfo>(L"/tmp/x");
  HandlerDelegate delegate;
  std::shared_ptr<DownloadResponseHandler> handler;
};

TEST(DownloadResponseHandler, TheHeadAndTheCompletionReachTheDelegateOnceOnTheMainLoop) {
  // Two outcomes are kept apart: result belongs to the create info made when the response starts,
  // code and stream_status to the end of the transfer. They can disagree, as in the 500 row, where
  // the head was fine and the completion was not.
  struct Case {
    const char* name;
    int64_t offset;
    int64_t status;        // 0: no head at all
    int64_t range_start;
    URLLoaderCompletionStatus completion;
    int result;            // of the create info handed over
    int64_t offset_after;  // the save info's offset once the head was read
    uint32_t code;         // OnResponseCompleted's
    int stream_status;
  };
  // With 4096 bytes on disk, a 206 starting at 4096 keeps the offset, while a 200 brings the whole
  // body and resets it to 0, or the new bytes would land behind the old ones. A 206 starting at 0
  // gives result 31 and leaves the offset alone.
  const Case cases[] = {
      {"206 to a resume keeps the offset", 4096, 206, 4096, {206, 0, 0}, 0, 4096, 0, 0},
      {"200 to a resume starts again from 0", 4096, 200, -1, {200, 0, 0}, 0, 0, 0, 0},
      {"206 from elsewhere is no range", 4096, 206, 0, {206, 0, 0}, 31, 4096, 0, 0},
      {"416 never gives a head", 4096, 0, -1, {416, 416, 0}, 55, 4096, 416, 0},
      {"500 after the head", 0, 200, -1, {500, 500, 0}, 0, 0, 500, 9},
      {"nothing at all", 0, 0, -1, {0, 0, 7}, 20, 0, 5008, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerHarness h(c.offset);
    // Without a head the completion itself must produce the create info, so the delegate still
    // sees one start followed by one completion.
    if (c.status != 0) {
      URLResponseHead head;
      head.http_status = c.status;
      head.range_start = c.range_start;
      head.etag = "\"v1\"";
      head.content_length = 10;
      h.handler->OnReceiveResponse(head);
    }
    h.handler->OnComplete(c.completion, nullptr, std::make_shared<wXfer::DownloadResponseEntity>());
    h.handler->OnComplete(c.completion, nullptr, nullptr);  // a second completion changes nothing
    ASSERT_TRUE(h.loop.RunUntil([&] { return !h.delegate.completed.empty(); }, kWait));
    // The first completion ends the wait above; a little more pumping lets a repeated report
    // arrive, which the counts below would catch.
    h.loop.RunFor(std::chrono::milliseconds(10));
    ASSERT_EQ(h.delegate.started.size(), 1u);
    EXPECT_EQ(static_cast<int>(h.delegate.started[0]->result), c.result);
    // The handler writes the offset into the save info it shares with this harness, so the change
    // is visible here without asking the handler.
    EXPECT_EQ(h.save->offset, c.offset_after);
    // The second completion passed no entity, so a count of one also shows that the first call is
    // the one that was reported.
    EXPECT_EQ(h.delegate.entities.size(), 1u);
    EXPECT_EQ(h.delegate.completed, std::vector<uint32_t>{c.code});
    ASSERT_NE(h.delegate.stream, nullptr);
    EXPECT_EQ(h.delegate.stream->CompletionStatus(), c.stream_status);
  }
}

TEST(DownloadResponseHandler, ADetachedHandlerReportsNothing) {
  HandlerHarness h(0);
  URLResponseHead head;
  head.http_status = 200;
  h.handler->OnReceiveResponse(head);
  // The head was received before the detach but the loop has not run since, so this covers a
  // report that is already pending as well as the later completion. Both have to be dropped.
  h.handler->Detach();
  h.handler->OnComplete({200, 0, 0}, nullptr, nullptr);
  h.loop.RunFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(h.delegate.started.empty());
  EXPECT_TRUE(h.delegate.completed.empty());
}

// ---- Download factory ---------------------------------------------------------------------------

class LoaderFake : public wXfer::URLLoaderClient {
 public:
  void OnReceiveResponse(const URLResponseHead&) override {}
  std::shared_ptr<wXfer::DownloadStreamHandle> GetDownloadStreamHandle() override { return nullptr; }
  std::string GetIdentity() const override { return "fake"; }
  bool IsRangeRequest() const override { return false; }
  void MarkWriteError() override { write_error = true; }
  void OnComplete(const URLLoaderCompletionStatus& status, std::shared_ptr<wNet::FileTransferDiagnosticInfo>,
                  std::shared_ptr<wXfer::DownloadResponseEntity> entity) override {
    completions.push_back(status);
    // The entity is kept beyond the call because its download kind is checked after the request
    // itself has been freed.
    last_entity = std::move(entity);
  }
  bool write_error = false;
  std::vector<URLLoaderCompletionStatus> completions;
  std::shared_ptr<wXfer::DownloadResponseEntity> last_entity;
};

// Returns a plain pointer that the caller has to own: one test request goes into a unique_ptr, the
// other is handed to the factory. The loader is shared with the request, so it stays valid after
// the request is gone.
QV_webservice::httprequest::IHttpRequest* MakeDownloadRequest(const std::shared_ptr<LoaderFake>& loader,
                                                              const wchar_t* id) {
  // Request type 96 is the one that maps to download kind 1 in the table of kinds above, and the
  // entity check in the factory test relies on that.
  QV_webservice::httprequest::HttpRequestCreateParam_s create(96, Vek::CStringT<char>("http://127.0.0.1:9/x"));
  create.request_id = id;
  create.downloading = 1;
  auto* request = new QV_webservice::httprequest::CHttpRequest(create);
  request->setURLLoaderClient(loader);
  return request;
}

TEST(DownloadFactory, ARequestItNeverQueuedGoesBackAndOneWithoutAHubFailsItsDownload) {
  wXfer::wnet_download_factory& factory = wXfer::wnet_download_factory::Get();
  // A precondition, not a result: with a hub present, the request added below would not fail at
  // once.
  ASSERT_EQ(factory.hub(), nullptr);  // no runner in this test
  auto loader = std::make_shared<LoaderFake>();
  std::unique_ptr<QV_webservice::httprequest::IHttpRequest> stranger(MakeDownloadRequest(loader, L"{stranger}"));
  // False means the factory has not taken the request, so the unique_ptr remains its owner and the
  // client must not hear a completion.
  EXPECT_FALSE(factory.OnRequestCompleted(stranger.get()));  // not ours: the hub passes it on
  EXPECT_TRUE(loader->completions.empty());
  EXPECT_FALSE(factory.IsUpload());

  factory.AddDownloadRequest(MakeDownloadRequest(loader, L"{no-hub}"));  // freed; the client hears
  // The failure is reported inside AddDownloadRequest, with no loop to pump. A response code of 0
  // says that no answer was ever received.
  ASSERT_EQ(loader->completions.size(), 1u);
  EXPECT_EQ(loader->completions[0].response_code, 0);
  ASSERT_NE(loader->last_entity, nullptr);
  EXPECT_EQ(loader->last_entity->download_kind, 1);
  // The failed request must not stay counted as pending, because it has already been freed.
  EXPECT_EQ(factory.PendingRequests(), 0u);
}

// ---- Conversions --------------------------------------------------------------------------------

TEST(DownloadConversions, ValidatorsFromTheResponse) {
  struct Case {
    const char* etag;
    const char* last_modified;
    const char* taken_etag;
    const char* taken_lm;
  };
  // An ETag starting with W/ is weak and is dropped, while Last-Modified is taken on its own
  // merits. The unquoted x is accepted as it stands: the prefix is tested here, not the quoting.
  const Case cases[] = {{"\"s\"", "LM", "\"s\"", "LM"}, {"W/\"w\"", "LM", "", "LM"}, {"W/\"w\"", "", "", ""},
                        {"x", "", "x", ""},             {"", "", "", ""},           {"", "LM", "", "LM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.etag);
    wXfer::DownloadCreateInfo info(Vek::Time::Now(), nullptr);
    URLResponseHead head;
    head.etag = c.etag;
    head.last_modified = c.last_modified;
    wXfer::TakeResponseValidators(&head, &info);
    EXPECT_EQ(info.etag, c.taken_etag);
    EXPECT_EQ(info.last_modified, c.taken_lm);
    // Range support is set to yes in every row, even where no validator was taken, so it does not
    // mean that a resume can be verified.
    EXPECT_EQ(info.range_support, wXfer::kRangeSupportYes);
  }
  // A null head is allowed and changes nothing, so the range support keeps its initial value of
  // unknown.
  wXfer::DownloadCreateInfo untouched(Vek::Time::Now(), nullptr);
  wXfer::TakeResponseValidators(nullptr, &untouched);
  EXPECT_EQ(untouched.range_support, wXfer::kRangeSupportUnknown);
}

TEST(DownloadConversions, AnEntryRestoresAnItemThatGivesTheSameEntryBack) {
  host::MainLoop loop;
  wXfer::DownloadDBEntry entry;
  entry.info.emplace();
  entry.info->guid = L"g";
  entry.info->id = 0;
  // The reference points into the entry itself, so later checks through p see what the restore
  // step changes there. The entry must not be copied or its progress replaced in between.
  wXfer::DownloadDBProgress& p = entry.info->progress.emplace();
  p.guid = L"g";
  p.url = "http://127.0.0.1/a";
  p.url_chain = {"http://127.0.0.1/a"};
  p.etag = "\"e\"";
  p.last_modified = "LM";
  p.total_bytes = 1000;
  p.mime_type = "text/plain";
  p.original_mime_type = "text/plain";
  p.current_path = "/tmp/a.crdownload";
  p.target_path = "/tmp/a";
  p.received_bytes = 100;
  // One slice from 0 with 100 bytes agrees with received_bytes; the two describe the same data and
  // have to be changed together.
  p.received_slices = {{0, 100, false}};
  p.state = wXfer::kDbStateInProgress;
  p.auto_resume_count = 2;
  wXfer::DownloadDBEntry none;
  // An entry without its info part has nothing to restore and gives null, so callers must check
  // the result before using it.
  EXPECT_EQ(wXfer::PrepareEntryForRestore(none), nullptr);
  // Besides building the restore info, this call rewrites the entry: a state of in progress
  // becomes interrupted, with a crash as the reason.
  std::unique_ptr<wXfer::DownloadItemRestoreInfo> restore = wXfer::PrepareEntryForRestore(entry);
  ASSERT_NE(restore, nullptr);
  EXPECT_EQ(p.state, wXfer::kDbStateInterrupted);  // it was running when the process ended
  EXPECT_EQ(p.interrupt_reason, wXfer::DOWNLOAD_INTERRUPT_REASON_CRASH);
  wXfer::DownloadItemImplDelegate delegate;
  // The delegate is declared before the item and so outlives it, which matters because the item is
  // given its address.
  wXfer::DownloadItemImpl item(&delegate, *restore);
  // The comparison is with the entry as rewritten above, so the interrupted state and its reason
  // have to survive the way through the item along with the URLs, validators, paths, slices and
  // resume count.
  EXPECT_EQ(wXfer::MakeResumeEntryFromItem(&item), entry);
}

}  // namespace
}  // namespace wnet_download_test
