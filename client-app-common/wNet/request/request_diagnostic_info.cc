/*
 * Stores the trace points of a request in numbered slots and turns them into texts, stage costs
 * and one log line. A value enters through a typed function or a TraceBatch, which check the id
 * and its value kind, decide whether the diagnostics lock is needed and pass the value to
 * RequestDiagnosticInfo::Record. Record fills the slot, derives its text and copies some values
 * into an attached file-transfer record. The getters read the slots under the same process-wide
 * lock. Several costs are computed from the stored texts rather than the numbers, so the text
 * format is part of the data path.
 */
#include "wNet/request/request_diagnostic_info.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include "wNet/request/request_enum_texts.h"
#include "wnetutils/vorl_url_utils.h"

namespace wNet {

namespace {

// "%f" of printf (six decimals), without a format string to interpret: several are recorded for
// every request.
Vek::CStringT<char> SecondsText(double seconds) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 6);
  // A number that needs more than 64 characters, such as 1e60, does not fit and gives zero.
  // Normally 0.25 becomes "0.250000".
  if (error != std::errc()) return Vek::CStringT<char>("0.000000");
  return Vek::CStringT<char>(std::string_view(text, static_cast<size_t>(end - text)));
}

// Writes `value` as `width` decimal digits, with leading zeros (more digits when it needs them).
void AppendPadded(std::string& out, int value, int width) {
  // The value 7 with width 3 gives "007". A negative value gets no zeros, so -5 stays "-5".
  // Sixteen characters hold a 32-bit int with its sign, at most 11.
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  const auto length = error == std::errc() ? static_cast<int>(end - digits) : 0;
  if (value >= 0) {
    for (int i = length; i < width; ++i) out += '0';
  }
  out.append(digits, static_cast<size_t>(length));
}

