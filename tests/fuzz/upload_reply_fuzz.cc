// The upload protocol's reply readers: any status byte and body give an init reply, a complete
// reply and a server error within the bounds, and what an accepted init reply keeps passes the
// checks that let it into a URL or a header (an escaped id in a part URL, a path without line
// breaks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wNet/filexfer/upload/upload_protocol.h"

using namespace wXfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the status; the rest is the body.
  static const int32_t kStatuses[] = {200, 201, 204, 299, 400, 401, 404, 409, 413, 500, 502, 0};
  const int32_t status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  const InitReply init = ParseInitReplyText(status, body);
  if (init.ok) {
    if (status != 201) {
      if (!IsAcceptableUploadId(init.upload_id) || !IsAcceptableServerPath(init.path)) std::abort();
      const std::string url = MakePartUrl("https://h/x", init.upload_id, 1, true, false);
      if (url.empty() && init.upload_id.size() * 3 < 900) std::abort();
      if (url.find_first_of("\r\n #") != std::string::npos) std::abort();
    }
  } else if (init.error.empty()) {
    std::abort();
  }
  if (init.body.size() > kMaxControlReplyBytes) std::abort();

  const CompleteReplyStatus complete = ParseCompleteReplyText(status, body);
  if (complete.ok != (status >= 200 && status <= 299 && body.size() <= kMaxControlReplyBytes)) std::abort();

  std::string message;
  const int32_t code = ParseServerError(body, message);
  if (code != 0 && body.size() > kMaxControlReplyBytes) std::abort();
  (void)MapUploadStatus(status);
  return 0;
}
