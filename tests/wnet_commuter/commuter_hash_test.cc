// The commuter engine's hash dependences against `openssl dgst`: the whole file's SHA-256 and the
// per-part SHA-1 digests at sizes around block and part boundaries; short files, cancelled and
// stopped runs, the time budget on the platform's manual clock, and the source file's hand-back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commuter_download_util.h"
#include "server_process.h"
#include "test_folder.h"
#include "veklib/clock.h"
#include "wNet/commuter/commuter_hash.h"

namespace commuter_test {
namespace {

using commuter::commuter_curlsession_sha1_dependence;
using commuter::commuter_curlsession_sha256_dependence;
using commuter::commuter_file_t;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// `openssl dgst` of a file: "-sha256" gives hex, "-sha1" the Base64 of the raw digest.
std::string OpensslDigest(const std::string& path, const char* algorithm) {
  std::string command = std::string(kOpenssl) + " dgst " + algorithm;
  command += std::string(algorithm) == "-sha1" ? " -binary '" + path + "' | " + kOpenssl + " base64 -A" : " -r '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  ::pclose(pipe);
  if (std::string(algorithm) == "-sha256") out = out.substr(0, out.find(' '));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::unique_ptr<commuter_file_t> Open(const std::string& path) {
  auto file = std::make_unique<commuter_file_t>();
  EXPECT_TRUE(file->open(Vek::FilePath(path), 0));
  return file;
}

TEST(CommuterHash, Sha256MatchesOpensslAroundBlockBoundaries) {
  WNET_SKIP_UNLESS_BINARY(kOpenssl);
  wnet_test::TestFolder folder;
  const std::vector<size_t> sizes = {1, 100, 256, 257, 32767, 32768, 32769, 4194303, 4194304, 4194305, 9 * 1048576 + 7};
  const std::atomic<int> running{1};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "f" + std::to_string(size);
    ASSERT_TRUE(folder.WriteFile(name, Pattern(size, static_cast<uint32_t>(size))));
    commuter_curlsession_sha256_dependence dependence(L"s", Open(folder.File(name)), static_cast<int64_t>(size));
    dependence.run(&running);
    EXPECT_EQ(dependence.digest(), OpensslDigest(folder.File(name), "-sha256"));
    EXPECT_EQ(dependence.digest().size(), 64u);
  }
}

TEST(CommuterHash, Sha1PartsMatchOpensslAroundPartBoundaries) {
  WNET_SKIP_UNLESS_BINARY(kOpenssl);
  wnet_test::TestFolder folder;
  struct Case {
    size_t size;
    int64_t part;
  };
  const std::vector<Case> cases = {
      {12 * 1048576, 5 * 1048576},  // 5, 5 and 2 MiB
      {10 * 1048576, 5 * 1048576},  // exactly two parts
      {10 * 1048576 + 1, 5 * 1048576},
      {100, 5 * 1048576},  // a part size above the size: one part
      {65536 * 3 + 5, 65537},
  };
  const std::atomic<int> running{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = Pattern(c.size, 7);
    ASSERT_TRUE(folder.WriteFile("whole", data));
    commuter_curlsession_sha1_dependence dependence(L"s", Open(folder.File("whole")), static_cast<int64_t>(c.size),
                                                    c.part);
    dependence.run(&running);
    const size_t part = static_cast<size_t>(std::min<int64_t>(c.part, static_cast<int64_t>(c.size)));
    const size_t parts = (c.size + part - 1) / part;
    ASSERT_EQ(dependence.part_digests().size(), parts);
    for (size_t i = 0; i < parts; ++i) {
      ASSERT_TRUE(folder.WriteFile("part", data.substr(i * part, part)));
      EXPECT_EQ(dependence.part_digests()[i], OpensslDigest(folder.File("part"), "-sha1")) << "part " << i;
    }
    EXPECT_EQ(dependence.whole_digest(), OpensslDigest(folder.File("whole"), "-sha1"));
  }
}

TEST(CommuterHash, MissingResultsForShortCancelledAndStoppedRuns) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("f", Pattern(200000, 3)));
  const std::atomic<int> running{1};
  const std::atomic<int> stopped{0};
  {
    // The file is shorter than the size given: no SHA-256, the SHA-1 of the parts read whole.
    commuter_curlsession_sha256_dependence sha256(L"s", Open(folder.File("f")), 300000);
    sha256.run(&running);
    EXPECT_TRUE(sha256.digest().empty());
    commuter_curlsession_sha1_dependence sha1(L"s", Open(folder.File("f")), 300000, 100000);
    sha1.run(&running);
    EXPECT_EQ(sha1.part_digests().size(), 2u);
    EXPECT_FALSE(sha1.whole_digest().empty());
  }
  {
    commuter_curlsession_sha256_dependence sha256(L"s", Open(folder.File("f")), 200000);
    sha256.mark_cancelled();
    sha256.run(&running);
    EXPECT_TRUE(sha256.digest().empty());
    commuter_curlsession_sha1_dependence sha1(L"s", Open(folder.File("f")), 200000, 65536);
    sha1.mark_cancelled();
    sha1.run(&running);
    EXPECT_TRUE(sha1.part_digests().empty());
    EXPECT_TRUE(sha1.whole_digest().empty());
  }
  {
    commuter_curlsession_sha256_dependence sha256(L"s", Open(folder.File("f")), 200000);
    sha256.run(&stopped);
    EXPECT_TRUE(sha256.digest().empty());
    commuter_curlsession_sha1_dependence sha1(L"s", Open(folder.File("f")), 200000, 65536);
    sha1.run(&stopped);
    EXPECT_TRUE(sha1.whole_digest().empty());
  }
  {
    // No file, no size, no part size: nothing.
    commuter_curlsession_sha256_dependence none(L"s", nullptr, 10);
    none.run(&running);
    EXPECT_TRUE(none.digest().empty());
    commuter_curlsession_sha1_dependence zero(L"s", Open(folder.File("f")), 200000, 0);
    zero.run(&running);
    EXPECT_TRUE(zero.whole_digest().empty());
  }
}