// Keeps a cost at 0 when the clock was set back or two stages were recorded in reverse order.
int64_t NonNegative(int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

std::shared_ptr<FileTransferDiagnosticInfo> MakeFileTransferDiagnosticInfo() {
  return std::make_shared<FileTransferDiagnosticInfo>();
}

// One lock serves all records. The function-local static makes the first use from several threads
// create it once, and since it is not destroyed, a thread still recording while the process exits
// finds it intact.
Vek::CCritical& DiagnosticsLock() {
  static Vek::CCritical* lock = new Vek::CCritical();  // lives for the whole process
  return *lock;
}

namespace {

// The text of one whole second, "year-month-day/hour:minute:second.", in local time.
std::string SecondText(const Vek::Time& time) {
  // The text ends with the dot that FormatTraceTime completes with milliseconds. With a four-digit
  // year it has 20 characters, so the reserved 24 also take those three digits.
  Vek::Time::Exploded local;
  time.LocalExplode(&local);
  struct Field {
    int value;
    int width;
    char after;
  };
  const Field fields[] = {{local.year, 4, '-'}, {local.month, 2, '-'},  {local.day_of_month, 2, '/'},
                          {local.hour, 2, ':'}, {local.minute, 2, ':'}, {local.second, 2, '.'}};
  std::string text;
  text.reserve(24);
  for (const Field& field : fields) {
    AppendPadded(text, field.value, field.width);
    text += field.after;
  }
  return text;
}

}  // namespace

Vek::CStringT<char> FormatTraceTime(const Vek::Time& time) {
  // "%04d-%02d-%02d/%02d:%02d:%02d.%03d", written directly. Several times are recorded for every
  // request, mostly within one second, and local time is costly: each thread keeps the text of the
  // last second it wrote, with the zone it was written in (what the last tzset() left, which is
  // what local time follows).
  struct Zone {
    long offset = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    // The default comparison compares the two names as pointers, not as text.
    bool operator==(const Zone&) const = default;
  };
  struct LastSecond {
    int64_t second = 0;
    // Needed because second 0 is a real time and cannot stand for an empty cache.
    bool valid = false;
    Zone zone;
    std::string text;
  };
  thread_local LastSecond t_last;
  const int64_t ms = time.InMillisecondsSinceUnixEpoch();
  // Rounds down for times before the epoch too, so the remainder below stays within 0 to 999. For
  // 1500 ms the second is 1 and the rest 500; for -1 ms the second is -1 and the rest -1 + 1000 =
  // 999. Plain division would give second 0 and a rest of -1.
  const int64_t second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const Zone zone{::timezone, ::daylight, {::tzname[0], ::tzname[1]}};
  // A change of zone within the same second must also rebuild the text, or it would show the old
  // local time.
  if (!t_last.valid || t_last.second != second || !(t_last.zone == zone)) {
    t_last.text = SecondText(time);
    t_last.second = second;
    // Read again after the conversion, which sets the zone up on its first use.
    t_last.zone = Zone{::timezone, ::daylight, {::tzname[0], ::tzname[1]}};
    t_last.valid = true;
  }
  std::string text;
  text.reserve(t_last.text.size() + 3);
  text = t_last.text;
  AppendPadded(text, static_cast<int>(ms - second * 1000), 3);
  return Vek::CStringT<char>(std::move(text));
}

RequestDiagnosticInfo::RequestDiagnosticInfo() = default;

namespace {

// Whether recording `id` takes the diagnostics lock: the trace points other threads write and read
// at any time (lifecycle, pending, cancellation, WebSocket routing), and those that also write into
// the file-transfer record the transfer code shares. The others are written by the thread that
// owns the request at that stage, and read once it has handed the request on.
bool RecordsUnderLock(const RequestDiagnosticInfo& record, int id) {
  switch (id) {
    case kTraceLifecycleState:
    case kTracePendingStartTime:
    case kTracePendingStopTime:
    case kTracePendingReason:
    case kTraceCancelled:
    case kTraceCancelReason:
    case kTraceCancelTime:
    case kTraceWebSocketWorker:
      return true;
    // These ids match the cases in Record that write through the file-transfer record. A new case
    // of that kind has to be added here as well, or it would write shared data without the lock.
    // With no such record attached they touch just the slots.
    case kTraceUrl:
    case kTraceHttpVersion:
    case kTraceFirstHeaderTime:
    case kTraceCurlCode:
    case kTraceDownloadContentLength:
    case kTraceDownloadedBytes:
    case kTraceTransferAmount:
    case kTraceDownloadComplete:
    case kTraceDownloadPlaced:
    case kTraceLegacyCommuter:
      return record.HasFileTransferRecord();
    default:
      return false;
  }
}

}  // namespace

// The value must point to the type that belongs to the id's kind: a text, int, int64_t, uint8_t,
// double or Vek::Time. That match is not checked here, since the pointer carries no type; the
// typed functions below check it before they call. Null arguments, ids outside 1 to kSlots - 1 and
// ids without a kind are ignored.
void RecordRequestTracePoint(RequestDiagnosticInfo* record, int id, const void* value) {
  if (record == nullptr || value == nullptr) return;
  if (id <= 0 || id >= RequestDiagnosticInfo::kSlots) return;
  if (TraceValueKindOf(id) == TraceValueKind::kNone) return;
  if (!RecordsUnderLock(*record, id)) {
    record->Record(id, value);
    return;
  }
  Vek::CAutoLock guard(DiagnosticsLock());
  record->Record(id, value);
}

// Does the same as RecordRequestTracePoint, which already ignores a null record or value.
void RecordRequestTracePointIfPresent(RequestDiagnosticInfo* record, int id, const void* value) {
  RecordRequestTracePoint(record, id, value);
}

// The kind check protects the cast in Record: without it, an int recorded under a text id would be
// read as a string object. A mismatch is dropped silently, here and in the other typed functions.
void RecordTraceText(RequestDiagnosticInfo* record, int id, const Vek::CStringT<char>& value) {
  if (TraceValueKindOf(id) == TraceValueKind::kText) RecordRequestTracePoint(record, id, &value);
}
void RecordTraceInt(RequestDiagnosticInfo* record, int id, int value) {
  if (TraceValueKindOf(id) == TraceValueKind::kInt) RecordRequestTracePoint(record, id, &value);
}
// The widths are separate kinds. An int64 id recorded through RecordTraceInt is dropped, not
// widened.
void RecordTraceInt64(RequestDiagnosticInfo* record, int id, int64_t value) {
  if (TraceValueKindOf(id) == TraceValueKind::kInt64) RecordRequestTracePoint(record, id, &value);
}
void RecordTraceByte(RequestDiagnosticInfo* record, int id, uint8_t value) {
  if (TraceValueKindOf(id) == TraceValueKind::kByte) RecordRequestTracePoint(record, id, &value);
}
void RecordTraceDouble(RequestDiagnosticInfo* record, int id, double value) {
  if (TraceValueKindOf(id) == TraceValueKind::kDouble) RecordRequestTracePoint(record, id, &value);
}
void RecordTraceTime(RequestDiagnosticInfo* record, int id, const Vek::Time& value) {
  if (TraceValueKindOf(id) == TraceValueKind::kTime) RecordRequestTracePoint(record, id, &value);
}
void RecordTraceNow(RequestDiagnosticInfo* record, int id) {
  // The null test spares reading the clock for nothing.
  if (record != nullptr) RecordTraceTime(record, id, Vek::Time::Now());
}

// When the batch takes the lock it keeps it until it is destroyed, and recording or reading on
// other threads waits for it. A batch should therefore be short-lived and cover no slow work.
TraceBatch::TraceBatch(RequestDiagnosticInfo* record) : record_(record) {
  // A record that shares a file-transfer record with the transfer code is written under the lock
  // throughout; the others take it only for the trace points that always need it.
  locked_ = record_ != nullptr && record_->HasFileTransferRecord();
  if (locked_) DiagnosticsLock().Lock();
}

TraceBatch::~TraceBatch() {
  // Goes by the choice made in the constructor, so lock and unlock stay paired even if a
  // file-transfer record is attached or removed in between.
  if (locked_) DiagnosticsLock().Unlock();
}

// Makes the range and kind checks itself, because it calls Record directly. With the batch already
// holding the lock it is not taken again; otherwise the trace points that need it take it one at a
// time.
void TraceBatch::Put(int id, TraceValueKind kind, const void* value) {
  if (record_ == nullptr || id <= 0 || id >= RequestDiagnosticInfo::kSlots || TraceValueKindOf(id) != kind) return;
  if (locked_ || !RecordsUnderLock(*record_, id)) {
    record_->Record(id, value);
    return;
  }
  Vek::CAutoLock guard(DiagnosticsLock());
  record_->Record(id, value);
}

TraceBatch& TraceBatch::Text(int id, const Vek::CStringT<char>& value) {
  Put(id, TraceValueKind::kText, &value);
  return *this;
}
// The address of the parameter is enough, since Record has copied the value before Put returns.
// Returning the batch lets calls be chained.
TraceBatch& TraceBatch::Int(int id, int value) {
  Put(id, TraceValueKind::kInt, &value);
  return *this;
}
TraceBatch& TraceBatch::Int64(int id, int64_t value) {
  Put(id, TraceValueKind::kInt64, &value);
  return *this;
}
TraceBatch& TraceBatch::Byte(int id, uint8_t value) {
  Put(id, TraceValueKind::kByte, &value);
  return *this;
}
TraceBatch& TraceBatch::Double(int id, double value) {
  Put(id, TraceValueKind::kDouble, &value);
  return *this;
}

// Expects an id already checked against the slot range and, where RecordsUnderLock asks for it,
// the lock held by the caller. A repeated trace point overwrites the earlier value, except for the
// first-only times further down.
void RequestDiagnosticInfo::Record(int id, const void* value) {
  Slot& slot = slots_[static_cast<size_t>(id)];
  FileTransferDiagnosticInfo* transfer = file_transfer_.get();
  switch (TraceValueKindOf(id)) {
    case TraceValueKind::kText: {
      const auto& text = *static_cast<const Vek::CStringT<char>*>(value);
      if (id == kTraceUrl) {
        // Only the log form and the host and path parts of a URL are kept.
        Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
        // Emptied first, so that a URL that cannot be split, or missing URL utilities, leaves no
        // host or path of an earlier URL behind.
        masked_url_.Empty();
        url_host_.Empty();
        url_path_.Empty();
        if (utils != nullptr && !text.IsEmpty()) {
          wnetutils::UrlParts parts;
          if (utils->SplitUrl(text.view(), parts)) {
            url_host_ = parts.host;
            url_path_ = parts.path;
          }
          // Masked even when the split failed, so a malformed URL still appears in the log.
          masked_url_ = utils->MaskUrlForLog(text.view());
          if (transfer != nullptr) transfer->masked_url = masked_url_;
        }
        // GetTraceText(kTraceUrl) thus answers the log form, not the URL that was passed in.
        slot.text = masked_url_;
      } else {
        slot.text = text;
      }
      slot.recorded = true;
      return;
    }
    case TraceValueKind::kInt: {
      const int number = *static_cast<const int*>(value);
      slot.number = number;
      slot.recorded = true;
      switch (id) {
        case kTraceProxyType:
          slot.text = ProxyTypeText(number);
          break;
        case kTraceMethod:
          slot.text = RequestMethodText(number);
          break;
        case kTraceLifecycleState:
          // The order matters: the current text has to move to the previous one before it is
          // overwritten. After two recordings the previous text is that of the first state and the
          // current text that of the second.
          previous_lifecycle_text_ = lifecycle_text_;
          lifecycle_text_ = LifecycleStateText(number);
          lifecycle_state_ = number;
          slot.text = lifecycle_text_;
          break;
        case kTracePendingReason:
          slot.text = PendingReasonText(number);
          break;
        case kTraceCancelReason:
          slot.text = CancelReasonText(number);
          break;
        case kTraceHttpVersion:
          if (transfer != nullptr) transfer->http_version = number;
          break;
        case kTraceCurlCode:
          if (transfer != nullptr) {
            // libcurl's code 0 means success, so a separate flag is needed to tell it from no code
            // at all.
            transfer->curl_code_recorded = 1;
            transfer->curl_code = number;
          }
          break;
        case kTraceDownloadComplete:
          if (transfer != nullptr) transfer->download_complete = number;
          break;
        case kTraceDownloadPlaced:
          if (transfer != nullptr) transfer->download_placed = number;
          break;
        case kTraceLegacyCommuter:
          if (transfer != nullptr) transfer->legacy_commuter = number;
          break;
        default:
          break;
      }
      return;
    }
    case TraceValueKind::kInt64: {
      slot.number = *static_cast<const int64_t*>(value);
      slot.recorded = true;
      if (id == kTraceAsyncProxyResolveMs) slot.text = std::to_string(slot.number);
      return;
    }
    case TraceValueKind::kByte: {
      // Read as one byte, because the pointer refers to a uint8_t; reading an int here would run
      // past it.
      const uint8_t byte = *static_cast<const uint8_t*>(value);
      slot.number = byte;
      slot.recorded = true;
      if (id == kTraceWsOpcode) slot.text = WebSocketOpcodeText(byte);
      return;
    }
    case TraceValueKind::kDouble: {
      const double real = *static_cast<const double*>(value);
      slot.real = real;
      slot.recorded = true;
      switch (id) {
        case kTraceDnsCost:
        case kTraceTcpCost:
        case kTraceTlsCost:
        case kTraceTotalTime:
        case kTraceCurlTotalTime:
          // The cost getters parse this text back into seconds, so it has to stay a plain decimal
          // number that strtod can read.
          slot.text = SecondsText(real);
          break;
        case kTraceDownloadContentLength:
          // The conversion cuts off a fraction, here and for the two byte amounts below; the slot
          // keeps the double.
          if (transfer != nullptr) transfer->content_length = static_cast<int64_t>(real);
          break;
        case kTraceDownloadedBytes:
          if (transfer != nullptr) transfer->downloaded_bytes = static_cast<int64_t>(real);
          break;
        case kTraceTransferAmount:
          if (transfer != nullptr) transfer->transfer_amount = static_cast<int64_t>(real);
          break;
        default:
          break;
      }
      return;
    }
    case TraceValueKind::kTime: {
      const Vek::Time time = *static_cast<const Vek::Time*>(value);
      // These three keep their first value: a later recording returns before it changes the slot,
      // so the call may be repeated for each header line or data block.
      const bool firstOnly =
          id == kTraceFirstHeaderTime || id == kTraceCompletionStartTime || id == kTraceFirstDataTime;
      if (firstOnly && slot.recorded) return;
      slot.time = time;
      slot.recorded = true;
      // Other times get no text, so GetTraceText finds none for them and GetTraceTime has to be
      // used.
      if (id == kTraceCreateTime || firstOnly) slot.text = FormatTraceTime(time);
      if (id == kTraceFirstHeaderTime) {
        // Measured from the moment the request was added to the multi handle, so that time has to
        // be recorded first. Added at 1000 ms with the first header at 1240 ms gives 240.
        const Slot& added = slots_[kTraceAddedToMultiTime];
        first_header_ms_ = NonNegative((time - added.time).InMilliseconds());
        if (transfer != nullptr) transfer->first_header_ms = first_header_ms_;
      }
      return;
    }
    case TraceValueKind::kNone:
      return;
  }
}

// Takes no lock itself; the cost methods call it while holding the lock. A recorded number other
// than 1 does not count as cancelled.
bool RequestDiagnosticInfo::IsCancelled() const {
  const Slot& cancelled = slots_[kTraceCancelled];
  return cancelled.recorded && cancelled.number == 1;
}

int64_t RequestDiagnosticInfo::StageCost(int later, int earlier) const {
  Vek::CAutoLock guard(DiagnosticsLock());
  // A cancelled request may have skipped stages, so a difference between its times would mean
  // nothing.
  if (IsCancelled()) return 0;
  return NonNegative((slots_[static_cast<size_t>(later)].time - slots_[static_cast<size_t>(earlier)].time)
                         .InMilliseconds());
}

// The four stage costs follow one another: queued, prepare start, prepare done, transfer done,
// callback. With times of 0, 5, 12, 112 and 115 ms they are 5, 7, 100 and 3, which add up to the
// total of 115. Fractions of a millisecond and reversed times can make the sum differ.
int64_t RequestDiagnosticInfo::GetWaitingQueueCostMs() const {
  return StageCost(kTracePrepareStartTime, kTraceQueuedTime);
}
int64_t RequestDiagnosticInfo::GetPrepareCostMs() const { return StageCost(kTracePrepareDoneTime, kTracePrepareStartTime); }
int64_t RequestDiagnosticInfo::GetDataTransferCostMs() const {
  return StageCost(kTraceTransferDoneTime, kTracePrepareDoneTime);
}
int64_t RequestDiagnosticInfo::GetResponseQueueCostMs() const {
  return StageCost(kTraceCallbackTime, kTraceTransferDoneTime);
}
int64_t RequestDiagnosticInfo::GetTotalCostMs() const { return StageCost(kTraceCallbackTime, kTraceQueuedTime); }

// Tells how long a finished transfer waited until it was noted as done. Cancelled requests and
// those lacking the total time or the done time give 0.
int64_t RequestDiagnosticInfo::GetCurlToWNetCostMs() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  const Slot& total = slots_[kTraceCurlTotalTime];
  const Slot& done = slots_[kTraceTransferDoneTime];
  if (IsCancelled() || total.text.IsEmpty() || done.time.is_null()) return 0;
  const double totalSeconds = std::strtod(total.text.c_str(), nullptr);
  // The end of the transfer is not recorded but calculated. Added at 1000 ms with a total of
  // "0.250000" s it is 1250 ms; noted as done at 1262 ms, the cost is 12 ms.
  const Vek::Time curlEnd = slots_[kTraceAddedToMultiTime].time +
                            Vek::TimeDelta::FromMicroseconds(static_cast<int64_t>(totalSeconds * 1e6));
  return NonNegative((done.time - curlEnd).InMilliseconds());
}

