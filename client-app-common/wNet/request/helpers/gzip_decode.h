// Bounded decoding of gzip response bodies and gzip download files, after the transfer.
//
// Decoding goes through the platform's crypto utility (GetWNetCryptoUtil); without it nothing is
// decoded. The output is bounded by the caller's limit: a body that would expand beyond it is
// refused (a small gzip body can expand a thousandfold), never cut short.
//
// Thread-safe: the request calls these on its worker thread while it completes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QV_webservice {

enum class GzipDecodeResult {
  kDecoded,       // the whole body was decoded (and, for a file, written)
  kNoCryptoUtil,  // the platform's crypto utility is missing; nothing was decoded
  kCorrupt,       // not a well-formed gzip stream (or cut short); nothing was decoded
  kTooLarge,      // the input or the decoded body is larger than the limit
  kIoError,       // the download file could not be read or the result could not be written
};

const char* GzipDecodeResultText(GzipDecodeResult result);

// The largest decoded download file by default.
inline constexpr size_t kDefaultMaxGzipFileBytes = 256u << 20;  // 256 MiB

// Decodes `body` into `out` (emptied first); at most `max_output` bytes of result.
GzipDecodeResult DecodeGzipBody(std::string_view body, size_t max_output, std::string& out);

// Decodes the download file `temp_path` into `saving_path`. The file is decoded as a stream into a
// new file beside `saving_path` (made as plain downloads are: 0644 under the umask), which is
// renamed over it, so a failure leaves any earlier `saving_path` as it was. Memory use does not
// grow with the file. On success the temporary file is deleted; on any failure it stays as
// received. Both the file and the result are limited to `max_output` bytes, the result checked
// while it is written. Paths are UTF-8 and never logged.
GzipDecodeResult DecodeGzipDownloadFile(const std::string& temp_path, const std::string& saving_path,
                                        size_t max_output = kDefaultMaxGzipFileBytes);

}  // namespace QV_webservice
