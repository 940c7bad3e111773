// Web-request telemetry: the reports of a finished request and their conditions (slow band, shared
// quota, network-state word, extra-telemetry toggle, size bounds, unfinished codes, the excluded
// maker error), sent to the host telemetry stand-in. The quota window and the sampling run on the
// platform's manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "loopback_http_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/client/url_request_client.h"
#include "veklib/clock.h"
#include "veklib/vek_time.h"
#include "wNet/Telemetry/host_telemetry_standin.h"
#include "wNet/Telemetry/web_request_telemetry.h"
#include "wNet/request/http_request.h"
#include "wNet/request/request_diagnostic_info.h"
#include "wNet/request/trace_points.h"

namespace web_request_telemetry_test {
namespace {

using QV_webservice::httprequest::CHttpRequest;
using QV_webservice::httprequest::HttpRequestCreateParam_s;
using wNet::WebRequestTelemetryReporter;
using wNet::host_telemetry::StandInRecord;
using wNet::host_telemetry::TelemetryStandIn;
using wnet_test::LoopbackHttpServer;
using wnet_test::ScriptedResponse;

// Timeout the completion tests hand to RunUntil; they check its result, so a request that does not
// complete shows up as a failed assertion.
constexpr auto kWait = std::chrono::seconds(60);

// Three kinds of report send this id: slow requests, transfer statistics and request errors. A
// count of it says nothing about which one was sent, so tests arrange their input so that only the
// intended report qualifies, or look at the records.
constexpr int32_t kEventRequest = 7;
constexpr int32_t kEventRegulatory = 9;
constexpr int32_t kEventFreeze = 10;
constexpr int32_t kEventLaneSwitch = 17;
constexpr int32_t kEventUnfinished = 27;
constexpr int32_t kEventSampled = 31;
// A wall-clock start whose millisecond count modulo 100 is 5 (sampled).
constexpr int64_t kSampledWallMicros = 1'700'000'000'005'000;

// A request whose queries a test scripts; its diagnostics record is the real one.
class ScriptedRequest : public CHttpRequest {
 public:
  // The defaults describe a plain successful request that qualifies for every condition but
  // duration, so a test names only what it changes. The tables use designated initializers, which
  // must follow declaration order; reordering these fields breaks them.
  struct Script {
    int status = 200;
    int curl = 0;
    bool downloading = false;
    bool web_socket = false;
    // True by default because a request that may not run over time is left out of the slow report.
    bool over_time = true;
    bool excluded = false;
    bool timeout_worked = false;
    uint8_t commuter_cancel = 0;
    int transfer_type = 0;
    // The value that suppresses the error counters is 100003000, used in
    // RequestErrorCountersTable.
    uint32_t maker_error = 200;
  };
  ScriptedRequest(const std::string& url, Script script)
      : CHttpRequest(HttpRequestCreateParam_s(0, Vek::CStringT<char>(url))), script_(script) {}
  int GetHttpStatus() override { return script_.status; }
  int GetCurlErrorCode() override { return script_.curl; }
  int IsDownloadingReq() override { return script_.downloading ? 1 : 0; }
  int IsWebSocketRequest() override { return script_.web_socket ? 1 : 0; }
  bool CanOverTime() override { return script_.over_time; }
  int IsExcludedFromTelemetry() override { return script_.excluded ? 1 : 0; }
  bool CheckTimeoutStrategyWorked() override { return script_.timeout_worked; }
  uint8_t IsCommuterCancelMarked() override { return script_.commuter_cancel; }
  int IsFileTransferRequest() override { return script_.transfer_type; }
  uint32_t GetMakerErrorCode() override { return script_.maker_error; }

