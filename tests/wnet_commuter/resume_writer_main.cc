// A child for the resume-file test: saves a download's resume record in a loop, each time after
// writing and syncing 4 KiB more of its temporary file, until it is killed.
//   commuter_resume_writer <local path> <key>
#include <cstdint>
#include <string>

#include "veklib/file_path.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_file.h"
#include "wNet/commuter/commuter_resume.h"
#include "wnetutils/vorl_crypto_util.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  using namespace commuter;
  constexpr int64_t kCreated = 1700000000000000;
  constexpr int64_t kSize = 64 * 1048576;
  QV_webservice::WNetCryptoUtilImp crypto;
  const std::wstring local = Vek::Utf8ToWide(argv[1]);
  const std::string key = argv[2];
  // A new writer starts a new download: the last one's record goes before its data does.
  (void)commuter_delete_download_resume(local);
  commuter_file_t temp;
  if (!temp.open(Vek::FilePath(local + kDownloadTemporarySuffix), kCommuterOpenReadWrite | kCommuterCreateAlways)) {
    return 3;
  }
  commuter_download_record record;
  if (commuter_create_download_record(kSize, "\"etag-secret-value\"", kSessionOneConnection, 0, 0, kCreated, &record) != 0) {
    return 4;
  }
  char block[4096];
  for (uint64_t round = 0;; ++round) {
    for (size_t i = 0; i < sizeof(block); ++i) block[i] = static_cast<char>(round * 31 + i);
    commuter_fragment& f = record.fragments[0];
    if (f.bytes_left < sizeof(block)) return 0;
    if (temp.write_at(static_cast<int64_t>(f.next_offset), block, sizeof(block)) != static_cast<int64_t>(sizeof(block))) {
      return 5;
    }
    commuter_record_tail(&f, block, sizeof(block));
    f.next_offset += sizeof(block);
    f.bytes_left -= sizeof(block);
    std::string form;
    if (commuter_download_file_form(record, key, &form) != 0) return 6;
    if (commuter_save_resume(commuter_download_resume_path(local), form, &temp) != 0) return 7;
  }
}
