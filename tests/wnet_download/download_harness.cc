/*
 * Supplies what the download tests need around a transfer: repeatable payload bytes, their digest,
 * an answer to a ranged HTTP request, and checks on the event log. ServeRange takes the start from
 * RangeStart and then chooses between the whole resource, the rest of it and a refusal.
 * DownloadEventTypes returns its list in the form that ExpectEventsInCausalOrder checks. The event
 * log is the one piece of process-wide state read here, so it must be capturing before the
 * download starts.
 */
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
    // Takes the top byte, because the low bits of such a generator have short periods: the lowest
    // byte would repeat every 256 positions and hide a shift by that distance.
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

int64_t RangeStart(const wnet_test::RecordedRequest& request) {
  const std::string range = request.Header("Range");
  constexpr std::string_view kPrefix = "bytes=";
  // A header needs at least one character between the prefix and the final dash, so "bytes=-"
  // gives -1, and so does "bytes=0-99". "bytes=500-" gives 500.
  if (range.size() <= kPrefix.size() + 1 || range.compare(0, kPrefix.size(), kPrefix) != 0 || range.back() != '-') {
    return -1;
  }
  int64_t value = 0;
  for (size_t i = kPrefix.size(); i + 1 < range.size(); ++i) {
    if (range[i] < '0' || range[i] > '9') return -1;
    value = value * 10 + (range[i] - '0');
  }
  return value;
}

wnet_test::ScriptedResponse ServeRange(const wnet_test::RecordedRequest& request, const ServedResource& resource) {
  const int64_t start = RangeStart(request);
  const std::string if_range = request.Header("If-Range");
  // A request without If-Range passes, so its range is honoured.
  const bool validator_ok = if_range.empty() || if_range == resource.etag || if_range == resource.last_modified;
  wnet_test::ScriptedResponse response;
  if (start < 0 || !validator_ok) {
    response = wnet_test::ScriptedResponse::Bytes(200, resource.body);
  } else if (start >= static_cast<int64_t>(resource.body.size())) {
    response = wnet_test::ScriptedResponse::Bytes(416, "");
    response.WithHeader("Content-Range", "bytes */" + std::to_string(resource.body.size()));
    // Returns early, so a 416 carries neither ETag nor Last-Modified.
    return response;
  } else {
    response = wnet_test::ScriptedResponse::Bytes(206, resource.body.substr(static_cast<size_t>(start)));
    response.WithHeader("Content-Range", "bytes " + std::to_string(start) + "-" +
                                             std::to_string(resource.body.size() - 1) + "/" +
                                             std::to_string(resource.body.size()));
  }
  response.WithHeader("ETag", resource.etag).WithHeader("Last-Modified", resource.last_modified);
  return response;
}

void ExpectEventsInCausalOrder(const std::vector<int32_t>& types) {
  ASSERT_EQ(types.size(), 12u) << ::testing::PrintToString(types);
  auto at = [&](int32_t type) {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == type) return static_cast<int>(i);
    }
    return -1;
  };
  // With twelve entries in total and each of the twelve types found, none can occur twice.
  for (int32_t type = 80; type <= 91; ++type) EXPECT_NE(at(type), -1) << type;
  // Each pair: the first is written before the second.
  const std::pair<int32_t, int32_t> before[] = {{80, 81}, {81, 82}, {82, 83}, {83, 84}, {82, 85}, {85, 86},
                                                {84, 87}, {85, 87}, {87, 88}, {88, 89}, {89, 90}, {90, 91}};
  for (const auto& [first, second] : before) {
    EXPECT_LT(at(first), at(second)) << first << " before " << second << " in " << ::testing::PrintToString(types);
  }
}

bool FileExists(const std::string& path) {
  struct stat info;
  // Also true for a directory, since only the success of stat counts.
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace wnet_download_test