  // Total cost `total_ms`, libcurl's total time recorded, HTTP status and curl code recorded.
  void Finish(int64_t total_ms) {
    // Writes into the request's own record, which the reporter reads alongside the scripted
    // queries. Status and curl code come from the same script, so both sources agree.
    wNet::RequestDiagnosticInfo* d = &GetDiagnosticRecord();
    // The manual clock stands still, so no real time is spent: the callback time is simply placed
    // total_ms after the queued time, and their difference is the total cost the reports see.
    const Vek::Time start = Vek::Time::Now();
    wNet::RecordTraceTime(d, wNet::kTraceQueuedTime, start);
    wNet::RecordTraceTime(d, wNet::kTraceCallbackTime, start + Vek::TimeDelta::FromMilliseconds(total_ms));
    wNet::RecordTraceDouble(d, wNet::kTraceCurlTotalTime, 0.25);
    wNet::RecordTraceInt(d, wNet::kTraceHttpStatus, script_.status);
    wNet::RecordTraceInt(d, wNet::kTraceCurlCode, script_.curl);
  }
  // The parameter names differ from the reported field names. `third` is reported as
  // "third_figure", `kind` as the text field "number", while the reported "transfer_kind" follows
  // from the direction set here.
  void SetTransfer(int64_t downloaded, int64_t third, int32_t kind) {
    // The values have to land in the record itself, since the tests and the reporter fetch the
    // transfer information again through the same getter.
    auto transfer = GetDiagnosticRecord().GetFileTransferDiagnosticInfo();
    transfer->downloaded_bytes = downloaded;
    transfer->transfer_amount = third;
    transfer->transfer_kind = kind;
    transfer->transfer_direction = wNet::kTransferDirectionDownload;
  }

 private:
  Script script_;
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Vek::clock::UseManualClock(kSampledWallMicros);
    NextQuotaWindow();
    stand_in().Install();
    stand_in().Reset();
    reporter().ClearForTesting();
    // A null value counts as off, so tests that expect the URL-path counter or the sampled event
    // must turn the toggle on themselves.
    platform::settings::Set("toggle.web.add_more_wnet_telemetry", Json::Value());
  }
  void TearDown() override {
    platform::settings::Set("toggle.web.add_more_wnet_telemetry", Json::Value());
    reporter().ClearForTesting();
    stand_in().Reset();
    stand_in().Remove();
    Vek::clock::UseRealClock();
  }
  static TelemetryStandIn& stand_in() { return TelemetryStandIn::Instance(); }
  static WebRequestTelemetryReporter& reporter() { return WebRequestTelemetryReporter::GetInstance(); }
  // A whole quota window later, on a sampled millisecond again.
  static void NextQuotaWindow() { Vek::clock::Advance(Vek::TimeDelta::FromHours(2).InMicroseconds()); }
  static size_t EventCount(int32_t id) {
    const auto events = stand_in().Events();
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [id](const auto& e) { return e.header.event_id == id; }));
  }
  // Builds a finished request with any duration, not just a slow one; some tests pass 500 ms to
  // stay outside the slow band. The query in the URL lets tests check that its value does not
  // reach a report.
  static std::unique_ptr<ScriptedRequest> Slow(int64_t total_ms, ScriptedRequest::Script script = {}) {
    auto request = std::make_unique<ScriptedRequest>("https://127.0.0.1/api/items?token=secret", script);
    request->Finish(total_ms);
    return request;
  }
  // The marker separates a field that was never set from one set to an empty string.
  static std::string Text(const StandInRecord& record, const std::string& name) {
    std::string value;
    return record.GetText(name, value) ? value : std::string("<unset>");
  }
  // The fallback is an unlikely number because -1 and 0 are real reported values, for example -1
  // for a request without a proxy.
  static int64_t Int(const StandInRecord& record, const std::string& name) {
    int64_t value = -12345;
    return record.GetInt(name, value) ? value : -12345;
  }
};

