// The body streams, their libcurl callbacks and the cipher stream factory.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "temp_dir.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wNet/request/helpers/file_stream.h"
#include "wNet/request/helpers/file_stream_curl.h"

namespace {

using namespace QV_webservice;
using wnet_helpers_test::TempDir;

// Exercises the body streams, one over a file and one over memory, then the libcurl callbacks that
// drive them, then the factory that builds cipher streams through a replaceable backend. Both body
// streams answer the same Read, Seek and Size calls, and Seek reports 0 for success and 1 for
// refusal. The factory keeps its backend as shared state, so a test that installs one clears it
// again before its local backend object goes away. The counting streams add to and subtract from
// one global counter, which shows whether the factory destroyed what it created.
TEST(CVorlFileStream, ReadsSeeksAndSizes) {
  TempDir dir;
  std::string path = dir.Write("body.bin", "0123456789");
  CVorlFileStream s(path);
  ASSERT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Size(), 10);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, 1, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Origins follow fseek: 0 is the start, 1 the current position, 2 the end. Three back from the
  // end of 10 bytes is position 7, so a request for 16 bytes gets the 3 that remain.
  EXPECT_EQ(s.Seek(-3, 2), 0);
  EXPECT_EQ(s.Read(buf, 1, 16), 3u);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(s.Seek(2, 0), 0);
  // Relative to the position 2 set just before, so reading resumes at 3.
  EXPECT_EQ(s.Seek(1, 1), 0);
  // The result counts bytes, not items as fread does: one item of 2 bytes gives 2.
  EXPECT_EQ(s.Read(buf, 2, 1), 2u);
  EXPECT_EQ(std::string(buf, 2), "34");
  EXPECT_EQ(s.Seek(-100, 0), 1);  // before the start
  EXPECT_EQ(s.Seek(0, 7), 1);     // no such origin
}

TEST(CVorlFileStream, MissingPath) {
  TempDir dir;
  CVorlFileStream s(dir.File("missing"));
  EXPECT_FALSE(s.IsOpen());
  // A stream that failed to open still answers calls: size 0, reads of 0 bytes and a refused seek,
  // so callers need IsOpen to tell it from an empty file.
  EXPECT_EQ(s.Size(), 0);
  char buf[4];
  EXPECT_EQ(s.Read(buf, 1, 4), 0u);
  EXPECT_EQ(s.Seek(0, 0), 1);
}

