// Bounded gzip decoding of bodies and download files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <curl/curl.h>

#include <filesystem>
#include <memory>

#include "temp_dir.h"
#include "wNet/request/helpers/download_file.h"
#include "wNet/request/helpers/gzip_decode.h"
#include "wnetutils/gzip.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using namespace QV_webservice;
using wnet_helpers_test::ReadAll;
using wnet_helpers_test::TempDir;

// Checks that gzip bodies and downloaded files are decoded only up to a byte limit, and that a
// failure leaves no partial result. Bodies are decoded from string to string; downloads go from a
// temporary file to the saving path. Tests that expect decoding first create a crypto utility
// object, which is not used by name but has to exist, since decoding without one is refused. This
// helper makes their compressed input.
std::string Gzip(const std::string& plain) {
  std::string out;
  EXPECT_EQ(wnetutils::GzipCompress(plain, out), wnetutils::GzipStatus::kOk);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(GzipDecode, BodyTable) {
  QV_webservice::WNetCryptoUtilImp crypto;
  const std::string text = "hello, gzip body";
  const std::string bomb = Gzip(std::string(10u << 20, '\0'));  // 10 MiB of zeros, a few KiB packed
  // Keeps the packed input far below the 1 MiB limit of its row, so that row can fail only on the
  // decoded size.
  ASSERT_LT(bomb.size(), 64u * 1024);
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    GzipDecodeResult result;
    std::string out;
  };
  // The text is 16 bytes, so a limit of 16 passes and 15 fails. Gzip allows several members in a
  // row, which decode to their joined content, but bytes after the last member that do not form
  // another one make the input corrupt. Twelve bytes hold the 10-byte header and only the start of
  // the data.
  const Case cases[] = {
      {"plain", Gzip(text), 1024, GzipDecodeResult::kDecoded, text},
      {"exactly the limit", Gzip(text), text.size(), GzipDecodeResult::kDecoded, text},
      {"one byte over", Gzip(text), text.size() - 1, GzipDecodeResult::kTooLarge, ""},
      {"two members", Gzip("ab") + Gzip("cd"), 1024, GzipDecodeResult::kDecoded, "abcd"},
      {"bomb", bomb, 1u << 20, GzipDecodeResult::kTooLarge, ""},
      {"not gzip", "plain text", 1024, GzipDecodeResult::kCorrupt, ""},
      {"cut short", Gzip(text).substr(0, 12), 1024, GzipDecodeResult::kCorrupt, ""},
      {"trailing garbage", Gzip(text) + "xyz", 1024, GzipDecodeResult::kCorrupt, ""},
  };
  for (const auto& c : cases) {
    // Old content shows that a failure empties the output instead of leaving it as it was.
    std::string out = "stale";
    EXPECT_EQ(DecodeGzipBody(c.body, c.limit, out), c.result) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(GzipDecode, NothingWithoutTheCryptoUtility) {
  std::string out = "stale";
  // Compressing works without the crypto object, so only the decoding step reports its absence.
  EXPECT_EQ(DecodeGzipBody(Gzip("x"), 100, out), GzipDecodeResult::kNoCryptoUtil);
  EXPECT_TRUE(out.empty());
}

TEST(GzipDecode, DownloadFileReplacesTheSavingPathAndDropsTheTemporaryFile) {
  QV_webservice::WNetCryptoUtilImp crypto;
  TempDir dir;
  const std::string plain(300000, 'z');
  std::string temp = dir.Write("f.bin.qxdownload", Gzip(plain));
  std::string saving = dir.Write("f.bin", "older version");
  EXPECT_EQ(DecodeGzipDownloadFile(temp, saving, 1u << 20), GzipDecodeResult::kDecoded);
  EXPECT_EQ(ReadAll(saving), plain);
  EXPECT_FALSE(Exists(temp));
}

TEST(GzipDecode, FailedDownloadKeepsBothFiles) {
  QV_webservice::WNetCryptoUtilImp crypto;
  TempDir dir;
  struct Case {
    const char* name;
    std::string temp_content;
    size_t limit;
    GzipDecodeResult result;
  };
  // The limit also covers the compressed file: a gzip of "abc" has at least 18 bytes of header and
  // trailer, so it exceeds 8 although the 3 decoded bytes would fit.
  const Case cases[] = {
      {"corrupt", "not gzip at all", 1024, GzipDecodeResult::kCorrupt},
      {"bomb", Gzip(std::string(4u << 20, 'a')), 1u << 20, GzipDecodeResult::kTooLarge},
      {"input over the limit", Gzip("abc"), 8, GzipDecodeResult::kTooLarge},
  };
  for (const auto& c : cases) {
    std::string temp = dir.Write("g.qxdownload", c.temp_content);
    std::string saving = dir.Write("g", "earlier file");
    EXPECT_EQ(DecodeGzipDownloadFile(temp, saving, c.limit), c.result) << c.name;
    EXPECT_EQ(ReadAll(saving), "earlier file") << c.name;
    EXPECT_EQ(ReadAll(temp), c.temp_content) << c.name;
  }
  // A source that cannot be opened is an I/O error, not corrupt data, and no target may be created
  // for it.
  EXPECT_EQ(DecodeGzipDownloadFile(dir.File("missing"), dir.File("out"), 1024), GzipDecodeResult::kIoError);
  EXPECT_FALSE(Exists(dir.File("out")));
}

mode_t Mode(const std::string& path) {
  // Zeroed so that a failed stat gives mode 0 instead of stack garbage.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The umask of the process, restored when the test ends.
struct ScopedUmask {
  // umask returns the mask it replaces, so setting the new one also captures the old one. The mask
  // belongs to the whole process and would otherwise affect later tests.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(GzipDecode, DecodedAndPlainDownloadsGetTheSameMode) {
  QV_webservice::WNetCryptoUtilImp crypto;
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    // Has to be in force before either file is created, because the mask applies at creation. It
    // is restored at the end of each round, after the folder declared below it is gone.
    ScopedUmask umask(mask);
    TempDir dir;
    // A plain download, as the request's file sink makes it.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    ASSERT_TRUE(easy);
    const std::string plain = dir.File("plain.bin.qxdownload");
    QV_webservice::LocalFileInstance sink;
    sink.Set(plain, easy.get());
    ASSERT_EQ(sink.DoOpenAndBind(), 1);
    ASSERT_TRUE(sink.Close());
    // A decoded one.
    const std::string temp = dir.Write("f.bin.qxdownload", Gzip("decoded"));
    const std::string saving = dir.File("f.bin");
    ASSERT_EQ(DecodeGzipDownloadFile(temp, saving, 1024), GzipDecodeResult::kDecoded);
    EXPECT_EQ(ReadAll(saving), "decoded");
    EXPECT_EQ(Mode(saving), Mode(plain));
    // Equal modes alone could both be wrong, so the value is checked too: mask 077 gives 0600, 022
    // gives 0644 and 027 gives 0640.
    EXPECT_EQ(Mode(saving), 0644 & ~mask);
  }
}

TEST(GzipDecode, StreamedDownloadStopsAtTheBoundAndLeavesNoPartialFile) {
  QV_webservice::WNetCryptoUtilImp crypto;
  TempDir dir;
  struct Case {
    const char* name;
    std::string plain;
    size_t limit;
    GzipDecodeResult result;
  };
  // Several members and output blocks; exactly at, one over and well over the bound.
  const std::string big(3u << 20, 'q');
  // The empty row still needs a limit above 0, because its two empty members take about 20 bytes
  // each and the compressed size counts against the limit as well.
  const Case cases[] = {
      {"at the bound", big, big.size(), GzipDecodeResult::kDecoded},
      {"one byte over", big, big.size() - 1, GzipDecodeResult::kTooLarge},
      {"a block over", big, big.size() - 65536, GzipDecodeResult::kTooLarge},
      {"empty output", "", 64, GzipDecodeResult::kDecoded},
  };
  for (const auto& c : cases) {
    // Split into two members of 1572864 bytes, each well below the limit, so the rows over the
    // bound fail only if the decoded size is summed across members.
    const std::string temp = dir.Write("s.qxdownload", Gzip(c.plain.substr(0, c.plain.size() / 2)) +
                                                           Gzip(c.plain.substr(c.plain.size() / 2)));
    // The same target name serves every row, so the output of an earlier successful row is removed
    // first; otherwise the check for a missing target would see it.
    const std::string saving = dir.File("s");
    ::unlink(saving.c_str());
    EXPECT_EQ(DecodeGzipDownloadFile(temp, saving, c.limit), c.result) << c.name;
    if (c.result == GzipDecodeResult::kDecoded) {
      EXPECT_EQ(ReadAll(saving), c.plain) << c.name;
    } else {
      EXPECT_FALSE(Exists(saving)) << c.name;
    }
    // Nothing is left beside the target but the files the caller made.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".gunzip-"), std::string::npos) << c.name << ": " << name;
      ++entries;
    }
    EXPECT_LE(entries, 2u) << c.name;
  }
}

}  // namespace
