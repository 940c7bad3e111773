// Disk-cache keys come from fetched certificates' hashes today but are text: a key either stays a
// plain file name inside the cache folder or is refused.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "wbtls/disklru.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string key(reinterpret_cast<const char*>(data), size);
  if (!wbtls::DiskLRU::IsValidKey(key)) return 0;
  std::filesystem::path dir("/cache-dir");
  std::filesystem::path entry = (dir / ("aia-" + key)).lexically_normal();
  if (entry.parent_path() != dir) __builtin_trap();
  if (entry.filename().string() != "aia-" + key) __builtin_trap();
  return 0;
}