TEST(CommuterHash, TheSourceFileComesBackOrIsClosedWithTheDependence) {
  wnet_test::TestFolder folder;
  ASSERT_TRUE(folder.WriteFile("f", Pattern(1000, 4)));
  const std::atomic<int> running{1};
  int kept_fd = -1;
  std::unique_ptr<commuter_file_t> back;
  {
    auto dependence = std::make_unique<commuter_curlsession_sha256_dependence>(L"s", Open(folder.File("f")), 1000);
    dependence->run(&running);
    back = dependence->take_file();
    ASSERT_NE(back, nullptr);
    kept_fd = back->descriptor();
  }
  EXPECT_TRUE(back->is_open());
  EXPECT_NE(::fcntl(kept_fd, F_GETFD), -1);
  int closed_fd = -1;
  {
    std::unique_ptr<commuter_file_t> file = Open(folder.File("f"));
    closed_fd = file->descriptor();
    auto dependence = std::make_unique<commuter_curlsession_sha1_dependence>(L"s", std::move(file), 1000, 500);
    dependence->mark_cancelled();
    dependence->run(&running);
    // Deleted while it still holds the file (a cancelled dependence): the file is closed.
  }
  EXPECT_EQ(::fcntl(closed_fd, F_GETFD), -1);
}

// The whole-file SHA-256 gives up once 10 s of the platform clock passed; the clock runs far ahead
// while a 64 MiB sparse file is read, so the budget is spent long before the end.
TEST(CommuterHash, Sha256GivesUpAfterItsTimeBudget) {
  wnet_test::TestFolder folder;
  const std::string path = folder.File("sparse");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  constexpr int64_t kSize = 64 * 1048576;
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ::close(fd);
  Vek::clock::UseManualClock(1700000000LL * 1000000);
  std::atomic<bool> done{false};
  std::thread ticking([&] {
    while (!done.load()) {
      Vek::clock::Advance(1000000);
      std::this_thread::yield();
    }
  });
  const std::atomic<int> running{1};
  commuter_curlsession_sha256_dependence dependence(L"s", Open(path), kSize);
  dependence.run(&running);
  done.store(true);
  ticking.join();
  Vek::clock::UseRealClock();
  EXPECT_TRUE(dependence.digest().empty());
  std::unique_ptr<commuter_file_t> file = dependence.take_file();
  EXPECT_LT(file->position(), kSize);  // it stopped reading
  EXPECT_GE(file->position(), commuter_curlsession_sha256_dependence::kBudgetCheckBytes);
}

}  // namespace
}  // namespace commuter_test
