// The diagnostics record of one request: when it passed each stage, what happened to it and how
// long each stage took.
//
// Components never write the record's fields; they record trace points by number
// (trace_points.h) through `RecordRequestTracePoint`, which knows for each number the type of the
// value and where it goes. The record answers cost queries in milliseconds, prints itself as one
// log line (`DumpToString`) and shares a `FileTransferDiagnosticInfo` with the download and upload
// code.
//
// Threads: trace points come from the worker threads, libcurl's callbacks and the main thread.
// Reads, and writes of the trace points other threads may write or read at any time (lifecycle,
// pending, cancellation, WebSocket routing, and those that reach a shared file-transfer record),
// take one process-wide diagnostics lock (re-entrant). The other trace points are written without
// it by the thread that drives the request at that stage; whoever reads them next gets the request
// from that thread through a queue or a posted task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "veklib/critical.h"
#include "veklib/cstring.h"
#include "veklib/vek_time.h"
#include "wNet/request/trace_points.h"

namespace wNet {

// What a request shares with the transfer code. Written under the diagnostics lock.
struct FileTransferDiagnosticInfo {
  int32_t http_version = 0;
  int64_t first_header_ms = 0;   // milliseconds from the multi handle to the first header
  int64_t content_length = 0;    // trace point 81
  int64_t downloaded_bytes = 0;  // trace point 82
  int64_t transfer_amount = 0;   // trace point 83
  int32_t download_complete = 0;  // trace point 84
  int32_t download_placed = 1;    // trace point 85
  uint8_t reserved[16] = {};
  uint8_t curl_code_recorded = 0;
  int64_t curl_code = 0;
  Vek::CStringT<char> masked_url;
  int32_t legacy_commuter = 0;
  // Set by the transfer code that owns the request: its transfer kind number (2, 3, 30 and 31 are
  // the reported ones) and direction (0, 1 or 2).
  int32_t transfer_kind = 0;
  int32_t transfer_direction = 0;
  // Written by the download factory when the request is handed back: the request's return code
  // and libcurl's response code (the HTTP status).
  int64_t return_code = 0;
  int64_t response_code = 0;
};

// Transfer direction of a download in a file-transfer diagnostics record.
inline constexpr int32_t kTransferDirectionDownload = 0;

std::shared_ptr<FileTransferDiagnosticInfo> MakeFileTransferDiagnosticInfo();

// The process-wide lock of all diagnostics records.
Vek::CCritical& DiagnosticsLock();

// year-month-day/hour:minute:second.millisecond in local time, zero-padded (widths 4, 2, 2, 2, 2,
// 2, 3): 2024-03-05/07:08:09.045.
Vek::CStringT<char> FormatTraceTime(const Vek::Time& time);

class RequestDiagnosticInfo {
 public:
  RequestDiagnosticInfo();
  RequestDiagnosticInfo(const RequestDiagnosticInfo&) = delete;
  RequestDiagnosticInfo& operator=(const RequestDiagnosticInfo&) = delete;

  // Stage costs in milliseconds; 0 when negative and 0 for a cancelled request.
  int64_t GetWaitingQueueCostMs() const;   // 13 minus 12
  int64_t GetPrepareCostMs() const;        // 14 minus 13
  int64_t GetDataTransferCostMs() const;   // 16 minus 14
  int64_t GetResponseQueueCostMs() const;  // 17 minus 16
  int64_t GetTotalCostMs() const;          // 17 minus 12
  // 16 minus (15 plus libcurl's total time); 0 when cancelled, without 57 or without 16.
  int64_t GetCurlToWNetCostMs() const;
  // The DNS, TCP and TLS seconds (26, 32, 33) in milliseconds.
  int32_t GetDnsCostMs() const;
  int32_t GetTcpCostMs() const;
  int32_t GetTlsCostMs() const;
  // (32 minus 26) in milliseconds.
  int64_t GetTcpHandshakeMs() const;
  // libcurl's total time in milliseconds, -1 before it was recorded.
  int64_t GetCurlTotalTimeMs() const;
  // (libcurl's start-transfer time minus its pre-transfer time) in milliseconds; 0 unless both
  // were recorded and both and their difference are positive.
  int64_t GetFirstByteWaitMs() const;
  // {cancelled recorded, cancelled value}.
  std::pair<bool, int> GetCancelInfo() const;
  Vek::CStringT<wchar_t> GetConnectedIp() const;
  Vek::CStringT<wchar_t> GetIpVersion() const;
  // Called from libcurl's debug callback with the peer address of the connection.
  void SetConnectedIp(const Vek::CStringT<wchar_t>& ip, const Vek::CStringT<wchar_t>& version);
  std::shared_ptr<FileTransferDiagnosticInfo> GetFileTransferDiagnosticInfo() const;
  // Whether a file-transfer record is attached (set once, before the request is handed on).
  bool HasFileTransferRecord() const { return file_transfer_ != nullptr; }
  void SetFileTransferDiagnosticInfo(std::shared_ptr<FileTransferDiagnosticInfo> info);

