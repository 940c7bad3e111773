#include "download_harness.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>

namespace wnet_download_test {

std::string Payload(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string text;
  char hex[3];
  for (unsigned char c : digest) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    text += hex;
  }
  return text;
}

std::vector<int32_t> DownloadEventTypes() {
  std::vector<int32_t> types;
  for (const ns_event_log::EventLogEntry& entry : ns_event_log::EventLog::Get()->Snapshot()) {
    if (entry.source.source_type == 5 && entry.type >= 80 && entry.type <= 91) types.push_back(entry.type);
  }
  return types;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace wnet_download_test