// Parses the recorded text and cuts off the fraction: "0.045678" gives 45. An empty text parses as
// 0, so a cost that was not recorded cannot be told from one of 0.
int32_t RequestDiagnosticInfo::SecondsTextToMs(int id) const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return static_cast<int32_t>(std::strtod(slots_[static_cast<size_t>(id)].text.c_str(), nullptr) * 1000);
}

int32_t RequestDiagnosticInfo::GetDnsCostMs() const { return SecondsTextToMs(kTraceDnsCost); }
int32_t RequestDiagnosticInfo::GetTcpCostMs() const { return SecondsTextToMs(kTraceTcpCost); }
int32_t RequestDiagnosticInfo::GetTlsCostMs() const { return SecondsTextToMs(kTraceTlsCost); }

// The connect time is counted from the start of the transfer and includes the name lookup, so the
// lookup is taken off. With 0.0505 s and 0.0200 s the handshake took 30.5 ms, answered as 30. The
// difference is not raised to 0 as the stage costs are.
int64_t RequestDiagnosticInfo::GetTcpHandshakeMs() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  const double tcp = std::strtod(slots_[kTraceTcpCost].text.c_str(), nullptr);
  const double dns = std::strtod(slots_[kTraceDnsCost].text.c_str(), nullptr);
  return static_cast<int64_t>((tcp - dns) * 1000);
}