// The band includes its lower end and excludes its upper end: 10,000 ms is reported, 30,000 ms is
// not. Each row gets a fresh window, so a missing event comes from the band and not from a used-up
// quota.
TEST_F(ReporterTest, SlowBand) {
  const std::pair<int64_t, size_t> rows[] = {{9'999, 0}, {10'000, 1}, {29'999, 1}, {30'000, 0}};
  for (const auto& [total, expected] : rows) {
    SCOPED_TRACE(total);
    NextQuotaWindow();
    stand_in().Reset();
    // The temporary request lives only until the end of this statement, so the reporter must take
    // all it needs during the call.
    reporter().ReportSlowRequest(Slow(total).get());
    ASSERT_EQ(EventCount(kEventRequest), expected);
    if (expected == 0) continue;
    // Nine metric records, the request record, then the three common records.
    const auto event = stand_in().Events().back();
    ASSERT_EQ(event.records.size(), 13u);
    // The order matters as well as the set, since records are checked by position: 0 to 8 are
    // metrics, 9 is the request record and 10 to 12 are the common ones, 13 in total.
    const int64_t metric_ids[] = {24, 19, 22, 20, 21, 358, 27, 23, 31};
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(event.records[i]->Kind(), 33);
      EXPECT_EQ(Int(*event.records[i], "metric_id"), metric_ids[i]);
    }
    // Position 7 is metric 23, the total cost; position 4 below is metric 21.
    EXPECT_EQ(Int(*event.records[7], "value_i64"), total);
    EXPECT_EQ(Int(*event.records[4], "value_i32"), -1);  // no proxy
    const StandInRecord& request = *event.records[9];
    EXPECT_EQ(request.Kind(), 56);
    EXPECT_EQ(request.Fields().front().name, "error_code");
    EXPECT_EQ(Int(request, "http_code"), 200);
    // The path survives while the query value is removed, so the report still tells which resource
    // was slow.
    EXPECT_EQ(Text(request, "url").find("secret"), std::string::npos) << Text(request, "url");
    EXPECT_NE(Text(request, "url").find("/api/items"), std::string::npos);
    EXPECT_EQ(Text(request, "masked_url"), Text(request, "url"));
    EXPECT_EQ(event.records[10]->Kind(), 55);
    EXPECT_EQ(event.records[11]->Kind(), 27);
    EXPECT_EQ(event.records[12]->Kind(), 42);
  }
  // Not slow-reportable at all: downloads, WebSocket, excluded, may not run over time.
  const ScriptedRequest::Script others[] = {
      {.downloading = true}, {.web_socket = true}, {.over_time = false}, {.excluded = true}};
  // 15,000 ms lies inside the band, so the scripted flag is the only thing that can stop each of
  // these reports.
  for (const auto& script : others) {
    NextQuotaWindow();
    reporter().ReportSlowRequest(Slow(15'000, script).get());
  }
  // Nothing is reset after the table, so this relies on its last row, 30,000 ms, having sent no
  // event. A reportable row added at the end would make this fail.
  EXPECT_EQ(EventCount(kEventRequest), 0u);
}

// One window admits two events, whichever of the two reports asks first. Two slow reports use it
// up, and then a slow request and a qualifying download are both refused.
TEST_F(ReporterTest, SlowAndTransferReportsShareOneQuota) {
  auto slow = Slow(15'000);
  reporter().ReportSlowRequest(slow.get());
  reporter().ReportSlowRequest(slow.get());
  EXPECT_EQ(EventCount(kEventRequest), 2u);
  // The window is full: neither kind goes, the refusal is not retried, the other reports still go.
  ScriptedRequest download("https://127.0.0.1/big.bin", {.downloading = true});
  // The duration is in the slow band, but a download does not qualify for the slow report, so only
  // its transfer report competes for the quota.
  download.Finish(15'000);
  // 2,097,152 bytes with a third figure of 100 satisfies the size conditions of the transfer
  // report, which leaves the quota as the reason for the refusal.
  download.SetTransfer(2 * 1'048'576, 100, 2);
  // The histograms do not draw on the quota: each of these two calls still adds one, although
  // neither adds an event.
  reporter().ReportFinishedRequest(slow.get());
  reporter().ReportFinishedRequest(&download);
  EXPECT_EQ(EventCount(kEventRequest), 2u);
  EXPECT_EQ(stand_in().Histograms().size(), 2u);  // the slow request's latency, the download's size
  EXPECT_TRUE(reporter().CheckSlowRequestQuota() == false);
  // A window later both draw on the count again.
  NextQuotaWindow();
  // The transfer report takes the first place in the new window and the first slow report the
  // second; the last one is refused, so the total goes from 2 to 4 rather than 5.
  reporter().ReportTransferStats(download.GetDiagnosticRecord().GetFileTransferDiagnosticInfo());
  reporter().ReportSlowRequest(slow.get());
  reporter().ReportSlowRequest(slow.get());
  EXPECT_EQ(EventCount(kEventRequest), 4u);
}

// Runs each report with the network word at 1 and at 0. At 1 the rows marked skipped_at_one must
// send nothing, the others must still go; at 0 all of them go. The toggle is on because the
// sampled and URL-path reports need it.
TEST_F(ReporterTest, NetworkStateWordTable) {
  platform::settings::Set("toggle.web.add_more_wnet_telemetry", "true");
  auto slow = Slow(12'000);
  ScriptedRequest download("https://127.0.0.1/big.bin", {.downloading = true});
  download.SetTransfer(2 * 1'048'576, 100, 2);
  struct Row {
    const char* name;
    std::function<void()> report;
    std::string call;  // what the stand-in sees
    bool skipped_at_one;
  };
  // Every row is set up to qualify apart from the network word: the slow request lasts 12,000 ms
  // and the download is 2 MiB. A call is matched as kind and id, such as "counter:154".
  const Row rows[] = {
      {"freeze", [] { reporter().ReportThreadFreeze("w", "https://h/x", "f", 3); }, "event:10", true},
      {"compliance",
       [] {
         WebRequestTelemetryReporter::RegulatoryViolationReport r;
         r.url = "https://h/x";
         r.headerName = "X-Secret";
         reporter().ReportRegulatoryViolation(r);
       },
       "event:9", true},
      {"slow", [&] { reporter().ReportSlowRequest(slow.get()); }, "event:7", true},
      {"transfer",
       [&] { reporter().ReportTransferStats(download.GetDiagnosticRecord().GetFileTransferDiagnosticInfo()); },
       "event:7", true},
      {"sampled", [&] { reporter().ReportSampledRequest(slow.get()); }, "event:31", true},
      {"url path", [&] { reporter().ReportUrlPathError(slow.get(), 1); }, "counter:154", true},
      {"unfinished", [] { reporter().ReportUnfinishedRequest("https://h/x", 200, 0, 0, ""); }, "event:27", true},
      {"hub limiter", [] { reporter().ReportHubLimiterEvent(wNet::HubLimiterEvent_Refused); }, "counter:163", false},
      {"lane switch", [] { reporter().ReportLaneSwitch(2, 1, "high", "reserve", 1); }, "event:17", false},
      {"latency", [&] { reporter().ReportLatencyHistogram(slow.get()); }, "histogram:2", false},
      {"counter", [] { reporter().ReportCounterEvent(); }, "counter:169", false},
  };
  // Going from 1 back to 0 also shows that the skipping ends once the word is cleared.
  for (int word : {1, 0}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " word " + std::to_string(word));
      // Gives the slow and transfer rows a free quota. Two hours are a whole multiple of 100 ms,
      // so the clock stays on a sampled millisecond for the sampled row.
      NextQuotaWindow();
      stand_in().Reset();
      reporter().SetNetworkWord(word);
      row.report();
      const auto calls = stand_in().Calls();
      const bool sent = std::find(calls.begin(), calls.end(), row.call) != calls.end();
      // Only the combination of word 1 and a skippable report expects silence.
      EXPECT_EQ(sent, !(word == 1 && row.skipped_at_one));
    }
  }
  // Any non-zero state sets the word to 1.
  reporter().SetNetworkWord(7);
  EXPECT_EQ(reporter().NetworkWord(), 1);
  reporter().SetNetworkWord(0);
  EXPECT_EQ(reporter().NetworkWord(), 0);
}

// Only the text "true" turns the toggle on, in any mix of case. It is compared whole: a leading
// space, "1" and "yes" all leave it off, as do empty and null values.
TEST_F(ReporterTest, ExtraTelemetryToggleTable) {
  const std::pair<Json::Value, bool> rows[] = {
      {Json::Value("TRUE"), true}, {Json::Value("true"), true}, {Json::Value("tRuE"), true},
      {Json::Value(""), false},    {Json::Value(), false},      {Json::Value("yes"), false},
      {Json::Value(" true"), false}, {Json::Value("1"), false},
  };
  auto request = Slow(500);
  for (const auto& [value, on] : rows) {
    SCOPED_TRACE(value.toStyledString());
    platform::settings::Set("toggle.web.add_more_wnet_telemetry", value);
    EXPECT_EQ(WebRequestTelemetryReporter::IsExtraTelemetryEnabled(), on);
    stand_in().Reset();
    // Neither report needs a slow request or a new window, and the clock stays on a sampled
    // millisecond, so the toggle alone decides each row.
    reporter().ReportUrlPathError(request.get(), 0);
    reporter().ReportSampledRequest(request.get());
    EXPECT_EQ(stand_in().CounterCount(154), on ? 1u : 0u);
    EXPECT_EQ(EventCount(kEventSampled), on ? 1u : 0u);
  }
}

// Sampling looks at the wall-clock millisecond modulo 100. Starting at 05, the offsets 0, 5, 6,
// 90, 95 and 100 give 05, 10, 11, 95, 00 and 05; so 10 is still sampled, 11 is not, and sampling
// resumes at the turn of the hundred.
TEST_F(ReporterTest, SamplingFollowsTheWallClockMillisecond) {
  platform::settings::Set("toggle.web.add_more_wnet_telemetry", "true");
  auto request = Slow(500);
  // The clock stands at ...05 ms; step it through the hundred.
  const std::pair<int64_t, bool> rows[] = {{0, true}, {5, true}, {6, false}, {90, false}, {95, true}, {100, true}};
  int64_t moved = 0;
  for (const auto& [to, sampled] : rows) {
    SCOPED_TRACE(to);
    // The table holds offsets from the start, while Advance takes a step in microseconds. Going
    // from offset 6 to 90 therefore advances by 84,000.
    Vek::clock::Advance((to - moved) * 1000);
    moved = to;
    stand_in().Reset();
    reporter().ReportSampledRequest(request.get());
    EXPECT_EQ(EventCount(kEventSampled), sampled ? 1u : 0u);
  }
}

// The two reports have different limits. Statistics need more than 1,048,576 bytes and a third
// figure below 10,240; the histogram accepts 1,048,576 to 10,485,760 bytes, both ends included,
// whatever the third figure.
TEST_F(ReporterTest, TransferSizeBounds) {
  struct Row {
    int64_t downloaded;
    int64_t third;
    bool stats;
    bool histogram;
  };
  // Each limit is tested on both sides. At exactly 1,048,576 bytes only the histogram goes, one
  // byte more lets the statistics go too, and at 10,485,761 only the statistics remain.
  const Row rows[] = {
      {1'048'576, 100, false, true},      {1'048'577, 10'239, true, true}, {1'048'577, 10'240, false, true},
      {10'485'760, 0, true, true},        {10'485'761, 0, true, false},    {1'048'575, 0, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.downloaded) + "/" + std::to_string(r.third));
    NextQuotaWindow();
    stand_in().Reset();
    ScriptedRequest download("https://127.0.0.1/f.bin?sig=secret", {.downloading = true});
    // 100 ms is far below the slow band, so an event 7 here can only be the transfer statistics.
    download.Finish(100);
    download.SetTransfer(r.downloaded, r.third, 3);
    reporter().ReportFinishedRequest(&download);
    ASSERT_EQ(EventCount(kEventRequest), r.stats ? 1u : 0u);
    EXPECT_EQ(stand_in().Histograms().size(), r.histogram ? 1u : 0u);
    if (!r.stats) continue;
    // The transfer event starts with its request record, unlike the slow event, where nine metrics
    // come first.
    const StandInRecord& record = *stand_in().Events().back().records[0];
    EXPECT_EQ(Int(record, "downloaded_size"), r.downloaded);
    EXPECT_EQ(Int(record, "third_figure"), r.third);
    EXPECT_EQ(Int(record, "transfer_kind"), 1);  // direction 0
    EXPECT_EQ(Text(record, "number"), "3");
    EXPECT_EQ(Int(record, "version"), 2);
    EXPECT_EQ(Int(record, "transfer_flag_two"), 1);
    EXPECT_EQ(Text(record, "url").find("secret"), std::string::npos) << Text(record, "url");
  }
}

// After the URL the arguments are HTTP status, curl code, maker error and module base address. A
// curl code of -1 is reported as 0, while a maker error of -1 and an empty address leave their
// fields unset.
TEST_F(ReporterTest, UnfinishedRequestCodes) {
  reporter().ReportUnfinishedRequest("https://h/a", 0, -1, -1, "");
  reporter().ReportUnfinishedRequest("https://h/b", 502, 28, 77, "0x7f00");
  const auto events = stand_in().Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.header.event_id, kEventUnfinished);
  const StandInRecord& first = *events[0].records[0];
  EXPECT_EQ(Int(first, "error_code"), 0);
  EXPECT_EQ(Text(first, "maker_error"), "<unset>");
  EXPECT_EQ(Text(first, "module_base_addr"), "<unset>");
  const StandInRecord& second = *events[1].records[0];
  EXPECT_EQ(Int(second, "error_code"), 28);
  EXPECT_EQ(Int(second, "http_code"), 502);
  EXPECT_EQ(Text(second, "maker_error"), "77");
  EXPECT_EQ(Text(second, "module_base_addr"), "0x7f00");
}

