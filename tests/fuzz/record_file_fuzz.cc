// Request-record files read back from the record folder (written by any earlier run, or by anyone
// who can write there): split into lines, each parsed as a host entry and as a table record. A
// record that parses formats again into one line that parses to the same texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/RequestHub/net_event_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace record_file = wNet::record_file;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : record_file::SplitLines(content)) {
    if (line.size() > record_file::kMaxLineBytes) __builtin_trap();
    wNet::NetRecordEntry entry;
    (void)record_file::ParseEntry(line, entry);
    wNet::RequestInfoRecord record;
    if (!record_file::ParseLine(line, record)) continue;
    if (record.url.size() > wNet::RequestInfoRecord::kUrlMax ||
        record.request_id.size() > wNet::RequestInfoRecord::kRequestIdMax ||
        record.module_base_addr.size() > wNet::RequestInfoRecord::kModuleBaseMax) {
      __builtin_trap();
    }
    const std::string again = record_file::FormatLine(record, record.module_base_addr);
    wNet::RequestInfoRecord back;
    if (!record_file::ParseLine(again, back)) __builtin_trap();
    if (back.url != record.url || back.request_id != record.request_id ||
        back.module_base_addr != record.module_base_addr || back.http_code != record.http_code ||
        back.request_status != record.request_status || back.is_websocket != record.is_websocket) {
      __builtin_trap();
    }
  }
  (void)record_file::IsRecordFileName(content);
  (void)record_file::ParseRecordTime(content);
  return 0;
}
