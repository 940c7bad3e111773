// Bounded gzip decoding of bodies and download files.
#include "wNet/request/helpers/gzip_decode.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "ambit/log.h"
#include "wnetutils/gzip.h"
#include "wnetutils/vorl_crypto_util.h"

namespace QV_webservice {
namespace {

// Compressed bytes read from the download file at a time.
constexpr size_t kReadBlock = 64 * 1024;

GzipDecodeResult FromStatus(wnetutils::GzipStatus status) {
  switch (status) {
    case wnetutils::GzipStatus::kOk: return GzipDecodeResult::kDecoded;
    case wnetutils::GzipStatus::kTooLarge: return GzipDecodeResult::kTooLarge;
    case wnetutils::GzipStatus::kCorrupt:
    case wnetutils::GzipStatus::kTruncated: return GzipDecodeResult::kCorrupt;
    // An internal decoder failure shares the final return with any value outside the enum, so
    // neither can pass for a decoded result.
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
  // This runs before `body` is read, so `body` must not be a view into `out`. It also leaves `out`
  // empty when the crypto utility is missing.
  out.clear();
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return GzipDecodeResult::kNoCryptoUtil;
  GzipDecodeResult result = FromStatus(crypto->GzipDecompress(body, max_output, out));
  if (result != GzipDecodeResult::kDecoded) {
    // Drops whatever was decoded before the failure, so a caller never sees part of a body.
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

  const int in = ::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return GzipDecodeResult::kIoError;
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // below.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return GzipDecodeResult::kIoError;
  }
  // This bounds the compressed input before any file is created; the inflater applies the same
  // limit to the decoded bytes.
  if (static_cast<uint64_t>(st.st_size) > max_output) {
    ::close(in);
    WLOG(2, "Gz2kT7mQb4L", << "[DecodeGzipDownloadFile] gzip download larger than the limit: " << st.st_size);
    return GzipDecodeResult::kTooLarge;
  }

  // A new file beside the destination, filled as the stream decodes, flushed and renamed over it:
  // all or nothing, and never more than one read block and one decoded block in memory. It is
  // made the way plain downloads are (0644 under the umask).
  std::string partial;
  int out = -1;
  // Only a name already in use leads to another try, up to 16 in all. For other errors, such as a
  // missing folder, a new name would not help, so the loop ends with `out` still negative.
  for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
    unsigned char nonce[6];
    if (RAND_bytes(nonce, sizeof nonce) != 1) break;
    static constexpr char kHex[] = "0123456789abcdef";
    partial = saving_path + ".gunzip-";
    for (unsigned char b : nonce) {
      // High half first, then low: the byte 0x3A appends "3" and "a", so the six bytes give a
      // 12-digit suffix.
      partial += kHex[b >> 4];
      partial += kHex[b & 0xF];
    }
    // O_EXCL makes the open fail when the name exists, so no other file is ever opened or
    // overwritten here.
    out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    ::close(in);
    WLOG(1, "Gz7cN2vHs5Q", << "[DecodeGzipDownloadFile] cannot create the decoded file, errno " << errno);
    return GzipDecodeResult::kIoError;
  }

  bool write_failed = false;
  const wnetutils::GzipInflater::Sink write_all = [out, &write_failed](const char* data, size_t size) {
    // write may accept fewer bytes than asked, so the loop advances by what was taken until the
    // block is used up.
    while (size > 0) {
      const ssize_t n = ::write(out, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The flag outlives the sink call, so the failure is reported as an I/O error whatever
        // status the inflater returns when its sink refuses.
        write_failed = true;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  };
  wnetutils::GzipInflater inflater(max_output);
  wnetutils::GzipStatus status = wnetutils::GzipStatus::kOk;
  bool read_failed = false;
  std::string block(kReadBlock, '\0');
  // kOk from Feed only means that more input may follow. At the end of the input Finish gives the
  // final status, also for an empty file, which never reaches Feed.
  while (status == wnetutils::GzipStatus::kOk) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) {
      status = inflater.Finish(write_all);
      break;
    }
    status = inflater.Feed(std::string_view(block.data(), static_cast<size_t>(n)), write_all);
  }
  ::close(in);
  // A delayed write error may show only in fsync or close, so both results count. Flushing before
  // the rename keeps saving_path from naming content that has not reached the disk.
  const bool synced = ::fsync(out) == 0;
  const bool closed = ::close(out) == 0;

  GzipDecodeResult result = FromStatus(status);
  // I/O failures override the decoder's status: after a read error the status is still kOk and
  // would otherwise count as decoded.
  if (read_failed || write_failed || !synced || !closed) result = GzipDecodeResult::kIoError;
  if (result != GzipDecodeResult::kDecoded) {
    ::unlink(partial.c_str());
    WLOG(2, "Gz9vX3pDs6W", << "[DecodeGzipDownloadFile] gzip download kept as received: "
                           << GzipDecodeResultText(result));
    return result;
  }
  // Both names are in the same folder, so the rename replaces the destination in one step: whoever
  // opens saving_path gets the old file or the complete new one.
  if (::rename(partial.c_str(), saving_path.c_str()) != 0) {
    ::unlink(partial.c_str());
    WLOG(1, "Gz0mY6fJa2H", << "[DecodeGzipDownloadFile] writing the decoded file failed");
    return GzipDecodeResult::kIoError;
  }
  ::unlink(temp_path.c_str());
  return GzipDecodeResult::kDecoded;
}

}  // namespace QV_webservice
