// Commuter resume files read back from disk (anyone who can write the folder may have written
// them). The first byte picks the reader; the rest is the file. A file either is refused or reads
// into a record that writes and reads back to the same record (an upload's once validated, when
// it is written at all). With the first byte 2, the input instead shapes a valid download record:
// it must read back, and any one byte of its file changed must make the reader refuse it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wNet/commuter/commuter_resume.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

constexpr std::string_view kKey = "fuzz-key-0123456789abcdefghijklm";
constexpr int64_t kNow = 1700000000000000;

QV_webservice::WNetCryptoUtilImp& Crypto() {
  static auto* crypto = new QV_webservice::WNetCryptoUtilImp();
  return *crypto;
}

bool SameDownload(const commuter::commuter_download_record& a, const commuter::commuter_download_record& b) {
  if (a.created_us != b.created_us || a.total_size != b.total_size || a.validator != b.validator ||
      a.fragments.size() != b.fragments.size()) {
    return false;
  }
  for (size_t i = 0; i < a.fragments.size(); ++i) {
    const auto& x = a.fragments[i];
    const auto& y = b.fragments[i];
    if (x.flags != y.flags || x.tail_blocks != y.tail_blocks || x.tail_crc != y.tail_crc ||
        x.next_offset != y.next_offset || x.bytes_left != y.bytes_left) {
      return false;
    }
  }
  return true;
}

bool SameUpload(const commuter::commuter_upload_record& a, const commuter::commuter_upload_record& b) {
  if (a.created_us != b.created_us || a.source_size != b.source_size || a.source_modified_us != b.source_modified_us ||
      a.end_count != b.end_count || a.last_result != b.last_result || a.digest != b.digest ||
      a.metadata != b.metadata || a.upload_id != b.upload_id || a.path != b.path || a.parts.size() != b.parts.size()) {
    return false;
  }
  for (size_t i = 0; i < a.parts.size(); ++i) {
    const auto& x = a.parts[i];
    const auto& y = b.parts[i];
    if (x.flags != y.flags || x.length != y.length || x.offset != y.offset || x.sent != y.sent || x.etag != y.etag) {
      return false;
    }
  }
  return true;
}

uint64_t Take(std::string_view& in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && !in.empty(); ++i) {
    value = (value << 8) | static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)Crypto();
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 0) {
    commuter::commuter_download_record record;
    if (commuter::commuter_read_download_record(in, kKey, kNow, &record) != commuter::commuter_resume_check::kOk) {
      return 0;
    }
    (void)commuter::commuter_validate_download_record(&record, nullptr);
    std::string again;
    if (commuter::commuter_download_file_form(record, kKey, &again) != 0) return 0;
    commuter::commuter_download_record back;
    if (commuter::commuter_read_download_record(again, kKey, kNow, &back) != commuter::commuter_resume_check::kOk ||
        !SameDownload(record, back)) {
      __builtin_trap();
    }
    return 0;
  }
  if (mode == 1) {
    commuter::commuter_upload_record record;
    if (commuter::commuter_read_upload_record(in, kKey, kNow, 1 << 30, kNow, &record) !=
        commuter::commuter_resume_check::kOk) {
      return 0;
    }
    if (commuter::commuter_validate_upload_record(&record) < 0) return 0;
    std::string again;
    if (commuter::commuter_upload_file_form(record, kKey, &again) != 0) return 0;
    commuter::commuter_upload_record back;
    if (commuter::commuter_read_upload_record(again, kKey, kNow, 1 << 30, kNow, &back) !=
            commuter::commuter_resume_check::kOk ||
        !SameUpload(record, back)) {
      __builtin_trap();
    }
    return 0;
  }
  // A valid record shaped by the input, then one byte of its file changed.
  const int64_t total = static_cast<int64_t>(Take(in, 5)) + 1;
  const unsigned flags = (Take(in, 1) & 1) != 0 ? 0x20u : 0u;
  const long connect = (Take(in, 1) & 1) != 0 ? 200 : 0;
  const size_t flip = static_cast<size_t>(Take(in, 2));
  const std::string validator(in.substr(0, 200));
  commuter::commuter_download_record record;
  if (commuter::commuter_create_download_record(total, validator, flags, connect, 0, kNow, &record) != 0) return 0;
  std::string file;
  if (commuter::commuter_download_file_form(record, kKey, &file) != 0) __builtin_trap();
  if (file.size() > commuter::kDownloadMaxTotal) __builtin_trap();
  commuter::commuter_download_record back;
  if (commuter::commuter_read_download_record(file, kKey, kNow, &back) != commuter::commuter_resume_check::kOk ||
      !SameDownload(record, back)) {
    __builtin_trap();
  }
  if (flip < file.size()) {
    file[flip] = static_cast<char>(file[flip] ^ 0x01);
    if (commuter::commuter_read_download_record(file, kKey, kNow, &back) == commuter::commuter_resume_check::kOk) {
      __builtin_trap();
    }
  }
  return 0;
}