int64_t RequestDiagnosticInfo::GetCurlTotalTimeMs() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  const Slot& total = slots_[kTraceCurlTotalTime];
  // Answers -1 for a missing total, which keeps it apart from a real 0. A text of "1.234567" gives
  // 1234.
  if (total.text.IsEmpty()) return -1;
  return static_cast<int64_t>(std::strtod(total.text.c_str(), nullptr) * 1000);
}

int64_t RequestDiagnosticInfo::GetFirstByteWaitMs() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  const Slot& start = slots_[kTraceTtfbStart];
  const Slot& end = slots_[kTraceTtfbEnd];
  // Both marks must be recorded, positive and in order, otherwise the wait is 0. From 0.1 s to
  // 0.3505 s it is 250.
  if (!start.recorded || !end.recorded || start.real <= 0 || end.real <= 0 || end.real <= start.real) return 0;
  return static_cast<int64_t>((end.real - start.real) * 1000);
}

// Gives the recorded flag and the number separately, so a recorded 0 differs from nothing
// recorded; IsCancelled merges the two into one answer.
std::pair<bool, int> RequestDiagnosticInfo::GetCancelInfo() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  const Slot& cancelled = slots_[kTraceCancelled];
  return {cancelled.recorded, static_cast<int>(cancelled.number)};
}