  // Readers of single trace points (for the request engine and tests).
  bool HasTracePoint(int id) const;
  int64_t GetTraceNumber(int id) const;  // int, int64 and byte trace points
  double GetTraceDouble(int id) const;
  Vek::Time GetTraceTime(int id) const;
  Vek::CStringT<char> GetTraceText(int id) const;  // text trace points and the stored texts
  int GetLifecycleState() const;
  Vek::CStringT<char> GetLifecycleText() const;
  Vek::CStringT<char> GetPreviousLifecycleText() const;
  Vek::CStringT<char> GetMaskedUrl() const;
  Vek::CStringT<char> GetUrlHost() const;
  Vek::CStringT<char> GetUrlPath() const;

  // One log line of the record (see the .cc for the items).
  Vek::CStringT<char> DumpToString() const;

 private:
  friend void RecordRequestTracePoint(RequestDiagnosticInfo* record, int id, const void* value);
  friend class TraceBatch;

  static constexpr int kSlots = 87;
  struct Slot {
    bool recorded = false;
    int64_t number = 0;
    double real = 0;
    Vek::Time time;
    Vek::CStringT<char> text;  // text values, and the texts of enumerations, times and seconds
  };

  void Record(int id, const void* value);
  int64_t StageCost(int later, int earlier) const;
  bool IsCancelled() const;
  int32_t SecondsTextToMs(int id) const;

  std::array<Slot, kSlots> slots_;
  Vek::CStringT<char> masked_url_;
  Vek::CStringT<char> url_host_;
  Vek::CStringT<char> url_path_;
  int lifecycle_state_ = 99;
  Vek::CStringT<char> lifecycle_text_;
  Vek::CStringT<char> previous_lifecycle_text_;
  int64_t first_header_ms_ = 0;
  Vek::CStringT<wchar_t> connected_ip_;
  Vek::CStringT<wchar_t> ip_version_;
  std::shared_ptr<FileTransferDiagnosticInfo> file_transfer_;
};

// Stores a trace point; `value` points at the value of the type trace_points.h gives for `id`.
// Unknown ids and null records or values are ignored.
void RecordRequestTracePoint(RequestDiagnosticInfo* record, int id, const void* value);
// The same; kept for callers that build the value on the spot and may pass null.
void RecordRequestTracePointIfPresent(RequestDiagnosticInfo* record, int id, const void* value);

// Typed forms: each records only when the id takes that kind of value.
void RecordTraceText(RequestDiagnosticInfo* record, int id, const Vek::CStringT<char>& value);
void RecordTraceInt(RequestDiagnosticInfo* record, int id, int value);
void RecordTraceInt64(RequestDiagnosticInfo* record, int id, int64_t value);
void RecordTraceByte(RequestDiagnosticInfo* record, int id, uint8_t value);
void RecordTraceDouble(RequestDiagnosticInfo* record, int id, double value);
void RecordTraceTime(RequestDiagnosticInfo* record, int id, const Vek::Time& value);
// Trace point `id` (a time trace point) = now.
void RecordTraceNow(RequestDiagnosticInfo* record, int id);

// Several trace points recorded at once (a request's completion records about twenty), with the
// typed forms' rules: each records only when the id takes that kind of value; a null record
// records nothing. The lock is taken as RecordRequestTracePoint takes it: for a record that shares
// a file-transfer record it is held from construction to destruction, so the values are worked out
// before it is made. Made and ended on one thread.
class TraceBatch {
 public:
  explicit TraceBatch(RequestDiagnosticInfo* record);
  ~TraceBatch();
  TraceBatch(const TraceBatch&) = delete;
  TraceBatch& operator=(const TraceBatch&) = delete;

  TraceBatch& Text(int id, const Vek::CStringT<char>& value);
  TraceBatch& Int(int id, int value);
  TraceBatch& Int64(int id, int64_t value);
  TraceBatch& Byte(int id, uint8_t value);
  TraceBatch& Double(int id, double value);

 private:
  void Put(int id, TraceValueKind kind, const void* value);

  RequestDiagnosticInfo* record_;
  bool locked_ = false;  // the diagnostics lock is held from construction to destruction
};

}  // namespace wNet
