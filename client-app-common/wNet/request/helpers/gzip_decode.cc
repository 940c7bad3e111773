// Bounded gzip decoding of bodies and download files.
#include "wNet/request/helpers/gzip_decode.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ambit/log.h"
#include "veklib/file_util.h"
#include "wnetutils/vorl_crypto_util.h"

namespace QV_webservice {
namespace {

GzipDecodeResult FromStatus(wnetutils::GzipStatus status) {
  switch (status) {
    case wnetutils::GzipStatus::kOk: return GzipDecodeResult::kDecoded;
    case wnetutils::GzipStatus::kTooLarge: return GzipDecodeResult::kTooLarge;
    case wnetutils::GzipStatus::kCorrupt:
    case wnetutils::GzipStatus::kTruncated: return GzipDecodeResult::kCorrupt;
    case wnetutils::GzipStatus::kInternal: break;
  }
  return GzipDecodeResult::kIoError;
}

}  // namespace

const char* GzipDecodeResultText(GzipDecodeResult result) {
  switch (result) {
    case GzipDecodeResult::kDecoded: return "decoded";
    case GzipDecodeResult::kNoCryptoUtil: return "no crypto utility";
    case GzipDecodeResult::kCorrupt: return "corrupt";
    case GzipDecodeResult::kTooLarge: return "too large";
    case GzipDecodeResult::kIoError: return "i/o error";
  }
  return "unknown";
}

GzipDecodeResult DecodeGzipBody(std::string_view body, size_t max_output, std::string& out) {
  out.clear();
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return GzipDecodeResult::kNoCryptoUtil;
  GzipDecodeResult result = FromStatus(crypto->GzipDecompress(body, max_output, out));
  if (result != GzipDecodeResult::kDecoded) {
    out.clear();
    WLOG(2, "Gz5hR1cNw8E", << "[DecodeGzipBody] gzip body kept as received: " << GzipDecodeResultText(result));
  }
  return result;
}

GzipDecodeResult DecodeGzipDownloadFile(const std::string& temp_path, const std::string& saving_path,
                                        size_t max_output) {
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return GzipDecodeResult::kNoCryptoUtil;
  if (temp_path.empty() || saving_path.empty()) return GzipDecodeResult::kIoError;

  int64_t size = 0;
  if (!Vek::GetFileSize(Vek::FilePath(temp_path), &size)) return GzipDecodeResult::kIoError;
  if (size < 0 || static_cast<uint64_t>(size) > max_output) {
    WLOG(2, "Gz2kT7mQb4L", << "[DecodeGzipDownloadFile] gzip download larger than the limit: " << size);
    return GzipDecodeResult::kTooLarge;
  }
  std::string compressed;
  if (!Vek::ReadFileToString(Vek::FilePath(temp_path), &compressed, max_output)) return GzipDecodeResult::kIoError;

  std::string decoded;
  GzipDecodeResult result = FromStatus(crypto->GzipDecompress(compressed, max_output, decoded));
  if (result != GzipDecodeResult::kDecoded) {
    WLOG(2, "Gz9vX3pDs6W", << "[DecodeGzipDownloadFile] gzip download kept as received: "
                           << GzipDecodeResultText(result));
    return result;
  }
  // A new file beside the destination, flushed and renamed over it: all or nothing.
  if (!Vek::WriteFileAtomically(Vek::FilePath(saving_path), decoded, 0644)) {
    WLOG(1, "Gz0mY6fJa2H", << "[DecodeGzipDownloadFile] writing the decoded file failed");
    return GzipDecodeResult::kIoError;
  }
  ::unlink(temp_path.c_str());
  return GzipDecodeResult::kDecoded;
}

}  // namespace QV_webservice