// Returned by value, as a reference would be read after the lock is released. The other text
// getters do the same.
Vek::CStringT<wchar_t> RequestDiagnosticInfo::GetConnectedIp() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return connected_ip_;
}

Vek::CStringT<wchar_t> RequestDiagnosticInfo::GetIpVersion() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return ip_version_;
}

void RequestDiagnosticInfo::SetConnectedIp(const Vek::CStringT<wchar_t>& ip, const Vek::CStringT<wchar_t>& version) {
  Vek::CAutoLock guard(DiagnosticsLock());
  connected_ip_ = ip;
  ip_version_ = version;
}

// The caller shares ownership, so the record stays alive after another one is set. Its fields are
// written under DiagnosticsLock while it is attached, so readers on other threads need that lock
// too.
std::shared_ptr<FileTransferDiagnosticInfo> RequestDiagnosticInfo::GetFileTransferDiagnosticInfo() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return file_transfer_;
}

// Values recorded before this call are not copied into the new record, so attach it before the
// trace points it should receive. A null pointer detaches the current one.
void RequestDiagnosticInfo::SetFileTransferDiagnosticInfo(std::shared_ptr<FileTransferDiagnosticInfo> info) {
  Vek::CAutoLock guard(DiagnosticsLock());
  file_transfer_ = std::move(info);
}