// Each row lists the exact calls in order. A cancel mark gives counter 151, transfer type 4
// counter 74 and type 2 counter 102; type 3 gives none. Some results add an event 7 after the
// counter.
TEST_F(ReporterTest, RequestErrorCountersTable) {
  struct Row {
    ScriptedRequest::Script script;
    std::vector<std::string> calls;
  };
  // The event depends on both codes: status 200 with type 4 sends only its counter, but curl code
  // 23 adds the event. For type 2, status 503 sends only the counter and 302 adds the event.
  const Row rows[] = {
      // The excluded maker error sends no counters.
      {{.status = 500, .commuter_cancel = 1, .transfer_type = 4, .maker_error = 100003000}, {}},
      // Commuter cancel: 206 is fine, 416 is not (then an event 7 follows).
      {{.status = 206, .commuter_cancel = 1}, {"counter:151"}},
      {{.status = 416, .commuter_cancel = 1}, {"counter:151", "event:7"}},
      {{.status = 206, .curl = 23, .commuter_cancel = 1}, {"counter:151", "event:7"}},
      // Download and upload types.
      {{.status = 200, .transfer_type = 4}, {"counter:74"}},
      {{.status = 200, .curl = 23, .transfer_type = 4}, {"counter:74", "event:7"}},
      {{.status = 503, .transfer_type = 2}, {"counter:102"}},
      {{.status = 302, .transfer_type = 2}, {"counter:102", "event:7"}},
      {{.status = 302, .transfer_type = 3}, {}},
  };
  // The clock is not moved between rows. Four of them send event 7 within one window, more than
  // the two allowed to slow and transfer reports, so error events must not draw on that quota.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.script.status) + "/" + std::to_string(r.script.transfer_type));
    stand_in().Reset();
    ScriptedRequest request("https://127.0.0.1/dl?key=secret", r.script);
    request.SetTransfer(10, 0, 30);
    reporter().ReportRequestError(&request);
    // Compares the whole list, so an extra call or a changed order fails as well as a missing one.
    EXPECT_EQ(stand_in().Calls(), r.calls);
    // The download and upload counters always carry category 3.
    for (const auto& counter : stand_in().Counters()) {
      if (counter.first_id != 151) {
        EXPECT_EQ(counter.category, 3);
      }
    }
    for (const auto& event : stand_in().Events()) {
      const StandInRecord& record = *event.records[0];
      EXPECT_EQ(Int(record, "http_code"), r.script.status);
      EXPECT_EQ(Text(record, "number"), "30");
      EXPECT_EQ(Text(record, "url").find("secret"), std::string::npos);
      // Only the cancel rows check the detail text, which carries the scripted curl code, for
      // example "curl_error=23".
      if (r.script.commuter_cancel != 0) {
        EXPECT_EQ(Text(record, "detail"), "curl_error=" + std::to_string(r.script.curl));
      }
    }
  }
}

