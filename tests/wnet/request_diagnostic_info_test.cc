// The diagnostics record: trace-point storage, cost getters, enumeration texts and the dump line.
#include "wNet/request/request_diagnostic_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "veklib/clock.h"
#include "wNet/request/request_enum_texts.h"

namespace wNet {
namespace {

// Fills diagnostics records through the recording functions and checks what the getters, the dump
// line and an attached file-transfer record make of them. Times are built by this helper as
// offsets from one fixed instant, so each expected cost is a plain difference of the numbers in
// the test. Trace points are typed: a value recorded under an id of another kind leaves no trace.
// An attached transfer record is filled as points are recorded, so the tests attach it before
// recording.
Vek::Time At(int64_t ms) { return Vek::Time::FromMillisecondsSinceUnixEpoch(1'700'000'000'000 + ms); }

TEST(RequestDiagnostics, FormatTraceTimePadsEveryField) {
  Vek::Time::Exploded fields;
  fields.year = 2024;
  fields.month = 3;
  fields.day_of_month = 5;
  fields.hour = 7;
  fields.minute = 8;
  fields.second = 9;
  fields.millisecond = 45;
  Vek::Time time;
  // Local fields go in and local text comes out, so the result does not depend on the zone of the
  // machine.
  ASSERT_TRUE(Vek::Time::FromLocalExploded(fields, &time));
  EXPECT_EQ(FormatTraceTime(time), "2024-03-05/07:08:09.045");
}

// Times of one second share the text of that second; another second, or another zone setting
// within the same second, is written afresh.
TEST(RequestDiagnostics, FormatTraceTimeWithinOneSecondAndAcrossZones) {
  const char* before = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const Vek::Time second = Vek::Time::FromMillisecondsSinceUnixEpoch(1'709'622'489'000);  // 2024-03-05 07:08:09 UTC
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(45)), "2024-03-05/07:08:09.045");
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(999)), "2024-03-05/07:08:09.999");
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(1000)), "2024-03-05/07:08:10.000");
  // Returns to the earlier second after the next one was written, so text kept for 07:08:10 must
  // not be reused.
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(7)), "2024-03-05/07:08:09.007");
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX zone strings count the offset westwards, so "UTC-2" lies two hours east of UTC and
  // 07:08:09 becomes 09:08:09.
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(8)), "2024-03-05/09:08:09.008");
  ::unsetenv("TZ");
  ::tzset();
  // With TZ unset the zone is that of the system, so the expected text is built from the local
  // fields instead of being written out.
  Vek::Time::Exploded local;
  second.LocalExplode(&local);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%04d-%02d-%02d/%02d:%02d:%02d.009", local.year, local.month,
                local.day_of_month, local.hour, local.minute, local.second);
  EXPECT_EQ(FormatTraceTime(second + Vek::TimeDelta::FromMilliseconds(9)), expected);
  // If TZ was not set at the start, the unsetenv above has already restored that state.
  if (before != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
}

// A batch records what the typed forms record, and nothing for an id of another kind or a null
// record.
TEST(RequestDiagnostics, TraceBatchRecordsLikeTheTypedForms) {
  RequestDiagnosticInfo record;
  {
    // The inner block ends the batch before the record is read; the batch holds the record's lock
    // while it lives.
    TraceBatch batch(&record);
    batch.Int(kTraceHttpStatus, 404)
        .Double(kTraceDnsCost, 0.25)
        .Byte(kTraceOcspStaple, 1)
        .Int64(kTraceCertVerifyTime, 77)
        .Text(kTraceCurlErrorText, Vek::CStringT<char>("Timeout was reached"))
        .Int(kTraceDnsCost, 5)       // a double trace point: ignored
        .Double(kTraceHttpStatus, 1)  // an int trace point: ignored
        .Int(0, 1)
        .Int(100000, 1);
  }
  // A second record gets only the five valid values. Equal dumps then show that the four ignored
  // calls left nothing in the first one.
  RequestDiagnosticInfo typed;
  RecordTraceInt(&typed, kTraceHttpStatus, 404);
  RecordTraceDouble(&typed, kTraceDnsCost, 0.25);
  RecordTraceByte(&typed, kTraceOcspStaple, 1);
  RecordTraceInt64(&typed, kTraceCertVerifyTime, 77);
  RecordTraceText(&typed, kTraceCurlErrorText, Vek::CStringT<char>("Timeout was reached"));
  EXPECT_EQ(record.DumpToString(), typed.DumpToString());
  EXPECT_EQ(record.GetTraceNumber(kTraceHttpStatus), 404);
  // Doubles are kept as text with six decimals, and the later Int call with 5 has not replaced it.
  EXPECT_EQ(record.GetTraceText(kTraceDnsCost), "0.250000");
  EXPECT_EQ(record.GetTraceText(kTraceCurlErrorText), "Timeout was reached");
  // A batch on a null record accepts calls and drops them, so callers need no check of their own.
  TraceBatch nothing(nullptr);
  nothing.Int(kTraceHttpStatus, 1);
  // The batch gave the lock back: a typed form on this thread and a reader work as before.
  RecordTraceInt(&record, kTraceHttpStatus, 200);
  EXPECT_EQ(record.GetTraceNumber(kTraceHttpStatus), 200);
}