TEST(CVorlFileStream, SeeksBeyondTwoGigabytes) {
  TempDir dir;
  std::string path = dir.File("sparse.bin");
  const int64_t kSize = 3LL * 1024 * 1024 * 1024;  // sparse: takes no room on disk
  // 2147483648 + 12345 = 2147495993, which does not fit a signed 32-bit offset; a narrowed seek
  // would miss the mark.
  const int64_t kMark = 2LL * 1024 * 1024 * 1024 + 12345;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ASSERT_EQ(::pwrite(fd, "MARK", 4, kMark), 4);
  ::close(fd);

  CVorlFileStream s(path);
  ASSERT_TRUE(s.IsOpen());
  EXPECT_EQ(s.Size(), kSize);
  ASSERT_EQ(s.Seek(kMark, 0), 0);
  char buf[4] = {};
  ASSERT_EQ(s.Read(buf, 1, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "MARK");
  // Reaches the same mark from the end: the distance, 1073729479, fits 32 bits, but the size it is
  // taken from and the resulting position do not.
  ASSERT_EQ(s.Seek(-(kSize - kMark), 2), 0);
  ASSERT_EQ(s.Read(buf, 1, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "MARK");
}

TEST(CVorlFileData, ReadAndSeekTable) {
  const std::string data = "abcdefghij";
  CVorlFileData s(data.data(), static_cast<int64_t>(data.size()));
  char buf[16];
  EXPECT_EQ(s.Size(), 10);
  // Two items of 3 bytes: the result is 6 bytes, not 2 items.
  EXPECT_EQ(s.Read(buf, 3, 2), 6u);
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(s.Read(buf, 1, 16), 4u);  // cut to what is left
  EXPECT_EQ(std::string(buf, 4), "ghij");
  EXPECT_EQ(s.Read(buf, 1, 1), 0u);

  struct Case {
    int64_t offset;
    int origin;
    int result;
    int64_t position;
  };
  // The rows share one stream, so their order matters: each starts from the position the row
  // before left. The reads above end at 10; -4 from there gives 6, and -7 from 6 would be -1, so
  // the position stays 6.
  const Case cases[] = {
      {0, 2, 0, 10},  {-4, 1, 0, 6},   {-7, 1, 1, 6},  // negative target: refused, position kept
      {-11, 2, 1, 6}, {3, 0, 0, 3},    {0, 9, 1, 3},
      {INT64_MAX, 2, 1, 3},  // overflow: refused
      {20, 0, 0, 20},        // past the end is allowed; reads then give 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Seek(c.offset, c.origin), c.result) << c.offset << "/" << c.origin;
    EXPECT_EQ(s.Position(), c.position) << c.offset << "/" << c.origin;
  }
  EXPECT_EQ(s.Read(buf, 1, 4), 0u);
  EXPECT_EQ(s.Seek(0, 2), 0);
  EXPECT_EQ(s.Read(buf, 1, 4), 0u);
  // A count whose product overflows reads nothing.
  EXPECT_EQ(s.Seek(0, 0), 0);
  // SIZE_MAX * 2 wraps to SIZE_MAX - 1, which cutting to the remaining data would turn into a
  // 10-byte read. The product has to be checked before it is used.
  EXPECT_EQ(s.Read(buf, SIZE_MAX, 2), 0u);
}

TEST(CVorlFileData, EmptyOrNullData) {
  // A null pointer with a claimed length of 10 must count as no data. Unlike a stream standing at
  // its end, a stream without data refuses even a seek to 0.
  CVorlFileData none(nullptr, 10);
  CVorlFileData empty("x", 0);
  char buf[4];
  EXPECT_EQ(none.Read(buf, 1, 4), 0u);
  EXPECT_EQ(none.Seek(0, 0), 1);
  EXPECT_EQ(empty.Read(buf, 1, 4), 0u);
  EXPECT_EQ(empty.Seek(0, 0), 1);
}

TEST(FileStreamCurl, ReadAndSeekCallbacks) {
  TempDir dir;
  std::string path = dir.Write("body.bin", "hello");
  CVorlFileStream s(path);
  char buf[8];
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, &s), 5u);
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, &s), 0u);  // the end, not an error
  EXPECT_EQ(SeekFileStreamForCurl(&s, 1, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, &s), 4u);
  EXPECT_EQ(SeekFileStreamForCurl(&s, -10, SEEK_SET), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(SeekFileStreamForCurl(nullptr, 0, SEEK_SET), CURL_SEEKFUNC_FAIL);
  // libcurl takes 0 from a read callback as the end of the body, so a null stream acts as an empty
  // body rather than an error.
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, nullptr), 0u);

  CVorlFileData mem("abc", 3);
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, static_cast<Vek::IVorlFileStream*>(&mem)), 3u);
}

TEST(FileStreamCurl, ReadErrorAbortsTheTransfer) {
  TempDir dir;
  CVorlFileStream s(dir.path());  // a folder opens, but reading it fails
  ASSERT_TRUE(s.IsOpen());
  char buf[8];
  // A failed read must not come back as 0, because libcurl would take that for a normal end and
  // the body would be cut short unnoticed.
  EXPECT_EQ(ReadFileStreamForCurl(buf, 1, 8, static_cast<Vek::IVorlFileStream*>(&s)),
            static_cast<size_t>(CURL_READFUNC_ABORT));
}

// A backend whose streams count themselves and accept only the key "good".
std::atomic<int> g_live_streams{0};

class CountingEnc : public Vek::VekEncFileStream {
 public:
  CountingEnc() { ++g_live_streams; }
  ~CountingEnc() override { --g_live_streams; }
  int InitWith(Vek::EncryptAlg, std::string_view key, std::string_view, unsigned, Vek::IVorlCryptoUtil*,
               std::string_view, int) override {
    // Refusing a key happens after construction, so the factory already holds a live object when
    // it learns of the failure.
    return key == "good" ? 1 : 0;
  }
  size_t Read(void*, size_t, size_t) override { return 0; }
  int Seek(int64_t, int) override { return 0; }
  int64_t TotalSize() override { return 0; }
  bool IsGood() override { return true; }
};