// Losing a record kind makes an event smaller but does not stop it; losing the whole module stops
// everything without an error.
TEST_F(ReporterTest, AnAbsentModuleOrRecordKindSendsLess) {
  platform::settings::Set("toggle.web.add_more_wnet_telemetry", "true");
  auto slow = Slow(12'000);
  // Without the kind-56 record the event goes with the rest.
  stand_in().RefuseRecordKind(56);
  // With kind 56 refused as well, the 13 records of a slow event shrink by one request record and
  // nine metrics, leaving 3.
  stand_in().RefuseRecordKind(33);
  reporter().ReportSlowRequest(slow.get());
  ASSERT_EQ(EventCount(kEventRequest), 1u);
  ASSERT_EQ(stand_in().Events()[0].records.size(), 3u);  // the common records only
  // Without the module nothing is sent and nothing fails.
  stand_in().Remove();
  // Drops the event sent above, so the final check covers only calls made without the module.
  stand_in().Reset();
  // Frees the quota, so that silence from here on is due to the absent module.
  NextQuotaWindow();
  reporter().ReportFinishedRequest(slow.get());
  reporter().ReportThreadFreeze("w", "u", "f", 1);
  reporter().ReportCounterEvent();
  EXPECT_EQ(wNet::SendApmEvent(1, 2, 0, 3), 0);
  wNet::SendRequestTelemetryEvent("https://h/", 1, 2, 3, 1, 2, "d", 4);
  EXPECT_TRUE(stand_in().Calls().empty());
}

// Checks which records each event carries, and that an empty thread name or a set `excluded` flag
// sends nothing.
TEST_F(ReporterTest, FreezeAndComplianceEventsCarryTheirRecords) {
  reporter().ReportThreadFreeze("", "https://h/x", "f", 3);  // no thread name: nothing
  reporter().ReportThreadFreeze("worker", "https://h/x?token=secret", "Execute", 140);
  ASSERT_EQ(EventCount(kEventFreeze), 1u);
  const auto freeze = stand_in().Events()[0];
  EXPECT_EQ(freeze.header.last, 6);
  EXPECT_EQ(Int(*freeze.records[0], "line"), 140);
  EXPECT_EQ(Text(*freeze.records[0], "url").find("secret"), std::string::npos);

  WebRequestTelemetryReporter::RegulatoryViolationReport report;
  report.url = "https://h/x";
  report.urlLength = 9000;
  report.urlLengthFailed = 1;
  report.cookieName = "sid";
  reporter().ReportRegulatoryViolation(report);
  // The same report is sent again with just this flag changed, so the count below must stay at 1.
  report.excluded = 1;
  reporter().ReportRegulatoryViolation(report);
  ASSERT_EQ(EventCount(kEventRegulatory), 1u);
  const auto event = stand_in().Events().back();
  // The request record of kind 56 comes first, then the kind-48 record with the findings; its
  // second field is the URL length and its fourth the cookie name.
  ASSERT_GE(event.records.size(), 2u);
  EXPECT_EQ(event.records[0]->Kind(), 56);
  EXPECT_EQ(event.records[1]->Kind(), 48);
  const auto fields = event.records[1]->Fields();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].name, "first");
  EXPECT_EQ(fields[1].int_value, 9000);
  EXPECT_EQ(fields[3].text, "sid");
  EXPECT_EQ(EventCount(kEventLaneSwitch), 0u);
}