TEST(RequestDiagnostics, FirstHeaderKeepsTheFirstRecording) {
  RequestDiagnosticInfo record;
  record.SetFileTransferDiagnosticInfo(MakeFileTransferDiagnosticInfo());
  RecordTraceTime(&record, kTraceAddedToMultiTime, At(0));
  RecordTraceTime(&record, kTraceFirstHeaderTime, At(120));
  RecordTraceTime(&record, kTraceFirstHeaderTime, At(500));
  EXPECT_EQ(record.GetTraceTime(kTraceFirstHeaderTime), At(120));
  // Counted from the moment the request was added: 120 - 0 = 120. The second header time, 500,
  // changes neither the record nor the transfer.
  EXPECT_EQ(record.GetFileTransferDiagnosticInfo()->first_header_ms, 120);
  EXPECT_EQ(record.GetTraceText(kTraceFirstHeaderTime), FormatTraceTime(At(120)));
}

TEST(RequestDiagnostics, StageCostsAreZeroWhenCancelledOrNegative) {
  RequestDiagnosticInfo record;
  RecordTraceTime(&record, kTraceQueuedTime, At(0));
  RecordTraceTime(&record, kTracePrepareStartTime, At(10));
  RecordTraceTime(&record, kTracePrepareDoneTime, At(35));
  RecordTraceTime(&record, kTraceTransferDoneTime, At(135));
  // Placed before the transfer's end on purpose: 100 - 135 = -35, which has to be reported as 0.
  RecordTraceTime(&record, kTraceCallbackTime, At(100));
  // Each stage is the gap between neighbouring points: 10 - 0 = 10, 35 - 10 = 25 and 135 - 35 =
  // 100. The total runs from queueing to callback, 100 - 0.
  EXPECT_EQ(record.GetWaitingQueueCostMs(), 10);
  EXPECT_EQ(record.GetPrepareCostMs(), 25);
  EXPECT_EQ(record.GetDataTransferCostMs(), 100);
  EXPECT_EQ(record.GetResponseQueueCostMs(), 0);  // negative
  EXPECT_EQ(record.GetTotalCostMs(), 100);
  // The times stay recorded; the cancel mark alone turns the costs to 0.
  RecordTraceInt(&record, kTraceCancelled, 1);
  EXPECT_EQ(record.GetWaitingQueueCostMs(), 0);
  EXPECT_EQ(record.GetPrepareCostMs(), 0);
  EXPECT_EQ(record.GetDataTransferCostMs(), 0);
  EXPECT_EQ(record.GetTotalCostMs(), 0);
  EXPECT_EQ(record.GetCancelInfo(), std::make_pair(true, 1));
}

TEST(RequestDiagnostics, CurlTimesFromSecondsTexts) {
  RequestDiagnosticInfo record;
  // -1 means that cURL's total was never recorded, which differs from a recorded 0.0 giving 0. The
  // derived cost below has no such mark and reads 0 when its inputs are missing.
  EXPECT_EQ(record.GetCurlTotalTimeMs(), -1);
  EXPECT_EQ(record.GetCurlToWNetCostMs(), 0);
  RecordTraceDouble(&record, kTraceCurlTotalTime, 0.0);
  EXPECT_EQ(record.GetCurlTotalTimeMs(), 0);
  RecordTraceDouble(&record, kTraceCurlTotalTime, 0.25);
  EXPECT_EQ(record.GetCurlTotalTimeMs(), 250);
  EXPECT_EQ(record.GetTraceText(kTraceCurlTotalTime), "0.250000");
  RecordTraceTime(&record, kTraceAddedToMultiTime, At(0));
  RecordTraceTime(&record, kTraceTransferDoneTime, At(300));
  // The span in the multi handle less cURL's own total: 300 - 0 - 250 = 50.
  EXPECT_EQ(record.GetCurlToWNetCostMs(), 50);
  RecordTraceDouble(&record, kTraceDnsCost, 0.012);
  RecordTraceDouble(&record, kTraceTcpCost, 0.030);
  RecordTraceDouble(&record, kTraceTlsCost, 0.1);
  EXPECT_EQ(record.GetDnsCostMs(), 12);
  EXPECT_EQ(record.GetTcpCostMs(), 30);
  EXPECT_EQ(record.GetTlsCostMs(), 100);
  // The TCP figure includes the name lookup before it, so the handshake alone is 30 - 12 = 18.
  EXPECT_EQ(record.GetTcpHandshakeMs(), 18);
}