bool RequestDiagnosticInfo::HasTracePoint(int id) const {
  if (id <= 0 || id >= kSlots) return false;
  Vek::CAutoLock guard(DiagnosticsLock());
  return slots_[static_cast<size_t>(id)].recorded;
}

// Filled for the int, int64 and byte kinds; doubles and times are in their own fields and have
// their own getters. An id out of range gives 0, which may also be a recorded value, so
// HasTracePoint has to tell them apart.
int64_t RequestDiagnosticInfo::GetTraceNumber(int id) const {
  if (id <= 0 || id >= kSlots) return 0;
  Vek::CAutoLock guard(DiagnosticsLock());
  return slots_[static_cast<size_t>(id)].number;
}

double RequestDiagnosticInfo::GetTraceDouble(int id) const {
  if (id <= 0 || id >= kSlots) return 0;
  Vek::CAutoLock guard(DiagnosticsLock());
  return slots_[static_cast<size_t>(id)].real;
}

Vek::Time RequestDiagnosticInfo::GetTraceTime(int id) const {
  if (id <= 0 || id >= kSlots) return Vek::Time();
  Vek::CAutoLock guard(DiagnosticsLock());
  return slots_[static_cast<size_t>(id)].time;
}

// Filled for text ids and for the numbers and times that Record turns into a text. A plain number
// such as the HTTP version has no text here.
Vek::CStringT<char> RequestDiagnosticInfo::GetTraceText(int id) const {
  if (id <= 0 || id >= kSlots) return Vek::CStringT<char>();
  Vek::CAutoLock guard(DiagnosticsLock());
  return slots_[static_cast<size_t>(id)].text;
}