// Workers report while the main thread flips the network word: the quota lets exactly its count
// through in one window, and nothing races.
TEST_F(ReporterTest, WorkersReportWhileTheWordChanges) {
  // One request serves all three workers, so the reports running at the same time must only read
  // it.
  auto slow = Slow(12'000);
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        reporter().ReportSlowRequest(slow.get());
        reporter().ReportLatencyHistogram(slow.get());
        reporter().ReportUnfinishedRequest("https://h/x", 200, 0, 0, "");
      }
    });
  }
  // The last value written is 1, which is why the word is set back to 0 after the join.
  for (int i = 0; i < 200; ++i) reporter().SetNetworkWord(i % 2);
  for (auto& w : workers) w.join();
  reporter().SetNetworkWord(0);
  // An upper limit, because which slow reports run while the word is 1, and are skipped, depends
  // on thread timing.
  EXPECT_LE(EventCount(kEventRequest), 2u);
  // The latency histogram ignores the network word, so the number is exact: 3 workers with 200
  // rounds each.
  EXPECT_EQ(stand_in().Histograms().size(), 600u);
  // How many of these were skipped at word 1 varies from run to run, so the events are compared
  // with the reporter's own list instead of a fixed number.
  EXPECT_EQ(EventCount(kEventUnfinished), reporter().UnfinishedRequestReports().size());
}

