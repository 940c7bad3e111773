// `wNet::NetEventRecord`: the request event recorder. A process-wide table of 200 slots, one per
// request id in flight, filled step by step by the request engine and the client; on the host's
// demand the table is written as JSON lines to a record file in the host's record folder, and a
// later demand reports the requests of the newest unreported file that were stuck in their handler.
//
// Record files outlive the process and are read back, so they are outside input: names are checked
// against the record form, reads are bounded, and a line that does not parse is skipped.
//
// Thread-safe: setters come from request workers and the host's main thread, the host calls the
// record-file operations from its own threads. One lock guards the table and the three process-wide
// texts; telemetry goes out after it is released.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veklib/cstring.h"
#include "wNet/RequestHub/request_info_recording.h"

namespace wNet {

// One line of a record file as `ReadRecordFile` gives it back; "NA" for a key the line lacks.
struct NetRecordEntry {
  std::string url = "NA";
  std::string request_status = "NA";
  std::string request_type = "NA";
};

struct NetRecordFileInfo {
  std::string curl_version;
  std::string pac_url;
  std::string local_ip;
  std::vector<NetRecordEntry> entries;
};

// One record file of the record folder.
struct RecordFileEntry {
  Vek::CStringT<wchar_t> full_path;
  Vek::CStringT<wchar_t> file_name;
  int64_t creation_time = 0;  // seconds since 1970; 0 when the file is gone
};

// One slot of the table.
struct RequestInfoRecord {
  // Byte limits of the text fields (the longest text kept, cut at a character boundary).
  static constexpr size_t kUrlMax = 127;
  static constexpr size_t kRequestIdMax = 63;
  static constexpr size_t kModuleBaseMax = 31;

  int64_t emit_time = 0;
  int64_t complete_time = 0;
  int64_t callback_return_time = 0;
  int32_t request_status = 0;
  int32_t request_type = 0;
  int32_t http_code = -1;
  int32_t curl_error = -1;
  int32_t vorl_error = -1;
  int32_t pending_reason = -1;
  bool in_use = false;
  bool is_websocket = false;
  int64_t record_time = 0;
  std::string url;
  std::string request_id;
  std::string module_base_addr;
};

// The host's view of the recorder ("vorlus.class.INetEventRecordAPI").
class INetEventRecordAPI {
 public:
  virtual ~INetEventRecordAPI() = default;
  virtual void UpdateModuleBaseAddr() = 0;
  virtual void WriteRecordFile() = 0;
  virtual void GetRecordFileList(std::vector<std::string>& names) = 0;
  virtual void ReadRecordFile(const std::string& name, NetRecordFileInfo& info) = 0;
  virtual void ReportUnfinishedRecords() = 0;
};

inline constexpr const char* kNetEventRecordClassId = "vorlus.class.INetEventRecordAPI";

// The recorder as the client holds it. Its recording face is process-wide (`RecordingFace`), like
// the table it writes to, so a late call from a worker never reaches a destroyed object.
class NetEventRecord : public INetEventRecordAPI {
 public:
  static constexpr size_t kSlots = 200;

  void UpdateModuleBaseAddr() override;
  void WriteRecordFile() override;
  void GetRecordFileList(std::vector<std::string>& names) override;
  void ReadRecordFile(const std::string& name, NetRecordFileInfo& info) override;
  void ReportUnfinishedRecords() override;

  static IRequestInfoRecordingAPI* RecordingFace();

  // Readers for the host and tests: a copy of the id's slot, false when there is none.
  static bool Find(const Vek::CStringT<wchar_t>& id, RequestInfoRecord& out);
  static size_t InUseCount();
  static std::string PacUrl();
  static std::string LocalIp();
  static std::string ModuleBase();
};

// Pure helpers of the record-file form (also what the fuzz target drives).
namespace record_file {

// Largest record file read back, and longest line taken from it.
inline constexpr size_t kMaxReadBytes = 4 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 8 * 1024;
// Largest size a record file grows to by appends within one second.
inline constexpr size_t kMaxFileBytes = 1024 * 1024;

// True for "VorlNetRecord_<pid>_<YYYYMMDD-HH-MM-SS>_win[_telemetry].log"; `marked` tells the mark.
[[nodiscard]] bool IsRecordFileName(std::string_view name, bool* marked = nullptr);
// The reported mark of a name: its stem (text before the last ".") is at least 10 characters and
// ends with "_telemetry".
[[nodiscard]] bool IsMarkedName(std::string_view name);
// The name with the reported mark put before its extension.
std::string MarkedName(std::string_view name);
// "VorlNetRecord_<pid>_<local time>_win.log".
std::string MakeFileName(int64_t pid, int64_t epochMs);
// YYYY-MM-DD-HH:MM:SS:mmm in local time, "0" for 0; and back (0 when unreadable).
std::string FormatRecordTime(int64_t epochMs);
[[nodiscard]] int64_t ParseRecordTime(std::string_view text);
// Valid UTF-8 (invalid bytes become U+FFFD) of at most `maxBytes`, cut at a character boundary.
std::string CleanText(std::string_view text, size_t maxBytes);
// One line (without CR LF): a JSON object with the record's keys in their fixed order.
std::string FormatLine(const RequestInfoRecord& record, std::string_view moduleBase);
// Parses one line into `record` (from reset values); false when it is no JSON object with
// "request_id".
[[nodiscard]] bool ParseLine(std::string_view line, RequestInfoRecord& record);
// Parses one line into the host's entry; false for a line that is no object or a websocket record.
[[nodiscard]] bool ParseEntry(std::string_view line, NetRecordEntry& entry);
// Splits bounded file content into lines (LF; lines over kMaxLineBytes are dropped).
std::vector<std::string_view> SplitLines(std::string_view content);

}  // namespace record_file

}  // namespace wNet