// The file and memory decoders have separate base classes but the same functions to override, so
// one template serves both.
template <typename Base>
class CountingDec : public Base {
 public:
  CountingDec() { ++g_live_streams; }
  ~CountingDec() override { --g_live_streams; }
  int InitWith(Vek::EncryptAlg, std::string_view key, std::string_view, unsigned, Vek::IVorlCryptoUtil*,
               std::string_view path, int) override {
    // Stored before the key is judged, so a test can see which path the factory passed on.
    path_ = path;
    return key == "good" ? 1 : 0;
  }
  size_t Write(const void*, size_t size) override { return size; }
  bool Reset(int64_t) override { return true; }
  bool DecryptData() override { return true; }
  int DecryptData(const char*, size_t, Vek::CStringT<char>&) override { return 0; }
  bool Close() override { return true; }
  bool CloseFile() override { return true; }
  int64_t TotalDataSize() override { return -1; }
  void SetTotalDataSize(int64_t) override {}
  std::string path_;
};

class CountingBackend : public ICipherStreamBackend {
 public:
  std::unique_ptr<Vek::VekEncFileStream> NewEncFileStream() override { return std::make_unique<CountingEnc>(); }
  std::unique_ptr<Vek::VekDecFileStream> NewDecFileStream() override {
    return std::make_unique<CountingDec<Vek::VekDecFileStream>>();
  }
  std::unique_ptr<Vek::VekDecMemStream> NewDecMemStream() override {
    return std::make_unique<CountingDec<Vek::VekDecMemStream>>();
  }
};

TEST(CipherStreamFactory, NotAvailableWithoutBackend) {
  // The backend outlives a single test, so this one clears it rather than rely on the order in
  // which tests run.
  CVorlEncDecFileStreamFactory::SetBackend(nullptr);
  EXPECT_FALSE(CVorlEncDecFileStreamFactory::IsAvailable());
  EXPECT_EQ(CVorlEncDecFileStreamFactory::MakeEncFileStream(nullptr, "/x", "good", "k2", 0, Vek::EncryptAlg_V1),
            nullptr);
  EXPECT_EQ(CVorlEncDecFileStreamFactory::MakeDecFileStream(nullptr, "/x", "good", "k2", 0, Vek::EncryptAlg_V1),
            nullptr);
  EXPECT_EQ(CVorlEncDecFileStreamFactory::MakeDecMemStream(nullptr, "good", "k2", 0, Vek::EncryptAlg_V2), nullptr);
  CVorlEncDecFileStreamFactory::FreeEncFileStream(nullptr);  // ignored
  CVorlEncDecFileStreamFactory::FreeDecFileStream(nullptr);
}

TEST(CipherStreamFactory, RejectedKeyLeavesNothingAllocated) {
  CountingBackend backend;
  CVorlEncDecFileStreamFactory::SetBackend(&backend);
  EXPECT_EQ(CVorlEncDecFileStreamFactory::MakeDecFileStream(nullptr, "/x", "bad", "", 0, Vek::EncryptAlg_V1),
            nullptr);
  EXPECT_EQ(CVorlEncDecFileStreamFactory::MakeEncFileStream(nullptr, "/x", "bad", "", 0, Vek::EncryptAlg_V1),
            nullptr);
  // Both streams were constructed and then refused the key; zero shows that the factory destroyed
  // them before returning null.
  EXPECT_EQ(g_live_streams.load(), 0);

  Vek::IVorlEncFileStream* enc =
      CVorlEncDecFileStreamFactory::MakeEncFileStream(nullptr, "/x", "good", "", 0, Vek::EncryptAlg_V1);
  // The memory decoder comes back through the same interface as the file decoder, so
  // FreeDecFileStream releases it too.
  Vek::IVorlDecFileStream* mem =
      CVorlEncDecFileStreamFactory::MakeDecMemStream(nullptr, "good", "", 0, Vek::EncryptAlg_V2);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(dynamic_cast<CountingDec<Vek::VekDecMemStream>*>(mem)->path_, "");  // memory: no path
  EXPECT_EQ(g_live_streams.load(), 2);
  CVorlEncDecFileStreamFactory::FreeEncFileStream(enc);
  CVorlEncDecFileStreamFactory::FreeDecFileStream(mem);
  EXPECT_EQ(g_live_streams.load(), 0);
  // The backend is a local of this test; without this the factory would keep a pointer to a
  // destroyed object.
  CVorlEncDecFileStreamFactory::SetBackend(nullptr);
}

}  // namespace
