// The commuter engine's reader of an upload's init answer: any channel type, file size and body
// give either -9 or parts that cover the file exactly, each within a part record's length, no more
// than a resume record holds, and texts that may go into a URL and a header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_upload_session.h"
#include "wNet/filexfer/upload/upload_protocol.h"

using namespace commuter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the channel type and the file size; the rest is the answer.
  static const int kChannels[] = {0, 64, 66};
  static const int64_t kSizes[] = {6291456, 6291457, 16252928, 16777216, 1073741824, (int64_t{1} << 33) - 1};
  const int channel = kChannels[data[0] % 3];
  const int64_t file_size = kSizes[(data[0] / 3) % (sizeof(kSizes) / sizeof(kSizes[0]))];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  commuter_upload_record record;
  bool refused = false;
  const int code = commuter_read_init_answer(body, channel, file_size, 64, &record, &refused);
  if (code != 0) {
    if (code != kCommuterAnswerLacks || !record.parts.empty()) std::abort();
    if (body.size() > wXfer::kMaxControlReplyBytes && !refused) std::abort();
    return 0;
  }
  if (refused) std::abort();
  if (!wXfer::IsAcceptableUploadId(record.upload_id) || !wXfer::IsAcceptableServerPath(record.path)) std::abort();
  if (channel != 64 && channel != 66 && record.metadata.empty()) std::abort();
  if (record.parts.empty() || record.parts.size() > std::numeric_limits<uint16_t>::max()) std::abort();
  uint64_t next = 0;
  for (const commuter_upload_part& part : record.parts) {
    if (part.offset != next || part.length == 0 || part.flags != 0 || !part.etag.empty()) std::abort();
    next += part.length;
  }
  if (next != static_cast<uint64_t>(file_size)) std::abort();
  if (channel != 66 && record.parts.size() > 2 &&
      record.parts.back().length < static_cast<uint32_t>(commuter_upldsession::kShortLastPart)) {
    std::abort();
  }
  const size_t fixed = kUploadHeaderBytes + kRecordBytes * record.parts.size();
  if (fixed > kUploadMaxTotal) std::abort();
  const std::string url = wXfer::MakePartUrl("https://h", record.upload_id, 1, true, false);
  if (url.find_first_of("\r\n #") != std::string::npos) std::abort();
  return 0;
}