TEST(RequestDiagnostics, EnumerationTexts) {
  EXPECT_EQ(LifecycleStateText(0), "Constructed");
  EXPECT_EQ(LifecycleStateText(3), "Default status");
  EXPECT_EQ(LifecycleStateText(15), "PendingStop");
  // Unknown numbers fall back differently per table: lifecycle states share the text of state 3,
  // pending and cancel reasons and methods give empty text, and proxy types and opcodes give an
  // "Unknown" text.
  EXPECT_EQ(LifecycleStateText(99), "Default status");
  EXPECT_EQ(PendingReasonText(8), "PendingReason_WRNwsSessionExpired");
  EXPECT_EQ(PendingReasonText(9), "");
  EXPECT_EQ(CancelReasonText(4), "FS_CancelReason_ReqOverTime");
  EXPECT_EQ(CancelReasonText(6), "");
  EXPECT_EQ(ProxyTypeText(4), "HTTPS");
  EXPECT_EQ(ProxyTypeText(7), "Unknown proxy type");
  EXPECT_EQ(RequestMethodText(5), "CustomGet");
  EXPECT_EQ(RequestMethodText(-1), "");
  EXPECT_EQ(WebSocketOpcodeText(5), "extimage");
  EXPECT_EQ(WebSocketOpcodeText(3), "Unknown Opcode");
  // 0x109 & 0xFF leaves 9, the ping opcode; the mask removes the higher bits before the lookup.
  EXPECT_EQ(WebSocketOpcodeText(0x109 & 0xFF), "ping");
}

TEST(RequestDiagnostics, LifecycleKeepsCurrentAndPrevious) {
  RequestDiagnosticInfo record;
  EXPECT_EQ(record.GetLifecycleText(), "Default status");
  RecordTraceInt(&record, kTraceLifecycleState, 2);
  // A second recording moves the first state to the previous slot instead of losing it: 2 becomes
  // the previous state and 6 the current one.
  RecordTraceInt(&record, kTraceLifecycleState, 6);
  EXPECT_EQ(record.GetLifecycleState(), 6);
  EXPECT_EQ(record.GetLifecycleText(), "Emitting");
  EXPECT_EQ(record.GetPreviousLifecycleText(), "PushedToRequestQueue");
}

TEST(RequestDiagnostics, WrongKindAndUnknownIdsAreIgnored) {
  RequestDiagnosticInfo record;
  RecordTraceInt(&record, kTraceRequestId, 5);  // a text trace point
  RecordTraceInt(&record, 18, 5);               // not a trace point
  // A null last argument and then a null record: both calls have to return without storing
  // anything.
  RecordRequestTracePoint(&record, 44, nullptr);
  RecordRequestTracePoint(nullptr, 44, nullptr);
  EXPECT_FALSE(record.HasTracePoint(kTraceRequestId));
  EXPECT_FALSE(record.HasTracePoint(18));
  EXPECT_FALSE(record.HasTracePoint(kTraceHttpStatus));
}

TEST(RequestDiagnostics, UrlIsKeptOnlyInLogForm) {
  RequestDiagnosticInfo record;
  auto transfer = MakeFileTransferDiagnosticInfo();
  record.SetFileTransferDiagnosticInfo(transfer);
  // The address in the path and the token in the query both have to be masked before storing,
  // since the getter, the transfer record and the dump all show the stored form.
  RecordTraceText(&record, kTraceUrl, "https://example.test/users/a@b.c?access_token=S3CR3T");
  EXPECT_EQ(record.GetUrlHost(), "example.test");
  EXPECT_EQ(record.GetMaskedUrl().Find("S3CR3T"), -1);
  EXPECT_EQ(record.GetMaskedUrl().Find("a@b.c"), -1);
  EXPECT_EQ(transfer->masked_url, record.GetMaskedUrl());
  EXPECT_EQ(record.DumpToString().Find("S3CR3T"), -1);
}