// Real completions through the client, with the hub off and on: the reports go out in the order of
// the completion (latency, URL path, sample), downloads with their size sample and transfer kind.
class CompletionTest : public ReporterTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    platform::settings::Set("experiment.RequestHub", GetParam());
    platform::settings::Set("toggle.web.add_more_wnet_telemetry", "TRUE");
    client_ = std::make_unique<wNet::UrlRequestClient>();
    // The loop outlives the client, which TearDown destroys first, hence the check for null.
    loop_.SetIdleCallback([this] {
      if (client_) client_->OnIdle();
    });
  }
  void TearDown() override {
    client_.reset();
    platform::settings::Set("experiment.RequestHub", Json::Value());
    ReporterTest::TearDown();
  }
  // Sends one request and runs the loop until it has completed. False means it was not accepted or
  // the wait did not succeed.
  bool Get(const std::string& url) {
    // Reference counted: the test holds its own reference across EmitRequest and gives it up right
    // after, so it must not touch the entity from then on.
    auto* entity = new QV_webservice::wNetHttpRequestEntity();
    entity->AddRef();
    entity->url = Vek::Utf8ToWide(url);
    bool done = false;
    entity->handler = [&done](QV_webservice::wNetHttpRequestEntity&) { done = true; };
    const int emitted = client_->EmitRequest(entity);
    entity->Release();
    // The handler having run is not enough; the request must also have left the in-flight count
    // before the tests look at the reports. A refused request skips the wait.
    return emitted == 1 && loop_.RunUntil([&] { return done && client_->InFlightCount() == 0; }, kWait);
  }

  // What the completion sent: the calls without the hub's rate-limit check counter.
  static std::vector<std::string> CompletionCalls() {
    std::vector<std::string> calls = stand_in().Calls();
    calls.erase(std::remove(calls.begin(), calls.end(), "counter:369"), calls.end());
    return calls;
  }

  host::MainLoop loop_;
  std::unique_ptr<wNet::UrlRequestClient> client_;
};