int RequestDiagnosticInfo::GetLifecycleState() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return lifecycle_state_;
}

Vek::CStringT<char> RequestDiagnosticInfo::GetLifecycleText() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  // State 99 answers this fixed text, whatever lifecycle_text_ holds.
  return lifecycle_state_ == 99 ? Vek::CStringT<char>("Default status") : lifecycle_text_;
}

// Recording the same state twice makes the previous and the current text equal, because Record
// does not compare them.
Vek::CStringT<char> RequestDiagnosticInfo::GetPreviousLifecycleText() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return previous_lifecycle_text_;
}

Vek::CStringT<char> RequestDiagnosticInfo::GetMaskedUrl() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return masked_url_;
}

// Empty when the last URL was empty or could not be split, as is the path below.
Vek::CStringT<char> RequestDiagnosticInfo::GetUrlHost() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return url_host_;
}

Vek::CStringT<char> RequestDiagnosticInfo::GetUrlPath() const {
  Vek::CAutoLock guard(DiagnosticsLock());
  return url_path_;
}

// One line: the URL (log form), the request's identity, errors, method and creation time, the
// recorded stage texts and costs, connection reuse, TLS, cancellation, race and proxy facts, the
// redirect, certificate failures, and three costs in milliseconds.
Vek::CStringT<char> RequestDiagnosticInfo::DumpToString() const {
  // Held for the whole line. The cost getters called near the end take the lock again on the same
  // thread, so it has to be a lock its owner can re-enter.
  Vek::CAutoLock guard(DiagnosticsLock());
  // Makes no range check, so pass it the trace constants and not an id from outside.
  auto slot = [this](int id) -> const Slot& { return slots_[static_cast<size_t>(id)]; };
  // Built by appending in place: no piece becomes a string of its own first.
  std::string out;
  out.reserve(512);
  auto add = [&out](std::string_view label, std::string_view value) {
    out.append(label);
    out.append(value);
  };
  auto addNumber = [&out](std::string_view label, int64_t value) {
    out.append(label);
    // An int64 needs at most 20 characters with its sign, so the conversion cannot fail and its
    // error is not checked.
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, done.ptr);
  };
  add("URL:", masked_url_.view());
  add(", this:", slot(kTraceRequestAddress).text.view());
  add(", request id: ", slot(kTraceRequestId).text.view());
  // Tested by the recorded flag and not by the value, so an error number of 0 is printed when it
  // was recorded.
  if (slot(kTraceOsErrno).recorded) addNumber(", os errno: ", slot(kTraceOsErrno).number);
  if (slot(kTraceCurlCode).recorded) addNumber(", cURL error: ", slot(kTraceCurlCode).number);
  add(", HTTP method:", slot(kTraceMethod).text.view());
  add(", create time:", slot(kTraceCreateTime).text.view());
  const std::pair<int, const char*> texts[] = {
      {kTracePendingStartTime, ", pending start time:"},
      {kTracePendingStopTime, ", pending stop time:"},
      {kTraceSendTime, ", send time:"},
      {kTraceDnsCost, ", DNS cost:"},
      {kTraceTcpCost, ", TCP cost: "},
      {kTraceTlsCost, ", TLS cost: "},
  };
  for (const auto& [id, label] : texts) {
    // Stages that left no text are skipped, so a request that did not wait shows no pending times.
    if (!slot(id).text.IsEmpty()) add(label, slot(id).text.view());
  }
  if (slot(kTraceTtfbEnd).real > 0) {
    double ttfb = slot(kTraceTtfbEnd).real - slot(kTraceTtfbStart).real;
    // Reversed marks print as zero. Marks of 0.1 and 0.35 print as "0.250000", in seconds and not
    // in milliseconds like the last three costs.
    if (ttfb < 0) ttfb = 0;
    add(", TTFB cost: ", SecondsText(ttfb).view());
  }
  if (!slot(kTraceCurlTotalTime).text.IsEmpty()) {
    add(", total time cost in cURL: ", slot(kTraceCurlTotalTime).text.view());
  }
  // Printed without a test of the recorded flag, so the field appears in the line even if reuse
  // was not recorded.
  addNumber(", connection_reuse: ", slot(kTraceConnectionReused).number);
  if (slot(kTraceOcspStaple).recorded) addNumber(", OCSP stapling enabled: ", slot(kTraceOcspStaple).number);
  if (slot(kTraceOvertime).recorded) addNumber(", overtime: ", slot(kTraceOvertime).number);
  if (slot(kTraceCancelled).recorded) {
    addNumber(", canceled: ", slot(kTraceCancelled).number);
    if (!slot(kTraceCancelReason).text.IsEmpty()) add(", cancel reason: ", slot(kTraceCancelReason).text.view());
  }
  if (slot(kTraceRaceParticipant).recorded) addNumber(", isPK:", slot(kTraceRaceParticipant).number);
  if (slot(kTraceProxyUsed).recorded) addNumber(", isProxy:", slot(kTraceProxyUsed).number);
  // The proxy type depends on the host and port being known: without them neither is printed.
  if (!slot(kTraceProxyHostPort).text.IsEmpty()) {
    add(", proxy msg:", slot(kTraceProxyHostPort).text.view());
    add(", proxy type:", slot(kTraceProxyType).text.view());
  }
  // Needs a non-zero flag as well as a recorded one, since a recorded 0 means there was no
  // redirect to show.
  if (slot(kTraceRedirected).recorded && slot(kTraceRedirected).number != 0) {
    add(", redURL: ", slot(kTraceRedirectUrl).text.view());
  }
  if (!slot(kTraceLeafCertError).text.IsEmpty()) {
    add(", leaf certificate error message: ", slot(kTraceLeafCertError).text.view());
  }
  if (!slot(kTraceLeafCertSummary).text.IsEmpty()) {
    add(", leaf certificate debug summary: ", slot(kTraceLeafCertSummary).text.view());
  }
  if (slot(kTraceVerifierErrorType).recorded) {
    addNumber(", leaf certificate verifier error type: ", slot(kTraceVerifierErrorType).number);
  }
  if (!slot(kTraceVerifierErrorMessage).text.IsEmpty()) {
    add(", leaf certificate verifier error message: ", slot(kTraceVerifierErrorMessage).text.view());
  }
  if (slot(kTraceProxyConnectCode).recorded) {
    addNumber(", proxy connection code: ", slot(kTraceProxyConnectCode).number);
  }
  // For a cancelled request these three costs are 0, as the getters answer for it.
  addNumber(", time cost between cURL and wNet: ", GetCurlToWNetCostMs());
  out += " ms";
  addNumber(", time cost in waiting queue: ", GetWaitingQueueCostMs());
  // The label starts with the unit of the queue cost before it, so the two calls must stay in this
  // order.
  addNumber(" ms, time cost for PrepareToExecute: ", GetPrepareCostMs());
  out += " ms";
  return Vek::CStringT<char>(std::move(out));
}

}  // namespace wNet
