// libcurl's debug text (partly the peer's words: certificate subjects, host names) read into the
// network timeline.
#include <cstddef>
#include <cstdint>

#include "veklib/event_log.h"
#include "wNet/request/curl_debug_timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool capturing = [] {
    ns_event_log::EventLog::Get()->SetCapturing(true);
    return true;
  }();
  (void)capturing;
  ns_event_log::EventLogWithSource source(3);
  wNet::CurlEventContext context;
  context.event_log = &source;
  context.mode = 1;
  if (size == 0) return 0;
  const int type = data[0] % 7;
  wNet::ParseCurlDebugText(type, reinterpret_cast<const char*>(data + 1), size - 1, &context);
  return 0;
}
