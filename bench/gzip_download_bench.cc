// Peak memory of decoding a gzip download: a 255 MiB file that travels as about 250 KB of gzip,
// decoded the way downloads are decoded now (as a stream into the file beside the target), beside
// its anchor, the whole file decoded in memory and then written. Each row runs in a child process
// of its own so that its peak resident size is its own.
//
//   gzip_download_bench [MiB]     (default 255)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "wNet/request/helpers/gzip_decode.h"
#include "wnetutils/gzip.h"
#include "wnetutils/vorl_crypto_util.h"
#include "peak_rss.h"

namespace {

using bench::PeakKiB;

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Runs `row` in a child; prints its extra peak memory and time.
template <typename Row>
void Measure(const char* name, Row row) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const long before = PeakKiB();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = row();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-34s %-4s extra peak RSS %8.1f MiB   %6.2f s\n", name, ok ? "ok" : "FAIL",
                static_cast<double>(PeakKiB() - before) / 1024.0, seconds);
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 255;
  const size_t plain_size = mib << 20;
  QV_webservice::WNetCryptoUtilImp crypto;

  char folder[] = "/tmp/wnet-gzip-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::string gz_path = std::string(folder) + "/body.gz";
  // Made in a child too, so the rows start from a parent that never held the plain file.
  Measure("making the gzip file", [&] {
    std::string packed;
    if (wnetutils::GzipCompress(std::string(plain_size, 'a'), packed, 9) != wnetutils::GzipStatus::kOk) return false;
    std::printf("%zu MiB that travel as %zu KB of gzip\n", mib, packed.size() / 1000);
    return WriteFile(gz_path, packed);
  });
  const std::string temp = std::string(folder) + "/file.qxdownload";
  const std::string saving = std::string(folder) + "/file";
  auto fresh_copy = [&]() {
    std::ifstream in(gz_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WriteFile(temp, bytes);
  };

  Measure("streamed into the file (now)", [&] {
    return fresh_copy() &&
           QV_webservice::DecodeGzipDownloadFile(temp, saving, QV_webservice::kDefaultMaxGzipFileBytes) ==
               QV_webservice::GzipDecodeResult::kDecoded;
  });
  Measure("whole in memory, then written", [&] {
    if (!fresh_copy()) return false;
    std::ifstream in(temp, std::ios::binary);
    std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string plain;
    return wnetutils::GzipDecompress(packed, QV_webservice::kDefaultMaxGzipFileBytes, plain) ==
               wnetutils::GzipStatus::kOk &&
           WriteFile(saving, plain);
  });
  ::unlink(temp.c_str());
  ::unlink(saving.c_str());
  ::unlink(gz_path.c_str());
  ::rmdir(folder);
  return 0;
}