// The manual clock stays on a sampled millisecond during the real transfer, so the sampled event
// is expected for each request unless the network word is 1.
TEST_P(CompletionTest, ReportsOfAFinishedRequestInOrder) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetResponse("/ok", ScriptedResponse::Text(200, "fine"));
  server.SetResponse("/gone", ScriptedResponse::Text(404, "nope"));
  ASSERT_TRUE(Get(server.Url("/ok") + "?token=secret"));
  EXPECT_EQ(CompletionCalls(), (std::vector<std::string>{"histogram:2", "counter:154", "event:31"}));
  const auto counters = stand_in().Counters();
  ASSERT_EQ(counters.size(), GetParam() ? 2u : 1u);  // the hub also counts its rate-limit check
  // The hub's check counter, when present, comes before this one, so the last entry is the
  // URL-path counter in both variants.
  EXPECT_EQ(counters.back().first_id, 154);
  EXPECT_EQ(counters.back().value, 1);  // not a connection-level failure
  EXPECT_EQ(counters.back().params.at("web_request_url_path"), "/ok");
  const auto sampled = stand_in().Events().at(0);
  ASSERT_EQ(sampled.records.size(), 13u);
  EXPECT_EQ(Text(*sampled.records[9], "url").find("secret"), std::string::npos);
  EXPECT_EQ(Int(*sampled.records[9], "http_code"), 200);
  EXPECT_EQ(Int(*sampled.records[9], "ip_family"), 1);

  // A 404 has no latency sample; with the network down only the latency-free rest is skipped too.
  stand_in().Reset();
  ASSERT_TRUE(Get(server.Url("/gone")));
  EXPECT_EQ(CompletionCalls(), (std::vector<std::string>{"counter:154", "event:31"}));
  // Goes through the client rather than the reporter, which checks that a network change reaches
  // the reporter's word.
  client_->OnNetworkStateChanged(1, {});
  stand_in().Reset();
  ASSERT_TRUE(Get(server.Url("/ok")));
  EXPECT_EQ(CompletionCalls(), (std::vector<std::string>{"histogram:2"}));
  client_->OnNetworkStateChanged(0, {});
  EXPECT_EQ(reporter().NetworkWord(), 0);
}

// A real download must send its size histogram before the URL-path counter, and no latency
// histogram.
TEST_P(CompletionTest, ADownloadSendsItsSizeSampleWithItsTransferKind) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // 2 MiB lies within the 1,048,576 to 10,485,760 bytes that the size histogram accepts.
  server.SetResponse("/big.bin", ScriptedResponse::Text(200, std::string(2 * 1'048'576, 'z')));
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.ok());
  HttpRequestCreateParam_s param(0, Vek::CStringT<char>(server.Url("/big.bin") + "?sig=secret"));
  param.downloading = 1;
  param.file_transfer_kind = 30;
  param.second_text = Vek::Utf8ToWide(folder.File("big.bin"));
  auto* request = new CHttpRequest(param);
  ASSERT_EQ(client_->EmitAsyncHttpRequest(request, 0), 1);
  // This request has no handler to wait for, so the in-flight count alone marks the end.
  ASSERT_TRUE(loop_.RunUntil([&] { return client_->InFlightCount() == 0; }, kWait));
  const auto calls = stand_in().Calls();
  const auto size_sample = std::find(calls.begin(), calls.end(), "histogram:14");
  const auto url_path = std::find(calls.begin(), calls.end(), "counter:154");
  ASSERT_NE(size_sample, calls.end());
  ASSERT_NE(url_path, calls.end());
  // Both iterators point into the same vector, so comparing them compares the order of sending.
  // The two assertions before it rule out the end iterator, which would make the comparison
  // meaningless.
  EXPECT_LT(size_sample, url_path);
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "histogram:2"), calls.end());  // no latency for downloads
  const auto histograms = stand_in().Histograms();
  ASSERT_EQ(histograms.size(), 1u);
}

// Runs each completion test twice, with the hub setting false and then true; the name suffix tells
// which variant failed.
INSTANTIATE_TEST_SUITE_P(HubOffAndOn, CompletionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("HubOn") : std::string("HubOff"); });

}  // namespace
}  // namespace web_request_telemetry_test
