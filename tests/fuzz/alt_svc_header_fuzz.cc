// "alt-svc" header values from servers: the max-age reader never overflows and answers a
// non-negative number, and the cache takes any value without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/http/alternative_service_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  int64_t seconds = -1;
  if (wNet::AlternativeServiceMgr::ParseMaxAge(value, seconds)) {
    if (seconds < 0) __builtin_trap();
    if (value.find("ma=") == std::string_view::npos) __builtin_trap();
  }
  wNet::AlternativeServiceMgr* mgr = wNet::AlternativeServiceMgr::GetInstance();
  mgr->AddOneEntry("https://127.0.0.1/", value);
  (void)mgr->HasValidAltsvcCache("https://127.0.0.1/");
  if (mgr->EntryCount() > wNet::AlternativeServiceMgr::kCapacity) __builtin_trap();
  return 0;
}