TEST(RequestDiagnostics, DumpOfFreshRecordHasTheFixedItems) {
  RequestDiagnosticInfo record;
  // These items are printed even with nothing recorded, as empty text or 0, while optional ones
  // such as errno or proxy are left out altogether.
  EXPECT_EQ(record.DumpToString(),
            "URL:, this:, request id: , HTTP method:, create time:, connection_reuse: 0"
            ", time cost between cURL and wNet: 0 ms, time cost in waiting queue: 0 ms, time cost for "
            "PrepareToExecute: 0 ms");
}

TEST(RequestDiagnostics, DumpPrintsRecordedItemsInOrder) {
  RequestDiagnosticInfo record;
  // Recorded before the address but printed after it: the dump has its own fixed order, whatever
  // the order of recording.
  RecordTraceText(&record, kTraceRequestId, "req-1");
  RecordTraceText(&record, kTraceRequestAddress, "1234");
  RecordTraceInt(&record, kTraceOsErrno, 104);
  RecordTraceInt(&record, kTraceCurlCode, 56);
  RecordTraceInt(&record, kTraceMethod, 1);
  RecordTraceDouble(&record, kTraceTtfbStart, 0.5);
  RecordTraceDouble(&record, kTraceTtfbEnd, 0.75);
  RecordTraceInt(&record, kTraceCancelled, 1);
  RecordTraceInt(&record, kTraceCancelReason, 2);
  RecordTraceText(&record, kTraceProxyHostPort, "127.0.0.1:3128");
  RecordTraceInt(&record, kTraceProxyType, 1);
  RecordTraceInt(&record, kTraceRedirected, 1);
  RecordTraceText(&record, kTraceRedirectUrl, "https://next");
  RecordTraceInt(&record, kTraceProxyConnectCode, 407);
  const std::string dump = record.DumpToString().str();
  // The dump is checked in pieces, so the order is pinned inside each piece while the text between
  // them may vary.
  EXPECT_NE(dump.find(", this:1234, request id: req-1, os errno: 104, cURL error: 56, HTTP method:Post"),
            std::string::npos)
      << dump;
  // The cost is the difference of the two recorded points, 0.75 - 0.5 = 0.25, printed with six
  // decimals.
  EXPECT_NE(dump.find(", TTFB cost: 0.250000"), std::string::npos) << dump;
  EXPECT_NE(dump.find(", canceled: 1, cancel reason: FS_CancelReason_Pause"), std::string::npos) << dump;
  EXPECT_NE(dump.find(", proxy msg:127.0.0.1:3128, proxy type:HTTP, redURL: https://next"), std::string::npos)
      << dump;
  EXPECT_NE(dump.find(", proxy connection code: 407, time cost between cURL and wNet: "), std::string::npos) << dump;
}

TEST(RequestDiagnostics, FileTransferRecordGetsItsTracePoints) {
  RequestDiagnosticInfo record;
  auto transfer = MakeFileTransferDiagnosticInfo();
  // The flag starts at 1, so the 0 recorded further down is a visible change and not just the
  // default.
  EXPECT_EQ(transfer->download_placed, 1);
  record.SetFileTransferDiagnosticInfo(transfer);
  RecordTraceInt(&record, kTraceHttpVersion, 2);
  RecordTraceInt(&record, kTraceCurlCode, 18);
  RecordTraceDouble(&record, kTraceDownloadContentLength, 1000.0);
  RecordTraceDouble(&record, kTraceDownloadedBytes, 400.0);
  RecordTraceInt(&record, kTraceDownloadComplete, 1);
  RecordTraceInt(&record, kTraceDownloadPlaced, 0);
  RecordTraceInt(&record, kTraceLegacyCommuter, 1);
  EXPECT_EQ(transfer->http_version, 2);
  // A separate flag marks that a code was recorded, since cURL's code 0 means success and could
  // not show it alone.
  EXPECT_EQ(transfer->curl_code_recorded, 1);
  EXPECT_EQ(transfer->curl_code, 18);
  // Sizes are recorded as doubles but kept as whole numbers: 1000.0 becomes 1000 and 400.0 becomes
  // 400.
  EXPECT_EQ(transfer->content_length, 1000);
  EXPECT_EQ(transfer->downloaded_bytes, 400);
  EXPECT_EQ(transfer->download_complete, 1);
  EXPECT_EQ(transfer->download_placed, 0);
  EXPECT_EQ(transfer->legacy_commuter, 1);
}

}  // namespace
}  // namespace wNet
